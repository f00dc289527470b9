#include "core/offline_reconciler.h"

#include <algorithm>
#include <exception>

#include "core/watched_paths.h"
#include "storage/base_repository.h"
#include "storage/connection.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/hash.h"
#include "utils/native_files.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace {

QString fromPath(const fs::path& u_Path) {
    return QString::fromStdString(fun_PathToUtf8(u_Path));
}

// The error as Python's OSError prints it, which these console lines have always shown.
QString osErrorText(const std::error_code& u_Err, const QString& s_Path) {
#ifdef _WIN32
    const char* s_Kind = "WinError";
#else
    const char* s_Kind = "Errno";
#endif
    return QStringLiteral("[%1 %2] %3: '%4'")
        .arg(QLatin1String(s_Kind))
        .arg(u_Err.value())
        .arg(QString::fromLocal8Bit(u_Err.message()), s_Path);
}

// Stored pause ends are local wall-clock texts; one with a zone cannot be compared with the
// local clock and counts as not paused, as the sync service's paused test has it.
bool pauseLiesAhead(const QString& s_Expiration) {
    auto d_End = fun_ParseStored(s_Expiration);
    if (!d_End) d_End = fun_ParseIso(s_Expiration);
    if (!d_End || d_End->i_UtcOffsetSeconds) return false;
    return *d_End > fun_NowLocal();
}

// Key of a record. A record without a name or folder can match no file, and stays
// apart from every other record.
QString rowKey(const DatabaseSnapshotEntry& u_Row) {
    if (!u_Row.name || !u_Row.relative_path)
        return u_Row.name.value_or(QStringLiteral("None")) + QLatin1Char('|') + QChar(0) +
               QStringLiteral("None#") + QString::number(u_Row.id);
    return OfflineReconciler::met_Key(*u_Row.name, *u_Row.relative_path);
}

QString text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

bool FolderSnapshot::met_MayHold(const QString& s_Key, const DatabaseSnapshotEntry& u_Row) const {
    if (a_UncomparedKeys.contains(s_Key)) return true;
    const Qt::CaseSensitivity e_Case =
        C_e_NativeFlavor == PathFlavor::Windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (const QString& s_Folder : a_UnlistedFolders) {
        if (s_Folder.isEmpty()) return true;
        if (!u_Row.relative_path) continue;
        const QString& s_Rel = *u_Row.relative_path;
        if (s_Rel.compare(s_Folder, e_Case) == 0 || s_Rel.startsWith(s_Folder + QLatin1Char('/'), e_Case))
            return true;
    }
    return false;
}

ReconciliationSummary ReconciliationSummary::met_Failure(const QString& s_Error) {
    ReconciliationSummary u_Summary;
    u_Summary.success = false;
    u_Summary.error = s_Error;
    return u_Summary;
}

PyDict ReconciliationSummary::met_ToPy() const {
    PyDict a_Dict{{"success", success}};
    if (error) a_Dict.push_back({"error", *error});
    const std::pair<const char*, const std::optional<long long>*> a_Counts[] = {
        {"new_files", &new_files},
        {"deleted_files", &deleted_files},
        {"modified_files", &modified_files},
        {"unchanged_files", &unchanged_files},
        {"metadata_only_updates", &metadata_only_updates},
        {"total_folder_files", &total_folder_files},
        {"total_db_files", &total_db_files}};
    for (const auto& [s_Key, i_Value] : a_Counts)
        if (*i_Value) a_Dict.push_back({s_Key, **i_Value});
    a_Dict.push_back({"affected_file_ids", affected_file_ids});
    if (effective_changes) a_Dict.push_back({"effective_changes", *effective_changes});
    return a_Dict;
}

OfflineReconciler::OfflineReconciler(QString s_DbPathIn, QString s_FolderPathIn,
                                     ReconcilerOptions u_OptionsIn)
    : s_DbPath(std::move(s_DbPathIn)),
      s_FolderPath(std::move(s_FolderPathIn)),
      u_FileRepo(s_DbPath),
      u_LogRepo(s_DbPath),
      u_Options(std::move(u_OptionsIn)) {
    if (!u_Options.u_HashFile)
        u_Options.u_HashFile = [](const QString& s_Path) { return fun_FileMd5(s_Path); };
    if (u_Options.i_HashThreads <= 0) u_Options.i_HashThreads = fun_DefaultHashThreads();
}

