#pragma once

// Compares the whole synchronised folder with the live file records and brings the
// records in line: files created, changed or removed while nothing watched the folder.
// It writes records and action-log rows and queues nothing; its callers queue the
// ids it reports.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/temporary_names.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "utils/hash_prefetch.h"
#include "utils/py_format.h"

// A map from snapshot key to entry that keeps the order of insertion.
template <typename T>
class SnapshotMap {
public:
    using value_type = std::pair<QString, T>;

    // A key already present keeps its place and takes the new entry.
    void met_Insert(const QString& s_Key, T u_Entry) {
        const auto it = a_Index.constFind(s_Key);
        if (it != a_Index.cend()) {
            a_Items[*it].second = std::move(u_Entry);
            return;
        }
        a_Index.insert(s_Key, a_Items.size());
        a_Items.emplace_back(s_Key, std::move(u_Entry));
    }
    const T* met_Find(const QString& s_Key) const {
        const auto it = a_Index.constFind(s_Key);
        return it == a_Index.cend() ? nullptr : &a_Items[*it].second;
    }
    bool met_Contains(const QString& s_Key) const { return a_Index.contains(s_Key); }
    size_t size() const { return a_Items.size(); }
    bool empty() const { return a_Items.empty(); }
    auto begin() const { return a_Items.cbegin(); }
    auto end() const { return a_Items.cend(); }

private:
    std::vector<value_type> a_Items;
    QHash<QString, size_t> a_Index;
};

// One file found on disk.
struct FolderSnapshotEntry {
    QString name;
    QString relative_path;  // "/"-separated, "" for the folder itself
    QString absolute_path;
    long long size_bytes = 0;
    QString last_modified;  // local time, stored form
    QString type;           // extension without its dot, lower case, "" when none
    std::optional<QString> hash;
    std::optional<long long> db_id;
};

// One live row of tbl_FileMetadata.
struct DatabaseSnapshotEntry {
    long long id = 0;
    std::optional<QString> name;
    std::optional<QString> relative_path;
    std::optional<QString> hash;
    std::optional<QString> type;
    std::optional<long long> size_bytes;   // none unless the row holds a whole number
    std::optional<QString> last_modified;  // none unless the row holds text
    long long deleted = 0;
    std::optional<QString> pause_expiration;
    long long changed_during_pause = 0;
};

// What the folder scan saw. Beside the files it compares, it keeps what it could not
// compare, so that a record is never taken for deleted while its file may be there.
class FolderSnapshot : public SnapshotMap<FolderSnapshotEntry> {
public:
    // Keys of files that are there but were left out: status or name unreadable,
    // not a regular file, a link, a temporary name, or the program's own database.
    QSet<QString> a_UncomparedKeys;
    // Folders whose content was not seen in full ("" is the folder itself): a listing
    // that failed, or a link, which the scan does not follow.
    QStringList a_UnlistedFolders;
    // Every entry the listings met, files or not.
    long long i_EntriesSeen = 0;

    // True when the record's file may exist although the scan did not compare it.
    bool met_MayHold(const QString& s_Key, const DatabaseSnapshotEntry& u_Row) const;
};

using DatabaseSnapshot = SnapshotMap<DatabaseSnapshotEntry>;

struct DiscrepancySet {
    std::vector<FolderSnapshotEntry> new_files;
    std::vector<DatabaseSnapshotEntry> deleted_files;
    std::vector<FolderSnapshotEntry> modified_files;
    std::vector<FolderSnapshotEntry> unchanged_files;
    std::vector<FolderSnapshotEntry> metadata_only_updates;
    // Records without a compared file whose file may still be there (see FolderSnapshot):
    // left as they are and counted as unchanged.
    std::vector<DatabaseSnapshotEntry> unverified_files;
};

struct ApplyResult {
    bool success = true;
    std::vector<long long> affected_file_ids;
};

// The answer of one comparison. The counts are present in the success form only;
// error in the failure form only; effective_changes only after the post-login queueing.
struct ReconciliationSummary {
    bool success = false;
    std::optional<QString> error;
    std::optional<long long> new_files;
    std::optional<long long> deleted_files;
    std::optional<long long> modified_files;
    std::optional<long long> unchanged_files;
    std::optional<long long> metadata_only_updates;
    std::optional<long long> total_folder_files;
    std::optional<long long> total_db_files;
    std::vector<long long> affected_file_ids;
    std::optional<long long> effective_changes;

    static ReconciliationSummary met_Failure(const QString& s_Error);
    // As a dict of its present keys, in the order above; fun_PyRepr prints it.
    PyDict met_ToPy() const;
};

// Knobs for tests and the benchmark; the program uses the defaults.
struct ReconcilerOptions {
    int i_HashThreads = 0;        // 0: fun_DefaultHashThreads()
    FileHashFunction u_HashFile;  // empty: fun_FileMd5
    // Test hook: an error to report for the listing of a folder, as if opening it had failed.
    std::function<std::error_code(const std::filesystem::path&)> u_ListFault;
    // Whether the server-to-local side is writing a file at that path right now: such a
    // record is never taken for deleted (its file may be moved aside for a moment), and a file
    // there, new or changed, is left for that side to record.
    std::function<bool(const QString& s_AbsPath)> u_BeingWritten;
};

class OfflineReconciler {
public:
    OfflineReconciler(QString s_DbPath, QString s_FolderPath, ReconcilerOptions u_Options = {});

    // The watcher's name lists; the test here uses only their prefix, ending and suffix rules.
    static inline const auto& a_TempPrefixes = C_a_TempPrefixes;
    static inline const auto& a_TempExtensions = C_a_TempExtensions;
    static inline const auto& a_TempSuffixes = C_a_TempSuffixes;

    // "name|folder"; both snapshots use it.
    static QString met_Key(const QString& s_Name, const QString& s_RelativeFolder);

    bool met_IsTemporaryFile(const QString& s_Path) const;
    FolderSnapshot met_ScanFolderSnapshot() const;
    DatabaseSnapshot met_GetDatabaseSnapshot() const;
    void met_MarkChangedDuringPauseIfPaused(long long i_FileId) const;
    // Whether something other than a folder is at the record's path right now.
    bool met_FileExistsNow(const DatabaseSnapshotEntry& u_Row) const;
    // Whether the server-to-local side is writing the record's file right now.
    bool met_BeingWritten(const DatabaseSnapshotEntry& u_Row) const;
    std::optional<QString> met_CalculateHashOnDemand(const QString& s_AbsPath) const;
    DiscrepancySet met_DetectDiscrepancies(const FolderSnapshot& u_Folder,
                                           const DatabaseSnapshot& u_Db) const;
    ApplyResult met_ApplyChangesToDatabase(DiscrepancySet& u_Changes) const;
    ReconciliationSummary met_PerformReconciliation() const;

    QString s_DbPath;
    QString s_FolderPath;
    FileMetadataRepository u_FileRepo;
    FileLogsRepository u_LogRepo;

private:
    std::optional<QString> met_TakeHash(const HashOutcome& u_Outcome, const QString& s_AbsPath) const;
    void met_ApplyNewFile(FolderSnapshotEntry& u_Entry, const HashOutcome& u_Hash,
                          std::vector<long long>& a_Ids, int& i_Applied,
                          const std::function<void()>& u_BeforeWait) const;

    ReconcilerOptions u_Options;
};
