#pragma once

// Pieces shared by the observer backends: the start/stop/join life cycle, callback
// delivery, and the record of items already reported by a folder scan.
// Internal to the backends; owners use fs_observer.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/fs_observer.h"
#include "utils/console.h"

namespace fs_observer_detail {

// Start at most once, a stop that may come first, a completion event for timed joins.
// The thread body holds a shared reference to the backend, so a thread left running
// after a timed-out join never reaches freed memory.
class Lifecycle {
public:
    Lifecycle() = default;
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;
    ~Lifecycle() {
        // Only reached once the thread no longer uses us (it may be the thread itself
        // dropping the last reference), so letting go of it is safe.
        if (u_Thread.joinable()) u_Thread.detach();
    }

    // First step of a start: refuses a second start and a start after a stop.
    bool met_Claim(std::string& s_Error) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        if (b_StopRequested) {
            s_Error = "observer was stopped before it started";
            return false;
        }
        if (b_Claimed) {
            s_Error = "observer was already started";
            return false;
        }
        b_Claimed = true;
        return true;
    }

    // Last step of a start, after the native setup: runs u_Body on the observer's
    // thread unless a stop came in the meantime.
    bool met_Launch(std::function<void()> u_Body, std::string& s_Error) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        if (b_StopRequested) {
            s_Error = "observer was stopped before it started";
            return false;
        }
        b_Launched = true;
        u_Thread = std::thread([this, u_Body = std::move(u_Body)]() mutable {
            try {
                u_Body();
            } catch (const std::exception& u_Error) {
                fun_Print(std::string("File observer ended by an error: ") + u_Error.what());
            } catch (...) {
                fun_Print("File observer ended by an unknown error");
            }
            {
                std::lock_guard<std::mutex> u_DoneLock(u_Mutex);
                b_Done = true;
            }
            u_DoneCv.notify_all();
            // u_Body, and with it the backend's last reference, goes when this returns.
        });
        return true;
    }

    void met_RequestStop() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        b_StopRequested = true;
    }

    bool met_StopRequested() const { return b_StopRequested.load(); }

    bool met_Join(std::chrono::milliseconds d_Timeout) {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        if (!b_Launched) return true;
        if (u_Thread.joinable() && u_Thread.get_id() == std::this_thread::get_id()) return b_Done;
        u_DoneCv.wait_for(u_Lock, d_Timeout, [this] { return b_Done; });
        if (u_Thread.joinable()) {
            if (b_Done)
                u_Thread.join();  // it has only its return left to do
            else
                u_Thread.detach();
        }
        return b_Done;
    }

    bool met_IsRunning() const {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return b_Launched && !b_Done;
    }

    // Records why a start failed; answers false so a start can end with it.
    bool met_Fail(const std::string& s_Error) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        s_LastError = s_Error;
        return false;
    }
    std::string met_LastError() const {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return s_LastError;
    }

private:
    std::string s_LastError;
    mutable std::mutex u_Mutex;
    std::condition_variable u_DoneCv;
    std::thread u_Thread;
    std::atomic<bool> b_StopRequested{false};
    bool b_Claimed = false;
    bool b_Launched = false;
    bool b_Done = false;
};

// Calls the owner's callbacks; nothing they throw reaches the observer's loop.
inline void fun_DeliverEvent(const FsEventCallback& u_Callback, const FsEvent& u_Event) {
    if (!u_Callback) return;
    try {
        u_Callback(u_Event);
    } catch (const std::exception& u_Error) {
        fun_Print(std::string("File observer: event callback failed: ") + u_Error.what());
    } catch (...) {
        fun_Print("File observer: event callback failed");
    }
}

inline void fun_DeliverOverflow(const FsOverflowCallback& u_Callback, FsOverflowReason e_Reason,
                                const std::string& s_Detail) {
    if (!u_Callback) return;
    try {
        u_Callback(e_Reason, s_Detail);
    } catch (const std::exception& u_Error) {
        fun_Print(std::string("File observer: overflow callback failed: ") + u_Error.what());
    } catch (...) {
        fun_Print("File observer: overflow callback failed");
    }
}

inline void fun_DeliverIdle(const FsIdleCallback& u_Callback) {
    if (!u_Callback) return;
    try {
        u_Callback();
    } catch (const std::exception& u_Error) {
        fun_Print(std::string("File observer: idle callback failed: ") + u_Error.what());
    } catch (...) {
        fun_Print("File observer: idle callback failed");
    }
}

// Paths that a scan of a new folder reported as created. The system may also report
// some of them itself (items made between the folder's watch and the scan); such a
// second report is dropped. An entry goes when its report arrives, or when the path is
// deleted or moved away (after that, a creation is a new one). Keeping an entry longer
// is harmless: a path cannot be created twice without going away in between.
class ScanReported {
public:
    void met_Add(const std::string& s_Path) { a_Paths.insert(s_Path); }
    // True (and forgotten) when the scan already reported this creation.
    bool met_Consume(const std::string& s_Path) { return a_Paths.erase(s_Path) > 0; }
    void met_Forget(const std::string& s_Path) { a_Paths.erase(s_Path); }
    // Forgets the path and everything below it.
    void met_ForgetTree(const std::string& s_Path, char c_Separator) {
        if (a_Paths.empty()) return;
        const std::string s_Prefix = s_Path + c_Separator;
        for (auto it = a_Paths.begin(); it != a_Paths.end();) {
            if (*it == s_Path || it->compare(0, s_Prefix.size(), s_Prefix) == 0)
                it = a_Paths.erase(it);
            else
                ++it;
        }
    }
    void met_Clear() { a_Paths.clear(); }
    bool met_Empty() const { return a_Paths.empty(); }

private:
    std::unordered_set<std::string> a_Paths;
};

// True when s_Path is s_Base or lies below it.
inline bool fun_IsAtOrBelow(const std::string& s_Path, const std::string& s_Base, char c_Separator) {
    if (s_Path.size() < s_Base.size() || s_Path.compare(0, s_Base.size(), s_Base) != 0) return false;
    return s_Path.size() == s_Base.size() || s_Path[s_Base.size()] == c_Separator ||
           (!s_Base.empty() && s_Base.back() == c_Separator);
}

// The public observer over a backend's core. The core is shared with the observer's
// thread, so a thread left running after a timed-out join never reaches freed memory.
template <class Core>
class CoreObserver final : public FileSystemObserver {
public:
    CoreObserver(FsObserverCallbacks u_Callbacks, FsObserverOptions u_Options)
        : u_Core(std::make_shared<Core>(std::move(u_Callbacks), u_Options)) {}
    ~CoreObserver() override { u_Core->met_Stop(); }

    bool start(const std::string& s_Root) override { return u_Core->met_Start(s_Root); }
    void stop() override { u_Core->met_Stop(); }
    bool join(std::chrono::milliseconds d_Timeout) override { return u_Core->u_Life.met_Join(d_Timeout); }
    bool is_running() const override { return u_Core->u_Life.met_IsRunning(); }
    std::string last_error() const override { return u_Core->u_Life.met_LastError(); }

private:
    std::shared_ptr<Core> u_Core;
};

}  // namespace fs_observer_detail
