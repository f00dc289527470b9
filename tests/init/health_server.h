#pragma once

// A health endpoint on 127.0.0.1 for init to probe: canned replies by path,
// replies held back until init has judged the other answer, and a log of the
// requests it saw.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace init_test {

struct Reply {
    Reply() = default;
    Reply(int i_Code, std::string s_Text) : i_Status(i_Code), s_Body(std::move(s_Text)) {}

    int i_Status = 200;
    std::string s_Body;
    std::string s_ContentType = "application/json";
    std::string s_Location;  // sent as Location (a redirect)
    // Held back until the gate opens (init has judged the other answer), then a little longer.
    bool b_Late = false;
    // Replaces the canned reply entirely.
    std::function<void(const httplib::Request&, httplib::Response&)> u_Handler;
};

struct SeenRequest {
    std::string s_Path;
    std::string s_UserAgent;
};

// A body with configured, php_ok and mariadb_ok all true.
std::string fun_GoodHealthBody(const std::string& s_PhpVersion = "\"8.2.1\"",
                               const std::string& s_MariaDbVersion = "\"10.11.4\"");

class HealthServer {
public:
    HealthServer();  // plain HTTP
    explicit HealthServer(std::unique_ptr<httplib::Server> u_Server, const std::string& s_Scheme);
    ~HealthServer();
    HealthServer(const HealthServer&) = delete;
    HealthServer& operator=(const HealthServer&) = delete;

    int met_Port() const { return i_Port; }
    std::string met_Url(const std::string& s_Path = "") const;  // scheme://127.0.0.1:port + path

    void met_Route(const std::string& s_Path, Reply u_Reply);
    void met_SetGate(std::function<bool()> u_Gate);
    std::vector<SeenRequest> met_Requests() const;
    std::size_t met_CountRequests(const std::string& s_Path) const;
    // When the last held-back reply was handed to the server for sending.
    std::chrono::steady_clock::time_point met_LateReplySent() const;

    // For custom handlers that must stall: returns when the server is stopping or after d_Limit.
    void met_WaitWhileRunning(std::chrono::milliseconds d_Limit);

private:
    void met_Handle(const httplib::Request& u_Req, httplib::Response& u_Res);

    std::unique_ptr<httplib::Server> u_Server;
    std::string s_Scheme;
    int i_Port = 0;
    std::thread u_Thread;
    mutable std::mutex u_Mutex;
    std::condition_variable u_Stopping;
    bool b_Stopping = false;
    std::map<std::string, Reply> a_Routes;
    std::function<bool()> u_Gate;
    std::vector<SeenRequest> a_Requests;
    std::chrono::steady_clock::time_point d_LateSent{};
};

}  // namespace init_test
