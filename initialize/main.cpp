// Entry point of init, the console program the installer runs.

#include <curl/curl.h>

#include <string>
#include <vector>

#include "init_tool.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#endif

namespace {

// The arguments as UTF-8; on Windows taken from the wide command line, not the ANSI code page.
std::vector<std::string> utf8Arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<std::string> a_Args;
#ifdef _WIN32
    int i_Count = 0;
    if (LPWSTR* a_Wide = CommandLineToArgvW(GetCommandLineW(), &i_Count)) {
        for (int i = 0; i < i_Count; ++i) {
            const int i_Len = WideCharToMultiByte(CP_UTF8, 0, a_Wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string s_Arg(i_Len > 0 ? static_cast<std::size_t>(i_Len - 1) : 0, '\0');
            if (i_Len > 1)
                WideCharToMultiByte(CP_UTF8, 0, a_Wide[i], -1, s_Arg.data(), i_Len, nullptr, nullptr);
            a_Args.push_back(std::move(s_Arg));
        }
        LocalFree(a_Wide);
        return a_Args;
    }
#endif
    for (int i = 0; i < argc; ++i) a_Args.emplace_back(argv[i]);
    return a_Args;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
    // Once, before the probe starts its threads.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    InitTiming u_Timing;
#ifdef QUORVEL_INIT_TEST_TIME_LIMIT_MS
    // A build for the tests only, so that time-outs can be shown without waiting 10 s.
    u_Timing.d_RequestTimeLimit = std::chrono::milliseconds(QUORVEL_INIT_TEST_TIME_LIMIT_MS);
#endif
    const int i_Code = fun_RunInit(utf8Arguments(argc, argv), u_Timing);
    curl_global_cleanup();
    return i_Code;
}