QString OfflineReconciler::met_Key(const QString& s_Name, const QString& s_RelativeFolder) {
    return s_Name + QLatin1Char('|') + s_RelativeFolder;
}

bool OfflineReconciler::met_IsTemporaryFile(const QString& s_Path) const {
    return fun_TemporaryByAffixes(fun_BaseName(s_Path)).value_or(false);
}

FolderSnapshot OfflineReconciler::met_ScanFolderSnapshot() const {
    fun_Print(QStringLiteral("Scanning folder: ") + s_FolderPath);
    FolderSnapshot u_Snapshot;
    const fs::path u_Root = fun_PathFromUtf8(s_FolderPath.toStdString());
    // The program's own database never counts as one of the user's files.
    const DatabaseFiles a_Database(s_DbPath, s_FolderPath);

    // Depth first, names in order, a folder's files before its subfolders, so that the
    // order of the lists (and of the writes) is the same on every run.
    std::vector<fs::path> a_Pending{u_Root};
    while (!a_Pending.empty()) {
        const fs::path u_Dir = std::move(a_Pending.back());
        a_Pending.pop_back();
        const QString s_DirText = fromPath(u_Dir);
        const QString s_RelFolder =
            u_Dir == u_Root ? QString() : fun_RelativeItemPath(s_DirText, s_FolderPath);

        std::vector<fs::directory_entry> a_Files;
        std::vector<fs::path> a_Subfolders;
        std::error_code u_Err;
        fs::directory_iterator it(u_Dir, u_Err);
        if (!u_Err && u_Options.u_ListFault) u_Err = u_Options.u_ListFault(u_Dir);
        for (; !u_Err && it != fs::directory_iterator(); it.increment(u_Err)) {
            const fs::directory_entry& u_Entry = *it;
            ++u_Snapshot.i_EntriesSeen;
            std::error_code u_TypeErr;
            const fs::file_status u_Own = u_Entry.symlink_status(u_TypeErr);
            const bool b_Link = !u_TypeErr && fun_IsLink(u_Entry.path(), u_Own);
            if (!u_TypeErr && fs::is_directory(u_Own) && !b_Link) {
                a_Subfolders.push_back(u_Entry.path());
                continue;
            }
            if (b_Link) {
                // A link leads out of the folder: neither followed nor recorded, and whatever
                // record holds its name is neither compared nor taken for deleted.
                const QString s_LinkPath = fromPath(u_Entry.path());
                fun_Print(QStringLiteral("Skipping link ") + s_LinkPath);
                u_Snapshot.a_UncomparedKeys.insert(met_Key(fromPath(u_Entry.path().filename()), s_RelFolder));
                u_Snapshot.a_UnlistedFolders.append(fun_RelativeItemPath(s_LinkPath, s_FolderPath));
                continue;
            }
            a_Files.push_back(u_Entry);
        }
        if (u_Err) {
            // Records in and below this folder must not count as deleted because we could not look.
            fun_Print(
                QStringLiteral("Error listing folder %1: %2").arg(s_DirText, osErrorText(u_Err, s_DirText)));
            u_Snapshot.a_UnlistedFolders.append(s_RelFolder);
        }

        const auto byName = [](const auto& a, const auto& b) { return a < b; };
        std::sort(a_Files.begin(), a_Files.end(),
                  [&](const fs::directory_entry& a, const fs::directory_entry& b) {
                      return byName(a.path().filename(), b.path().filename());
                  });
        std::sort(a_Subfolders.begin(), a_Subfolders.end(), byName);
        for (auto r = a_Subfolders.rbegin(); r != a_Subfolders.rend(); ++r) a_Pending.push_back(*r);

        for (const fs::directory_entry& u_Entry : a_Files) {
            const fs::path& u_Path = u_Entry.path();
            const QString s_AbsPath = fromPath(u_Path);
            const QString s_Name = fromPath(u_Path.filename());
            const QString s_Key = met_Key(s_Name, s_RelFolder);
            if (met_IsTemporaryFile(s_Name) || a_Database.met_Contains(s_AbsPath)) {
                u_Snapshot.a_UncomparedKeys.insert(s_Key);
                continue;
            }
#ifndef _WIN32
            // A name that is not UTF-8 cannot be stored or sent faithfully.
            if (s_Name.toStdString() != u_Path.filename().native()) {
                fun_Print(
                    QStringLiteral("Error processing file %1: file name is not valid UTF-8").arg(s_AbsPath));
                u_Snapshot.a_UncomparedKeys.insert(s_Key);
                continue;
            }
#endif
            std::error_code u_StatErr;
            const fs::file_status u_Status = fs::status(u_Path, u_StatErr);
            long long i_Size = 0;
            fs::file_time_type d_Time;
            if (!u_StatErr && fs::is_regular_file(u_Status)) {
                i_Size = static_cast<long long>(fs::file_size(u_Path, u_StatErr));
                if (!u_StatErr) d_Time = fs::last_write_time(u_Path, u_StatErr);
            }
            if (u_StatErr) {
                fun_Print(QStringLiteral("Error processing file %1: %2")
                              .arg(s_AbsPath, osErrorText(u_StatErr, s_AbsPath)));
                u_Snapshot.a_UncomparedKeys.insert(s_Key);
                // It may have been a folder: nothing below it may count as deleted either.
                u_Snapshot.a_UnlistedFolders.append(fun_RelativeItemPath(s_AbsPath, s_FolderPath));
                continue;
            }
            if (fs::is_directory(u_Status)) {
                // A folder seen only here (its own status could not be read at first) was not listed.
                u_Snapshot.a_UncomparedKeys.insert(s_Key);
                u_Snapshot.a_UnlistedFolders.append(fun_RelativeItemPath(s_AbsPath, s_FolderPath));
                continue;
            }
            if (!fs::is_regular_file(u_Status)) {
                // Pipes, sockets and devices hold nothing to back up, and reading a pipe would block.
                u_Snapshot.a_UncomparedKeys.insert(s_Key);
                continue;
            }
            FolderSnapshotEntry u_File;
            u_File.name = s_Name;
            u_File.relative_path = s_RelFolder;
            u_File.absolute_path = s_AbsPath;
            u_File.size_bytes = i_Size;
            u_File.last_modified = fun_FileTimeToLocalText(d_Time);
            u_File.type = fun_TypeByExtension(s_Name);
            u_Snapshot.met_Insert(s_Key, std::move(u_File));
        }
    }
    fun_Print(QStringLiteral("Found %1 files in folder").arg(u_Snapshot.size()));
    return u_Snapshot;
}

