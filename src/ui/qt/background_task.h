#pragma once

// Work that may wait on the database or on other threads runs off the GUI thread; its
// result comes back to the GUI thread and reaches the receiver only while it lives.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "utils/console.h"

template <typename Result>
void fun_RunInBackground(QObject* u_Receiver, std::function<Result()> f_Work,
                         std::function<void(Result)> f_Done) {
    QPointer<QObject> u_Guard(u_Receiver);
    auto f_Deliver = [u_Guard, f_Done](Result u_Result) {
        // Posted to the application object, which outlives every page; the receiver is checked there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [u_Guard, f_Done, u_Result = std::move(u_Result)]() mutable {
                if (u_Guard) f_Done(std::move(u_Result));
            },
            Qt::QueuedConnection);
    };
    auto f_Task = [f_Work = std::move(f_Work), f_Deliver]() mutable {
        try {
            f_Deliver(f_Work());
        } catch (...) {
            // The work catches its own errors; nothing may leave a thread's entry.
        }
    };
    try {
        std::thread(f_Task).detach();
    } catch (...) {
        // No thread to be had: the work is done here rather than not at all.
        f_Task();
    }
}
