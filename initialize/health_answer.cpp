/*
 * Parses the text of a JSON object into a document and answers two questions about its members:
 * whether one counts as true, and how Python would print it. Parsing refuses unfit text first,
 * then feeds one reader that builds the document and, in the same pass, notes the literal text of
 * top-level numbers held as floating point. Both results fill the same HealthAnswer, and the text
 * lookup needs the two together: the document gives the type, the noted literal gives back digits
 * that a double cannot hold.
 */
#include "health_answer.h"

#include "utils/json_depth.h"
#include "utils/py_number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

using Json = nlohmann::ordered_json;

// Builds the document as the library does, noting the literal text of
// floating-point members of the top-level object on the way.
class RecordingSax : public nlohmann::json_sax<Json> {
public:
    // Both references must outlive the reader, which writes straight into them. The true makes the
    // inner builder throw on bad input instead of returning false.
    RecordingSax(Json& u_Root, std::map<std::string, std::string>& a_Literals)
        : u_Dom(u_Root, true), a_Literals(a_Literals) {}

    // In these handlers value() runs before the builder, while s_Key still names the member this
    // value belongs to.
    bool null() override { return value(), u_Dom.null(); }
    bool boolean(bool b) override { return value(), u_Dom.boolean(b); }
    bool number_integer(number_integer_t i) override { return value(), u_Dom.number_integer(i); }
    bool number_unsigned(number_unsigned_t i) override { return value(), u_Dom.number_unsigned(i); }
    bool number_float(number_float_t d, const string_t& s) override {
        value(s);
        return u_Dom.number_float(d, s);
    }
    bool string(string_t& s) override { return value(), u_Dom.string(s); }
    bool binary(binary_t& b) override { return value(), u_Dom.binary(b); }
    bool start_object(std::size_t n) override {
        value();
        // Checked before the depth rises, so only the outermost value can set it. With an array as
        // the root it stays false, and nothing is noted.
        if (i_Depth == 0) b_RootIsObject = true;
        ++i_Depth;
        return u_Dom.start_object(n);
    }
    bool key(string_t& s) override {
        // Keys of nested objects are ignored. In {"a": {"b": 1}, "c": 2.5} only a and c reach
        // s_Key.
        if (i_Depth == 1) s_Key = s;
        return u_Dom.key(s);
    }
    // The depth falls again here, so the next member after a nested object is seen at depth 1.
    bool end_object() override { return --i_Depth, u_Dom.end_object(); }
    bool start_array(std::size_t n) override {
        value();
        ++i_Depth;
        return u_Dom.start_array(n);
    }
    bool end_array() override { return --i_Depth, u_Dom.end_array(); }
    bool parse_error(std::size_t i_Pos, const std::string& s_Token,
                     const nlohmann::detail::exception& e) override {
        return u_Dom.parse_error(i_Pos, s_Token, e);
    }

private:
    // A member value of the top-level object: the last occurrence of a key wins.
    void value(const std::optional<std::string>& s_Literal = std::nullopt) {
        // Depth 1 means a direct member, because containers call this before they raise the depth.
        if (i_Depth != 1 || !b_RootIsObject) return;
        if (s_Literal)
            a_Literals[s_Key] = *s_Literal;
        else
            a_Literals.erase(s_Key);
    }

    nlohmann::detail::json_sax_dom_parser<Json> u_Dom;
    std::map<std::string, std::string>& a_Literals;
    // Number of objects and arrays open at the moment; 0 before the root value and after it.
    int i_Depth = 0;
    bool b_RootIsObject = false;
    std::string s_Key;
};

// Expects a valid JSON number. 18446744073709551616 and a negative one of that size pass; 1.0 and
// 1e3 do not.
bool isIntegerLiteral(const std::string& s) {
    return s.find_first_of(".eE") == std::string::npos;
}

// Python's repr of a text, used only inside lists and objects.
std::string pythonTextRepr(const std::string& s) {
    // Double quotes are used only when the text holds a single quote and no double one: it's
    // becomes "it's". With both kinds present, single quotes enclose it and the inner single ones
    // get a backslash.
    const bool b_Double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char c_Quote = b_Double ? '"' : '\'';
    std::string s_Out(1, c_Quote);
    // Unsigned, so that bytes of 0x80 and above do not turn negative and pass for control
    // characters below. They are copied as they are, which keeps UTF-8 sequences whole.
    for (unsigned char c : s) {
        if (c == '\\' || c == static_cast<unsigned char>(c_Quote)) {
            s_Out += '\\';
            s_Out += static_cast<char>(c);
        } else if (c == '\n') {
            s_Out += "\\n";
        } else if (c == '\r') {
            s_Out += "\\r";
        } else if (c == '\t') {
            s_Out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char a_Buf[8];
            std::snprintf(a_Buf, sizeof a_Buf, "\\x%02x", c);
            s_Out += a_Buf;
        } else {
            s_Out += static_cast<char>(c);
        }
    }
    s_Out += c_Quote;
    return s_Out;
}