DatabaseSnapshot OfflineReconciler::met_GetDatabaseSnapshot() const {
    DatabaseSnapshot u_Snapshot;
    try {
        Connection u_Conn(s_DbPath);
        const auto a_Rows = u_Conn.met_Query(QStringLiteral(
            "SELECT i_Id, s_Name, s_Hash, s_Type, s_RelativePath, i_SizeBytes, d_LastModified, b_Deleted, "
            "d_PauseExpiration, b_ChangedDuringPause FROM tbl_FileMetadata WHERE b_Deleted = 0"));
        for (const DbRow& a_Row : a_Rows) {
            DatabaseSnapshotEntry u_Row;
            u_Row.id = a_Row.at(0).met_ToInt().value_or(0);
            u_Row.name = a_Row.at(1).met_ToText();
            u_Row.hash = a_Row.at(2).met_ToText();
            u_Row.type = a_Row.at(3).met_ToText();
            u_Row.relative_path = a_Row.at(4).met_ToText();
            // Size and time compare with the file's as the stored values are: a whole number
            // and a text; anything else never equals them.
            const DbValue& u_Size = a_Row.at(5);
            if (u_Size.met_IsInt()) {
                u_Row.size_bytes = u_Size.met_ToInt();
            } else if (const auto* d = std::get_if<double>(&u_Size.met_Variant());
                       d && *d == static_cast<double>(static_cast<long long>(*d))) {
                u_Row.size_bytes = static_cast<long long>(*d);
            }
            if (a_Row.at(6).met_IsText()) u_Row.last_modified = a_Row.at(6).met_ToText();
            u_Row.deleted = a_Row.at(7).met_ToInt().value_or(0);
            u_Row.pause_expiration = a_Row.at(8).met_ToText();
            u_Row.changed_during_pause = a_Row.at(9).met_ToInt().value_or(0);
            const QString s_Key = rowKey(u_Row);
            u_Snapshot.met_Insert(s_Key, std::move(u_Row));
        }
        fun_Print(QStringLiteral("Found %1 files in database").arg(u_Snapshot.size()));
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error reading database: ") + text(e));
    }
    return u_Snapshot;
}

