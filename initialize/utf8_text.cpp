/*
 * Walks byte strings one UTF-8 sequence at a time. sequenceAt alone judges what is well formed: it
 * returns the length to advance by, or 0 with the number of bytes to skip. Dropping skips those
 * bytes and goes on, the validity check fails at the first 0, and stripping ends at it. A code
 * point is decoded just for the white space test, and only from a sequence that was accepted.
 */
#include "utf8_text.h"

namespace {

// Length of the well-formed sequence at s[i], or 0 with i_Bad set to the
// number of bytes that make up its longest valid-looking prefix (at least 1).
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& i_Bad) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t i_Len = 0;
    unsigned char c_Lo = 0x80, c_Hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        i_Len = 2;
    } else if (c == 0xE0) {
        // After E0 a second byte below A0 would encode a value under U+0800, which fits in two
        // bytes; F0 with its limit of 90 is the same case for four bytes.
        i_Len = 3, c_Lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        i_Len = 3;
    } else if (c == 0xED) {
        i_Len = 3, c_Hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
        i_Len = 4, c_Lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        i_Len = 4;
    } else if (c == 0xF4) {
        i_Len = 4, c_Hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Lands here for a continuation byte without a lead, for C0 and C1, and for F5 upwards.
        i_Bad = 1;
        return 0;
    }
    for (std::size_t j = 1; j < i_Len; ++j) {
        if (i + j >= s.size()) {
            i_Bad = j;
            return 0;
        }
        const unsigned char b = static_cast<unsigned char>(s[i + j]);
        const unsigned char lo = j == 1 ? c_Lo : 0x80;
        const unsigned char hi = j == 1 ? c_Hi : 0xBF;
        if (b < lo || b > hi) {
            i_Bad = j;
            return 0;
        }
    }
    return i_Len;
}

char32_t decodeAt(std::string_view s, std::size_t i, std::size_t i_Len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (i_Len == 1) return c;
    // The shift leaves the lead byte's payload bits. C3 A9 has length 2: C3 & 1F is 3, then 3 << 6
    // | 29 gives E9.
    char32_t u = c & (0x7F >> i_Len);
    for (std::size_t j = 1; j < i_Len; ++j) u = (u << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    return u;
}

bool isWhiteSpace(char32_t u) {
    return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20) || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
           u == 0x3000;
}

}  // namespace

std::string fun_DecodeUtf8Dropping(std::string_view s_Bytes) {
    std::string s_Out;
    s_Out.reserve(s_Bytes.size());
    std::size_t i = 0;
    while (i < s_Bytes.size()) {
        std::size_t i_Bad = 0;
        const std::size_t i_Len = sequenceAt(s_Bytes, i, i_Bad);
        if (i_Len == 0) {
            // For E2 82 41 the third byte fails, so i_Bad is 2 and the letter 41 is kept.
            i += i_Bad;  // resume at the byte that broke the sequence
            continue;
        }
        s_Out.append(s_Bytes.substr(i, i_Len));
        i += i_Len;
    }
    return s_Out;
}

bool fun_IsValidUtf8(std::string_view s_Bytes) {
    std::size_t i = 0;
    while (i < s_Bytes.size()) {
        std::size_t i_Bad = 0;
        const std::size_t i_Len = sequenceAt(s_Bytes, i, i_Bad);
        if (i_Len == 0) return false;
        i += i_Len;
    }
    return true;
}

std::string fun_StripWhiteSpace(std::string_view s_Text) {
    std::size_t i_Begin = 0;
    while (i_Begin < s_Text.size()) {
        std::size_t i_Bad = 0;
        const std::size_t i_Len = sequenceAt(s_Text, i_Begin, i_Bad);
        if (i_Len == 0 || !isWhiteSpace(decodeAt(s_Text, i_Begin, i_Len))) break;
        i_Begin += i_Len;
    }
    std::size_t i_End = s_Text.size();
    while (i_End > i_Begin) {
        std::size_t i_Start = i_End - 1;
        while (i_Start > i_Begin && (static_cast<unsigned char>(s_Text[i_Start]) & 0xC0) == 0x80) --i_Start;
        std::size_t i_Bad = 0;
        const std::size_t i_Len = sequenceAt(s_Text, i_Start, i_Bad);
        // A length of 0 never equals the remaining distance, so decodeAt is not reached for a
        // malformed tail.
        if (i_Len != i_End - i_Start || !isWhiteSpace(decodeAt(s_Text, i_Start, i_Len))) break;
        i_End = i_Start;
    }
    return std::string(s_Text.substr(i_Begin, i_End - i_Begin));
}
