// Loaded into a program with LD_PRELOAD: every call of curl_global_init appends the number of
// threads the process had at that moment to the file named by QUORVEL_CURL_INIT_PROBE, then
// goes on to libcurl's own.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int threadCount() {
    std::FILE* p_Status = std::fopen("/proc/self/status", "r");
    if (!p_Status) return -1;
    char a_Line[256];
    int i_Threads = -1;
    while (std::fgets(a_Line, sizeof a_Line, p_Status)) {
        if (std::strncmp(a_Line, "Threads:", 8) == 0) i_Threads = std::atoi(a_Line + 8);
    }
    std::fclose(p_Status);
    return i_Threads;
}

}  // namespace

extern "C" CURLcode curl_global_init(long i_Flags) {
    const int i_Threads = threadCount();
    if (const char* s_Record = std::getenv("QUORVEL_CURL_INIT_PROBE")) {
        if (std::FILE* p_File = std::fopen(s_Record, "a")) {
            std::fprintf(p_File, "threads=%d\n", i_Threads);
            std::fclose(p_File);
        }
    }
    using Init = CURLcode (*)(long);
    const auto f_Real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_global_init"));
    return f_Real ? f_Real(i_Flags) : CURLE_FAILED_INIT;
}
