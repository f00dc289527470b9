// Linux backend of the file-system observer: inotify, one watch per folder.
//
// The kernel reports per folder, by watch descriptor and name, so the observer keeps a
// map from watch descriptor to the folder's current path, adds watches for folders that
// appear and drops them for folders that go. A rename arrives as two halves sharing a
// cookie (moved-from, moved-to); halves without a partner mean the item crossed the
// boundary of the watched folder.

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "platform/fs_observer.h"
#include "platform/fs_observer_common.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fs_observer_detail::fun_IsAtOrBelow;

constexpr uint32_t C_i_WatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                   IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Reads per drain are capped so that a folder under constant change still gets its
// events delivered between reads.
constexpr int C_i_MaxReadsPerDrain = 16;
// With scan records pending, the loop wakes after this much quiet to forget them.
constexpr int C_i_ScanRecordIdleMs = 1000;

struct RawEvent {
    int i_Wd = -1;
    uint32_t i_Mask = 0;
    uint32_t i_Cookie = 0;
    std::string s_Name;
    Clock::time_point d_Read;
    uint64_t i_Batch = 0;
};

struct TreeEntry {
    std::string s_Relative;  // below the scanned folder, "/"-separated
    bool b_Directory = false;
};

std::string fun_Join(const std::string& s_Base, const std::string& s_Name) {
    if (!s_Base.empty() && s_Base.back() == '/') return s_Base + s_Name;
    return s_Base + "/" + s_Name;
}

std::string fun_ErrnoText(int i_Errno) {
    return std::strerror(i_Errno);
}

class InotifyCore : public std::enable_shared_from_this<InotifyCore> {
public:
    InotifyCore(FsObserverCallbacks u_Callbacks, FsObserverOptions u_Options)
        : u_Callbacks(std::move(u_Callbacks)), u_Options(u_Options) {
        i_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (i_WakeFd < 0) i_WakeErrno = errno;
    }

    ~InotifyCore() {
        if (i_Fd >= 0) close(i_Fd);
        if (i_WakeFd >= 0) close(i_WakeFd);
    }

    bool met_Start(const std::string& s_RootIn) {
        std::string s_Error;
        if (!u_Life.met_Claim(s_Error)) return met_Fail(s_Error);
        if (i_WakeFd < 0) return met_Fail("cannot create the wake-up event: " + fun_ErrnoText(i_WakeErrno));

        s_Root = s_RootIn;
        while (s_Root.size() > 1 && s_Root.back() == '/') s_Root.pop_back();
        std::error_code u_Ec;
        if (s_Root.empty() || !fs::is_directory(fs::path(s_Root), u_Ec))
            return met_Fail("not a folder: " + s_RootIn);

        i_Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (i_Fd < 0) return met_Fail("inotify_init1 failed: " + fun_ErrnoText(errno));
        i_RootWd = inotify_add_watch(i_Fd, s_Root.c_str(), C_i_WatchMask);
        if (i_RootWd < 0) {
            const int i_Errno = errno;
            close(i_Fd);
            i_Fd = -1;
            return met_Fail("cannot watch " + s_Root + ": " + fun_ErrnoText(i_Errno));
        }
        a_Paths[i_RootWd] = s_Root;
        // Existing content is not reported, only watched. A failed subfolder watch is
        // passed to the owner from the observer's thread, like every other notice.
        met_WatchTree(s_Root, nullptr);

        if (!u_Life.met_Launch([u_Self = shared_from_this()] { u_Self->met_Run(); }, s_Error)) {
            close(i_Fd);
            i_Fd = -1;
            return met_Fail(s_Error);
        }
        return true;
    }

    void met_Stop() {
        u_Life.met_RequestStop();
        if (i_WakeFd >= 0) {
            const uint64_t i_One = 1;
            [[maybe_unused]] ssize_t i_Written = write(i_WakeFd, &i_One, sizeof i_One);
        }
    }

    // Start-at-most-once, stop, timed join and the last start error; the public observer reads it.
    fs_observer_detail::Lifecycle u_Life;

private:
    bool met_Fail(const std::string& s_Error) { return u_Life.met_Fail(s_Error); }

