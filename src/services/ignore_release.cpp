/*
 * Releases ignored paths on one detached worker thread, which takes entries from a queue in order
 * of due time. A plain release passes through the queue once; a watched one returns after each
 * check until the file holds still or the watch times out, then once more after the grace time.
 * Queue, notes of written files and worker flag sit in a state that the worker co-owns, so pending
 * releases go on when the releaser object is gone. Where a write was noted, the file is compared
 * after the release, and a real difference goes to the handler as a modification.
 */
#include "services/ignore_release.h"

#include <thread>

#include "core/fs_watcher.h"
#include "utils/hash.h"
#include "utils/native_files.h"

namespace {

// A duration of double would make a time point of another type, which the queue's key does not
// accept; the cast brings 0.5 s to whole clock ticks.
std::chrono::steady_clock::duration seconds(double f_Seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(f_Seconds));
}

}  // namespace

IgnoreReleaser::IgnoreReleaser(IgnoreReleaseTiming u_Timing)
    : u_State(std::make_shared<State>()), u_Timing(u_Timing) {}

void IgnoreReleaser::met_ReleaseAfterDelay(std::shared_ptr<FileSystemWatchHandler> u_Handler,
                                           const QString& s_Path) {
    Entry u_Entry;
    u_Entry.u_Handler = std::move(u_Handler);
    u_Entry.s_Path = s_Path;
    met_Schedule(Clock::now() + seconds(u_Timing.f_RemoveDelay), std::move(u_Entry));
}

void IgnoreReleaser::met_ReleaseAfterStable(std::shared_ptr<FileSystemWatchHandler> u_Handler,
                                            const QString& s_Path, const std::optional<QString>& s_WrittenMd5,
                                            std::function<void()> f_Recorded, bool b_Noted) {
    std::error_code u_Err;
    const auto u_Path = fun_PathFromUtf8(s_Path.toStdString());
    // With no file there is nothing to hold still or to compare, so the MD5 and f_Recorded are
    // dropped and the plain delay applies.
    if (!std::filesystem::exists(u_Path, u_Err)) {
        met_ReleaseAfterDelay(std::move(u_Handler), s_Path);
        return;
    }
    Entry u_Entry;
    if (s_WrittenMd5) {
        bool b_Taken = false;
        if (b_Noted) {
            // The earlier note must stand: taking size and time again here could count a save made
            // since the write as part of the download. Without a note the release goes ahead with
            // no comparison.
            std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
            b_Taken = u_State->a_Written.count(s_Path) != 0;
        } else {
            b_Taken = met_NoteWritten(s_Path, *s_WrittenMd5);
        }
        if (b_Taken) {
            u_Entry.b_CompareWritten = true;
            u_Entry.f_Recorded = std::move(f_Recorded);
        }
    }
    u_Entry.u_Handler = std::move(u_Handler);
    u_Entry.s_Path = s_Path;
    u_Entry.b_Watching = true;
    u_Entry.d_WatchStart = Clock::now();
    // The first check only takes the reference, at once.
    const auto d_Start = u_Entry.d_WatchStart;
    met_Schedule(d_Start, std::move(u_Entry));
}

bool IgnoreReleaser::met_NoteWritten(const QString& s_Path, const QString& s_WrittenMd5) {
    // Taken right after the write: whatever differs at the release came later.
    std::error_code u_Err;
    const auto u_Path = fun_PathFromUtf8(s_Path.toStdString());
    FileState u_Now;
    u_Now.i_Size = std::filesystem::file_size(u_Path, u_Err);
    if (!u_Err) u_Now.d_Time = std::filesystem::last_write_time(u_Path, u_Err);
    // The second call is skipped after a failed first one, so this single check covers both.
    if (u_Err) return false;
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    // A later download to the same path replaces the note, so the comparison is with the newest
    // one.
    u_State->a_Written[s_Path] = Written{u_Now, s_WrittenMd5};
    return true;
}

std::size_t IgnoreReleaser::met_PendingCount() const {
    // An entry the worker is handling at this moment is out of the queue and not counted.
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    return u_State->a_Queue.size();
}

void IgnoreReleaser::met_Schedule(Clock::time_point d_Due, Entry u_Entry) {
    {
        std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
        u_State->a_Queue.emplace(d_Due, std::move(u_Entry));
        if (!u_State->b_WorkerRunning) {
            u_State->b_WorkerRunning = true;
            try {
                std::thread(&IgnoreReleaser::met_Work, u_State, u_Timing).detach();
            } catch (...) {
                // No thread now: the next release tries again to start one.
                u_State->b_WorkerRunning = false;
            }
        }
    }
    // A worker asleep until a later due time has to look at the front of the queue again, since
    // this entry may be due sooner.
    u_State->u_Wake.notify_one();
}

