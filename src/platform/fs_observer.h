#pragma once

// Recursive file-system observer: the platform layer under the folder watcher.
//
// One observer watches one folder and everything below it and reports changes as
// events, one at a time, on a thread of its own. Backends: inotify on Linux,
// ReadDirectoryChangesW on Windows. Plain C++ and the standard library only, so that
// the Windows backend builds with any Windows toolchain.
//
// Events
//   Paths are absolute UTF-8 texts: the watched folder as given to start() (trailing
//   separators removed; on Windows "/" becomes "\"), a separator, and the item's path
//   below it. The watched folder itself is never reported.
//   - Created:  an item appeared (made here, or moved in from outside the folder).
//   - Modified: an item's content or attributes changed. Writing a new file usually
//     gives Created then one Modified; later writes give Modified events.
//   - Deleted:  an item went away (removed, or moved out of the folder). Deleted events
//     always carry is_directory = false: Windows cannot examine a removed item, and
//     Linux follows the same rule so the owner sees one behaviour (a removed folder is
//     recognised by the owner, not by the flag).
//   - Moved:    an item was renamed or moved within the folder; src_path is the old path,
//     dest_path the new one.
//   Folders: a folder moved within the watched folder gives its own Moved event
//   (is_directory = true) followed by one Moved event per item inside it, with each
//   item's old and new path (files with is_directory = false, subfolders with true).
//   A folder created or moved in gives its own Created event followed by one Created
//   event per item inside it. Items inside a folder that is deleted or moved out are
//   not reported one by one (they can no longer be listed).
//
// Overflow
//   When the observer may have missed changes (the system's event queue overflowed, a
//   subfolder could not be watched, or the watched folder itself went away), it calls
//   on_overflow instead of guessing; the owner should then compare the whole folder
//   with what it knows. After a queue overflow or a failed watch the observer goes on
//   (it re-adds watches for every folder present); after RootUnavailable it ends by
//   itself, since nothing is left to watch.
//
// Threads and lifetime
//   The callbacks run on the observer's own thread, one call at a time. Once stop()
//   has been called no further callback begins (but the last on_idle), apart from one that
//   was already beginning at that moment; a call in progress runs to its end. An exception thrown
//   by a callback is printed and the observer goes on.
//   An observer is used once: start() at most once, stop() any number of times, from
//   any thread. A stop() that comes before start() leaves nothing running: the later
//   start() does nothing and answers false (last_error() says why). This lets a
//   short-lived starter thread call start() while the owner may already have stopped.
//   join(timeout) waits for the observer's thread to end, at most that long; when the
//   time runs out the thread is left to end on its own (it holds what it needs), and
//   join answers false. Destroying the observer stops it without waiting.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

enum class FsEventType { Created, Modified, Deleted, Moved };

struct FsEvent {
    FsEventType type = FsEventType::Created;
    std::string src_path;   // absolute, UTF-8
    std::string dest_path;  // moves only; empty otherwise
    bool is_directory = false;
};

enum class FsOverflowReason {
    QueueOverflow,    // the system dropped events
    WatchFailed,      // a subfolder could not be watched (watch limit, permissions)
    RootUnavailable,  // the watched folder was deleted, moved away or unmounted
};

using FsEventCallback = std::function<void(const FsEvent&)>;
using FsOverflowCallback = std::function<void(FsOverflowReason, const std::string& s_Detail)>;
using FsIdleCallback = std::function<void()>;

struct FsObserverCallbacks {
    FsEventCallback on_event;        // required
    FsOverflowCallback on_overflow;  // may be empty: overflows are then only dropped
    // May be empty. Called when every event read so far has been delivered and the thread is
    // about to wait for more, and once more as the thread ends (also after stop()), so that an
    // owner which gathers the work of consecutive events can finish it.
    FsIdleCallback on_idle;
};

// Tuning; the defaults are the product's values.
struct FsObserverOptions {
    // How long a move-out half waits for its move-in half before it counts as a
    // deletion. The system reports both halves of a rename together, so this only
    // covers a batch boundary falling between them.
    std::chrono::milliseconds move_pair_grace{100};
    // Linux: at most this many folder watches of our own (0: only the system's limit).
    // Reaching it is handled like the system's limit (WatchFailed).
    std::size_t max_watches = 0;
};

class FileSystemObserver {
public:
    virtual ~FileSystemObserver() = default;
    FileSystemObserver(const FileSystemObserver&) = delete;
    FileSystemObserver& operator=(const FileSystemObserver&) = delete;

    // Begins watching s_Root recursively and starts the observer's thread. Answers
    // false, with last_error() set, when the folder is missing or cannot be watched,
    // when the observer was already started, or when stop() came first. Changes
    // made after a true answer are reported.
    virtual bool start(const std::string& s_Root) = 0;
    // Asks the thread to end and wakes it; returns at once, without waiting for a
    // callback in progress.
    virtual void stop() = 0;
    // Waits at most d_Timeout for the thread to end. True when it has ended or never
    // ran; false when the time ran out (the thread then ends on its own).
    virtual bool join(std::chrono::milliseconds d_Timeout) = 0;
    // True while the observer's thread runs.
    virtual bool is_running() const = 0;
    // Why the last start() answered false.
    virtual std::string last_error() const = 0;

protected:
    FileSystemObserver() = default;
};

// The observer of this platform. Shared ownership, so that a starter thread can hold it.
std::shared_ptr<FileSystemObserver> fun_CreateFileSystemObserver(FsObserverCallbacks u_Callbacks,
                                                                 FsObserverOptions u_Options = {});
