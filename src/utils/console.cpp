#include "utils/console.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& printMutex() {
    static std::mutex* u_Mutex = new std::mutex;  // never destroyed: threads may print during exit
    return *u_Mutex;
}
}  // namespace

void fun_Print(std::string_view s_Line) {
    std::lock_guard<std::mutex> u_Lock(printMutex());
    std::fwrite(s_Line.data(), 1, s_Line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
