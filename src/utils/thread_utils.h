#pragma once

// Small threading pieces the engine shares: an event with timed waits, a
// cancellable one-shot timer on a background thread, and a join with a limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A flag threads can wait on: set wakes every waiter, clear resets it.
class Event {
public:
    void met_Set() {
        {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            b_Flag = true;
        }
        u_Cond.notify_all();
    }
    void met_Clear() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        b_Flag = false;
    }
    bool met_IsSet() const {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return b_Flag;
    }
    // Answers the flag once set or when the time is up.
    bool met_WaitFor(double d_Seconds) {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        return u_Cond.wait_for(u_Lock, std::chrono::duration<double>(d_Seconds), [this] { return b_Flag; });
    }
    void met_Wait() {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        u_Cond.wait(u_Lock, [this] { return b_Flag; });
    }

private:
    mutable std::mutex u_Mutex;
    std::condition_variable u_Cond;
    bool b_Flag = false;
};

// A one-shot timer: after the delay it runs the action on its own detached thread,
// unless cancelled first. "Pending" means armed and neither fired nor cancelled.
class OneShotTimer {
public:
    OneShotTimer(double d_DelaySeconds, std::function<void()> u_Action)
        : u_State(std::make_shared<State>()), d_Delay(d_DelaySeconds), u_Action(std::move(u_Action)) {}
    ~OneShotTimer() { met_Cancel(); }

    void met_Start() {
        auto u_State = this->u_State;
        auto u_Action = this->u_Action;
        const double d_Delay = this->d_Delay;
        std::thread([u_State, u_Action, d_Delay] {
            if (u_State->u_Cancelled.met_WaitFor(d_Delay)) return;
            if (u_State->b_Done.exchange(true)) return;
            try {
                u_Action();
            } catch (...) {
                // A timer thread never ends the program.
            }
        }).detach();
    }
    void met_Cancel() {
        u_State->b_Done.store(true);
        u_State->u_Cancelled.met_Set();
    }
    bool met_IsPending() const { return !u_State->b_Done.load(); }

private:
    struct State {
        Event u_Cancelled;
        std::atomic<bool> b_Done{false};
    };
    std::shared_ptr<State> u_State;
    double d_Delay;
    std::function<void()> u_Action;
};

// A background thread that can be joined with a time limit; on expiry it is left to end on its own.
class JoinableTask {
public:
    JoinableTask() = default;
    explicit JoinableTask(std::function<void()> u_Body) { met_Start(std::move(u_Body)); }

    void met_Start(std::function<void()> u_Body) {
        u_Done = std::make_shared<Event>();
        auto u_Done = this->u_Done;
        std::thread([u_Body = std::move(u_Body), u_Done] {
            try {
                u_Body();
            } catch (...) {
                // A background thread never ends the program.
            }
            u_Done->met_Set();
        }).detach();
    }
    // True when the thread ended within the limit (or never started).
    bool met_Join(double d_Seconds) { return !u_Done || u_Done->met_WaitFor(d_Seconds); }
    bool met_IsRunning() const { return u_Done && !u_Done->met_IsSet(); }

private:
    std::shared_ptr<Event> u_Done;
};
