/*
 * Starts a program with posix_spawn and follows it to its end. The constructor gives the child one
 * pipe for both output streams, a reader thread moves what arrives into s_Output under u_Mutex,
 * and the waiting methods poll that text and waitpid. Once met_Reap has collected the child,
 * b_Reaped stops further waitpid and kill calls, since the pid may then belong to another process.
 * The reader ends when the last write end of the pipe is closed, so it is joined only after the
 * child has ended or been killed.
 */
#include "support/child_program.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

int fun_SpawnProgram(const std::string& s_Program, const std::vector<std::string>& a_Args, char** a_Env,
                     int i_Out, int i_Err, pid_t& i_Pid) {
    std::vector<std::string> a_Argv = {s_Program};
    a_Argv.insert(a_Argv.end(), a_Args.begin(), a_Args.end());
    std::vector<char*> a_ArgP;
    // The pointers refer into the strings of a_Argv, so that vector must not change until
    // posix_spawn has returned.
    for (auto& s : a_Argv) a_ArgP.push_back(s.data());
    a_ArgP.push_back(nullptr);
    posix_spawn_file_actions_t u_Actions;
    posix_spawn_file_actions_init(&u_Actions);
    posix_spawn_file_actions_adddup2(&u_Actions, i_Out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&u_Actions, i_Err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&u_Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int i_Rc = posix_spawn(&i_Pid, s_Program.c_str(), &u_Actions, nullptr, a_ArgP.data(), a_Env);
    posix_spawn_file_actions_destroy(&u_Actions);
    return i_Rc;
}

ChildProgram::ChildProgram(const std::string& s_Program, const std::vector<std::string>& a_Args) {
    int a_Pipe[2];
    if (pipe2(a_Pipe, O_CLOEXEC) != 0) return;
    if (fun_SpawnProgram(s_Program, a_Args, environ, a_Pipe[1], a_Pipe[1], i_Pid) != 0) i_Pid = -1;
    // The parent's copy of the write end must go, or the reader would never see end of file.
    close(a_Pipe[1]);
    if (i_Pid <= 0) {
        close(a_Pipe[0]);
        return;
    }
    u_Reader = std::thread([this, i_Fd = a_Pipe[0]] {
        char a_Buf[4096];
        for (;;) {
            const ssize_t i_Read = read(i_Fd, a_Buf, sizeof a_Buf);
            if (i_Read < 0 && errno == EINTR) continue;
            if (i_Read <= 0) break;
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            s_Output.append(a_Buf, static_cast<std::size_t>(i_Read));
        }
        close(i_Fd);
    });
}

ChildProgram::~ChildProgram() {
    if (i_Pid > 0 && !b_Reaped) {
        kill(i_Pid, SIGKILL);
        met_Reap(true);
    }
    if (u_Reader.joinable()) u_Reader.join();
}

std::string ChildProgram::met_Output() const {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    return s_Output;
}

bool ChildProgram::met_Reap(bool b_Block) {
    if (b_Reaped) return true;
    int i_Status = 0;
    pid_t i_Done;
    do {
        i_Done = waitpid(i_Pid, &i_Status, b_Block ? 0 : WNOHANG);
    } while (i_Done < 0 && errno == EINTR);
    // With WNOHANG waitpid answers 0 while the child still runs, which counts as not reaped.
    if (i_Done != i_Pid) return false;
    b_Reaped = true;
    // A child ended by a signal leaves i_Exit empty, so met_Wait answers nullopt for it.
    if (WIFEXITED(i_Status)) i_Exit = WEXITSTATUS(i_Status);
    return true;
}

bool ChildProgram::met_WaitForOutput(const std::function<bool(const std::string&)>& f_Seen,
                                     std::chrono::milliseconds d_Limit) {
    const auto d_End = std::chrono::steady_clock::now() + d_Limit;
    while (std::chrono::steady_clock::now() < d_End) {
        if (f_Seen(met_Output())) return true;
        if (i_Pid <= 0 || met_Reap(false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Output may have arrived since the last check in the loop, so the text is tested once more; a
    // limit of 0 still gets this one test.
    return f_Seen(met_Output());
}

void ChildProgram::met_Terminate() {
    if (i_Pid > 0 && !b_Reaped) kill(i_Pid, SIGTERM);
}

std::optional<int> ChildProgram::met_Wait(std::chrono::milliseconds d_Limit) {
    if (i_Pid <= 0) return std::nullopt;
    const auto d_End = std::chrono::steady_clock::now() + d_Limit;
    while (!met_Reap(false)) {
        if (std::chrono::steady_clock::now() >= d_End) {
            kill(i_Pid, SIGKILL);
            met_Reap(true);
            if (u_Reader.joinable()) u_Reader.join();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Its output is complete once the pipe's last writer has gone.
    if (u_Reader.joinable()) u_Reader.join();
    return i_Exit;
}

}  // namespace test_support
