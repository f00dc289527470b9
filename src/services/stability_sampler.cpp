#include "services/stability_sampler.h"

#include <algorithm>

#include "utils/native_files.h"

namespace {
// Rounds lie at least this far apart, however the files' series are spread.
constexpr std::chrono::milliseconds C_u_RoundGap{10};
}  // namespace

std::optional<FileSample> fun_SampleFile(const std::filesystem::path& u_Path, std::error_code& u_Err) {
    FileSample u_Sample;
    u_Err.clear();
    u_Sample.i_Size = std::filesystem::file_size(u_Path, u_Err);
    if (!u_Err) u_Sample.d_Time = std::filesystem::last_write_time(u_Path, u_Err);
    if (u_Err) return std::nullopt;
    return u_Sample;
}

StabilitySampler::StabilitySampler(double d_IntervalIn) : d_Interval(d_IntervalIn) {
    u_Thread = std::thread([this] { met_Loop(); });
}

StabilitySampler::~StabilitySampler() {
    {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        b_Stop = true;
    }
    u_Wake.notify_all();
    if (u_Thread.joinable()) u_Thread.join();
}

void StabilitySampler::met_Track(const std::vector<QString>& a_Paths) {
    std::unique_lock<std::mutex> u_Lock(u_Mutex);
    a_Tracked.assign(a_Paths.begin(),
                     a_Paths.begin() + std::min<size_t>(a_Paths.size(), C_i_SampleAheadFiles));
    a_TrackedSet = QSet<QString>(a_Tracked.begin(), a_Tracked.end());
    for (auto it = a_Seen.begin(); it != a_Seen.end();) {
        if (!a_TrackedSet.contains(it.key()))
            it = a_Seen.erase(it);
        else
            ++it;
    }
    // Files not seen yet get their first sample now rather than an interval later.
    const bool b_Unseen = static_cast<size_t>(a_Seen.size()) < a_Tracked.size();
    b_NewFiles = b_NewFiles || b_Unseen;
    u_Lock.unlock();
    if (b_Unseen) u_Wake.notify_all();
}

std::optional<SampleHistory> StabilitySampler::met_Take(const QString& s_Path) {
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    // Left in a_Tracked, which the next met_Track renews: the rounds pass over what the set lacks.
    a_TrackedSet.remove(s_Path);
    const auto it = a_Seen.find(s_Path);
    if (it == a_Seen.end()) return std::nullopt;
    SampleHistory u_History = it.value();
    a_Seen.erase(it);
    return u_History;
}

void StabilitySampler::met_Drop(const QString& s_Path) {
    met_Take(s_Path);
}

void StabilitySampler::met_Loop() {
    std::unique_lock<std::mutex> u_Lock(u_Mutex);
    while (!b_Stop) {
        const std::vector<QString> a_Paths = a_Tracked;
        // Cleared with the copy that takes them in: files tracked from now on wake the next round.
        b_NewFiles = false;
        u_Lock.unlock();
        // Status reads happen outside the lock, so a run taking its history never waits on the disk.
        std::vector<std::pair<QString, std::optional<FileSample>>> a_Samples;
        a_Samples.reserve(a_Paths.size());
        std::error_code u_Err;
        for (const QString& s_Path : a_Paths) {
            // Samples of one file lie at least one interval apart, also in a round that came early;
            // a file taken meanwhile is not read at all.
            bool b_Skip = false;
            {
                std::lock_guard<std::mutex> u_Seen(u_Mutex);
                const auto it = a_Seen.constFind(s_Path);
                b_Skip = !a_TrackedSet.contains(s_Path) ||
                         (it != a_Seen.constEnd() && std::chrono::steady_clock::now() - it->d_TakenAt <
                                                         std::chrono::duration<double>(d_Interval));
            }
            if (b_Skip) continue;
            a_Samples.emplace_back(s_Path, fun_SampleFile(fun_PathFromUtf8(s_Path.toStdString()), u_Err));
        }
        const auto d_Now = std::chrono::steady_clock::now();
        u_Lock.lock();
        for (const auto& [s_Path, u_Sample] : a_Samples) {
            // A file taken or untracked while it was being read is not brought back.
            if (!a_TrackedSet.contains(s_Path)) continue;
            if (!u_Sample) {
                a_Seen.remove(s_Path);  // as the wait does after a failed read: start over
                continue;
            }
            const auto it = a_Seen.find(s_Path);
            if (it != a_Seen.end() && it->u_Last == *u_Sample) {
                ++it->i_Repeats;
                it->d_TakenAt = d_Now;
            } else {
                a_Seen[s_Path] = SampleHistory{*u_Sample, 0, d_Now};
            }
        }
        // Samples of one file lie at least one interval apart: the next round comes when the
        // first file is due again, so that each file's series keeps its own pace (files written
        // one after another become stable one after another, not all at the slowest one's time).
        const auto u_Interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(d_Interval));
        auto d_Next = d_Now + u_Interval;
        for (auto it = a_Seen.cbegin(); it != a_Seen.cend(); ++it)
            if (a_TrackedSet.contains(it.key())) d_Next = std::min(d_Next, it->d_TakenAt + u_Interval);
        d_Next = std::max(d_Next, d_Now + C_u_RoundGap);
        u_Wake.wait_until(u_Lock, d_Next, [this] { return b_Stop || b_NewFiles; });
    }
}
