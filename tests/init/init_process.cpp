/*
 * Runs a program under a controlled environment, draining its two output pipes on two threads
 * while it runs, and returns the exit code with the collected text. Starting sets the pid and the
 * readers; finishing reaps the pid, joins the readers and copies the text out, so a start must
 * come first. The pid also marks ownership: -1 means there is no child to kill or reap. One mutex
 * guards both text buffers.
 */
#include "init_process.h"

#include "support/child_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace init_test {

namespace {

// Compares the whole name, case-sensitively: "HOME=/root" is dropped, "HOMEDIR=/x" is kept.
bool isDroppedVariable(const std::string& s_Entry) {
    static const char* const a_Names[] = {"HOME",       "APPDATA",     "http_proxy", "https_proxy",
                                          "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                          "no_proxy",   "NO_PROXY"};
    const std::string s_Name = s_Entry.substr(0, s_Entry.find('='));
    return std::any_of(std::begin(a_Names), std::end(a_Names), [&](const char* s) { return s_Name == s; });
}

}  // namespace

std::vector<std::string> InitRun::met_Lines() const {
    std::vector<std::string> a_Lines;
    std::istringstream u_In(s_Out);
    std::string s_Line;
    while (std::getline(u_In, s_Line)) {
        // getline splits at '\n' only, so a "\r\n" ending would leave a '\r' that breaks exact
        // matches.
        if (!s_Line.empty() && s_Line.back() == '\r') s_Line.pop_back();
        a_Lines.push_back(s_Line);
    }
    return a_Lines;
}

bool InitRun::met_HasLine(const std::string& s_Line) const {
    const auto a_Lines = met_Lines();
    return std::find(a_Lines.begin(), a_Lines.end(), s_Line) != a_Lines.end();
}

std::string InitRun::met_Transcript() const {
    return "exit " + std::to_string(i_Exit) + "\n--- stdout\n" + s_Out + "--- stderr\n" + s_Err;
}

// Covers a child that was started but not finished. The kill comes before the joins because a
// reader blocks until the write end of its pipe closes.
ChildProcess::~ChildProcess() {
    if (i_Pid > 0) {
        kill(i_Pid, SIGKILL);
        waitpid(i_Pid, nullptr, 0);
    }
    if (u_OutReader.joinable()) u_OutReader.join();
    if (u_ErrReader.joinable()) u_ErrReader.join();
}

void ChildProcess::met_Start(const std::string& s_Binary, const std::vector<std::string>& a_Args,
                             const std::string& s_Home) {
    int a_Out[2], a_Err[2];
    // Close-on-exec keeps these descriptors out of other spawned programs, where an inherited
    // write end would delay end of file.
    if (pipe2(a_Out, O_CLOEXEC) != 0 || pipe2(a_Err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> a_Env;
    for (char** p = environ; *p; ++p)
        if (!isDroppedVariable(*p)) a_Env.emplace_back(*p);
    a_Env.push_back("HOME=" + s_Home);
    std::vector<char*> a_EnvP;
    // The pointers refer into a_Env, so they are taken only once it has stopped growing.
    for (auto& s : a_Env) a_EnvP.push_back(s.data());
    a_EnvP.push_back(nullptr);

    const int i_Rc =
        test_support::fun_SpawnProgram(s_Binary, a_Args, a_EnvP.data(), a_Out[1], a_Err[1], i_Pid);
    // While the parent holds a write end, the readers never see end of file and the joins hang.
    close(a_Out[1]);
    close(a_Err[1]);
    if (i_Rc != 0) {
        close(a_Out[0]);
        close(a_Err[0]);
        i_Pid = -1;
        throw std::runtime_error("cannot start " + s_Binary + ": " + std::strerror(i_Rc));
    }
    u_OutReader = std::thread([this, i_Fd = a_Out[0]] { met_Read(i_Fd, s_Out); });
    u_ErrReader = std::thread([this, i_Fd = a_Err[0]] { met_Read(i_Fd, s_Err); });
}

void ChildProcess::met_Read(int i_Fd, std::string& s_Into) {
    char a_Buf[4096];
    while (true) {
        const ssize_t i_Read = read(i_Fd, a_Buf, sizeof a_Buf);
        if (i_Read < 0 && errno == EINTR) continue;
        if (i_Read <= 0) break;
        // Locked only for the append, not the blocking read, so met_LineCount can answer while the
        // child is silent.
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        s_Into.append(a_Buf, static_cast<std::size_t>(i_Read));
    }
    close(i_Fd);
}

std::size_t ChildProcess::met_LineCount() const {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    // An unfinished last line is not counted: "a\nb" gives 1.
    return static_cast<std::size_t>(std::count(s_Out.begin(), s_Out.end(), '\n'));
}

InitRun ChildProcess::met_Finish(std::chrono::milliseconds d_Limit) {
    InitRun u_Run;
    const auto d_Deadline = std::chrono::steady_clock::now() + d_Limit;
    int i_Status = 0;
    while (true) {
        const pid_t i_Done = waitpid(i_Pid, &i_Status, WNOHANG);
        if (i_Done == i_Pid) break;
        if (std::chrono::steady_clock::now() > d_Deadline) {
            kill(i_Pid, SIGKILL);
            waitpid(i_Pid, &i_Status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    u_Run.d_Ended = std::chrono::steady_clock::now();
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    i_Pid = -1;
    // Join before locking: a reader needs the mutex to append its last bytes.
    if (u_OutReader.joinable()) u_OutReader.join();
    if (u_ErrReader.joinable()) u_ErrReader.join();
    // A child ended by a signal, including the kill at the deadline, reports -1.
    u_Run.i_Exit = WIFEXITED(i_Status) ? WEXITSTATUS(i_Status) : -1;
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    u_Run.s_Out = s_Out;
    u_Run.s_Err = s_Err;
    return u_Run;
}

InitRun fun_RunInit(const std::string& s_Binary, const std::vector<std::string>& a_Args,
                    const std::string& s_Home) {
    ChildProcess u_Child;
    u_Child.met_Start(s_Binary, a_Args, s_Home);
    return u_Child.met_Finish();
}

int fun_ClosedPort() {
    const int i_Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in u_Addr{};
    u_Addr.sin_family = AF_INET;
    u_Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back.
    u_Addr.sin_port = 0;
    socklen_t i_Len = sizeof u_Addr;
    if (bind(i_Fd, reinterpret_cast<sockaddr*>(&u_Addr), sizeof u_Addr) != 0 ||
        getsockname(i_Fd, reinterpret_cast<sockaddr*>(&u_Addr), &i_Len) != 0) {
        close(i_Fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(i_Fd);  // bound but never listening: nothing accepts there now
    return ntohs(u_Addr.sin_port);
}

}  // namespace init_test
