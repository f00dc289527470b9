#pragma once

// The scheme and network location of a URL, split the way the installer's
// original tooling split them, so that the stored base URL stays the same.

#include <string>
#include <string_view>

struct UrlSplitResult {
    bool b_Ok = false;
    std::string s_Error;   // why the URL could not be parsed
    std::string s_Scheme;  // lower-cased; "" when the URL has none
    std::string s_Netloc;  // authority exactly as written (user info and port kept); "" when none
};

// Tabs, CR and LF are removed and leading control characters and blanks are
// stripped first. Only unbalanced or malformed brackets around an IPv6 host
// make the parse fail ("Invalid IPv6 URL").
UrlSplitResult fun_SplitUrl(std::string_view s_Url);

// True when the text begins with "http://" or "https://", in any letter case.
bool fun_IsHttpUrl(std::string_view s_Url);
