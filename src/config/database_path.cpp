/*
 * Works out where the database file goes from a PathRuleEnvironment, a snapshot of the variables
 * involved. fun_CurrentPathRuleEnvironment fills the snapshot from the process, and
 * fun_ComputeDatabasePath applies the rule to it. The rule branches on b_IsWindows and not on the
 * build platform, so the separators follow the snapshot. Only creating and testing the folder
 * touches the real file system.
 */
#include "config/database_path.h"

#include <cstdlib>
#include <system_error>

#include "utils/native_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

bool isSetAndNotEmpty(const std::optional<std::string>& s_Value) {
    return s_Value && !s_Value->empty();
}

std::optional<std::string> readEnv(const char* s_Name) {
#ifdef _WIN32
    std::wstring s_Wide(s_Name, s_Name + std::char_traits<char>::length(s_Name));
    // The first call returns the size with the closing null, the second the length without it. A
    // value of four characters gives 5, then 4, and the resize drops the spare null.
    DWORD i_Size = GetEnvironmentVariableW(s_Wide.c_str(), nullptr, 0);
    if (i_Size == 0) return std::nullopt;
    std::wstring s_Value(i_Size, L'\0');
    i_Size = GetEnvironmentVariableW(s_Wide.c_str(), s_Value.data(), i_Size);
    s_Value.resize(i_Size);
    return fun_PathToUtf8(std::filesystem::path(s_Value));
#else
    const char* s_Value = std::getenv(s_Name);
    if (!s_Value) return std::nullopt;
    return std::string(s_Value);
#endif
}

// Joins with the separator of the platform the rule is computed for.
std::string joinFor(const PathRuleEnvironment& u_Env, const std::string& s_Left, const std::string& s_Right) {
    const char c_Sep = u_Env.b_IsWindows ? '\\' : '/';
    // An empty left side adds no separator, because a leading one would turn the result into an
    // absolute path.
    if (s_Left.empty()) return s_Right;
    const char c_Last = s_Left.back();
    if (c_Last == '/' || (u_Env.b_IsWindows && c_Last == '\\')) return s_Left + s_Right;
    return s_Left + c_Sep + s_Right;
}

// The home folder as the user-expansion of "~" finds it.
std::string homeFolder(const PathRuleEnvironment& u_Env) {
    if (u_Env.b_IsWindows) {
        if (u_Env.s_UserProfile) return *u_Env.s_UserProfile;
        // A missing drive counts as empty, but without HOMEPATH the drive alone is not used.
        if (u_Env.s_HomePath) return u_Env.s_HomeDrive.value_or("") + *u_Env.s_HomePath;
        return "~";
    }
    // An empty HOME is the file-system root, as the shell's "~" expansion takes it; joining
    // onto "" would give a folder relative to wherever the program was started.
    if (u_Env.s_Home) return u_Env.s_Home->empty() ? std::string("/") : *u_Env.s_Home;
    return "~";
}

}  // namespace

std::string fun_DataRoot(const PathRuleEnvironment& u_Env) {
    if (u_Env.b_IsWindows) {
        // An empty APPDATA counts as missing and leads to the folder built from the home folder.
        if (isSetAndNotEmpty(u_Env.s_AppData)) return *u_Env.s_AppData;
        return joinFor(u_Env, joinFor(u_Env, homeFolder(u_Env), "AppData"), "Roaming");
    }
    return joinFor(u_Env, homeFolder(u_Env), ".config");
}

std::string fun_ComputeDatabasePath(const PathRuleEnvironment& u_Env) {
    // With HOME at /home/u this gives /home/u/.config/Quorvel, and the file name is joined on
    // last.
    std::string s_DataDir = joinFor(u_Env, fun_DataRoot(u_Env), C_s_DataFolderName);
    std::error_code u_Err;
    const std::filesystem::path u_DataDir = fun_PathFromUtf8(s_DataDir);
    std::filesystem::create_directories(u_DataDir, u_Err);
    // A file standing at the path counts as a failure, as does any error.
    if (u_Err || !std::filesystem::is_directory(u_DataDir, u_Err)) s_DataDir = u_Env.s_ExecutableDir;
    return joinFor(u_Env, s_DataDir, C_s_DatabaseFileName);
}

std::string fun_ExecutableDir() {
#ifdef _WIN32
    std::wstring s_Buffer(32768, L'\0');
    const DWORD i_Len = GetModuleFileNameW(nullptr, s_Buffer.data(), static_cast<DWORD>(s_Buffer.size()));
    s_Buffer.resize(i_Len);
    return fun_PathToUtf8(std::filesystem::path(s_Buffer).parent_path());
#else
    std::error_code u_Err;
    const std::filesystem::path u_Exe = std::filesystem::read_symlink("/proc/self/exe", u_Err);
    // Where the link cannot be read, the current folder stands in for the program's.
    if (u_Err) return fun_PathToUtf8(std::filesystem::current_path(u_Err));
    return fun_PathToUtf8(u_Exe.parent_path());
#endif
}

PathRuleEnvironment fun_CurrentPathRuleEnvironment(const std::string& s_ExecutableDir) {
    PathRuleEnvironment u_Env;
#ifdef _WIN32
    u_Env.b_IsWindows = true;
#endif
    u_Env.s_AppData = readEnv("APPDATA");
    u_Env.s_UserProfile = readEnv("USERPROFILE");
    u_Env.s_HomeDrive = readEnv("HOMEDRIVE");
    u_Env.s_HomePath = readEnv("HOMEPATH");
    u_Env.s_Home = readEnv("HOME");
#ifndef _WIN32
    // Only a missing HOME is looked up in the password database; an empty one stays, and
    // homeFolder reads it as the root.
    if (!u_Env.s_Home) {
        if (const passwd* u_Pw = getpwuid(getuid()); u_Pw && u_Pw->pw_dir)
            u_Env.s_Home = std::string(u_Pw->pw_dir);
    }
#endif
    u_Env.s_ExecutableDir = s_ExecutableDir;
    return u_Env;
}