bool OfflineReconciler::met_FileExistsNow(const DatabaseSnapshotEntry& u_Row) const {
    // A row without a folder names no path, as it matches no file of the scan.
    if (!u_Row.name || u_Row.name->isEmpty() || !u_Row.relative_path) return false;
    const QString s_Path = fun_JoinLocalPath(s_FolderPath, *u_Row.relative_path, *u_Row.name);
    if (!fun_IsStrictlyInside(s_Path, s_FolderPath)) return false;
    std::error_code u_Err;
    const fs::file_status u_Status = fs::symlink_status(fun_PathFromUtf8(s_Path.toStdString()), u_Err);
    // A path that cannot be looked at may still hold the file.
    if (u_Err) return u_Err != std::errc::no_such_file_or_directory && u_Err != std::errc::not_a_directory;
    return fs::exists(u_Status) && !fs::is_directory(u_Status);
}

bool OfflineReconciler::met_BeingWritten(const DatabaseSnapshotEntry& u_Row) const {
    if (!u_Options.u_BeingWritten || !u_Row.name || u_Row.name->isEmpty() || !u_Row.relative_path)
        return false;
    return u_Options.u_BeingWritten(fun_JoinLocalPath(s_FolderPath, *u_Row.relative_path, *u_Row.name));
}

void OfflineReconciler::met_MarkChangedDuringPauseIfPaused(long long i_FileId) const {
    try {
        const auto u_Row = u_FileRepo.met_GetById(i_FileId);
        if (u_Row && u_Row->d_PauseExpiration && !u_Row->d_PauseExpiration->isEmpty() &&
            pauseLiesAhead(*u_Row->d_PauseExpiration))
            u_FileRepo.met_SetChangedDuringPause(i_FileId, 1);
    } catch (...) {
        // The mark is a hint for the pause logic; the comparison goes on without it.
    }
}

std::optional<QString> OfflineReconciler::met_TakeHash(const HashOutcome& u_Outcome,
                                                       const QString& s_AbsPath) const {
    if (!u_Outcome.s_Hash)
        fun_Print(QStringLiteral("Hash calculation failed for %1: %2").arg(s_AbsPath, u_Outcome.s_Error));
    return u_Outcome.s_Hash;
}

std::optional<QString> OfflineReconciler::met_CalculateHashOnDemand(const QString& s_AbsPath) const {
    return met_TakeHash(fun_TryHash(u_Options.u_HashFile, s_AbsPath), s_AbsPath);
}