// Nesting this deep is no version number; it is cut short rather than followed.
constexpr int C_i_MaxReprDepth = 64;

// Recursive: containers call it for their items with b_Nested true and the depth one higher. A
// text is quoted only when nested, so "1.2" alone prints as 1.2 but ["1.2"] as ['1.2'].
std::string pythonRepr(const Json& u_Value, bool b_Nested, int i_Depth = 0) {
    // The outermost value has depth 0, so values at depth 64 are still written and those at 65
    // become "...".
    if (i_Depth > C_i_MaxReprDepth) return "...";
    switch (u_Value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "None";
        case Json::value_t::boolean:
            return u_Value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(u_Value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(u_Value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fun_PyFloatText(u_Value.get<double>());
        case Json::value_t::string:
            return b_Nested ? pythonTextRepr(u_Value.get<std::string>()) : u_Value.get<std::string>();
        case Json::value_t::array: {
            std::string s_Out = "[";
            bool b_First = true;
            for (const auto& u_Item : u_Value) {
                if (!b_First) s_Out += ", ";
                b_First = false;
                s_Out += pythonRepr(u_Item, true, i_Depth + 1);
            }
            return s_Out + "]";
        }
        case Json::value_t::object: {
            std::string s_Out = "{";
            bool b_First = true;
            for (const auto& [s_Key, u_Item] : u_Value.items()) {
                if (!b_First) s_Out += ", ";
                b_First = false;
                s_Out += pythonTextRepr(s_Key) + ": " + pythonRepr(u_Item, true, i_Depth + 1);
            }
            return s_Out + "}";
        }
        case Json::value_t::binary:
            break;
    }
    return "None";
}

}  // namespace

HealthAnswer fun_ParseHealthAnswer(const std::string& s_Text) {
    // The reader would skip a byte-order mark silently; a strict JSON reader refuses it.
    if (s_Text.rfind("\xEF\xBB\xBF", 0) == 0) throw HealthAnswerError("Unexpected UTF-8 BOM");
    // Looks at the raw text, before any document is built from it.
    if (!fun_JsonNestingWithin(s_Text)) throw HealthAnswerError("JSON nested too deeply");
    HealthAnswer u_Answer;
    try {
        RecordingSax u_Sax(u_Answer.u_Object, u_Answer.a_FloatLiterals);
        // The last argument is strict mode: anything but white space after the root value is an
        // error. The returned flag is not needed, since errors arrive as exceptions and are turned
        // into HealthAnswerError below.
        Json::sax_parse(s_Text, &u_Sax, nlohmann::detail::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        throw HealthAnswerError(e.what());
    }
    // Valid JSON such as [] or 5 gets this far, and the message names the type found. The lookups
    // below can therefore count on an object.
    if (!u_Answer.u_Object.is_object())
        throw HealthAnswerError(std::string("expected a JSON object, got ") + u_Answer.u_Object.type_name());
    return u_Answer;
}

// Follows Python's rules by type, not by meaning: the texts "false" and "0" are not empty and so
// count as true, as does [0].
bool fun_IsTruthy(const Json& u_Value) {
    switch (u_Value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return u_Value.get<bool>();
        case Json::value_t::number_integer:
            return u_Value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return u_Value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return u_Value.get<double>() != 0.0;  // NaN counts as true
        case Json::value_t::string:
            return !u_Value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !u_Value.empty();
    }
    return false;
}

bool fun_MemberIsTruthy(const HealthAnswer& u_Answer, const char* s_Key) {
    const auto it = u_Answer.u_Object.find(s_Key);
    // The end check must come first, as the iterator may not be dereferenced for a missing member.
    return it != u_Answer.u_Object.end() && fun_IsTruthy(*it);
}

// Integers within 64 bits, texts and containers go straight to pythonRepr; only floating-point
// members need the literal looked up first.
std::string fun_MemberText(const HealthAnswer& u_Answer, const char* s_Key) {
    const auto it = u_Answer.u_Object.find(s_Key);
    if (it == u_Answer.u_Object.end()) return "None";
    if (it->is_number_float()) {
        // An integer too big for the reader's integer types: Python keeps it exact.
        const auto u_Literal = u_Answer.a_FloatLiterals.find(s_Key);
        // 18446744073709551616 is one above the largest unsigned 64-bit value, so the reader holds
        // it as a double; its literal has no point or exponent and is returned digit for digit.
        // 2.0 has a point and goes on to pythonRepr.
        if (u_Literal != u_Answer.a_FloatLiterals.end() && isIntegerLiteral(u_Literal->second))
            return u_Literal->second;
    }
    return pythonRepr(*it, false);
}
