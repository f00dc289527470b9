#pragma once

// Where the per-user database lives. Shared by the desktop program and the
// installer tool, so it depends on nothing but the standard library.

#include <filesystem>
#include <optional>
#include <string>

// Everything the rule reads from the process, gathered so that each platform's
// branch can be exercised on any machine.
struct PathRuleEnvironment {
    bool b_IsWindows = false;
    std::optional<std::string> s_AppData;      // APPDATA
    std::optional<std::string> s_UserProfile;  // USERPROFILE
    std::optional<std::string> s_HomeDrive;    // HOMEDRIVE
    std::optional<std::string> s_HomePath;     // HOMEPATH
    std::optional<std::string> s_Home;         // HOME (or the password database's entry)
    std::string s_ExecutableDir;               // folder of the running program
};

inline constexpr const char* C_s_DataFolderName = "Quorvel";
inline constexpr const char* C_s_DatabaseFileName = "quorvel.db";

// The roaming application-data root, before "Quorvel" is added. Pure: creates nothing.
std::string fun_DataRoot(const PathRuleEnvironment& u_Env);

// The full rule: root/Quorvel created with its parents (an existing folder is fine);
// when that fails, the executable's folder; then joined with quorvel.db. UTF-8 text.
std::string fun_ComputeDatabasePath(const PathRuleEnvironment& u_Env);

// The folder that holds the running executable (UTF-8).
std::string fun_ExecutableDir();

// The environment of this process, with the given executable folder.
PathRuleEnvironment fun_CurrentPathRuleEnvironment(const std::string& s_ExecutableDir);
