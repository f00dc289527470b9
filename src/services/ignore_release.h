#pragma once

// Takes paths out of the folder watcher's ignore set once their delay has passed.
// One worker thread serves every pending release from a queue ordered by due time,
// so a server pass that writes thousands of files never starts a thread per file.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class FileSystemWatchHandler;

struct IgnoreReleaseTiming {
    double f_RemoveDelay = 2.0;          // after a rename or deletion
    double f_StableCheckInterval = 0.5;  // between two checks of a downloaded file
    int i_StableRounds = 3;              // equal checks in a row that end the watch
    double f_StableTimeout = 30.0;       // longest watch of a downloaded file
    double f_DownloadGrace = 6.0;        // after the watch, before the release
};

class IgnoreReleaser {
public:
    explicit IgnoreReleaser(IgnoreReleaseTiming u_Timing = {});

    // Releases the path after the plain delay.
    void met_ReleaseAfterDelay(std::shared_ptr<FileSystemWatchHandler> u_Handler, const QString& s_Path);
    // Releases the path once the file has held still (or is gone), then after the grace time.
    // Given the MD5 of what was written there, the file is compared with it at the release
    // (size and time, the MD5 when they differ): a save the ignore set hid is then handed to
    // the watcher as a change, and f_Recorded hears when the watcher recorded it.
    // b_Noted: what was written was taken earlier, right after the write (met_NoteWritten).
    void met_ReleaseAfterStable(std::shared_ptr<FileSystemWatchHandler> u_Handler, const QString& s_Path,
                                const std::optional<QString>& s_WrittenMd5 = std::nullopt,
                                std::function<void()> f_Recorded = {}, bool b_Noted = false);
    // Takes the size and time of what a download left at the path now, with its MD5, for a
    // release that is asked for later; false when the file cannot be looked at.
    bool met_NoteWritten(const QString& s_Path, const QString& s_WrittenMd5);
    // Releases still to come (the worker ends when none are left).
    std::size_t met_PendingCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct FileState {
        std::uintmax_t i_Size = 0;
        std::filesystem::file_time_type d_Time{};
        bool operator==(const FileState&) const = default;
    };
    struct Entry {
        std::shared_ptr<FileSystemWatchHandler> u_Handler;
        QString s_Path;
        bool b_Watching = false;  // a downloaded file under watch; otherwise a plain release
        Clock::time_point d_WatchStart{};
        std::optional<FileState> u_Reference;
        int i_StableCount = 0;
        bool b_CompareWritten = false;  // at the release, compare the file with what was written
        std::function<void()> f_Recorded;
    };
    // What a download left at a path: its size, time and MD5.
    struct Written {
        FileState u_State;
        QString s_Md5;
    };
    struct State {
        std::mutex u_Mutex;
        std::condition_variable u_Wake;
        std::multimap<Clock::time_point, Entry> a_Queue;
        std::map<QString, Written> a_Written;  // the newest download of each path
        bool b_WorkerRunning = false;
    };

    void met_Schedule(Clock::time_point d_Due, Entry u_Entry);
    static void met_Work(std::shared_ptr<State> u_State, IgnoreReleaseTiming u_Timing);
    // One due entry: either released now or given its next due time.
    static std::optional<Clock::time_point> met_Step(State& u_State, Entry& u_Entry,
                                                     const IgnoreReleaseTiming& u_Timing);
    // After the release: a file that differs from what was written there goes to the watcher.
    static void met_CompareWritten(State& u_State, const Entry& u_Entry);

    std::shared_ptr<State> u_State;
    IgnoreReleaseTiming u_Timing;
};
