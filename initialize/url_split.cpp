/*
 * Cuts a URL into its scheme and authority and leaves path, query and fragment unexamined.
 * fun_SplitUrl cleans the text, takes a scheme if a valid one stands before the first colon, then
 * takes the authority after "//". The address checks run only when the authority holds brackets,
 * so an ordinary host name or port is not validated. The helpers work on views into the caller's
 * text and keep no state.
 */
#include "url_split.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr const char* C_s_InvalidIpv6 = "Invalid IPv6 URL";

// Plain range tests do not depend on the locale and are false for the bytes of non-ASCII
// characters.
bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiHex(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isSchemeChar(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The parts are views into s_Text and must not outlive its buffer. Empty parts are kept, so "::1"
// gives "", "" and "1", and empty text gives one empty part.
std::vector<std::string_view> splitOn(std::string_view s_Text, char c_Sep) {
    std::vector<std::string_view> a_Parts;
    std::size_t i_Start = 0;
    while (true) {
        const std::size_t i_Pos = s_Text.find(c_Sep, i_Start);
        if (i_Pos == std::string_view::npos) {
            a_Parts.push_back(s_Text.substr(i_Start));
            return a_Parts;
        }
        a_Parts.push_back(s_Text.substr(i_Start, i_Pos - i_Start));
        i_Start = i_Pos + 1;
    }
}

// Dotted quad with decimal octets 0-255 and no leading zeros.
bool isIpv4Address(std::string_view s_Text) {
    const auto a_Octets = splitOn(s_Text, '.');
    if (a_Octets.size() != 4) return false;
    for (std::string_view s_Octet : a_Octets) {
        // At most three characters, all digits by the next test, so std::stoi below cannot throw.
        if (s_Octet.empty() || s_Octet.size() > 3) return false;
        if (!std::all_of(s_Octet.begin(), s_Octet.end(), isAsciiDigit)) return false;
        if (s_Octet.size() > 1 && s_Octet[0] == '0') return false;
        if (std::stoi(std::string(s_Octet)) > 255) return false;
    }
    return true;
}

// An IPv6 address with an optional zone ("%eth0") and an optional dotted-quad tail.
bool isIpv6Address(std::string_view s_Text) {
    // "fe80::1%eth0" is checked as "fe80::1"; an empty zone or a second "%" is refused.
    if (const std::size_t i_Pct = s_Text.find('%'); i_Pct != std::string_view::npos) {
        const std::string_view s_Scope = s_Text.substr(i_Pct + 1);
        if (s_Scope.empty() || s_Scope.find('%') != std::string_view::npos) return false;
        s_Text = s_Text.substr(0, i_Pct);
    }
    std::vector<std::string_view> a_Parts = splitOn(s_Text, ':');
    // The shortest address, "::", already splits into three parts.
    if (a_Parts.size() < 3) return false;
    // A dotted-quad tail stands for the last two hextets.
    if (a_Parts.back().find('.') != std::string_view::npos) {
        if (!isIpv4Address(a_Parts.back())) return false;
        a_Parts.back() = "0";
        a_Parts.push_back("0");
    }
    // Eight hextets give eight parts, and a "::" at one end can add one more: "::2:3:4:5:6:7:8"
    // has nine.
    if (a_Parts.size() > 9) return false;

    // At most one "::", i.e. one empty part strictly inside the list.
    std::size_t i_Skip = 0;
    // The loop starts at 1, so 0 can mean that no "::" was found. ":::" has two empty inner parts
    // and fails.
    for (std::size_t i = 1; i + 1 < a_Parts.size(); ++i) {
        if (a_Parts[i].empty()) {
            if (i_Skip != 0) return false;
            i_Skip = i;
        }
    }
    if (i_Skip != 0) {
        // i_Hi and i_Lo count the parts before and after the gap. "::1" starts with 1 and 1, and
        // the empty front lowers i_Hi to 0, which passes; ":1::2" starts with i_Hi 2, is left with
        // 1 and fails.
        std::size_t i_Hi = i_Skip;
        std::size_t i_Lo = a_Parts.size() - i_Skip - 1;
        if (a_Parts.front().empty() && --i_Hi != 0) return false;  // a leading ":" only as part of "::"
        if (a_Parts.back().empty() && --i_Lo != 0) return false;   // a trailing ":" only as part of "::"
        if (i_Hi + i_Lo > 7) return false;                         // "::" must stand for at least one hextet
    } else {
        if (a_Parts.size() != 8) return false;
        if (a_Parts.front().empty() || a_Parts.back().empty()) return false;
    }
    for (std::size_t i = 0; i < a_Parts.size(); ++i) {
        const std::string_view s_Part = a_Parts[i];
        if (s_Part.empty()) continue;  // the ends of a "::", checked above
        if (s_Part.size() > 4 || !std::all_of(s_Part.begin(), s_Part.end(), isAsciiHex)) return false;
    }
    return true;
}

// "v" hex-digits "." something: an address form reserved for the future.
bool isIpvFuture(std::string_view s_Text) {
    // The shortest accepted form has four characters, such as "v1.x"; what follows the dot is not
    // checked further.
    if (s_Text.size() < 4 || s_Text[0] != 'v') return false;
    std::size_t i = 1;
    while (i < s_Text.size() && isAsciiHex(s_Text[i])) ++i;
    return i > 1 && i + 1 < s_Text.size() && s_Text[i] == '.';
}

bool isValidBracketedHost(std::string_view s_Host) {
    if (!s_Host.empty() && s_Host[0] == 'v') return isIpvFuture(s_Host);
    return isIpv6Address(s_Host);
}

// Brackets in the authority must enclose exactly the host, which must be an IPv6 address.
bool isBracketedNetlocValid(std::string_view s_Netloc) {
    // The last "@" ends the user info, so an earlier one counts as part of it.
    const std::size_t i_At = s_Netloc.rfind('@');
    const std::string_view s_HostPort = i_At == std::string_view::npos ? s_Netloc : s_Netloc.substr(i_At + 1);
    std::string_view s_Host;
    const std::size_t i_Open = s_HostPort.find('[');
    if (i_Open != std::string_view::npos) {
        if (i_Open != 0) return false;  // nothing may stand before the bracket
        const std::string_view s_Bracketed = s_HostPort.substr(1);
        const std::size_t i_Close = s_Bracketed.find(']');
        s_Host = s_Bracketed.substr(0, i_Close);
        if (i_Close != std::string_view::npos) {
            // After the closing bracket only nothing or a colon may follow: "[::1]:80" passes and
            // "[::1]x" does not. The port itself is not checked.
            const std::string_view s_Port = s_Bracketed.substr(i_Close + 1);
            if (!s_Port.empty() && s_Port[0] != ':') return false;
        }
    } else {
        // Reached when the "[" stands only in the user info: "[u]@h" leaves the host "h", which
        // then fails as an address.
        s_Host = s_HostPort.substr(0, s_HostPort.find(']'));
    }
    return isValidBracketedHost(s_Host);
}

}  // namespace

bool fun_IsHttpUrl(std::string_view s_Url) {
    // Only the URL's characters are lowered, so each prefix has to be given in lower case.
    auto startsWithNoCase = [&](std::string_view s_Prefix) {
        if (s_Url.size() < s_Prefix.size()) return false;
        for (std::size_t i = 0; i < s_Prefix.size(); ++i)
            if (asciiLower(s_Url[i]) != s_Prefix[i]) return false;
        return true;
    };
    return startsWithNoCase("http://") || startsWithNoCase("https://");
}

UrlSplitResult fun_SplitUrl(std::string_view s_Input) {
    // Leading C0 controls and blanks go; tabs and line breaks go everywhere.
    std::size_t i_Lead = 0;
    while (i_Lead < s_Input.size() && static_cast<unsigned char>(s_Input[i_Lead]) <= 0x20) ++i_Lead;
    std::string s_Url;
    s_Url.reserve(s_Input.size() - i_Lead);
    for (char c : s_Input.substr(i_Lead))
        if (c != '\t' && c != '\r' && c != '\n') s_Url.push_back(c);

    UrlSplitResult u_Result;
    // A view into the local s_Url, so whatever goes into the result is copied into its own
    // strings.
    std::string_view s_Rest = s_Url;
    const std::size_t i_Colon = s_Rest.find(':');
    // Any valid name before the colon counts, so "localhost:8080" gives the scheme "localhost" and
    // no authority.
    if (i_Colon != std::string_view::npos && i_Colon > 0 && isAsciiAlpha(s_Rest[0]) &&
        std::all_of(s_Rest.begin(), s_Rest.begin() + static_cast<std::ptrdiff_t>(i_Colon), isSchemeChar)) {
        for (char c : s_Rest.substr(0, i_Colon)) u_Result.s_Scheme.push_back(asciiLower(c));
        s_Rest = s_Rest.substr(i_Colon + 1);
    }
    if (s_Rest.substr(0, 2) == "//") {
        // The search starts behind the two slashes: in "//u@h:80/x" the end is at 8, and 8 - 2
        // gives the six characters "u@h:80".
        const std::size_t i_End = s_Rest.find_first_of("/?#", 2);
        u_Result.s_Netloc = std::string(
            s_Rest.substr(2, i_End == std::string_view::npos ? std::string_view::npos : i_End - 2));
        const bool b_Open = u_Result.s_Netloc.find('[') != std::string::npos;
        const bool b_Close = u_Result.s_Netloc.find(']') != std::string::npos;
        if (b_Open != b_Close || (b_Open && !isBracketedNetlocValid(u_Result.s_Netloc))) {
            u_Result.s_Error = C_s_InvalidIpv6;
            // Both parts are emptied so that a failed result carries only its error text.
            u_Result.s_Scheme.clear();
            u_Result.s_Netloc.clear();
            return u_Result;
        }
    }
    // Success does not promise a scheme or an authority; callers have to test both for being
    // empty.
    u_Result.b_Ok = true;
    return u_Result;
}