    bool met_Stopping() const { return u_Life.met_StopRequested(); }

    // ---- the loop --------------------------------------------------------------

    void met_Run() {
        b_OnThread = true;
        met_FlushNotices();
        while (!met_Stopping() && !b_Finished) {
            int i_Timeout = -1;
            if (!a_Queue.empty()) {
                // The front is a move-out half waiting for its partner.
                const auto d_Left = a_Queue.front().d_Read + u_Options.move_pair_grace - Clock::now();
                i_Timeout = static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(d_Left).count() + 1));
            } else if (!u_Scanned.met_Empty()) {
                i_Timeout = C_i_ScanRecordIdleMs;
            }
            fs_observer_detail::fun_DeliverIdle(u_Callbacks.on_idle);
            if (met_Stopping()) break;
            pollfd a_Fds[2] = {{i_Fd, POLLIN, 0}, {i_WakeFd, POLLIN, 0}};
            const int i_Ready = poll(a_Fds, 2, i_Timeout);
            if (i_Ready < 0) {
                if (errno == EINTR) continue;
                fun_Print("File observer: poll failed: " + fun_ErrnoText(errno));
                break;
            }
            if (met_Stopping()) break;
            if (i_Ready == 0 && a_Queue.empty()) u_Scanned.met_Clear();
            if (a_Fds[0].revents & POLLIN) met_Drain();
            met_Process();
            met_FlushNotices();
        }
        fs_observer_detail::fun_DeliverIdle(u_Callbacks.on_idle);
    }

    // Reads what the kernel has queued, without blocking.
    void met_Drain() {
        alignas(inotify_event) char a_Buffer[64 * 1024];
        const uint64_t i_Batch = ++i_BatchCounter;
        for (int i_Read = 0; i_Read < C_i_MaxReadsPerDrain; ++i_Read) {
            const ssize_t i_Len = read(i_Fd, a_Buffer, sizeof a_Buffer);
            if (i_Len <= 0) {
                if (i_Len < 0 && errno == EINTR) continue;
                return;  // EAGAIN: nothing more for now
            }
            const Clock::time_point d_Now = Clock::now();
            for (ssize_t i_Pos = 0; i_Pos < i_Len;) {
                const auto* u_Ev = reinterpret_cast<const inotify_event*>(a_Buffer + i_Pos);
                RawEvent u_Raw;
                u_Raw.i_Wd = u_Ev->wd;
                u_Raw.i_Mask = u_Ev->mask;
                u_Raw.i_Cookie = u_Ev->cookie;
                if (u_Ev->len > 0) u_Raw.s_Name.assign(u_Ev->name, strnlen(u_Ev->name, u_Ev->len));
                u_Raw.d_Read = d_Now;
                u_Raw.i_Batch = i_Batch;
                a_Queue.push_back(std::move(u_Raw));
                i_Pos += static_cast<ssize_t>(sizeof(inotify_event) + u_Ev->len);
            }
        }
    }

    // Handles queued events in order. Stops early at a move-out half whose partner may
    // still come; everything behind it waits, so events keep their order.
    void met_Process() {
        while (!a_Queue.empty() && !met_Stopping() && !b_Finished) {
            if (a_Queue.front().i_Mask & IN_MOVED_FROM) {
                auto it = met_FindPartner();
                if (it == a_Queue.end()) {
                    if (Clock::now() < a_Queue.front().d_Read + u_Options.move_pair_grace) return;
                    met_Drain();  // last look before it counts as a deletion
                    it = met_FindPartner();
                }
                RawEvent u_From = std::move(a_Queue.front());
                if (it != a_Queue.end()) {
                    RawEvent u_To = std::move(*it);
                    a_Queue.erase(it);
                    a_Queue.pop_front();
                    met_HandleMove(u_From, u_To);
                } else {
                    a_Queue.pop_front();
                    met_HandleMovedOut(u_From);
                }
                continue;
            }
            RawEvent u_Raw = std::move(a_Queue.front());
            a_Queue.pop_front();
            met_Handle(u_Raw);
        }
    }

    std::deque<RawEvent>::iterator met_FindPartner() {
        const uint32_t i_Cookie = a_Queue.front().i_Cookie;
        return std::find_if(a_Queue.begin() + 1, a_Queue.end(), [i_Cookie](const RawEvent& u_Raw) {
            return (u_Raw.i_Mask & IN_MOVED_TO) && u_Raw.i_Cookie == i_Cookie;
        });
    }

    const std::string* met_FolderOf(int i_Wd) const {
        auto it = a_Paths.find(i_Wd);
        return it == a_Paths.end() ? nullptr : &it->second;
    }

    void met_Handle(const RawEvent& u_Raw) {
        i_CurrentBatch = u_Raw.i_Batch;
        if (u_Raw.i_Mask & IN_Q_OVERFLOW) {
            met_Notice(FsOverflowReason::QueueOverflow, "the kernel's event queue overflowed");
            u_Scanned.met_Clear();
            met_Resync();
            return;
        }
        if (u_Raw.i_Mask & IN_IGNORED) {
            // The kernel dropped the watch (folder removed, or we removed it).
            if (u_Raw.i_Wd == i_RootWd) met_RootGone("the watched folder is no longer watched");
            a_Paths.erase(u_Raw.i_Wd);
            return;
        }
        const std::string* s_Folder = met_FolderOf(u_Raw.i_Wd);
        if (!s_Folder) return;  // a folder we stopped watching
        if (u_Raw.s_Name.empty()) {
            // About the watched folder itself; for subfolders the parent reports it.
            if (u_Raw.i_Wd == i_RootWd && (u_Raw.i_Mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
                met_RootGone((u_Raw.i_Mask & IN_MOVE_SELF) ? "the watched folder was moved"
                                                           : "the watched folder was removed");
            return;
        }
        const std::string s_Path = fun_Join(*s_Folder, u_Raw.s_Name);
        const bool b_Dir = (u_Raw.i_Mask & IN_ISDIR) != 0;

        if (u_Raw.i_Mask & (IN_CREATE | IN_MOVED_TO)) {
            // A move-in half reaching here has no partner: it came from outside.
            if (u_Scanned.met_Consume(s_Path)) return;
            met_ReportNew(s_Path, b_Dir);
        } else if (u_Raw.i_Mask & IN_DELETE) {
            u_Scanned.met_ForgetTree(s_Path, '/');
            if (b_Dir) met_ForgetTree(s_Path, false);
            met_Emit({FsEventType::Deleted, s_Path, {}, false});
        } else if (u_Raw.i_Mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
            met_Emit({FsEventType::Modified, s_Path, {}, b_Dir});
        }
    }

    void met_HandleMove(const RawEvent& u_From, const RawEvent& u_To) {
        i_CurrentBatch = u_To.i_Batch;
        const std::string* s_FromFolder = met_FolderOf(u_From.i_Wd);
        const std::string* s_ToFolder = met_FolderOf(u_To.i_Wd);
        if (!s_FromFolder) {
            met_Handle(u_To);  // we never saw where it came from: a creation
            return;
        }
        const std::string s_Src = fun_Join(*s_FromFolder, u_From.s_Name);
        if (!s_ToFolder) {
            met_HandleMovedOut(u_From);
            return;
        }
        const std::string s_Dest = fun_Join(*s_ToFolder, u_To.s_Name);
        const bool b_Dir = (u_From.i_Mask & IN_ISDIR) != 0;
        u_Scanned.met_ForgetTree(s_Src, '/');
        u_Scanned.met_ForgetTree(s_Dest, '/');
        if (!b_Dir) {
            met_Emit({FsEventType::Moved, s_Src, s_Dest, false});
            return;
        }
        // The watches follow the folders; only their paths change. A folder without a
        // watch was renamed before we could watch it (just after it appeared), so its
        // content was never reported: it is reported as created at its new place.
        bool b_SrcWatched = false;
        for (auto& [i_Wd, s_Path] : a_Paths) {
            if (s_Path == s_Src) b_SrcWatched = true;
            if (fun_IsAtOrBelow(s_Path, s_Src, '/')) s_Path = s_Dest + s_Path.substr(s_Src.size());
        }
        std::vector<TreeEntry> a_Entries;
        met_WatchTree(s_Dest, &a_Entries);
        met_Emit({FsEventType::Moved, s_Src, s_Dest, true});
        if (b_SrcWatched) {
            met_ReportMovedContent(s_Src, s_Dest, a_Entries);
            return;
        }
        for (const TreeEntry& u_Entry : a_Entries) {
            if (met_Stopping()) return;
            const std::string s_NewPath = fun_Join(s_Dest, u_Entry.s_Relative);
            u_Scanned.met_Add(s_NewPath);
            met_Emit({FsEventType::Created, s_NewPath, {}, u_Entry.b_Directory});
        }
    }

    // One moved event per item of a moved folder. The listing is made after the move,
    // so it is checked against what the kernel has queued since: an item whose first
    // queued event is its creation was not there at the move (its creation follows);
    // an item whose first queued event is its removal was there, even if the listing
    // missed it (its removal follows, and finds it under its new path).
    void met_ReportMovedContent(const std::string& s_Src, const std::string& s_Dest,
                                const std::vector<TreeEntry>& a_Listed) {
        met_Drain();
        std::unordered_map<std::string, bool> a_FirstIsCreation;  // new path -> first queued kind
        std::vector<TreeEntry> a_Missed;
        for (const RawEvent& u_Raw : a_Queue) {
            if (!(u_Raw.i_Mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) ||
                u_Raw.s_Name.empty())
                continue;
            const std::string* s_Folder = met_FolderOf(u_Raw.i_Wd);
            if (!s_Folder || !fun_IsAtOrBelow(*s_Folder, s_Dest, '/')) continue;
            const std::string s_Path = fun_Join(*s_Folder, u_Raw.s_Name);
            const bool b_Creation = (u_Raw.i_Mask & (IN_CREATE | IN_MOVED_TO)) != 0;
            if (!a_FirstIsCreation.emplace(s_Path, b_Creation).second || b_Creation) continue;
            a_Missed.push_back({s_Path.substr(s_Dest.size() + 1), (u_Raw.i_Mask & IN_ISDIR) != 0});
        }
        std::vector<std::string> a_Skipped;  // folders made after the move
        auto b_BelowSkipped = [&](const std::string& s_Path) {
            for (const std::string& s_Dir : a_Skipped)
                if (fun_IsAtOrBelow(s_Path, s_Dir, '/')) return true;
            return false;
        };
        auto u_ReportOne = [&](const TreeEntry& u_Entry) {
            met_Emit({FsEventType::Moved, fun_Join(s_Src, u_Entry.s_Relative),
                      fun_Join(s_Dest, u_Entry.s_Relative), u_Entry.b_Directory});
        };
        for (const TreeEntry& u_Entry : a_Listed) {
            if (met_Stopping()) return;
            const std::string s_NewPath = fun_Join(s_Dest, u_Entry.s_Relative);
            if (b_BelowSkipped(s_NewPath)) continue;
            auto it = a_FirstIsCreation.find(s_NewPath);
            if (it != a_FirstIsCreation.end() && it->second) {
                if (u_Entry.b_Directory) a_Skipped.push_back(s_NewPath);
                continue;
            }
            if (it != a_FirstIsCreation.end()) a_FirstIsCreation.erase(it);  // listed: not missed
            u_ReportOne(u_Entry);
        }
        for (const TreeEntry& u_Entry : a_Missed) {
            if (met_Stopping()) return;
            if (a_FirstIsCreation.count(fun_Join(s_Dest, u_Entry.s_Relative))) u_ReportOne(u_Entry);
        }
    }

    // A move-out half without a partner: the item left the watched folder.
    void met_HandleMovedOut(const RawEvent& u_From) {
        i_CurrentBatch = u_From.i_Batch;
        const std::string* s_Folder = met_FolderOf(u_From.i_Wd);
        if (!s_Folder) return;
        const std::string s_Path = fun_Join(*s_Folder, u_From.s_Name);
        u_Scanned.met_ForgetTree(s_Path, '/');
        // Its watches would go on reporting from wherever it went.
        if (u_From.i_Mask & IN_ISDIR) met_ForgetTree(s_Path, true);
        met_Emit({FsEventType::Deleted, s_Path, {}, false});
    }

    // A created or moved-in item; a folder is watched first, then scanned, so nothing
    // made inside it in the meantime is missed.
    void met_ReportNew(const std::string& s_Path, bool b_Dir) {
        if (!b_Dir) {
            met_Emit({FsEventType::Created, s_Path, {}, false});
            return;
        }
        std::vector<TreeEntry> a_Entries;
        met_WatchTree(s_Path, &a_Entries);
        // The kernel may also report items made between the watch and the listing;
        // the scan records turn those second reports away.
        for (const TreeEntry& u_Entry : a_Entries) u_Scanned.met_Add(fun_Join(s_Path, u_Entry.s_Relative));
        met_Emit({FsEventType::Created, s_Path, {}, true});
        for (const TreeEntry& u_Entry : a_Entries) {
            if (met_Stopping()) return;
            met_Emit({FsEventType::Created, fun_Join(s_Path, u_Entry.s_Relative), {}, u_Entry.b_Directory});
        }
    }

    // ---- watches ---------------------------------------------------------------

    // Watches s_Dir and every folder below it (each before it is listed), without
    // following symbolic links. With a_Entries, lists what lies below s_Dir, each
    // folder before its content.
    void met_WatchTree(const std::string& s_Dir, std::vector<TreeEntry>* a_Entries) {
        bool b_FailureNoticed = false;
        struct Frame {
            std::string s_Path, s_Relative;
        };
        std::vector<Frame> a_Stack;
        a_Stack.push_back({s_Dir, {}});
        std::vector<Frame> a_Children;
        while (!a_Stack.empty()) {
            if (met_Stopping()) return;
            Frame u_Frame = std::move(a_Stack.back());
            a_Stack.pop_back();
            if (!met_AddWatch(u_Frame.s_Path, b_FailureNoticed)) continue;  // gone already
            std::error_code u_Ec;
            fs::directory_iterator u_It(fs::path(u_Frame.s_Path), u_Ec);
            a_Children.clear();
            for (; !u_Ec && u_It != fs::directory_iterator(); u_It.increment(u_Ec)) {
                const fs::directory_entry& u_Entry = *u_It;
                std::error_code u_TypeEc;
                const bool b_Dir = !u_Entry.is_symlink(u_TypeEc) && u_Entry.is_directory(u_TypeEc);
                const std::string s_Name = u_Entry.path().filename().string();
                const std::string s_Relative =
                    u_Frame.s_Relative.empty() ? s_Name : u_Frame.s_Relative + "/" + s_Name;
                if (b_Dir) a_Children.push_back({fun_Join(u_Frame.s_Path, s_Name), s_Relative});
                if (a_Entries) a_Entries->push_back({s_Relative, b_Dir});
            }
            // A folder's own entry was listed with its parent, so it precedes its content.
            for (auto it = a_Children.rbegin(); it != a_Children.rend(); ++it)
                a_Stack.push_back(std::move(*it));
        }
    }

    // False when the folder no longer exists (nothing to list); other failures are
    // passed to the owner, at most once per walk, and the folder is still listed.
    bool met_AddWatch(const std::string& s_Path, bool& b_FailureNoticed) {
        const int i_Wd = inotify_add_watch(i_Fd, s_Path.c_str(), C_i_WatchMask);
        if (i_Wd < 0) {
            const int i_Errno = errno;
            if (i_Errno == ENOENT || i_Errno == ENOTDIR) return false;
            if (!b_FailureNoticed) {
                b_FailureNoticed = true;
                met_Notice(FsOverflowReason::WatchFailed,
                           "cannot watch " + s_Path + ": " + fun_ErrnoText(i_Errno));
            }
            return true;
        }
        if (u_Options.max_watches > 0 && !a_Paths.count(i_Wd) && a_Paths.size() >= u_Options.max_watches) {
            inotify_rm_watch(i_Fd, i_Wd);
            if (!b_FailureNoticed) {
                b_FailureNoticed = true;
                met_Notice(FsOverflowReason::WatchFailed,
                           "cannot watch " + s_Path + ": " + fun_ErrnoText(ENOSPC));
            }
            return true;
        }
        a_Paths[i_Wd] = s_Path;
        return true;
    }

    // Forgets the watches of s_Path and everything below it; with b_Remove, also tells
    // the kernel (for folders that still exist elsewhere).
    void met_ForgetTree(const std::string& s_Path, bool b_Remove) {
        for (auto it = a_Paths.begin(); it != a_Paths.end();) {
            if (it->first != i_RootWd && fun_IsAtOrBelow(it->second, s_Path, '/')) {
                if (b_Remove) inotify_rm_watch(i_Fd, it->first);
                it = a_Paths.erase(it);
            } else {
                ++it;
            }
        }
    }

    // After lost events: watch every folder present, under its present path, and drop
    // the watches of folders no longer found.
    void met_Resync() {
        std::unordered_map<int, std::string> a_Old;
        a_Old.swap(a_Paths);
        a_Paths[i_RootWd] = s_Root;
        met_WatchTree(s_Root, nullptr);
        for (const auto& [i_Wd, s_Path] : a_Old) {
            if (!a_Paths.count(i_Wd)) inotify_rm_watch(i_Fd, i_Wd);
        }
    }

    void met_RootGone(const std::string& s_Detail) {
        if (b_Finished) return;
        b_Finished = true;
        met_Notice(FsOverflowReason::RootUnavailable, s_Detail);
        met_FlushNotices();
    }

    // ---- delivery --------------------------------------------------------------

    void met_Emit(FsEvent u_Event) {
        if (met_Stopping() || b_Finished) return;
        if (u_Event.src_path == s_Root || u_Event.dest_path == s_Root) return;
        met_FlushNotices();
        // One write usually gives a modification and a close-after-write: one report.
        const bool b_Repeat = u_Event.type == FsEventType::Modified && b_LastWasModified &&
                              i_LastModifiedBatch == i_CurrentBatch && s_LastModifiedPath == u_Event.src_path;
        if (b_Repeat) return;
        b_LastWasModified = u_Event.type == FsEventType::Modified;
        if (b_LastWasModified) {
            s_LastModifiedPath = u_Event.src_path;
            i_LastModifiedBatch = i_CurrentBatch;
        }
        fs_observer_detail::fun_DeliverEvent(u_Callbacks.on_event, u_Event);
    }

    // Notices are queued and delivered in order with the events, on the loop's thread
    // (some arise during start, before the thread runs).
    void met_Notice(FsOverflowReason e_Reason, const std::string& s_Detail) {
        a_Notices.emplace_back(e_Reason, s_Detail);
        b_LastWasModified = false;
    }

    void met_FlushNotices() {
        if (!b_OnThread) return;  // still starting: the thread delivers them
        while (!a_Notices.empty()) {
            auto u_Notice = std::move(a_Notices.front());
            a_Notices.pop_front();
            if (met_Stopping()) continue;
            fs_observer_detail::fun_DeliverOverflow(u_Callbacks.on_overflow, u_Notice.first, u_Notice.second);
        }
    }

    FsObserverCallbacks u_Callbacks;
    FsObserverOptions u_Options;

    // Used by start() and then by the observer's thread alone.
    int i_Fd = -1;
    int i_WakeFd = -1;
    int i_WakeErrno = 0;  // why the wake-up event could not be made
    int i_RootWd = -1;
    std::string s_Root;
    std::unordered_map<int, std::string> a_Paths;  // watch descriptor -> folder path
    std::deque<RawEvent> a_Queue;
    std::deque<std::pair<FsOverflowReason, std::string>> a_Notices;
    fs_observer_detail::ScanReported u_Scanned;
    uint64_t i_BatchCounter = 0;
    uint64_t i_CurrentBatch = 0;
    bool b_LastWasModified = false;
    uint64_t i_LastModifiedBatch = 0;
    std::string s_LastModifiedPath;
    bool b_Finished = false;
    bool b_OnThread = false;
};

}  // namespace

std::shared_ptr<FileSystemObserver> fun_CreateFileSystemObserver(FsObserverCallbacks u_Callbacks,
                                                                 FsObserverOptions u_Options) {
    return std::make_shared<fs_observer_detail::CoreObserver<InotifyCore>>(std::move(u_Callbacks), u_Options);
}
