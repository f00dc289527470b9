#pragma once

#include <string_view>

// Whether no array or object in the JSON text nests deeper than the limit. Readers
// build values recursively, so a reply nested without end would exhaust the stack;
// such a reply is refused before it is read.
inline bool fun_JsonNestingWithin(std::string_view s_Text, int i_MaxDepth = 512) {
    int i_Depth = 0;
    bool b_InString = false;
    bool b_Escaped = false;
    for (const char c : s_Text) {
        if (b_InString) {
            if (b_Escaped)
                b_Escaped = false;
            else if (c == '\\')
                b_Escaped = true;
            else if (c == '"')
                b_InString = false;
            continue;
        }
        if (c == '"') {
            b_InString = true;
        } else if (c == '[' || c == '{') {
            if (++i_Depth > i_MaxDepth) return false;
        } else if (c == ']' || c == '}') {
            --i_Depth;
        }
    }
    return true;
}
