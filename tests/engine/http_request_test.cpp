// The redirect rule of every GET the desktop program makes.

#include <gtest/gtest.h>

#include "net/http_request.h"

namespace {

// Scheme, host and port decide together. Host case is ignored and a missing port is filled in, so
// Example.COM and example.com:80 match under http. An equal port does not excuse a step from https
// to http, as the 8443 pair shows.
TEST(RedirectRuleTest, OnlyTheSameHostAndPortAndNeverDownToHttp) {
    struct Case {
        const char* s_From;
        const char* s_To;
        bool b_Allowed;
    };
    const Case a_Cases[] = {
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x=1", true},
        {"http://Example.COM/a", "http://example.com:80/b", true},
        {"https://example.com/a", "https://example.com:443/b", true},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
        {"https://example.com/a", "http://example.com/a", false},
        {"https://example.com:8443/a", "http://example.com:8443/a", false},
        {"http://example.com/a", "https://example.com/a", false},  // another port
        {"http://example.com/a", "ftp://example.com/a", false},
        {"http://example.com/a", "file:///etc/passwd", false},
        {"http://127.0.0.1:5/a", "http://localhost:5/a", false},
        {"http://example.com/a", "http://example.com.evil.test/a", false},
        {"http://example.com/a", "not a url", false},
    };
    for (const Case& c : a_Cases)
        EXPECT_EQ(fun_RedirectAllowed(c.s_From, c.s_To), c.b_Allowed) << c.s_From << " -> " << c.s_To;
}

}  // namespace
