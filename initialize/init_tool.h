#pragma once

// The installer's console program: checks a Quorvel server's health endpoint,
// answers by exit code, and prepares the per-user database holding the
// server's base URL.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int C_i_ExitOk = 0;
inline constexpr int C_i_ExitDatabase = 1;
inline constexpr int C_i_ExitUsage = 2;
inline constexpr int C_i_ExitInvalidUrl = 3;
inline constexpr int C_i_ExitNoAnswer = 4;
inline constexpr int C_i_ExitPhp = 5;
inline constexpr int C_i_ExitMariaDb = 6;
inline constexpr int C_i_ExitNotConfigured = 7;

inline constexpr std::chrono::milliseconds C_d_RequestTimeLimit{10000};
inline constexpr const char* C_s_HealthPath = "/api/health";

// What the entry point may change; the shipped program keeps the defaults.
struct InitTiming {
    std::chrono::milliseconds d_RequestTimeLimit = C_d_RequestTimeLimit;
};

struct ProbeResult {
    int i_Code = C_i_ExitNoAnswer;
    std::optional<std::string> s_UsedBase;  // set when i_Code is 0
};

// Asks the base URL and the root of its host at once; the first usable answer decides.
ProbeResult fun_Probe(const std::string& s_BaseUrl, std::string s_Path = C_s_HealthPath,
                      std::chrono::milliseconds d_TimeLimit = C_d_RequestTimeLimit);

// Creates or completes the database and stores the base URL in its settings row: 0 or 1.
int fun_InitDb(const std::string& s_BaseUrl);

// The plain form: init URL. a_Args holds the program name first.
int fun_Main(const std::vector<std::string>& a_Args, const InitTiming& u_Timing = {});

// The whole command line with its three forms, guarded against unexpected failures.
int fun_RunInit(const std::vector<std::string>& a_Args, const InitTiming& u_Timing = {});
