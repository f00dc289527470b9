#pragma once

// Runs the built init program as a child process with a temporary HOME and
// collects what it prints, line by line while it runs.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace init_test {

struct InitRun {
    int i_Exit = -1;
    std::string s_Out;
    std::string s_Err;
    std::chrono::steady_clock::time_point d_Ended;

    std::vector<std::string> met_Lines() const;
    bool met_HasLine(const std::string& s_Line) const;
    // All of standard output and standard error, for failure messages.
    std::string met_Transcript() const;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // HOME is s_Home; APPDATA and every proxy variable are removed.
    void met_Start(const std::string& s_Binary, const std::vector<std::string>& a_Args,
                   const std::string& s_Home);
    // Complete lines on standard output so far.
    std::size_t met_LineCount() const;
    // Waits for the exit (killing the child after d_Limit) and for the end of its output.
    InitRun met_Finish(std::chrono::milliseconds d_Limit = std::chrono::seconds(30));

private:
    void met_Read(int i_Fd, std::string& s_Into);

    pid_t i_Pid = -1;
    std::thread u_OutReader;
    std::thread u_ErrReader;
    mutable std::mutex u_Mutex;
    std::string s_Out;
    std::string s_Err;
};

// Starts, waits and answers in one call.
InitRun fun_RunInit(const std::string& s_Binary, const std::vector<std::string>& a_Args,
                    const std::string& s_Home);

// A local port on which nothing listens, so that a connection is refused at once.
int fun_ClosedPort();

}  // namespace init_test
