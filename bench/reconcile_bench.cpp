// The first folder comparison of a large tree (every file new, so every file hashed and
// recorded), timed beside `find DIR -type f -exec md5sum {} +` on the same tree in the
// same run, and beside md5sum in as many processes as the comparison has hash threads,
// then an unchanged second comparison, which reads no file contents.
//
//   reconcile_bench [--dir PATH] [--db-dir PATH] [--files N] [--folders N] [--threads N] [--keep]
//
// The tree is generated once under --dir (reused while its marker matches) and removed
// at the end unless --keep is given. Nothing is dropped from the page cache: the
// reference runs first (warming the cache) and again after the comparison.

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/offline_reconciler.h"
#include "support/test_support.h"
#include "utils/hash.h"
#include "utils/hash_prefetch.h"

namespace {

// Run settings, overwritten by main from the command line. Two defaults are placeholders resolved
// there: an empty s_DbDir becomes s_Dir, and an i_Threads of zero or less becomes
// fun_DefaultHashThreads().
struct Options {
    std::string s_Dir = "/tmp/quorvel-reconcile-bench";
    std::string s_DbDir;
    int i_Files = 10000;
    int i_Folders = 200;
    int i_Threads = 0;
    bool b_Keep = false;
};

// Work that yields a value must store it through its captures, since only the elapsed time is
// returned. The steady clock keeps a change of system time out of the result.
double seconds(const std::function<void()>& u_Work) {
    const auto d_Start = std::chrono::steady_clock::now();
    u_Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
}

// 20 top folders with 9 subfolders each, files spread evenly, sizes 1 KiB to 200 KiB.
std::vector<std::string> folderList(const Options& u_Opt) {
    std::vector<std::string> a_Folders;
    // Each top folder accounts for ten entries, itself and nine subfolders: 200 folders give 20
    // tops. Below ten the minimum of one top applies and the size checks cut the list short, so 5
    // gives top0 and four subfolders.
    const int i_Top = std::max(1, u_Opt.i_Folders / 10);
    for (int t = 0; t < i_Top && static_cast<int>(a_Folders.size()) < u_Opt.i_Folders; ++t) {
        const std::string s_Top = "top" + std::to_string(t);
        a_Folders.push_back(s_Top);
        for (int s = 0; s < 9 && static_cast<int>(a_Folders.size()) < u_Opt.i_Folders; ++s)
            a_Folders.push_back(s_Top + "/sub" + std::to_string(s));
    }
    return a_Folders;
}

// Returns the total bytes of the test files, read from the marker when the tree can be reused and
// summed while writing otherwise. The marker is written last, so its presence means the loop over
// the files ran to its end.
long long generateTree(const Options& u_Opt, const std::string& s_Tree) {
    const std::string s_Marker = s_Tree + "/.bench-marker";
    const std::string s_Want = std::to_string(u_Opt.i_Files) + " " + std::to_string(u_Opt.i_Folders);
    long long i_Total = 0;
    {
        std::ifstream u_In(s_Marker);
        std::string s_Have;
        long long i_Bytes = 0;
        // Reuse needs both lines: the counts, such as "10000 200", must equal the wanted ones, and
        // a byte total must follow. A marker without a readable total does not count as a match.
        if (std::getline(u_In, s_Have) && s_Have == s_Want && (u_In >> i_Bytes)) return i_Bytes;
    }
    // Guards the recursive removal below: a folder without the marker may hold somebody's own
    // files. Past this point the tree is either absent or one generated with other counts.
    if (QFile::exists(QString::fromStdString(s_Tree)) && !QFile::exists(QString::fromStdString(s_Marker))) {
        std::fprintf(stderr, "%s exists and was not made by this benchmark; choose another --dir\n",
                     s_Tree.c_str());
        std::exit(2);
    }
    // Files left from a tree with other counts would be scanned and hashed too, and the printed
    // totals would no longer fit.
    QDir(QString::fromStdString(s_Tree)).removeRecursively();
    const auto a_Folders = folderList(u_Opt);
    for (const auto& s_Folder : a_Folders) QDir().mkpath(QString::fromStdString(s_Tree + "/" + s_Folder));

    // The fixed seed makes the same options produce the same sizes and contents each time. It must
    // not be zero, because shifts and XORs would then yield zero for ever.
    unsigned long long i_State = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        i_State ^= i_State << 13;
        i_State ^= i_State >> 7;
        i_State ^= i_State << 17;
        return i_State;
    };
    std::vector<char> a_Buffer(200 * 1024);
    for (int i = 0; i < u_Opt.i_Files; ++i) {
        // The remainder runs from 0 to 203776, so sizes run from 1024 to 204800 bytes inclusive,
        // the largest exactly filling a_Buffer.
        const size_t i_Size = 1024 + next() % (200 * 1024 - 1024 + 1);
        // Only whole 8-byte words are refilled. For a size of 1030, bytes 0 to 1023 are new and
        // the last six keep what the buffer held before.
        for (size_t j = 0; j + 8 <= i_Size; j += 8) {
            const unsigned long long v = next();
            std::memcpy(a_Buffer.data() + j, &v, 8);
        }
        // Files go round the folders in turn: with 200 folders, file 200 lands in top0 again
        // beside file 0. The running number keeps the names distinct.
        const std::string s_Path = s_Tree + "/" + a_Folders[static_cast<size_t>(i) % a_Folders.size()] +
                                   "/file" + std::to_string(i) + ".bin";
        std::ofstream(s_Path, std::ios::binary).write(a_Buffer.data(), static_cast<std::streamsize>(i_Size));
        i_Total += static_cast<long long>(i_Size);
    }
    // The marker's name is temporary to the scan, so it is not part of the comparison.
    std::ofstream(s_Marker) << s_Want << "\n" << i_Total << "\n";
    return i_Total;
}

