#pragma once

#include <memory>

class SyncService;
class FilesChangedSignal;

// What the engine may reach of the page that owns the session: its sync service
// and its hub. Held weakly, so that an engine thread never reaches a page that has gone.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    virtual std::shared_ptr<SyncService> met_GetSyncService() const = 0;
    virtual std::shared_ptr<FilesChangedSignal> met_GetFilesChangedSignal() const = 0;
};
