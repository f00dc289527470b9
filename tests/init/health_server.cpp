#include "health_server.h"

#include <stdexcept>

namespace init_test {

std::string fun_GoodHealthBody(const std::string& s_PhpVersion, const std::string& s_MariaDbVersion) {
    return R"({"configured": true, "php_ok": true, "mariadb_ok": true, "php_version": )" + s_PhpVersion +
           R"(, "mariadb_version": )" + s_MariaDbVersion + "}";
}

HealthServer::HealthServer() : HealthServer(std::make_unique<httplib::Server>(), "http") {}

HealthServer::HealthServer(std::unique_ptr<httplib::Server> u_Srv, const std::string& s_Scheme)
    : u_Server(std::move(u_Srv)), s_Scheme(s_Scheme) {
    // The pattern matches every path, so unknown ones also reach met_Handle, where they are logged
    // and get a 404.
    u_Server->Get(
        ".*", [this](const httplib::Request& u_Req, httplib::Response& u_Res) { met_Handle(u_Req, u_Res); });
    i_Port = u_Server->bind_to_any_port("127.0.0.1");
    // Binding happens before the thread starts, so a failure can throw with no thread left to
    // join, and met_Url is usable as soon as the constructor returns.
    if (i_Port <= 0) throw std::runtime_error("cannot bind the test server");
    // The socket listens from here on; connections wait in its backlog until the loop runs.
    u_Thread = std::thread([this] { u_Server->listen_after_bind(); });
}

HealthServer::~HealthServer() {
    {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        // The flag changes under the lock so that a waiter cannot miss the wake-up between testing
        // it and going to sleep.
        b_Stopping = true;
    }
    u_Stopping.notify_all();
    u_Server->stop();
    if (u_Thread.joinable()) u_Thread.join();
}

std::string HealthServer::met_Url(const std::string& s_Path) const {
    return s_Scheme + "://127.0.0.1:" + std::to_string(i_Port) + s_Path;
}

void HealthServer::met_Route(const std::string& s_Path, Reply u_Reply) {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    a_Routes[s_Path] = std::move(u_Reply);
}

void HealthServer::met_SetGate(std::function<bool()> u_NewGate) {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    u_Gate = std::move(u_NewGate);
}

std::vector<SeenRequest> HealthServer::met_Requests() const {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    return a_Requests;
}

std::size_t HealthServer::met_CountRequests(const std::string& s_Path) const {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    std::size_t n = 0;
    for (const auto& u_Req : a_Requests) n += u_Req.s_Path == s_Path ? 1 : 0;
    return n;
}

std::chrono::steady_clock::time_point HealthServer::met_LateReplySent() const {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    return d_LateSent;
}

void HealthServer::met_WaitWhileRunning(std::chrono::milliseconds d_Limit) {
    std::unique_lock<std::mutex> u_Lock(u_Mutex);
    // The predicate is tested first, so a handler that arrives after the stop began returns at
    // once instead of waiting out d_Limit.
    u_Stopping.wait_for(u_Lock, d_Limit, [this] { return b_Stopping; });
}

void HealthServer::met_Handle(const httplib::Request& u_Req, httplib::Response& u_Res) {
    Reply u_Reply;
    std::function<bool()> u_CurrentGate;
    {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        a_Requests.push_back({u_Req.path, u_Req.get_header_value("User-Agent")});
        const auto it = a_Routes.find(u_Req.path);
        if (it == a_Routes.end()) {
            u_Res.status = 404;
            u_Res.set_content("no such page", "text/plain");
            return;
        }
        u_Reply = it->second;
        u_CurrentGate = u_Gate;
    }
    // A custom handler answers by itself: b_Late, the gate and the late time do not apply to it.
    if (u_Reply.u_Handler) return u_Reply.u_Handler(u_Req, u_Res);
    if (u_Reply.b_Late) {
        const auto d_GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // With no gate set the loop is skipped and the fixed delay below remains. A gate that
        // stays closed holds the reply for about five seconds at most.
        while (u_CurrentGate && !u_CurrentGate() && std::chrono::steady_clock::now() < d_GiveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Long enough that a program which does not wait for this answer has ended before it comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    u_Res.status = u_Reply.i_Status;
    if (!u_Reply.s_Location.empty()) u_Res.set_header("Location", u_Reply.s_Location);
    u_Res.set_content(u_Reply.s_Body, u_Reply.s_ContentType.c_str());
    if (u_Reply.b_Late) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        d_LateSent = std::chrono::steady_clock::now();
    }
}

}  // namespace init_test
