#pragma once

#include <QString>

#include <memory>
#include <optional>

#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"

class SyncService;

struct ResumeResult {
    bool queued = false;   // a resume thread was started to queue the file again
    bool changed = false;  // the file changed during its pause
};

// Stores per-file pauses and resumes them at the user's request.
class PauseManager {
public:
    explicit PauseManager(std::shared_ptr<SyncService> u_SyncService);

    bool met_SetPause(long long i_FileId, const QString& s_PauseEnd,
                      std::optional<int> i_Minutes = std::nullopt);
    ResumeResult met_ResumeByUser(long long i_FileId);

    std::shared_ptr<SyncService> u_SyncService;
    QString s_DbPath;
    FileMetadataRepository u_FileRepo;
    FileLogsRepository u_LogRepo;
};