DiscrepancySet OfflineReconciler::met_DetectDiscrepancies(const FolderSnapshot& u_Folder,
                                                          const DatabaseSnapshot& u_Db) const {
    DiscrepancySet u_Set;

    // Only files whose size or time differ from their row are read; they are hashed
    // ahead, and taken below in folder order.
    std::vector<QString> a_ToHash;
    for (const auto& [s_Key, u_File] : u_Folder) {
        const DatabaseSnapshotEntry* u_Row = u_Db.met_Find(s_Key);
        if (u_Row && (u_Row->size_bytes != u_File.size_bytes || u_Row->last_modified != u_File.last_modified))
            a_ToHash.push_back(u_File.absolute_path);
    }
    HashPrefetcher u_Hashes(a_ToHash, u_Options.u_HashFile, u_Options.i_HashThreads);
    size_t i_Hashed = 0;

    for (const auto& [s_Key, u_Found] : u_Folder) {
        const DatabaseSnapshotEntry* u_Row = u_Db.met_Find(s_Key);
        // A file the poller is writing is recorded by the poller: its rows may not be durable yet.
        const bool b_BeingWritten = (!u_Row || u_Row->size_bytes != u_Found.size_bytes ||
                                     u_Row->last_modified != u_Found.last_modified) &&
                                    u_Options.u_BeingWritten &&
                                    u_Options.u_BeingWritten(u_Found.absolute_path);
        if (!u_Row) {
            if (b_BeingWritten)
                u_Set.unchanged_files.push_back(u_Found);
            else
                u_Set.new_files.push_back(u_Found);
            continue;
        }
        if (u_Row->size_bytes == u_Found.size_bytes && u_Row->last_modified == u_Found.last_modified) {
            u_Set.unchanged_files.push_back(u_Found);
            continue;
        }
        FolderSnapshotEntry u_File = u_Found;
        u_File.hash = met_TakeHash(u_Hashes.met_Get(i_Hashed++), u_File.absolute_path);
        if (!u_File.hash || b_BeingWritten) {
            u_Set.unchanged_files.push_back(std::move(u_File));
        } else if (u_File.hash != u_Row->hash) {
            u_File.db_id = u_Row->id;
            u_Set.modified_files.push_back(std::move(u_File));
        } else {
            u_File.db_id = u_Row->id;
            u_Set.metadata_only_updates.push_back(std::move(u_File));
        }
    }

    for (const auto& [s_Key, u_Row] : u_Db) {
        if (u_Folder.met_Contains(s_Key)) continue;
        // A file that appeared at the record's path since the scan is not deleted.
        if (u_Folder.met_MayHold(s_Key, u_Row) || met_FileExistsNow(u_Row) || met_BeingWritten(u_Row))
            u_Set.unverified_files.push_back(u_Row);
        else
            u_Set.deleted_files.push_back(u_Row);
    }
    return u_Set;
}

void OfflineReconciler::met_ApplyNewFile(FolderSnapshotEntry& u_File, const HashOutcome& u_HashOutcome,
                                         std::vector<long long>& a_Ids, int& i_Applied,
                                         const std::function<void()>& u_BeforeWait) const {
    const QString& s_Name = u_File.name;
    try {
        u_File.hash = met_TakeHash(u_HashOutcome, u_File.absolute_path);
        const auto u_Existing = u_FileRepo.met_GetByNameAndPath(s_Name, u_File.relative_path);
        if (u_Existing) {
            fun_Print(QStringLiteral("File already exists in DB, updating: ") + s_Name);
            const long long i_Id = u_Existing->at(FileMetadataColumn::C_i_Id).met_ToInt().value_or(0);
            u_FileRepo.met_Update(i_Id, u_File.hash, u_File.type, u_File.size_bytes, u_File.last_modified, 0);
            // The row is written: it is reported even if its log row fails below.
            a_Ids.push_back(i_Id);
            ++i_Applied;
            u_LogRepo.met_Insert(i_Id, QStringLiteral("Modified"),
                                 QStringLiteral("Updated during reconciliation"));
            met_MarkChangedDuringPauseIfPaused(i_Id);
            fun_Print(QStringLiteral("Updated existing file: ") + s_Name);
            return;
        }
        long long i_NewId = 0;
        try {
            i_NewId = u_FileRepo.met_Insert(s_Name, u_File.hash, u_File.type, u_File.relative_path,
                                            u_File.size_bytes, u_File.last_modified, 0);
        } catch (const DatabaseError& e) {
            if (!e.met_IsIntegrity()) throw;
            // Someone (the watcher) recorded the pair since the snapshot was read.
            fun_Print(QStringLiteral("Integrity error for file %1: %2").arg(s_Name, e.met_Message()));
            try {
                const auto u_Row = u_FileRepo.met_GetByNameAndPath(s_Name, u_File.relative_path);
                if (!u_Row) {
                    fun_Print(QStringLiteral("Could not resolve conflict for: ") + s_Name);
                    return;
                }
                const long long i_Id = u_Row->at(FileMetadataColumn::C_i_Id).met_ToInt().value_or(0);
                u_BeforeWait();
                u_File.hash = met_CalculateHashOnDemand(u_File.absolute_path);
                u_FileRepo.met_Update(i_Id, u_File.hash, u_File.type, u_File.size_bytes, u_File.last_modified,
                                      0);
                a_Ids.push_back(i_Id);
                ++i_Applied;
                u_LogRepo.met_Insert(i_Id, QStringLiteral("Modified"),
                                     QStringLiteral("Resolved integrity conflict during reconciliation"));
                met_MarkChangedDuringPauseIfPaused(i_Id);
                fun_Print(QStringLiteral("Resolved conflict and updated: ") + s_Name);
            } catch (const std::exception& e2) {
                fun_Print(QStringLiteral("Failed to resolve conflict for %1: %2").arg(s_Name, text(e2)));
            }
            return;
        }
        a_Ids.push_back(i_NewId);
        ++i_Applied;
        u_LogRepo.met_Insert(i_NewId, QStringLiteral("Created"), QStringLiteral("Detected offline creation"));
        // A row just inserted has no pause, and the group's write lock keeps others from giving it
        // one meanwhile: there is nothing to mark.
        fun_Print(QStringLiteral("Added new file: ") + s_Name);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error processing new file %1: %2").arg(s_Name, text(e)));
    }
}

