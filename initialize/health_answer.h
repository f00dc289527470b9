#pragma once

// Reading the health endpoint's JSON object: truth values of its flags and
// the printed form of its version fields.

#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

struct HealthAnswer {
    nlohmann::ordered_json u_Object;  // always an object
    // Number literals of the top-level members that the reader holds as
    // floating point, as written, so that big integers print exactly.
    std::map<std::string, std::string> a_FloatLiterals;
};

class HealthAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws HealthAnswerError when the text is not JSON or its value is not an object.
HealthAnswer fun_ParseHealthAnswer(const std::string& s_Text);

// false, null, 0, 0.0, "", [] and {} are false; anything else is true.
bool fun_IsTruthy(const nlohmann::ordered_json& u_Value);
// The flag of a member: a missing member is false.
bool fun_MemberIsTruthy(const HealthAnswer& u_Answer, const char* s_Key);

// A text unchanged, a number as Python writes it, true/false as "True"/"False",
// a missing member or null as "None".
std::string fun_MemberText(const HealthAnswer& u_Answer, const char* s_Key);
