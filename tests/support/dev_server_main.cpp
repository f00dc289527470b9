// quorvel-dev-server [port] [--state DIR]: the fake Quorvel server on 127.0.0.1 with one
// demo account, so that the desktop program can be tried without a real server. With a
// state folder it keeps its accounts, files, ids and sessions there across restarts.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "support/fake_quorvel_server.h"

int main(int argc, char** argv) {
    int i_Port = 8765;
    std::optional<std::string> s_StateDir;
    for (int i = 1; i < argc; ++i) {
        const std::string s_Arg = argv[i];
        if (s_Arg == "-h" || s_Arg == "--help") {
            std::printf(
                "Usage: quorvel-dev-server [port] [--state DIR]\n"
                "  port         default 8765; 0 picks a free port\n"
                "  --state DIR  keep accounts, files, ids and sessions in DIR across restarts\n");
            return 0;
        }
        if (s_Arg == "--state") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "--state needs a folder\n");
                return 2;
            }
            s_StateDir = argv[++i];
            continue;
        }
        try {
            std::size_t i_Used = 0;
            i_Port = std::stoi(s_Arg, &i_Used);
            if (i_Used != s_Arg.size()) throw std::invalid_argument(s_Arg);
        } catch (...) {
            std::fprintf(stderr, "Not a port number: %s\n", argv[i]);
            return 2;
        }
    }

    // Wait for Ctrl+C or a stop request on this thread; the server has its own.
    sigset_t u_Signals;
    sigemptyset(&u_Signals);
    sigaddset(&u_Signals, SIGINT);
    sigaddset(&u_Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &u_Signals, nullptr);

    fake_quorvel::FakeQuorvelServer u_Server;
    bool b_Restored = false;
    try {
        if (s_StateDir) b_Restored = u_Server.met_UseStateFolder(*s_StateDir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot use the state folder %s: %s\n", s_StateDir->c_str(), e.what());
        return 1;
    }
    if (!b_Restored) {
        u_Server.met_AddAccount("demo", "demo");
        u_Server.met_AddFile(
            "demo", "Welcome.txt", "",
            "Files you put on the server appear here; files you add to your folder go to the server.\n");
        if (s_StateDir) u_Server.met_SaveState();
    }
    try {
        u_Server.met_Start(i_Port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s (port %d)\n", e.what(), i_Port);
        return 1;
    }

    std::printf("Quorvel dev server listening on %s\n", u_Server.met_BaseUrl().c_str());
    std::printf("  account: demo / password: demo\n");
    if (s_StateDir)
        std::printf("  state folder: %s (%s)\n", s_StateDir->c_str(), b_Restored ? "restored" : "new");
    std::printf("  set it up with:  init %s\n", u_Server.met_BaseUrl().c_str());
    std::printf("Press Ctrl+C to stop.\n");
    std::fflush(stdout);

    int i_Signal = 0;
    sigwait(&u_Signals, &i_Signal);
    u_Server.met_Stop();
    return 0;
}
