#pragma once

// Waiting in interface tests: the event loop keeps running (timers, queued signals,
// deferred deletions) while a condition is awaited.

#include <QTest>

#include <chrono>
#include <functional>

namespace ui_wait {

// Answers the condition's last value once it holds or the limit has passed. The default is
// patience, not a bound on the product: generous, for a loaded machine.
inline bool fun_Eventually(const std::function<bool()>& f_Condition,
                           std::chrono::milliseconds u_Limit = std::chrono::seconds(30)) {
    const auto d_End = std::chrono::steady_clock::now() + u_Limit;
    while (!f_Condition()) {
        if (std::chrono::steady_clock::now() > d_End) return false;
        QTest::qWait(5);
    }
    return true;
}

}  // namespace ui_wait
