#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>

#include "core/files_changed_signal.h"

namespace {

QCoreApplication& app() {
    static int i_Argc = 1;
    static char s_Name[] = "hub_test";
    static char* a_Argv[] = {s_Name, nullptr};
    static QCoreApplication* u_App = new QCoreApplication(i_Argc, a_Argv);
    return *u_App;
}

// A receiver living on the main ("GUI") thread, as the pages do.
class Recorder : public QObject {
public:
    std::vector<std::pair<QString, Qt::HANDLE>> a_Seen;
    void record(const QString& s_What) { a_Seen.emplace_back(s_What, QThread::currentThreadId()); }
};

TEST(FilesChangedSignalTest, PageReceiversGetEmissionsQueuedToTheirThreadInOrder) {
    app();
    auto u_Hub = fun_MakeFilesChangedSignal();
    Recorder u_Page;
    QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged, &u_Page,
                     [&] { u_Page.record("files"); });
    QObject::connect(u_Hub.get(), &FilesChangedSignal::uiRefresh, &u_Page, [&] { u_Page.record("refresh"); });
    QObject::connect(u_Hub.get(), &FilesChangedSignal::reconciliationFinished, &u_Page,
                     [&](bool b) { u_Page.record(b ? "reconciled:true" : "reconciled:false"); });
    QObject::connect(u_Hub.get(), &FilesChangedSignal::sessionExpired, &u_Page,
                     [&](const QString& s) { u_Page.record("expired:" + s); });

    // A direct receiver (the sync service's) runs on the emitting thread.
    std::atomic<Qt::HANDLE> u_DirectThread{nullptr};
    QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged,
                     [&] { u_DirectThread = QThread::currentThreadId(); });

    Qt::HANDLE u_EmitterThread = nullptr;
    std::thread u_Engine([&] {
        u_EmitterThread = QThread::currentThreadId();
        emit u_Hub->filesChanged();
        emit u_Hub->uiRefresh();
        emit u_Hub->reconciliationFinished(false);
        emit u_Hub->sessionExpired(QStringLiteral("Invalid or expired token"));
    });
    u_Engine.join();
    EXPECT_EQ(u_DirectThread.load(), u_EmitterThread);
    EXPECT_TRUE(u_Page.a_Seen.empty());  // nothing runs on the GUI thread before its loop does

    QElapsedTimer u_Timer;
    u_Timer.start();
    while (u_Page.a_Seen.size() < 4 && u_Timer.elapsed() < 5000) QCoreApplication::processEvents();
    ASSERT_EQ(u_Page.a_Seen.size(), 4u);
    const std::vector<QString> a_Order = {"files", "refresh", "reconciled:false",
                                          "expired:Invalid or expired token"};
    for (size_t i = 0; i < a_Order.size(); ++i) {
        EXPECT_EQ(u_Page.a_Seen[i].first, a_Order[i]);
        EXPECT_EQ(u_Page.a_Seen[i].second, QThread::currentThreadId());
    }
}

TEST(FilesChangedSignalTest, EngineThreadKeepsTheHubAliveAfterThePageLetsGo) {
    app();
    auto u_Hub = fun_MakeFilesChangedSignal();
    std::weak_ptr<FilesChangedSignal> u_Weak = u_Hub;
    // Where and when the object itself goes, which the shared count alone does not tell.
    std::atomic<bool> b_Destroyed{false};
    std::atomic<Qt::HANDLE> u_DestroyedOn{nullptr};
    QObject::connect(
        u_Hub.get(), &QObject::destroyed, u_Hub.get(),
        [&] {
            u_DestroyedOn = QThread::currentThreadId();
            b_Destroyed = true;
        },
        Qt::DirectConnection);
    std::atomic<bool> b_Go{false};
    std::atomic<int> i_Emitted{0};
    std::thread u_Engine([u_Held = u_Hub, &b_Go, &i_Emitted] {
        while (!b_Go) std::this_thread::yield();
        emit u_Held->filesChanged();  // the page's reference is gone by now
        ++i_Emitted;
    });  // the thread's own copy, the last one, goes when the thread ends
    u_Hub.reset();
    EXPECT_FALSE(u_Weak.expired());
    b_Go = true;
    u_Engine.join();
    EXPECT_EQ(i_Emitted.load(), 1);
    EXPECT_TRUE(u_Weak.expired());
    // A QObject is deleted by its own thread only: the engine thread handed it over.
    EXPECT_FALSE(b_Destroyed.load());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(b_Destroyed.load());
    EXPECT_EQ(u_DestroyedOn.load(), QThread::currentThreadId());
}

}  // namespace
