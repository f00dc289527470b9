#pragma once

// Samples the size and modification time of the next few files of an upload list on a
// thread of its own, while the run is busy with an earlier file. When a file's turn
// comes, its stability wait starts from these samples instead of from nothing; the
// wait itself still takes a fresh sample and decides. Nothing here prints, uploads or
// touches the database.

#include <QString>

#include <QHash>
#include <QSet>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Files sampled ahead of the run at most: a status read of each per interval. Each needs two
// intervals of samples, so this bounds the run at this many small files per second, above what
// the uploads of small files reach (some 3 000 a second on a fast machine).
inline constexpr int C_i_SampleAheadFiles = 4096;

struct FileSample {
    std::uintmax_t i_Size = 0;
    std::filesystem::file_time_type d_Time{};
    bool operator==(const FileSample&) const = default;
};

// Size and time of a file now; none (with the error) when its status cannot be read.
std::optional<FileSample> fun_SampleFile(const std::filesystem::path& u_Path, std::error_code& u_Err);

// What was seen of one file: its latest sample, how many samples before it were equal
// to it in an unbroken series, and when it was taken.
struct SampleHistory {
    FileSample u_Last;
    int i_Repeats = 0;
    std::chrono::steady_clock::time_point d_TakenAt;
};

class StabilitySampler {
public:
    explicit StabilitySampler(double d_Interval);
    ~StabilitySampler();  // stops the thread and waits for it
    StabilitySampler(const StabilitySampler&) = delete;
    StabilitySampler& operator=(const StabilitySampler&) = delete;

    // The files to sample from now on (at most C_i_SampleAheadFiles are kept). Files that
    // leave the set lose what was seen of them.
    void met_Track(const std::vector<QString>& a_Paths);
    // Hands over what was seen of a file and forgets it.
    std::optional<SampleHistory> met_Take(const QString& s_Path);
    // Forgets a file at once (withdrawn, cancelled).
    void met_Drop(const QString& s_Path);

private:
    void met_Loop();

    const double d_Interval;
    std::mutex u_Mutex;
    std::condition_variable u_Wake;
    bool b_Stop = false;
    bool b_NewFiles = false;  // tracked files without a sample yet
    std::vector<QString> a_Tracked;
    QSet<QString> a_TrackedSet;
    QHash<QString, SampleHistory> a_Seen;
    std::thread u_Thread;
};