// md5sum over the tree, in one process or (i_Processes > 1) spread over that many at once, as
// the comparison spreads its hashing over its threads.
double reference(const std::string& s_Tree, int i_Processes = 1, int i_Files = 0) {
    // The marker is left out so that md5sum reads just the generated files. Adding one to the
    // batch size keeps the batches within the process count: 10000 files over 8 processes give
    // 1251 per batch, seven full ones and a last one of 1243.
    const std::string s_Cmd =
        i_Processes <= 1 ? "find '" + s_Tree + "' -type f ! -name .bench-marker -exec md5sum {} + > /dev/null"
                         : "find '" + s_Tree + "' -type f ! -name .bench-marker -print0 | xargs -0 -P " +
                               std::to_string(i_Processes) + " -n " +
                               std::to_string(i_Files / i_Processes + 1) + " md5sum > /dev/null";
    return seconds([&] {
        if (std::system(s_Cmd.c_str()) != 0) std::fprintf(stderr, "reference command failed\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options u_Opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value, so the loop does not take it for an option. An option at the
        // very end yields an empty string.
        const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--dir")
            u_Opt.s_Dir = value();
        else if (a == "--db-dir")
            u_Opt.s_DbDir = value();
        else if (a == "--files")
            u_Opt.i_Files = std::stoi(value());
        else if (a == "--folders")
            u_Opt.i_Folders = std::stoi(value());
        else if (a == "--threads")
            u_Opt.i_Threads = std::stoi(value());
        else if (a == "--keep")
            u_Opt.b_Keep = true;
        else {
            std::fprintf(
                stderr,
                "usage: %s [--dir PATH] [--db-dir PATH] [--files N] [--folders N] [--threads N] [--keep]\n",
                argv[0]);
            return 2;
        }
    }
    if (u_Opt.s_DbDir.empty()) u_Opt.s_DbDir = u_Opt.s_Dir;
    const std::string s_Tree = u_Opt.s_Dir + "/tree";
    const QString s_TreeQ = QString::fromStdString(s_Tree);
    QDir().mkpath(QString::fromStdString(u_Opt.s_DbDir));
    const QString s_Db = QString::fromStdString(u_Opt.s_DbDir + "/bench.db");

    std::printf("generating tree (%d files in %d folders) under %s ...\n", u_Opt.i_Files, u_Opt.i_Folders,
                s_Tree.c_str());
    // Shows the message before the long generation even when the output is buffered, as it is in a
    // pipe.
    std::fflush(stdout);
    const long long i_Bytes = generateTree(u_Opt, s_Tree);
    std::printf("tree: %d files, %.1f MiB\n", u_Opt.i_Files,
                static_cast<double>(i_Bytes) / (1024.0 * 1024.0));

    ReconcilerOptions u_RecOpt;
    u_RecOpt.i_HashThreads = u_Opt.i_Threads > 0 ? u_Opt.i_Threads : fun_DefaultHashThreads();
    std::printf("hash threads: %d\n", u_RecOpt.i_HashThreads);

    const double d_Ref1 = reference(s_Tree);
    std::printf("reference md5sum (before):      %8.3f s\n", d_Ref1);
    std::fflush(stdout);

    // Hashing alone, as the comparison's prefetch does it, for the breakdown.
    std::vector<QString> a_Paths;
    {
        test_support::SilenceStdout u_Quiet;
        for (const auto& [s_Key, u_File] : OfflineReconciler(s_Db, s_TreeQ).met_ScanFolderSnapshot())
            a_Paths.push_back(u_File.absolute_path);
    }
    // The span covers starting the prefetcher, fetching every result and destroying it, so thread
    // start-up and shutdown count as well.
    const double d_HashOnly = seconds([&] {
        HashPrefetcher u_Hashes(
            a_Paths, [](const QString& s) { return fun_FileMd5(s); }, u_RecOpt.i_HashThreads);
        for (size_t i = 0; i < u_Hashes.met_Size(); ++i) u_Hashes.met_Get(i);
    });
    std::printf("hashing alone:                  %8.3f s\n", d_HashOnly);

    // Records left by an earlier run that stopped early would make files known already, and the
    // first comparison must find all of them new.
    QFile::remove(s_Db);
    test_support::fun_CreateDatabase(s_Db);
    const OfflineReconciler u_Reconciler(s_Db, s_TreeQ, u_RecOpt);
    double d_Scan = 0, d_Snapshot = 0, d_Detect = 0, d_Apply = 0;
    size_t i_Affected = 0;
    {
        test_support::SilenceStdout u_Quiet;
        // The optionals let each result be built inside its own timed step and outlive it. The
        // order is fixed: detection dereferences both snapshots, and applying dereferences the
        // detected changes.
        std::optional<FolderSnapshot> u_Folder;
        std::optional<DatabaseSnapshot> u_Db;
        std::optional<DiscrepancySet> u_Changes;
        d_Scan = seconds([&] { u_Folder = u_Reconciler.met_ScanFolderSnapshot(); });
        d_Snapshot = seconds([&] { u_Db = u_Reconciler.met_GetDatabaseSnapshot(); });
        d_Detect = seconds([&] { u_Changes = u_Reconciler.met_DetectDiscrepancies(*u_Folder, *u_Db); });
        d_Apply = seconds([&] {
            i_Affected = u_Reconciler.met_ApplyChangesToDatabase(*u_Changes).affected_file_ids.size();
        });
    }
    const double d_First = d_Scan + d_Snapshot + d_Detect + d_Apply;

    const double d_Ref2 = reference(s_Tree);
    // The mean of the runs before and after evens out drift during the benchmark. With 2.2 s and
    // 1.8 s the reference is 2.0 s, and a first comparison of 0.9 s gives a ratio of 0.45, within
    // the goal.
    const double d_Ref = (d_Ref1 + d_Ref2) / 2;
    const double d_Parallel = reference(s_Tree, u_RecOpt.i_HashThreads, u_Opt.i_Files);
    std::printf(
        "first comparison:               %8.3f s  (scan %.3f, records %.3f, detect %.3f, apply %.3f; %zu "
        "files recorded)\n",
        d_First, d_Scan, d_Snapshot, d_Detect, d_Apply, i_Affected);
    std::printf("reference md5sum (after):       %8.3f s\n", d_Ref2);
    std::printf("reference md5sum, %2d processes: %8.3f s\n", u_RecOpt.i_HashThreads, d_Parallel);
    std::printf("ratio first / reference (mean): %8.2f   (goal: at most 0.5)\n", d_First / d_Ref);
    std::printf("ratio first / %d md5sum processes: %6.2f\n", u_RecOpt.i_HashThreads, d_First / d_Parallel);
    std::printf(
        "figure: first comparison %.3f s; reference: md5sum %.3f s, ratio %.2f (goal <= 0.5); md5sum in %d "
        "processes %.3f s, ratio %.2f\n",
        d_First, d_Ref, d_First / d_Ref, u_RecOpt.i_HashThreads, d_Parallel, d_First / d_Parallel);

    ReconciliationSummary u_Second;
    // Runs against the database the four steps above have filled, this time through the single
    // call that does the whole reconciliation.
    const double d_Second = seconds([&] {
        test_support::SilenceStdout u_Quiet;
        u_Second = u_Reconciler.met_PerformReconciliation();
    });
    // A count of -1 means the summary carried no number of unchanged files.
    std::printf("second comparison (unchanged):  %8.3f s  (%lld unchanged, %zu affected)\n", d_Second,
                u_Second.unchanged_files.value_or(-1), u_Second.affected_file_ids.size());

    // The database goes even with --keep, which preserves only the tree and its marker for reuse.
    QFile::remove(s_Db);
    if (!u_Opt.b_Keep) QDir(s_TreeQ).removeRecursively();
    // The goals are only printed: a missed ratio does not change the exit status.
    return 0;
}
