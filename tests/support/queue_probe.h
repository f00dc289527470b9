#pragma once

#include <mutex>
#include <vector>

#include "services/sync.h"

namespace test_support {

// The queued ids, read under the queue lock. (The status poll answers "busy" without
// ids whenever another thread holds the lock, which a test must not take for "empty".)
inline std::vector<long long> fun_QueuedIds(SyncService& u_Sync) {
    std::lock_guard<std::mutex> u_Lock(u_Sync.u_SyncLock);
    return u_Sync.a_PendingFileIds.met_Ids();
}

}  // namespace test_support
