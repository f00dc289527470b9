#pragma once

// Hashes a list of files ahead of the code that needs the digests, on worker threads,
// and hands each result out in list order when asked. The caller goes through the
// list exactly as if it hashed every file itself at that point, so its writes and
// console lines keep their order; only the waiting for file contents overlaps.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using FileHashFunction = std::function<QString(const QString&)>;

struct HashOutcome {
    std::optional<QString> s_Hash;  // none when the file could not be hashed
    QString s_Error;                // the failure's text then
};

// One attempt: the digest, or the error text of whatever the hash function threw.
HashOutcome fun_TryHash(const FileHashFunction& u_Hash, const QString& s_Path);

// Worker threads used when the caller does not choose: the machine's cores, at most 8.
int fun_DefaultHashThreads();

class HashPrefetcher {
public:
    // With i_Threads of 1 or less nothing runs ahead: met_Get hashes on the caller's thread.
    HashPrefetcher(std::vector<QString> a_Paths, FileHashFunction u_Hash, int i_Threads);
    ~HashPrefetcher();  // stops the workers and waits for them
    HashPrefetcher(const HashPrefetcher&) = delete;
    HashPrefetcher& operator=(const HashPrefetcher&) = delete;

    size_t met_Size() const { return a_Paths.size(); }
    // The outcome for the file at i_Index, waiting for it when it is still being read.
    HashOutcome met_Get(size_t i_Index);
    // Whether met_Get would answer at once.
    bool met_IsReady(size_t i_Index);

private:
    void met_Work();

    const std::vector<QString> a_Paths;
    const FileHashFunction u_Hash;
    std::vector<std::optional<HashOutcome>> a_Results;
    std::atomic<size_t> i_Next{0};
    std::atomic<bool> b_Stop{false};
    std::mutex u_Mutex;
    std::condition_variable u_Ready;
    std::vector<std::thread> a_Workers;
};
