// quorvel-dev-server [port]: the fake Quorvel server on 127.0.0.1 with one demo
// account, so that the desktop program can be tried without a real server.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/fake_quorvel_server.h"

int main(int argc, char** argv) {
    int i_Port = 8765;
    if (argc > 1) {
        const std::string s_Arg = argv[1];
        if (s_Arg == "-h" || s_Arg == "--help") {
            std::printf("Usage: quorvel-dev-server [port]   (default 8765; 0 picks a free port)\n");
            return 0;
        }
        try {
            i_Port = std::stoi(s_Arg);
        } catch (...) {
            std::fprintf(stderr, "Not a port number: %s\n", argv[1]);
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
    try {
        u_Server.met_Start(i_Port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s (port %d)\n", e.what(), i_Port);
        return 1;
    }
    u_Server.met_AddAccount("demo", "demo");
    u_Server.met_AddFile(
        "demo", "Welcome.txt", "",
        "Files you put on the server appear here; files you add to your folder go to the server.\n");

    std::printf("Quorvel dev server listening on %s\n", u_Server.met_BaseUrl().c_str());
    std::printf("  account: demo / password: demo\n");
    std::printf("  set it up with:  init %s\n", u_Server.met_BaseUrl().c_str());
    std::printf("Press Ctrl+C to stop.\n");
    std::fflush(stdout);

    int i_Signal = 0;
    sigwait(&u_Signals, &i_Signal);
    u_Server.met_Stop();
    return 0;
}