ApplyResult OfflineReconciler::met_ApplyChangesToDatabase(DiscrepancySet& u_Changes) const {
    ApplyResult u_Result;
    int i_Applied = 0;
    // Every record and log write below commits as it always has, but on one connection whose
    // commits become durable in short groups, each ending between two files: a durable commit
    // per write is what made a first comparison slow. Other writers wait for a group at most
    // about its age limit, far below their busy wait.
    ConnectionScope u_Writes(s_DbPath, ConnectionScope::Use::ReadsAndWrites);
    const auto fileDone = [&] {
        try {
            u_Writes.met_FlushIfDue();
        } catch (const std::exception&) {
            // Tried again after the next file.
        }
    };
    const auto beforeWait = [&] {
        try {
            u_Writes.met_Flush();
        } catch (const std::exception&) {
            // The group stays open; it is committed after the next file.
        }
    };

    {
        // New files are hashed ahead while the rows of earlier ones are written.
        std::vector<QString> a_Paths;
        a_Paths.reserve(u_Changes.new_files.size());
        for (const auto& u_File : u_Changes.new_files) a_Paths.push_back(u_File.absolute_path);
        HashPrefetcher u_Hashes(std::move(a_Paths), u_Options.u_HashFile, u_Options.i_HashThreads);
        for (size_t i = 0; i < u_Changes.new_files.size(); ++i) {
            // No write lock is held while a file is still being read.
            if (!u_Hashes.met_IsReady(i)) beforeWait();
            met_ApplyNewFile(u_Changes.new_files[i], u_Hashes.met_Get(i), u_Result.affected_file_ids,
                             i_Applied, beforeWait);
            fileDone();
        }
    }

    for (const DatabaseSnapshotEntry& u_Row : u_Changes.deleted_files) {
        const QString s_Name = u_Row.name.value_or(QStringLiteral("None"));
        // Looked at again right before the mark: a download may have begun since the scan.
        if (met_BeingWritten(u_Row)) continue;
        try {
            u_FileRepo.met_SetDeleted(u_Row.id);
            u_Result.affected_file_ids.push_back(u_Row.id);
            ++i_Applied;
            u_LogRepo.met_Insert(u_Row.id, QStringLiteral("Deleted"),
                                 QStringLiteral("Detected offline deletion"));
            met_MarkChangedDuringPauseIfPaused(u_Row.id);
            fun_Print(QStringLiteral("Marked deleted: ") + s_Name);
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Error marking deleted %1: %2").arg(s_Name, text(e)));
        }
        fileDone();
    }

    for (const FolderSnapshotEntry& u_File : u_Changes.modified_files) {
        try {
            const long long i_Id = u_File.db_id.value_or(0);
            u_FileRepo.met_Update(i_Id, u_File.hash, u_File.type, u_File.size_bytes, u_File.last_modified, 0);
            u_Result.affected_file_ids.push_back(i_Id);
            ++i_Applied;
            u_LogRepo.met_Insert(i_Id, QStringLiteral("Modified"),
                                 QStringLiteral("Detected offline modification"));
            met_MarkChangedDuringPauseIfPaused(i_Id);
            fun_Print(QStringLiteral("Updated modified file: ") + u_File.name);
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Error updating modified file %1: %2").arg(u_File.name, text(e)));
        }
        fileDone();
    }

    for (const FolderSnapshotEntry& u_File : u_Changes.metadata_only_updates) {
        try {
            u_FileRepo.met_Update(u_File.db_id.value_or(0), u_File.hash, u_File.type, u_File.size_bytes,
                                  u_File.last_modified, 0);
            fun_Print(QStringLiteral("Silently updated metadata for: ") + u_File.name);
        } catch (const std::exception& e) {
            fun_Print(
                QStringLiteral("Error silently updating metadata for %1: %2").arg(u_File.name, text(e)));
        }
        fileDone();
    }
    beforeWait();

    fun_Print(QStringLiteral("Reconciliation completed: %1 changes applied").arg(i_Applied));
    return u_Result;
}

