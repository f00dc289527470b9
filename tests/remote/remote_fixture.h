#pragma once

// One headless session with both directions wired: the fake server with an account,
// a real folder and database, the sync service, the real folder watcher and the
// remote poller, all with short intervals, made and wired by one engine session.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "flow/engine_fixture.h"
#include "remote/remote_device.h"
#include "services/auth.h"
#include "services/remote_sync.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

namespace remote_test {

using test_support::fun_WaitFor;

inline RemoteSyncTiming fastRemoteTiming() {
    RemoteSyncTiming u_Timing;
    u_Timing.f_PollInterval = 0.3;
    u_Timing.u_Release = IgnoreReleaseTiming{0.2, 0.05, 3, 3.0, 0.3};
    return u_Timing;
}

inline std::unique_ptr<Device> fastDevice(fake_quorvel::FakeQuorvelServer& u_Server) {
    return std::make_unique<Device>(u_Server, flow::fastTiming(), fastRemoteTiming());
}

// A server with one account and one device on it.
class RemoteFixture : public ::testing::Test {
protected:
    void SetUp() override {
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        u_Device = std::make_unique<Device>(u_Server, syncTiming(), fastRemoteTiming());
    }
    // The sync service's intervals; a fixture may choose others.
    virtual SyncTiming syncTiming() { return flow::fastTiming(); }
    void TearDown() override { u_Device.reset(); }

    Device& dev() { return *u_Device; }
    std::string md5(const std::string& s_Text) {
        return QCryptographicHash::hash(QByteArray::fromStdString(s_Text), QCryptographicHash::Md5)
            .toHex()
            .toStdString();
    }

    fake_quorvel::FakeQuorvelServer u_Server;
    std::unique_ptr<Device> u_Device;
};

}  // namespace remote_test
