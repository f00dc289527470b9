#pragma once

// After a login: compare the folder with the records and hand what must reach the
// server to the upload queue, once the poller's first snapshot pass is done.

#include <memory>

#include "core/offline_reconciler.h"

class FilesChangedSignal;
class SyncService;

inline constexpr double C_f_PostLoginWaitRound = 5.0;

ReconciliationSummary fun_PerformOfflineReconciliation(
    std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal = nullptr,
    std::shared_ptr<SyncService> u_SyncService = nullptr);
