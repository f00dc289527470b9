#include "core/change_queue.h"

#include "utils/date_time.h"

bool ChangeQueue::met_IsFilePaused(const FileMetadata& u_File) {
    try {
        if (!u_File.d_PauseExpiration || u_File.d_PauseExpiration->isEmpty()) return false;
        auto d_End = fun_ParseStored(*u_File.d_PauseExpiration);
        if (!d_End) d_End = fun_ParseIso(*u_File.d_PauseExpiration);
        if (!d_End) return false;
        // A zoned end cannot be compared with the local clock: not paused.
        if (d_End->i_UtcOffsetSeconds) return false;
        return *d_End > fun_NowLocal();
    } catch (...) {
        return false;
    }
}

void ChangeQueue::met_ListenForUploadEnds(std::function<void(const QString&)> f_Listener) {
    std::lock_guard<std::mutex> u_Lock(u_ListenerLock);
    f_UploadEnded = std::move(f_Listener);
}

void ChangeQueue::met_TellUploadEnded(const QString& s_AbsPath) const {
    std::function<void(const QString&)> f_Listener;
    {
        std::lock_guard<std::mutex> u_Lock(u_ListenerLock);
        f_Listener = f_UploadEnded;
    }
    try {
        if (f_Listener) f_Listener(s_AbsPath);
    } catch (...) {
        // The upload's end never fails for the listener's sake.
    }
}
