#include "utils/hash_prefetch.h"

#include <algorithm>
#include <exception>

HashOutcome fun_TryHash(const FileHashFunction& u_Hash, const QString& s_Path) {
    try {
        return HashOutcome{u_Hash(s_Path), QString()};
    } catch (const std::exception& e) {
        return HashOutcome{std::nullopt, QString::fromUtf8(e.what())};
    } catch (...) {
        return HashOutcome{std::nullopt, QStringLiteral("unknown error")};
    }
}

int fun_DefaultHashThreads() {
    const unsigned i_Cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(i_Cores, 1u, 8u));
}

HashPrefetcher::HashPrefetcher(std::vector<QString> a_PathsIn, FileHashFunction u_HashIn, int i_Threads)
    : a_Paths(std::move(a_PathsIn)), u_Hash(std::move(u_HashIn)), a_Results(a_Paths.size()) {
    const size_t i_Count =
        std::min<size_t>(i_Threads > 1 ? static_cast<size_t>(i_Threads) : 0, a_Paths.size());
    a_Workers.reserve(i_Count);
    try {
        for (size_t i = 0; i < i_Count; ++i) a_Workers.emplace_back([this] { met_Work(); });
    } catch (const std::exception&) {
        // No more threads to be had: the ones that started carry on, and a file that
        // none of them has taken is hashed by the caller.
        if (a_Workers.empty()) b_Stop = true;
    }
}

HashPrefetcher::~HashPrefetcher() {
    b_Stop = true;
    for (auto& u_Worker : a_Workers) u_Worker.join();
}

void HashPrefetcher::met_Work() {
    while (!b_Stop) {
        // Files are claimed in list order, so the next one the caller needs is always in work.
        const size_t i = i_Next.fetch_add(1);
        if (i >= a_Paths.size()) return;
        HashOutcome u_Outcome = fun_TryHash(u_Hash, a_Paths[i]);
        {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            a_Results[i] = std::move(u_Outcome);
        }
        u_Ready.notify_all();
    }
}

HashOutcome HashPrefetcher::met_Get(size_t i_Index) {
    if (a_Workers.empty()) return fun_TryHash(u_Hash, a_Paths.at(i_Index));
    std::unique_lock<std::mutex> u_Lock(u_Mutex);
    u_Ready.wait(u_Lock, [&] { return a_Results.at(i_Index).has_value(); });
    return *a_Results[i_Index];
}

bool HashPrefetcher::met_IsReady(size_t i_Index) {
    if (a_Workers.empty()) return false;
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    return a_Results.at(i_Index).has_value();
}
