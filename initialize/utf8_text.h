#pragma once

// UTF-8 helpers for bytes that come from outside: a server's body, a file.

#include <string>
#include <string_view>

// Drops every byte that is not part of a well-formed UTF-8 sequence (overlong
// forms, surrogates and truncated sequences included), keeping the rest as is.
std::string fun_DecodeUtf8Dropping(std::string_view s_Bytes);

bool fun_IsValidUtf8(std::string_view s_Bytes);

// Removes white space (ASCII and Unicode, as a Python str.strip() does) from
// both ends of valid UTF-8 text.
std::string fun_StripWhiteSpace(std::string_view s_Text);
