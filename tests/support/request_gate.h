#pragma once

// Holds one request of the fake server (from its hold hook) until the test lets it go, at the
// latest when the gate goes. The test waits for the request to arrive, acts while it is held,
// then opens the gate: an overlap made, never raced.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

class Gate {
public:
    ~Gate() { met_Open(); }
    void met_Hold() {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        b_Reached = true;
        u_Wake.notify_all();
        u_Wake.wait(u_Lock, [&] { return b_Open; });
    }
    bool met_Reached(std::chrono::seconds u_Timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        return u_Wake.wait_for(u_Lock, u_Timeout, [&] { return b_Reached; });
    }
    void met_Open() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        b_Open = true;
        u_Wake.notify_all();
    }

private:
    std::mutex u_Mutex;
    std::condition_variable u_Wake;
    bool b_Reached = false;
    bool b_Open = false;
};

}  // namespace test_support