void IgnoreReleaser::met_CompareWritten(State& u_State, const Entry& u_Entry) {
    std::optional<Written> u_Written;
    {
        std::lock_guard<std::mutex> u_Lock(u_State.u_Mutex);
        const auto it = u_State.a_Written.find(u_Entry.s_Path);
        // Another release of the same path has already used the note; each note serves one
        // comparison.
        if (it == u_State.a_Written.end()) return;
        u_Written = it->second;
        u_State.a_Written.erase(it);
    }
    // Another write of the server-to-local side is under way there: it looks for itself.
    if (!u_Entry.u_Handler || u_Entry.u_Handler->met_IsIgnored(u_Entry.s_Path)) return;
    std::error_code u_Err;
    const auto u_Path = fun_PathFromUtf8(u_Entry.s_Path.toStdString());
    FileState u_Now;
    u_Now.i_Size = std::filesystem::file_size(u_Path, u_Err);
    if (!u_Err) u_Now.d_Time = std::filesystem::last_write_time(u_Path, u_Err);
    if (u_Err) return;
    // Unchanged: what the download left there is no local change, also for a later event.
    if (u_Now == u_Written->u_State) {
        u_Entry.u_Handler->met_NoteWrittenFile(u_Entry.s_Path);
        return;
    }
    // A new time alone is no change: a file saved again with the same bytes still has the written
    // MD5 and is not reported.
    try {
        if (fun_FileMd5(u_Entry.s_Path) == u_Written->s_Md5) {
            u_Entry.u_Handler->met_NoteWrittenFile(u_Entry.s_Path);
            return;
        }
    } catch (...) {
        // Unreadable now: the watcher's own look decides.
    }
    WatchEvent u_Event;
    u_Event.src_path = u_Entry.s_Path;
    const bool b_Recorded = u_Entry.u_Handler->met_OnModified(u_Event);
    // Not an event of the observer, which would end the burst: the change is made durable and
    // queued here.
    u_Entry.u_Handler->met_FinishGroup();
    // Called last, so that the listener hears of a change that is already queued.
    if (b_Recorded && u_Entry.f_Recorded) u_Entry.f_Recorded();
}

// Runs without the mutex, because met_CompareWritten locks it itself. A returned time puts the
// entry back in the queue; none means it is finished.
std::optional<IgnoreReleaser::Clock::time_point> IgnoreReleaser::met_Step(
    State& u_State, Entry& u_Entry, const IgnoreReleaseTiming& u_Timing) {
    const auto d_Now = Clock::now();
    if (!u_Entry.b_Watching) {
        // The release must come before the comparison, which gives up on a path that is still
        // ignored.
        if (u_Entry.u_Handler) u_Entry.u_Handler->met_RemoveIgnoredPath(u_Entry.s_Path);
        if (u_Entry.b_CompareWritten) met_CompareWritten(u_State, u_Entry);
        return std::nullopt;
    }
    // The limit counts from the start of the watch, so a file that never stops changing is
    // released as well.
    bool b_WatchOver = d_Now - u_Entry.d_WatchStart >= seconds(u_Timing.f_StableTimeout);
    if (!b_WatchOver) {
        std::error_code u_Err;
        const auto u_Path = fun_PathFromUtf8(u_Entry.s_Path.toStdString());
        FileState u_Now;
        u_Now.i_Size = std::filesystem::file_size(u_Path, u_Err);
        if (!u_Err) u_Now.d_Time = std::filesystem::last_write_time(u_Path, u_Err);
        if (u_Err) {
            b_WatchOver = true;  // gone or unreadable
        } else if (u_Entry.u_Reference && *u_Entry.u_Reference == u_Now) {
            // With the defaults the check at 0 s takes the reference, those at 0.5, 1.0 and 1.5 s
            // find it equal, and the release follows at about 7.5 s. A change seen at 1.0 s
            // restarts the count, which then ends at 2.5 s.
            if (++u_Entry.i_StableCount >= u_Timing.i_StableRounds) b_WatchOver = true;
        } else {
            u_Entry.u_Reference = u_Now;
            u_Entry.i_StableCount = 0;
        }
    }
    if (b_WatchOver) {
        // From here the entry is a plain release, so its next step takes the path out of the
        // ignore set.
        u_Entry.b_Watching = false;
        return d_Now + seconds(u_Timing.f_DownloadGrace);
    }
    return d_Now + seconds(u_Timing.f_StableCheckInterval);
}

void IgnoreReleaser::met_Work(std::shared_ptr<State> u_State, IgnoreReleaseTiming u_Timing) {
    std::unique_lock<std::mutex> u_Lock(u_State->u_Mutex);
    while (!u_State->a_Queue.empty()) {
        const auto d_Due = u_State->a_Queue.begin()->first;
        if (Clock::now() < d_Due) {
            // The wait can end early through a new entry or for no reason, so the loop reads the
            // front again instead of assuming this one is due.
            u_State->u_Wake.wait_until(u_Lock, d_Due);
            continue;
        }
        Entry u_Entry = std::move(u_State->a_Queue.begin()->second);
        u_State->a_Queue.erase(u_State->a_Queue.begin());
        // File access and handler calls run unlocked, so scheduling never waits for a slow disk.
        u_Lock.unlock();
        std::optional<Clock::time_point> d_Next;
        try {
            d_Next = met_Step(*u_State, u_Entry, u_Timing);
        } catch (...) {
            // One bad path never stops the other releases.
            try {
                // A failed step gets no next time, so the path is released now rather than staying
                // ignored.
                if (u_Entry.u_Handler) u_Entry.u_Handler->met_RemoveIgnoredPath(u_Entry.s_Path);
            } catch (...) {
            }
        }
        u_Lock.lock();
        if (d_Next) u_State->a_Queue.emplace(*d_Next, std::move(u_Entry));
    }
    // Still under the lock that saw the queue empty: an entry added after this finds the flag down
    // and starts a new worker.
    u_State->b_WorkerRunning = false;
}
