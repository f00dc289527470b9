/*
 * Writes a line to standard output or hands it to the sink, if one is set. Both public functions
 * hold the same mutex, so a sink is not replaced while a line is on its way through it.
 */
#include "utils/console.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& printMutex() {
    static std::mutex* u_Mutex = new std::mutex;  // never destroyed: threads may print during exit
    return *u_Mutex;
}

std::function<void(std::string_view)>& printSink() {
    static auto* f_Sink = new std::function<void(std::string_view)>;  // never destroyed, as the mutex
    return *f_Sink;
}
}  // namespace

void fun_SetPrintSink(std::function<void(std::string_view)> f_Sink) {
    std::lock_guard<std::mutex> u_Lock(printMutex());
    printSink() = std::move(f_Sink);
}

void fun_Print(std::string_view s_Line) {
    std::lock_guard<std::mutex> u_Lock(printMutex());
    if (auto& f_Sink = printSink()) {
        // The mutex is still held here, so a sink must not call fun_Print or fun_SetPrintSink.
        f_Sink(s_Line);
        return;
    }
    std::fwrite(s_Line.data(), 1, s_Line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