ReconciliationSummary OfflineReconciler::met_PerformReconciliation() const {
    fun_Print("Starting reconciliation...");
    try {
        std::error_code u_Err;
        if (s_FolderPath.isEmpty() || !fs::is_directory(fun_PathFromUtf8(s_FolderPath.toStdString()), u_Err))
            return ReconciliationSummary::met_Failure(QStringLiteral("Invalid folder path in settings"));

        // Records first: one the watcher writes during the scan then has its file in the scan too,
        // instead of a record without a file that would count as deleted.
        const DatabaseSnapshot u_Db = met_GetDatabaseSnapshot();
        FolderSnapshot u_Folder = met_ScanFolderSnapshot();
        if (u_Folder.i_EntriesSeen == 0 && u_Folder.a_UnlistedFolders.isEmpty() && !u_Db.empty()) {
            // An unplugged drive or an empty mount point looks like this: a folder that lost
            // every file at once is taken for unavailable rather than emptied.
            fun_Print(QStringLiteral(
                          "Sync folder %1 is empty while %2 files are recorded; treating it as unavailable")
                          .arg(s_FolderPath, QString::number(u_Db.size())));
            u_Folder.a_UnlistedFolders.append(QString());
        }
        DiscrepancySet u_Changes = met_DetectDiscrepancies(u_Folder, u_Db);
        const ApplyResult u_Applied = met_ApplyChangesToDatabase(u_Changes);

        ReconciliationSummary u_Summary;
        u_Summary.success = u_Applied.success;
        u_Summary.new_files = static_cast<long long>(u_Changes.new_files.size());
        u_Summary.deleted_files = static_cast<long long>(u_Changes.deleted_files.size());
        u_Summary.modified_files = static_cast<long long>(u_Changes.modified_files.size());
        u_Summary.unchanged_files =
            static_cast<long long>(u_Changes.unchanged_files.size() + u_Changes.unverified_files.size());
        u_Summary.metadata_only_updates = static_cast<long long>(u_Changes.metadata_only_updates.size());
        u_Summary.total_folder_files = static_cast<long long>(u_Folder.size());
        u_Summary.total_db_files = static_cast<long long>(u_Db.size());
        u_Summary.affected_file_ids = u_Applied.affected_file_ids;
        fun_Print(QStringLiteral("Reconciliation summary: ") + fun_PyRepr(u_Summary.met_ToPy()));
        return u_Summary;
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Reconciliation failed: ") + text(e));
        return ReconciliationSummary::met_Failure(text(e));
    }
}
