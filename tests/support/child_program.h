#pragma once

// A program run as a child process, its standard output and standard error read into one text
// while it runs. It is started with posix_spawn, whose child runs only inside the C library on
// its way to exec. (This Qt's QProcess starts children with vfork semantics: the child runs on
// the parent's memory, ThreadSanitizer's state of the starting thread included, which that build
// then misreads. A test whose own threads run starts its programs here.)

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace test_support {

// Starts the program with its standard output and standard error on the given descriptors and
// an empty input; a_Env is its whole environment. Answers posix_spawn's code (0 when started).
int fun_SpawnProgram(const std::string& s_Program, const std::vector<std::string>& a_Args, char** a_Env,
                     int i_Out, int i_Err, pid_t& i_Pid);

class ChildProgram {
public:
    // The child gets this process's environment as it is now; its input is empty.
    ChildProgram(const std::string& s_Program, const std::vector<std::string>& a_Args);
    ~ChildProgram();  // kills a child still running
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool met_Started() const { return i_Pid > 0; }
    // What it printed so far.
    std::string met_Output() const;
    // Waits until what it printed satisfies f_Seen, or it ended, or the limit passed.
    bool met_WaitForOutput(const std::function<bool(const std::string&)>& f_Seen,
                           std::chrono::milliseconds d_Limit);
    // Asks it to end, as Ctrl+C does.
    void met_Terminate();
    // Its exit code once it ended within the limit (killed after it); none when killed or crashed.
    std::optional<int> met_Wait(std::chrono::milliseconds d_Limit);

private:
    bool met_Reap(bool b_Block);

    pid_t i_Pid = -1;
    std::optional<int> i_Exit;
    bool b_Reaped = false;
    std::thread u_Reader;
    mutable std::mutex u_Mutex;
    std::string s_Output;
};

}  // namespace test_support
