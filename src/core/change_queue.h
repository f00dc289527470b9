#pragma once

// What the folder watcher needs of the local-to-server service: its queue, the paused
// test, the paths being uploaded (and word when an upload lets go of one), a request for
// a whole-folder comparison and whether the session has ended for it. The watcher holds
// the service through this alone, so nothing here depends on the services.

#include <QString>

#include <functional>
#include <mutex>

#include "models/file_metadata.h"

class ChangeQueue {
public:
    virtual ~ChangeQueue() = default;

    // A pause whose end lies ahead of the local clock.
    static bool met_IsFilePaused(const FileMetadata& u_File);

    virtual void met_AddFileToSyncQueue(long long i_FileId) = 0;
    // The id leaves the queue; its retry state stays.
    virtual void met_RemoveFromSyncQueue(long long i_FileId) = 0;
    // The service is uploading that file: its own reads are no change.
    virtual bool met_IsPathBeingProcessed(const QString& s_AbsPath) const = 0;
    // The watcher may have missed changes: make sure a whole-folder comparison follows.
    virtual void met_RequestFolderPass() = 0;
    // The session has ended for the service: nothing the watcher asks for acts any more.
    virtual bool met_IsClosed() const = 0;

    // Who hears that an upload has let go of a path (the watcher looks again at a save it passed
    // over meanwhile). One listener: a later one takes the place of the earlier. It is called on
    // the uploading thread and must only hand the path on.
    void met_ListenForUploadEnds(std::function<void(const QString&)> f_Listener);

protected:
    // The upload of that path is over, its record written when it succeeded.
    void met_TellUploadEnded(const QString& s_AbsPath) const;

private:
    mutable std::mutex u_ListenerLock;  // a leaf lock
    std::function<void(const QString&)> f_UploadEnded;
};
