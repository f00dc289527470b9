// One-file operations of the sync service: upload, rename or move, deletion,
// the old location of a file moved while paused, and the tests that sort the queue.

#include <QDir>
#include <QRegularExpression>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/temporary_names.h"
#include "core/watched_paths.h"
#include "services/stability_sampler.h"
#include "services/sync.h"
#include "services/sync_internal.h"
#include "storage/base_repository.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/hash.h"
#include "utils/native_files.h"
#include "utils/paths.h"
#include "utils/py_format.h"

namespace {

// Blocks the calling thread for the whole time. The wait and retry loops below check
// met_IsCancelled between sleeps, so a cancellation takes effect after the current pause at the
// latest.
void sleepFor(double d_Seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(d_Seconds));
}

// A stability wait's pause; an upload list's look-ahead meanwhile takes in what was queued since.
void pauseSampling(double d_Seconds) {
    if (!t_f_WhileWaiting) return sleepFor(d_Seconds);
    const auto d_End =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(d_Seconds));
    for (;;) {
        (*t_f_WhileWaiting)();
        const std::chrono::steady_clock::duration d_Left = d_End - std::chrono::steady_clock::now();
        if (d_Left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(d_Left, std::chrono::milliseconds(10)));
    }
}

// The file's size now, else the size the record gives.
std::optional<long long> sizeOnDisk(const QString& s_Path, std::optional<long long> i_Fallback) {
    // The error_code form does not throw, so a file that vanished or cannot be queried yields the
    // fallback instead of ending the upload with an exception.
    std::error_code u_SizeErr;
    const auto i_Size = std::filesystem::file_size(fun_PathFromUtf8(s_Path.toStdString()), u_SizeErr);
    if (u_SizeErr) return i_Fallback;
    return static_cast<long long>(i_Size);
}

// The time an upload records: the modification time of the content it is about to read, as the
// folder comparison reads files (local time), but never later than the second before the
// reading. A save after the reading then always has a later time text than the record, even
// one in the same second, so that no comparison takes it for the content sent. (The upload's own
// clock second would be the very second such a save falls in.)
QString recordTimeOf(const std::optional<FileSample>& u_Sample, TimePoint d_ReadFrom) {
    const TimePoint d_Latest = d_ReadFrom - std::chrono::seconds(1);
    const TimePoint d_Time =
        u_Sample ? std::min(fun_FileTimeToTimePoint(u_Sample->d_Time), d_Latest) : d_Latest;
    return fun_FormatStored(fun_ToLocal(d_Time));
}

// The database's own files seen from the folder; an upload list works them out once.
DatabaseFiles databaseFilesOf(const QString& s_DbPath, const QString& s_Root) {
    ListDatabaseFiles* u_List = t_u_ListDatabaseFiles;
    if (!u_List) return DatabaseFiles(s_DbPath, s_Root);
    if (!u_List->u_Files || u_List->s_DbPath != s_DbPath || u_List->s_Root != s_Root) {
        u_List->u_Files.emplace(s_DbPath, s_Root);
        u_List->s_DbPath = s_DbPath;
        u_List->s_Root = s_Root;
    }
    return *u_List->u_Files;
}

}  // namespace

thread_local long long t_i_RunGeneration = -1;
thread_local StabilitySampler* t_u_AheadSampler = nullptr;
thread_local std::function<void()>* t_f_WhileWaiting = nullptr;
thread_local ListDatabaseFiles* t_u_ListDatabaseFiles = nullptr;

// The tests run from top to bottom and the first match names the error. The name goes into the log
// rows that met_SyncFile, met_SyncRenameById and met_SyncDelete write for an exception.
QString fun_ErrorKind(const std::exception& e) {
    if (dynamic_cast<const DatabaseError*>(&e)) return QStringLiteral("DatabaseError");
    if (const auto* f = dynamic_cast<const FileError*>(&e))
        return f->met_IsNotFound() ? QStringLiteral("FileNotFoundError") : QStringLiteral("OSError");
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return QStringLiteral("OSError");
    if (dynamic_cast<const std::out_of_range*>(&e)) return QStringLiteral("IndexError");
    return QStringLiteral("Exception");
}

// The text is the test, with its exact case: "database is locked" is SQLite's message for a busy
// database. The callers use the answer to put a change off instead of recording it as failed.
bool fun_IsDatabaseLocked(const std::exception& e) {
    return fun_ErrorText(e).contains(QLatin1String("database is locked"));
}

// Besides the two flags, the generation catches a run that outlived its cancellation. A run begun
// in generation 3 stops once the counter is 4, even if a newer run has set b_SyncInProgress again,
// because its thread still holds 3.
bool SyncService::met_IsCancelled() const {
    if (!b_SyncInProgress.load() || b_Closed.load()) return true;
    return t_i_RunGeneration >= 0 && t_i_RunGeneration != i_CancelGeneration.load();
}

// Used where the outcome is already decided, for instance after the server took an upload: a
// failing insert must not turn that success into an error or start the operation again.
void SyncService::met_LogQuietly(long long i_FileId, const QString& s_Action,
                                 const std::optional<QString>& s_Message) {
    try {
        u_LogRepo.met_Insert(i_FileId, s_Action, s_Message);
    } catch (const std::exception&) {
        // The insert printed its own line; the outcome stands without the row.
    }
}

// Without a connected hub the session end is not announced; the other steps of
// met_ReportSessionEnd have taken effect by then.
void SyncService::met_EmitSessionExpired(const QString& s_Text) {
    if (auto u_Hub = met_GetFilesChangedSignal()) emit u_Hub->sessionExpired(s_Text);
}

void SyncService::met_ReportSessionEnd(long long i_FileId, const QString& s_SessionText) {
    // The first report ends the session for this service: no later run, retry or resume
    // sends anything with the ended login. A service already closed (a logout, or an earlier
    // report) records and emits nothing more.
    if (b_Closed.exchange(true)) return;
    met_LogQuietly(i_FileId, QStringLiteral("SyncError"), s_SessionText);
    met_ClearRunFlagForSessionEnd();
    {
        // The timer and its due time go together under u_RetryTimerLock, so code holding that lock
        // does not find a due time without a timer. u_SyncLock has been released by now, which
        // keeps the two locks from nesting here.
        std::lock_guard<std::mutex> u_TimerLock(u_RetryTimerLock);
        if (u_RetryTimer) u_RetryTimer->met_Cancel();
        u_RetryTimer.reset();
        f_NextRetryAt.reset();
    }
    // Comes last, so that a receiver of the signal finds the service closed, the run flag cleared
    // and the retry timer gone.
    met_EmitSessionExpired(s_SessionText);
}

// The flag is atomic, yet u_SyncLock is taken so that the change does not fall into the middle of
// a section that works with the flag under that lock. The mutex is not recursive: the caller must
// not hold it.
void SyncService::met_ClearRunFlagForSessionEnd() {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    b_SyncInProgress.store(false);
}

std::optional<SyncService::RenameSides> SyncService::met_ReadRenameMessage(
    const std::optional<QString>& s_Message) const {
    if (!s_Message) return std::nullopt;
    // The text left of the first arrow is the old path and the text right of it the new one. In
    // "a.txt -> b.txt" the arrow is at index 6, left(6) gives "a.txt ", mid(8) gives " b.txt", and
    // trimming removes the blanks.
    const int i_Arrow = s_Message->indexOf(QLatin1String("->"));
    if (i_Arrow < 0) return std::nullopt;
    const QString s_Old = s_Message->left(i_Arrow).trimmed();
    const QString s_New = s_Message->mid(i_Arrow + 2).trimmed();
    // A database busy with another writer is no answer: taking both folders for the root
    // would turn a move into no change at all.
    const QString s_Root = u_Settings.met_GetFolderPathOrThrowIfLocked().value_or(QString());
    // With the sync folder C:/Sync, the message "C:/Sync/a/x.txt -> C:/Sync/b/y.txt" is read as
    // name x.txt in folder a and name y.txt in folder b. A file directly under the sync folder has
    // an empty folder.
    RenameSides u_Sides;
    u_Sides.s_OldName = fun_BaseName(s_Old);
    u_Sides.s_NewName = fun_BaseName(s_New);
    // With no stored sync folder the names can still be told, but both folders stay empty and
    // therefore compare as equal. b_FoldersKnown lets met_HandlePendingMoveDuringPause tell this
    // from a real rename within one folder.
    if (s_Root.isEmpty()) {
        u_Sides.b_FoldersKnown = false;
        return u_Sides;
    }
    // Both sides must lie inside the sync folder; a message naming anything else is not acted on.
    if (!fun_IsStrictlyInside(s_Old, s_Root) || !fun_IsStrictlyInside(s_New, s_Root)) return std::nullopt;
    u_Sides.s_OldFolder = fun_RelativeFolderOf(s_Old, s_Root);
    u_Sides.s_NewFolder = fun_RelativeFolderOf(s_New, s_Root);
    return u_Sides;
}

// --- the tests ------------------------------------------------------------------

bool SyncService::met_HasRecentCreation(long long i_FileId) {
    // Looks for a "Created" row within a window of seconds that depends on the file. An error, a
    // busy database included, counts as not recently created, unlike in the rename tests below,
    // which pass a busy database on to the caller.
    try {
        const auto u_File = u_FileRepo.met_GetById(i_FileId);
        if (!u_File) return false;
        const QString s_Name = u_File->s_Name.value_or(QString());
        const QString s_Type = u_File->s_Type.value_or(QString());
        // Three seconds apply when none of the rules below matches, such as for a 5000-byte
        // notes.txt.
        int i_Window = 3;
        static const QStringList a_NamePrefixes = {QStringLiteral("Nuevo "), QStringLiteral("New "),
                                                   QStringLiteral("Documento"), QStringLiteral("Document")};
        static const QStringList a_OfficeTypes = {QStringLiteral("docx"), QStringLiteral("xlsx"),
                                                  QStringLiteral("pptx"), QStringLiteral("doc"),
                                                  QStringLiteral("xls"),  QStringLiteral("ppt")};
        bool b_NameRule = false;
        for (const QString& s_Prefix : a_NamePrefixes) b_NameRule = b_NameRule || s_Name.startsWith(s_Prefix);
        // The name is tested before the type and the type before the size. "Document1.docx"
        // therefore gets 2 seconds from its name and not the 5 of its type, "report.docx" gets 5
        // even when it is tiny, and a 300-byte notes.txt gets 2.
        if (b_NameRule) {
            i_Window = 2;
        } else if (a_OfficeTypes.contains(s_Type)) {
            i_Window = 5;
        } else if (u_File->i_SizeBytes && *u_File->i_SizeBytes < 1024) {
            i_Window = 2;
        }
        const bool b_Recent = u_LogRepo.met_ExistsRecent(i_FileId, QStringLiteral("Created"), i_Window);
        fun_Print(QStringLiteral("Adaptive timeout for file %1: %2s, has_recent_creation: %3")
                      .arg(s_Name, QString::number(i_Window), QLatin1String(fun_BoolText(b_Recent))));
        return b_Recent;
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error in adaptive creation check: %1").arg(fun_ErrorText(e)));
        return false;
    }
}

// Looks back 6 seconds, much less than the window of met_SyncRenameById, so a true answer normally
// means that the rename step still finds the row.
bool SyncService::met_HasRecentRename(long long i_FileId) {
    try {
        return u_LogRepo.met_ExistsRecent(i_FileId, QStringLiteral("Renamed"), 6);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error checking for recent rename: %1").arg(fun_ErrorText(e)));
        // Busy is no "not renamed": the caller puts the file off instead of sending the wrong change.
        if (fun_IsDatabaseLocked(e)) throw;
        return false;
    }
}

// Looks for a rename logged since the file's newest "Paused" row. A file with no such row answers
// false, and a "Renamed" row without an arrow does not count, because no old and new side can be
// read from it.
bool SyncService::met_HasRecentRenameSincePause(long long i_FileId) {
    try {
        const auto d_Paused = u_LogRepo.met_GetLatestActionTimestamp(i_FileId, QStringLiteral("Paused"));
        if (!d_Paused) return false;
        for (const RenameLogEntry& u_Entry : u_LogRepo.met_GetRenamesSince(i_FileId, d_Paused))
            if (u_Entry.s_Message && u_Entry.s_Message->contains(QLatin1String("->"))) return true;
        return false;
    } catch (const std::exception& e) {
        if (fun_IsDatabaseLocked(e)) throw;
        return false;
    }
}

bool SyncService::met_IsRecentFolderMove(long long i_FileId) {
    try {
        for (const RenameLogEntry& u_Entry : u_LogRepo.met_GetRecentRenameActions(0.1)) {
            // The first row of this file decides and ends the search; further rows of the same
            // file are not looked at.
            if (u_Entry.i_FileMetadataId != i_FileId) continue;
            const auto u_Sides = met_ReadRenameMessage(u_Entry.s_Message);
            return u_Sides && u_Sides->s_OldFolder != u_Sides->s_NewFolder;
        }
        return false;
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error checking for recent folder move: %1").arg(fun_ErrorText(e)));
        if (fun_IsDatabaseLocked(e)) throw;
        return false;
    }
}

// An error, a busy database included, counts as not synchronized, so a failed look at the log does
// not pass for proof that the file was sent.
bool SyncService::met_WasAlreadySynchronized(long long i_FileId) const {
    try {
        return u_LogRepo.met_ExistsRecent(i_FileId, QStringLiteral("Synchronized"), 30);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error checking for recent synchronization: %1").arg(fun_ErrorText(e)));
        return false;
    }
}

bool SyncService::met_IsTemporaryOfficeFile(const FileMetadata& u_File) {
    const QString s_Name = u_File.s_Name.value_or(QString());
    // The pattern is anchored, so the whole name must be eight hex digits: "1A2B3C4D" matches,
    // while "1A2B3C4D5" and "1A2B3C4D.docx" do not match this expression. Being static, it is
    // built once and shared by later calls.
    static const QRegularExpression u_EightHex(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{8}")));
    if (u_EightHex.match(s_Name).hasMatch()) return true;
    if (fun_IsEightHexDigitName(s_Name)) return true;
    // "~$" begins the owner files that Office keeps beside an open document, and "WRL" begins
    // Word's temporary files. The comparison respects case.
    return s_Name.startsWith(QLatin1String("~$")) || s_Name.startsWith(QLatin1String("WRL")) ||
           s_Name.startsWith(QLatin1String("ppt"));
}

// --- waits ----------------------------------------------------------------------

bool SyncService::met_WaitForFileStable(const QString& s_Path) {
    const double d_Limit = u_Timing.f_StableTimeout;
    fun_Print(QStringLiteral("Waiting for file to stabilize: %1 (timeout %2s)")
                  .arg(s_Path, fun_PyFloatRepr(d_Limit)));
    const auto u_Path = fun_PathFromUtf8(s_Path.toStdString());
    const auto d_Start = std::chrono::steady_clock::now();
    const auto d_Interval = std::chrono::duration<double>(u_Timing.f_StableCheckInterval);
    FileSample u_Previous;
    bool b_HavePrevious = false;
    std::chrono::steady_clock::time_point d_PreviousAt;
    bool b_PreviousAhead = false;  // the previous sample is one taken ahead
    int i_Count = 0;
    // Samples taken while the run was busy with earlier files continue the series; the
    // sample below is still taken now, and decides.
    if (t_u_AheadSampler) {
        if (const auto u_Seen = t_u_AheadSampler->met_Take(s_Path)) {
            u_Previous = u_Seen->u_Last;
            b_HavePrevious = true;
            d_PreviousAt = u_Seen->d_TakenAt;
            i_Count = u_Seen->i_Repeats;
            b_PreviousAhead = true;
        }
    }
    double d_Pause = u_Timing.f_StatRetryInitial;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count() < d_Limit) {
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("Wait aborted by cancellation for %1").arg(s_Path));
            return false;
        }
        std::error_code u_Err;
        const std::optional<FileSample> u_Sample = fun_SampleFile(u_Path, u_Err);
        if (!u_Sample) {
            // Gone: moved, renamed or removed, which the watcher records and queues. Waiting for
            // it would hold the run, and with it that change's own turn, for the whole limit.
            if (u_Err == std::errc::no_such_file_or_directory || u_Err == std::errc::not_a_directory) {
                fun_Print(QStringLiteral("File not found while waiting to stabilize: %1").arg(s_Path));
                return false;
            }
            fun_Print(QStringLiteral("Stat error for %1: %2; retrying in %3s")
                          .arg(s_Path, fun_OsErrorText(u_Err, s_Path), fun_PyFloatRepr(d_Pause)));
            b_HavePrevious = false;
            b_PreviousAhead = false;
            i_Count = 0;
            sleepFor(d_Pause);
            d_Pause = std::min(d_Pause * 2, u_Timing.f_StatRetryMax);
            continue;
        }
        d_Pause = u_Timing.f_StatRetryInitial;
        const auto d_Now = std::chrono::steady_clock::now();
        double d_Sleep = u_Timing.f_StableCheckInterval;
        if (b_HavePrevious && u_Previous == *u_Sample) {
            if (!b_PreviousAhead || d_Now - d_PreviousAt >= d_Interval) {
                ++i_Count;
                b_PreviousAhead = false;
            } else {
                // Less than one interval after the sample taken ahead: it confirms that sample but
                // does not count; the next one comes once the interval since that sample is over.
                d_Sleep = std::chrono::duration<double>(d_PreviousAt + d_Interval - d_Now).count();
            }
            if (i_Count >= u_Timing.i_StableCheckRounds) {
                fun_Print(QStringLiteral("File stable: %1 (size=%2)")
                              .arg(s_Path, QString::number(u_Sample->i_Size)));
                return true;
            }
        } else {
            i_Count = 0;
            u_Previous = *u_Sample;
            b_HavePrevious = true;
            b_PreviousAhead = false;
        }
        pauseSampling(d_Sleep);
    }
    fun_Print(QStringLiteral("Timeout waiting for file to stabilize: %1").arg(s_Path));
    return false;
}

bool SyncService::met_WaitForFileReadable(const QString& s_Path, std::optional<double> f_Limit,
                                          QString* s_Denied) {
    const double d_Limit = f_Limit.value_or(u_Timing.f_StableTimeout);
    fun_Print(QStringLiteral("Waiting for file to become readable: %1 (timeout %2s)")
                  .arg(s_Path, fun_PyFloatRepr(d_Limit)));
    const auto u_Path = fun_PathFromUtf8(s_Path.toStdString());
    const auto d_Start = std::chrono::steady_clock::now();
    double d_Pause = u_Timing.f_ReadRetryInitial;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count() < d_Limit) {
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("Readability wait aborted by cancellation for %1").arg(s_Path));
            return false;
        }
        try {
            const ProbeResult e_Result = fun_ProbeReadable(u_Path);
            if (e_Result.e_Kind == ProbeResult::Kind::Readable) {
                fun_Print(QStringLiteral("File is readable: %1").arg(s_Path));
                return true;
            }
            if (e_Result.e_Kind == ProbeResult::Kind::Missing) {
                fun_Print(QStringLiteral("File not found while waiting for readability: %1").arg(s_Path));
                return false;
            }
            if (e_Result.e_Kind == ProbeResult::Kind::Denied) {
                // No lock: only its permissions or its owner can change that, not a wait.
                fun_Print(QStringLiteral("File cannot be read, not waiting for it: %1: %2")
                              .arg(s_Path, e_Result.s_Error));
                if (s_Denied) *s_Denied = e_Result.s_Error;
                return false;
            }
            fun_Print(QStringLiteral("Transient read lock for %1: %2; retrying in %3s")
                          .arg(s_Path, e_Result.s_Error, fun_PyFloatRepr(d_Pause)));
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Unexpected error probing readability for %1: %2")
                          .arg(s_Path, fun_ErrorText(e)));
            return false;
        }
        sleepFor(d_Pause);
        d_Pause = std::min(d_Pause * 2, u_Timing.f_ReadRetryMax);
    }
    fun_Print(QStringLiteral("Timeout waiting for file to be readable: %1").arg(s_Path));
    return false;
}

// --- upload ---------------------------------------------------------------------

bool SyncService::met_UploadOvertaken(const FileMetadata& u_File, const QString& s_Path, long long i_Since) {
    if (!met_OvertakenByServer(u_File, met_TargetOf(u_File), i_Since, s_Path)) return false;
    fun_Print(QStringLiteral("Skipping upload of %1 (ID: %2) - withdrawn from the queue")
                  .arg(u_File.s_Name.value_or(QString()), QString::number(u_File.i_Id.value_or(0))));
    return true;
}

void SyncService::met_SyncFile(const FileMetadata& u_File, bool b_Forced) {
    const QString s_Name = u_File.s_Name.value_or(QString());
    const long long i_Id = u_File.i_Id.value_or(0);
    if (met_IsCancelled()) {
        fun_Print(QStringLiteral("Skipping upload of %1 - sync cancelled").arg(s_Name));
        return;
    }
    // What the server's side wrote of the record before this upload began is no news to it.
    const long long i_Since = met_LatestWithdrawal(i_Id);
    try {
        const std::optional<QString> s_Found = met_UploadPathOf(u_File);
        if (!s_Found) return;
        const QString s_Path = *s_Found;

        met_MarkPathProcessing(s_Path);
        struct Unmark {
            SyncService* u_Self;
            QString s_Path;
            ~Unmark() { u_Self->met_UnmarkPathProcessing(s_Path); }
        } u_Unmark{this, s_Path};

        fun_Print(QStringLiteral("Preparing to sync file: %1 (ID: %2) - waiting for stability")
                      .arg(s_Name, QString::number(i_Id)));
        if (!met_WaitUntilUploadable(i_Id, s_Path, b_Forced)) return;
        // The server's changes of the file as they stand now, after the waits: another writer's
        // version that came meanwhile comes down first, and this one is kept aside.
        if (met_UploadOvertaken(u_File, s_Path, i_Since)) return;

        const TimePoint d_SyncAt = fun_Now();
        const QString s_SyncTime = fun_FormatStored(fun_ToUtc(d_SyncAt));
        std::error_code u_SampleErr;
        const std::optional<FileSample> u_Sample =
            fun_SampleFile(fun_PathFromUtf8(s_Path.toStdString()), u_SampleErr);
        const std::optional<long long> i_Size =
            u_Sample ? std::optional<long long>(static_cast<long long>(u_Sample->i_Size))
                     : u_File.i_SizeBytes;
        std::optional<QString> s_Hash;
        try {
            s_Hash = fun_FileMd5(s_Path);
        } catch (const std::exception&) {
            s_Hash = u_File.s_Hash;
        }
        if (s_Hash == u_File.s_Hash && i_Size == u_File.i_SizeBytes &&
            met_IsAlreadyUploaded(u_File, b_Forced))
            return;

        UploadMetadata u_Meta;
        u_Meta.name = s_Name;
        u_Meta.hash = s_Hash.value_or(QString());
        u_Meta.type = u_File.s_Type.value_or(QString());
        u_Meta.relative_path = u_File.s_RelativePath.value_or(QString());
        u_Meta.size = i_Size.value_or(0);
        u_Meta.last_modified = s_SyncTime;
        // Hash again just before sending, so the sent hash is that of the content sent.
        met_HashForSending(s_Path, u_Meta.hash);
        met_NoteSending(i_Id, u_Meta.hash);
        struct DoneSending {
            SyncService* u_Self;
            long long i_Id;
            ~DoneSending() { u_Self->met_DoneSending(i_Id); }
        } u_Done{this, i_Id};

        const UploadOutcome u_Outcome =
            met_SendUpload(u_File, s_Path, u_Meta, recordTimeOf(u_Sample, d_SyncAt), i_Since);
        if (!u_Outcome.b_Finished) met_RecordUploadFailure(i_Id, s_Path, u_Outcome, b_Forced);
    } catch (const std::exception& e) {
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("Error during upload of %1, but sync was cancelled - skipping logging")
                          .arg(s_Name));
            return;
        }
        if (fun_IsDatabaseLocked(e)) {
            met_DeferUpload(i_Id, QStringLiteral("database is locked"), b_Forced);
            return;
        }
        u_LogRepo.met_Insert(
            i_Id, QStringLiteral("SyncError"),
            QStringLiteral("Upload exception: %1: %2").arg(fun_ErrorKind(e), fun_ErrorText(e)));
    }
}

std::optional<QString> SyncService::met_UploadPathOf(const FileMetadata& u_File) {
    const QString s_Name = u_File.s_Name.value_or(QString());
    // A database busy with another writer is no answer: the upload waits for it (see met_SyncFile).
    const QString s_Root = u_Settings.met_GetFolderPathOrThrowIfLocked().value_or(QString());
    if (s_Root.isEmpty() || s_Name.isEmpty()) return std::nullopt;
    const QString s_Path = fun_JoinLocalPath(s_Root, u_File.s_RelativePath.value_or(QString()), s_Name);
    // Records name files under the folder; anything that would resolve elsewhere is never sent.
    if (!fun_IsStrictlyInside(s_Path, s_Root)) return std::nullopt;
    // Nor the program's own database, nor anything reached through a link.
    if (databaseFilesOf(s_DbPath, s_Root).met_Contains(s_Path)) return std::nullopt;
    if (fun_LeadsThroughLink(s_Root, s_Path)) {
        fun_Print(QStringLiteral("Skipping link ") + s_Path);
        return std::nullopt;
    }
    std::error_code u_Err;
    if (!std::filesystem::is_regular_file(fun_PathFromUtf8(s_Path.toStdString()), u_Err)) return std::nullopt;
    return s_Path;
}

void SyncService::met_DeferUpload(long long i_Id, const QString& s_Reason, bool b_Forced) {
    // The forced mark was taken for this attempt; the retry needs it just as much, since the
    // record may already hold the hash and size of the content still to be sent.
    if (b_Forced) met_MarkForceUploadIds({i_Id});
    met_ScheduleDeferredRetry(i_Id, s_Reason);
}

// Compares row ids, the larger one being the later row. With "SyncError" at 40 and "Synchronized"
// at 55 a new outage has begun and the answer is true; with "Synchronized" at 30 the failure is
// already on record and the answer is false.
bool SyncService::met_IsFirstFailureSinceSuccess(long long i_Id) const {
    try {
        const auto i_Failed = u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("SyncError"));
        if (!i_Failed) return true;
        const auto i_Synced = u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("Synchronized"));
        return i_Synced && *i_Synced > *i_Failed;
    } catch (const std::exception&) {
        // When the log cannot be read the failure counts as the first: a repeated row is preferred
        // to a missing one.
        return true;
    }
}

bool SyncService::met_WaitUntilUploadable(long long i_Id, const QString& s_Path, bool b_Forced) {
    // A wait that ran out defers the file, unless the run was cancelled meanwhile.
    const auto f_Missed = [&](const char* s_Wait, const char* s_Reason) {
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("%1 wait cancelled for %2; skipping timeout error log")
                          .arg(QLatin1String(s_Wait), s_Path));
            return false;
        }
        met_DeferUpload(i_Id, QString::fromLatin1(s_Reason), b_Forced);
        return false;
    };
    if (!met_WaitForFileStable(s_Path)) {
        // A file that went away owes nothing here: where it went is a change of its own.
        std::error_code u_Err;
        if (!met_IsCancelled() && !std::filesystem::exists(fun_PathFromUtf8(s_Path.toStdString()), u_Err))
            return false;
        return f_Missed("Stability", "file still being written (stability)");
    }
    // A locked file is waited for briefly here, then through its retries: the files queued after
    // it do not wait for its lock.
    QString s_Denied;
    if (!met_WaitForFileReadable(s_Path, u_Timing.f_LockedFileWait, &s_Denied)) {
        if (s_Denied.isEmpty() || met_IsCancelled())
            return f_Missed("Readability", "file still locked (readability)");
        met_RecordUnreadable(i_Id, s_Denied, b_Forced);
        return false;
    }
    return true;
}

void SyncService::met_RecordUnreadable(long long i_Id, const QString& s_Error, bool b_Forced) {
    // Not put off either: retries could not change it. Its next change, a change of its
    // permissions included (which the watcher reports as a modification), queues it again, as
    // does a folder pass while its record still waits for a first upload. A move keeps its forced
    // mark for that next upload.
    met_ClearRetryState(i_Id);
    if (b_Forced) met_MarkForceUploadIds({i_Id});
    // One row until the file is sent again, however many passes meet it meanwhile.
    if (met_IsFirstFailureSinceSuccess(i_Id))
        met_LogQuietly(i_Id, QStringLiteral("SyncError"),
                       QStringLiteral("File cannot be read: %1").arg(s_Error));
}

// Called when hash and size equal the record, which proves nothing about the server: the record
// may have been filled before anything was sent. The method therefore looks for evidence of an
// earlier sync, and true means the upload can be left out.
bool SyncService::met_IsAlreadyUploaded(const FileMetadata& u_File, bool b_Forced) {
    const QString s_Name = u_File.s_Name.value_or(QString());
    const long long i_Id = u_File.i_Id.value_or(0);
    // A moved file has the same content as its record, so without this early exit it would be
    // skipped and never appear at its new place.
    if (b_Forced) {
        fun_Print(QStringLiteral("Forcing upload for %1: file was moved and must sync new path").arg(s_Name));
        return false;
    }
    // A missing server id and the id 0 both mean that the server has given none.
    bool b_Synced = u_File.i_ServerFileId && *u_File.i_ServerFileId != 0;
    if (!b_Synced) {
        try {
            // 315360000 seconds are 10 years of 365 days, so in effect a "Synchronized" row of
            // whatever age will do. If the log cannot be read the file counts as not synced and is
            // uploaded again.
            b_Synced = u_LogRepo.met_ExistsRecent(i_Id, QStringLiteral("Synchronized"), 315360000);
        } catch (const std::exception&) {
            b_Synced = false;
        }
    }
    if (b_Synced) {
        fun_Print(QStringLiteral("Skipping upload for %1: file hash and size are identical to "
                                 "database (already synced)")
                      .arg(s_Name));
        // Nothing is left to send, so a retry scheduled by an earlier failure must not keep the
        // file waiting.
        met_ClearRetryState(i_Id);
        return true;
    }
    fun_Print(QStringLiteral("File %1 matches DB but has not been synchronized yet; proceeding with upload")
                  .arg(s_Name));
    return false;
}

// Replaces s_Hash only on success. After a cancellation or a failure the caller's value stays,
// which is the hash taken before or the one from the record.
void SyncService::met_HashForSending(const QString& s_Path, QString& s_Hash) {
    double d_HashPause = u_Timing.f_HashRetryInitial;
    for (int n = 1; n <= u_Timing.i_HashTries; ++n) {
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("Hash calculation aborted by cancellation for %1").arg(s_Path));
            break;
        }
        try {
            s_Hash = fun_FileMd5(s_Path);
            if (n > 1)
                fun_Print(
                    QStringLiteral("Hash recalculated for %1 on attempt %2").arg(s_Path, QString::number(n)));
            // The FileError handler below has to stand before the general one, which would
            // otherwise catch the same error and end the loop without another try.
            break;
        } catch (const FileError& e) {
            if (n < u_Timing.i_HashTries) {
                fun_Print(
                    QStringLiteral("Transient read lock during hash (attempt %1/%2) for %3: retrying in %4s")
                        .arg(n)
                        .arg(u_Timing.i_HashTries)
                        .arg(s_Path, fun_PyFloatRepr(d_HashPause)));
                sleepFor(d_HashPause);
                // With the default 5 tries the pauses are 0.1, 0.2, 0.4 and 0.8 s, together 1.5 s.
                // After the fifth failure there is no further pause.
                d_HashPause = std::min(d_HashPause * 2, u_Timing.f_HashRetryMax);
            } else {
                fun_Print(QStringLiteral("Hash retry failed for %1: %2").arg(s_Path, fun_ErrorText(e)));
            }
        } catch (const std::exception& e) {
            fun_Print(
                QStringLiteral("Warning: Could not calculate hash for %1: %2").arg(s_Path, fun_ErrorText(e)));
            break;
        }
    }
}

SyncService::UploadOutcome SyncService::met_SendUpload(const FileMetadata& u_File, const QString& s_Path,
                                                       const UploadMetadata& u_Meta,
                                                       const QString& s_RecordTime, long long i_Since) {
    const long long i_SendSize = sizeOnDisk(s_Path, u_File.i_SizeBytes).value_or(0);
    const bool b_Chunked = i_SendSize > u_ApiClient.met_Options().i_ChunkedThresholdBytes;
    if (b_Chunked)
        fun_Print(
            QStringLiteral("File size %1 bytes exceeds threshold - using chunked upload").arg(i_SendSize));

    UploadOutcome u_Outcome;
    double d_UploadPause = u_Timing.f_UploadRetryInitial;
    const int i_Attempts = u_Timing.i_UploadAttempts;
    for (int n = 1; n <= i_Attempts; ++n) {
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("Upload aborted by cancellation for %1").arg(s_Path));
            u_Outcome.b_Finished = true;
            return u_Outcome;
        }
        // A retry goes out later: what the server got meanwhile is looked at again.
        if (n > 1 && met_UploadOvertaken(u_File, s_Path, i_Since)) {
            u_Outcome.b_Finished = true;
            return u_Outcome;
        }
        fun_Print(QStringLiteral("Upload attempt %1/%2 for %3").arg(n).arg(i_Attempts).arg(s_Path));
        bool b_Ok = false;
        int i_Status = 0;
        try {
            const ServerCallResult u_Result =
                b_Chunked ? u_ApiClient.met_UploadFileChunked(s_UploadUrl, s_Token, s_Path, u_Meta)
                          : u_ApiClient.met_UploadFile(s_UploadUrl, s_Token, s_Path, u_Meta);
            b_Ok = u_Result.success;
            u_Outcome.s_LastText = u_Result.error.value_or(QString());
            i_Status = u_Result.status_code.value_or(0);
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Upload exception for %1 (attempt %2): %3")
                          .arg(s_Path, QString::number(n), fun_ErrorText(e)));
            b_Ok = false;
            i_Status = 0;
            u_Outcome.s_LastText = QStringLiteral("Upload exception: %1").arg(fun_ErrorText(e));
        }
        u_Outcome.i_LastStatus = i_Status;
        if (met_IsCancelled()) {
            fun_Print(QStringLiteral("Upload finished but sync cancelled for %1").arg(s_Path));
            u_Outcome.b_Finished = true;
            return u_Outcome;
        }
        if (b_Ok) {
            met_RecordUpload(u_File, s_Path, u_Meta, s_RecordTime);
            u_Outcome.b_Finished = true;
            return u_Outcome;
        }
        if (i_Status == 413) {
            fun_Print(QStringLiteral("Upload failed with 413 for %1: %2").arg(s_Path, u_Outcome.s_LastText));
            break;
        }
        const QString& s_LastText = u_Outcome.s_LastText;
        const bool b_PermissionError = s_LastText.toLower().contains(QLatin1String("permission denied"));
        if (n < i_Attempts) {
            if (b_PermissionError) {
                fun_Print(
                    QStringLiteral("Transient permission error on upload (attempt %1), retrying in %2s: %3")
                        .arg(n)
                        .arg(fun_PyFloatRepr(d_UploadPause), s_LastText));
            } else {
                fun_Print(QStringLiteral("Upload attempt %1 failed for %2: %3. Retrying in %4s")
                              .arg(n)
                              .arg(s_Path, s_LastText, fun_PyFloatRepr(d_UploadPause)));
            }
            sleepFor(d_UploadPause);
            d_UploadPause = std::min(d_UploadPause * 2, u_Timing.f_UploadRetryMax);
        } else if (b_PermissionError) {
            fun_Print(
                QStringLiteral("Upload failed after retries due to permission error: %1").arg(s_LastText));
        } else {
            fun_Print(QStringLiteral("Upload failed after %1 attempts for %2: %3")
                          .arg(i_Attempts)
                          .arg(s_Path, s_LastText));
        }
    }
    return u_Outcome;
}

void SyncService::met_RecordUpload(const FileMetadata& u_File, const QString& s_Path,
                                   const UploadMetadata& u_Meta, const QString& s_RecordTime) {
    const long long i_Id = u_File.i_Id.value_or(0);
    {
        // The row and the record still commit one after the other, but become durable together:
        // one sync for both, and no crash leaves a "Synchronized" row beside the old hash. An
        // upload list's scope takes them into its group, with no group commit between them.
        ConnectionScope* u_List = ConnectionScope::met_Active(s_DbPath, true);
        std::optional<ConnectionScope> u_Own;
        if (!u_List) u_Own.emplace(s_DbPath, ConnectionScope::Use::ReadsAndWrites);
        ConnectionScope& u_Together = u_List ? *u_List : *u_Own;
        const std::lock_guard<std::recursive_mutex> u_Hold(u_Together.met_Guard());
        met_LogQuietly(i_Id, QStringLiteral("Synchronized"),
                       QStringLiteral("File synchronized successfully"));
        met_NoteSent(i_Id, u_Meta.hash, u_File.s_Name.value_or(QString()),
                     u_File.s_RelativePath.value_or(QString()));
        try {
            u_FileRepo.met_Update(i_Id, u_Meta.hash, u_File.s_Type, u_Meta.size, s_RecordTime, 0);
            fun_Print(QStringLiteral("Persisted hash for file ID %1: %2").arg(i_Id).arg(u_Meta.hash));
        } catch (const std::exception& e) {
            fun_Print(
                QStringLiteral("Failed to persist hash for file ID %1: %2").arg(i_Id).arg(fun_ErrorText(e)));
        }
        try {
            if (u_Own) u_Together.met_Flush();
        } catch (const std::exception& e) {
            fun_Print(
                QStringLiteral("Failed to persist hash for file ID %1: %2").arg(i_Id).arg(fun_ErrorText(e)));
        }
    }
    met_ClearRetryState(i_Id);
    fun_Print(QStringLiteral("Upload succeeded for %1").arg(s_Path));
    // The record now holds the size and time on disk; the views reload for it as for any other
    // change (not filesChanged, which would start another run).
    if (const auto u_Hub = met_GetFilesChangedSignal()) emit u_Hub->uiRefresh();
}

void SyncService::met_RecordUploadFailure(long long i_Id, const QString& s_Path,
                                          const UploadOutcome& u_Outcome, bool b_Forced) {
    // An empty text would leave a row that tells nothing, so a general phrase takes its place.
    const QString s_Final =
        u_Outcome.s_LastText.isEmpty() ? QStringLiteral("Unknown upload failure") : u_Outcome.s_LastText;
    // Tested first, since an ended login would otherwise look like an ordinary refusal, or like a
    // passing failure when no status came, and be retried with the same token.
    if (met_IsSessionExpiredError(s_Final)) {
        fun_Print(QStringLiteral("Session expired detected during upload of %1").arg(s_Path));
        met_ReportSessionEnd(i_Id, met_BuildSessionErrorLogMessage(s_Final));
        return;
    }
    // No reply or a server error passes: the change waits for a later attempt instead of being dropped.
    const bool b_Transient = u_Outcome.i_LastStatus == 0 || u_Outcome.i_LastStatus >= 500;
    // A retried failure is one outcome for the log: its first series writes the row, the
    // later ones of the same outage show on the console only.
    if (!b_Transient || met_IsFirstFailureSinceSuccess(i_Id))
        met_LogQuietly(i_Id, QStringLiteral("SyncError"), s_Final);
    // A 503 or a call without a reply is put off, while a 403 or 413 gets its row and no retry.
    // Two rounds of 503 in a row defer the file twice but write one row.
    if (b_Transient) met_DeferUpload(i_Id, QStringLiteral("upload failed (%1)").arg(s_Final), b_Forced);
}

// --- rename or move -------------------------------------------------------------

void SyncService::met_SyncRenameById(long long i_FileId) {
    try {
        auto u_File = u_FileRepo.met_GetById(i_FileId);
        if (!u_File) {
            fun_Print(QStringLiteral("File ID %1 not found for rename sync").arg(i_FileId));
            return;
        }
        // The server's changes of the file first, at both its places; what they did to the record
        // decides what is still to send.
        std::optional<std::pair<QString, QString>> u_From;
        if (const auto u_Unsent = met_UnsentRelocation(*u_File))
            u_From.emplace(u_Unsent->s_OldName, u_Unsent->s_OldFolder);
        if (met_OvertakenByServer(*u_File, met_TargetOf(*u_File, u_From), met_LatestWithdrawal(i_FileId))) {
            u_File = u_FileRepo.met_GetById(i_FileId);
            if (!u_File) return;
        }
        // What the server has not carried out yet, however long it waited; else the newest rename
        // of the last two minutes.
        std::optional<RenameSides> u_Sides = met_UnsentRelocation(*u_File);
        if (!u_Sides) {
            const std::vector<RenameLogEntry> a_Recent = u_LogRepo.met_GetRecentRenameActions();
            const auto it_Latest = std::find_if(
                a_Recent.begin(), a_Recent.end(),
                [&](const RenameLogEntry& u_Entry) { return u_Entry.i_FileMetadataId == i_FileId; });
            if (it_Latest == a_Recent.end()) return;
            u_Sides = met_ReadRenameMessage(it_Latest->s_Message);
            if (!u_Sides) return;
        }
        const QString s_DbName = u_File->s_Name.value_or(QString());
        const QString s_DbFolder = u_File->s_RelativePath.value_or(QString());
        if (s_DbName != u_Sides->s_NewName || s_DbFolder != u_Sides->s_NewFolder) {
            fun_Print("Skipping rename sync - file state mismatch:");
            fun_Print(QStringLiteral("  DB: name=%1, path=%2").arg(s_DbName, s_DbFolder));
            fun_Print(
                QStringLiteral("  Log: name=%1, path=%2").arg(u_Sides->s_NewName, u_Sides->s_NewFolder));
            return;
        }
        if ((u_Sides->s_OldFolder != u_Sides->s_NewFolder || u_Sides->s_OldName != u_Sides->s_NewName) &&
            met_IsHeldByAnotherRecord(i_FileId, u_Sides->s_OldName, u_Sides->s_OldFolder)) {
            // A new file took the old name: the server copy there is now that file's, so it is
            // neither renamed nor deleted, and this file goes up at its new place, linked to it no
            // more.
            fun_Print(
                QStringLiteral("Old location %1 of file %2 holds another file; uploading to the new location")
                    .arg(u_Sides->s_OldFolder.isEmpty() ? u_Sides->s_OldName
                                                        : u_Sides->s_OldFolder + '/' + u_Sides->s_OldName,
                         QString::number(i_FileId)));
            u_FileRepo.met_SetServerFileId(i_FileId, std::nullopt);
            met_ForgetSentHash(i_FileId);
            FileMetadata u_Unlinked = *u_File;
            u_Unlinked.i_ServerFileId.reset();
            met_SyncFile(u_Unlinked, true);
            return;
        }
        if (u_Sides->s_OldFolder != u_Sides->s_NewFolder) {
            met_SyncFolderMove(i_FileId, *u_File, *u_Sides);
            return;
        }
        if (u_Sides->s_OldName != u_Sides->s_NewName) {
            met_SyncSimpleRename(i_FileId, *u_File, *u_Sides);
            return;
        }
        fun_Print(QStringLiteral("No actual change detected for file %1, skipping sync").arg(i_FileId));
        u_LogRepo.met_Insert(i_FileId, QStringLiteral("Synchronized"),
                             QStringLiteral("No change required: %1").arg(u_Sides->s_OldName));
        met_UploadChangeAfterRename(i_FileId, false);
    } catch (const std::exception& e) {
        if (fun_IsDatabaseLocked(e)) {
            // The rename is still owed: its retry goes to this step again, not to a plain upload.
            met_DeferWhileBusy(i_FileId);
            return;
        }
        u_LogRepo.met_Insert(
            i_FileId, QStringLiteral("SyncError"),
            QStringLiteral("Rename exception: %1: %2").arg(fun_ErrorKind(e), fun_ErrorText(e)));
    }
}

// A move to another folder: the server copy at the old place goes, the file goes up at the new one.
void SyncService::met_SyncFolderMove(long long i_FileId, const FileMetadata& u_File,
                                     const RenameSides& u_Sides) {
    // The old copy is deleted first and the upload follows only when that copy is gone. For a file
    // deleted after its move, met_UploadPathOf finds nothing to send, so the deletion at the old
    // place is all that reaches the server.
    fun_Print(QStringLiteral("Detected folder move for file %1: %2 -> %3")
                  .arg(i_FileId)
                  .arg(u_Sides.s_OldFolder, u_Sides.s_NewFolder));
    fun_Print("Treating as delete + upload instead of rename");
    const ServerCallResult u_Result =
        u_ApiClient.met_DeleteFile(s_DeleteUrl, s_Token, u_Sides.s_OldName, u_Sides.s_OldFolder);
    const QString s_Text = u_Result.error.value_or(QStringLiteral("Unknown error"));
    // Both success and "not found" lead to the upload, since in either case nothing is left at the
    // old place. The text is tested besides the status because a failure may arrive without a 404.
    // With other errors the old copy may still exist, so the upload is not tried.
    if (u_Result.success) {
        fun_Print(QStringLiteral("Successfully deleted file from old location: %1").arg(u_Sides.s_OldFolder));
        // Forced, as the content is unchanged and would pass for already synced.
        met_SyncFile(u_File, true);
        fun_Print(
            QStringLiteral("File move completed: %1 -> %2").arg(u_Sides.s_OldFolder, u_Sides.s_NewFolder));
    } else if (u_Result.status_code.value_or(0) == 404 ||
               s_Text.toLower().contains(QLatin1String("not found"))) {
        fun_Print(QStringLiteral(
                      "Delete returned not found for old location (%1); proceeding to upload new location")
                      .arg(u_Sides.s_OldFolder));
        // met_SyncFile handles its own failures; what arrives here is an exception from its last
        // log insert. The row written for it names the phase of the move that failed.
        try {
            met_SyncFile(u_File, true);
            fun_Print(QStringLiteral("File move completed (delete skipped): %1 -> %2")
                          .arg(u_Sides.s_OldFolder, u_Sides.s_NewFolder));
        } catch (const std::exception& e) {
            u_LogRepo.met_Insert(i_FileId, QStringLiteral("SyncError"),
                                 QStringLiteral("Move upload phase failed after missing-delete: %1: %2")
                                     .arg(fun_ErrorKind(e), fun_ErrorText(e)));
        }
    } else {
        u_LogRepo.met_Insert(i_FileId, QStringLiteral("SyncError"),
                             QStringLiteral("Move error (delete phase): %1").arg(s_Text));
    }
}

// A new name in the same folder: the server renames its copy.
void SyncService::met_SyncSimpleRename(long long i_FileId, const FileMetadata& u_File,
                                       const RenameSides& u_Sides) {
    fun_Print(QStringLiteral("Detected simple rename for file %1: %2 -> %3")
                  .arg(i_FileId)
                  .arg(u_Sides.s_OldName, u_Sides.s_NewName));
    const ServerCallResult u_Result = u_ApiClient.met_RenameFile(s_RenameUrl, s_Token, u_Sides.s_OldName,
                                                                 u_Sides.s_NewName, u_Sides.s_NewFolder);
    if (u_Result.success) {
        met_NoteRenameSent(i_FileId, u_Sides.s_NewName, u_Sides.s_NewFolder);
        u_LogRepo.met_Insert(i_FileId, QStringLiteral("Synchronized"),
                             QStringLiteral("Rename synchronized successfully: %1 -> %2")
                                 .arg(u_Sides.s_OldName, u_Sides.s_NewName));
        met_UploadChangeAfterRename(i_FileId, false);
    } else if (!met_IsSessionExpiredError(u_Result.error) &&
               (u_Result.status_code.value_or(0) == 404 ||
                u_Result.error.value_or(QString()).toLower().contains(QLatin1String("not found")))) {
        // Nothing at the old name (the rename was carried out already): the change goes
        // on as what it is, at the file's current name.
        if (u_File.b_Deleted) {
            fun_Print(QStringLiteral("Rename returned not found for %1; deleting %2 instead")
                          .arg(u_Sides.s_OldName, u_Sides.s_NewName));
            met_SendDeletion(i_FileId, u_Sides.s_NewName, u_Sides.s_NewFolder);
        } else {
            fun_Print(QStringLiteral("Rename returned not found for %1; uploading %2 instead")
                          .arg(u_Sides.s_OldName, u_Sides.s_NewName));
            met_SyncFile(u_File, true);
        }
    } else {
        u_LogRepo.met_Insert(i_FileId, QStringLiteral("SyncError"),
                             met_BuildSessionErrorLogMessage(u_Result.error));
    }
}

// --- deletion -------------------------------------------------------------------

void SyncService::met_SyncDelete(long long i_FileId, const QString& s_Name,
                                 const std::optional<QString>& s_RelativePath) {
    // The name and folder are those the file had when its deletion was sorted out of the queue.
    // The record is read again, since it may have been renamed, moved or revived in the meantime,
    // and a deletion sent for the old state would hit the wrong copy.
    const QString s_Folder = s_RelativePath.value_or(QString());
    try {
        // Only the reading and comparing of the record may fail quietly; what the
        // delegations do is never swallowed into a server deletion.
        enum class Next { Delete, DelegateChanged, DelegateNewerRename, SkipRevived } e_Next = Next::Delete;
        QString s_CurrentName, s_CurrentFolder;
        try {
            // Without a record there is nothing to compare, and e_Next stays at Delete.
            if (const auto u_File = u_FileRepo.met_GetById(i_FileId)) {
                s_CurrentName = u_File->s_Name.value_or(QString());
                s_CurrentFolder = u_File->s_RelativePath.value_or(QString());
                // An empty name in the record is not taken for a rename, but a different folder
                // counts by itself, the empty one for the root included.
                if ((!s_CurrentName.isEmpty() && s_CurrentName != s_Name) || s_CurrentFolder != s_Folder) {
                    e_Next = Next::DelegateChanged;
                } else if (u_File->b_Deleted == 0) {
                    const auto d_Renamed =
                        u_LogRepo.met_GetLatestActionTimestamp(i_FileId, QStringLiteral("Renamed"));
                    const auto d_Deleted =
                        u_LogRepo.met_GetLatestActionTimestamp(i_FileId, QStringLiteral("Deleted"));
                    // Here the record is live under the same name, so the log tells how it came
                    // back. "Deleted" at 10:00 and "Renamed" at 10:05 leave a rename to send;
                    // "Renamed" at 9:55 means the file was revived later and the deletion is
                    // dropped. A rename with no "Deleted" row goes to the rename step too.
                    e_Next = (d_Renamed && (!d_Deleted || *d_Renamed > *d_Deleted))
                                 ? Next::DelegateNewerRename
                                 : Next::SkipRevived;
                }
            }
        } catch (const std::exception& e) {
            // A busy database is no reading at all: the deletion waits for it (below).
            if (fun_IsDatabaseLocked(e)) throw;
            // The state could not be read for another reason than a busy database. The deletion
            // goes on, and met_SendDeletion still looks whether a file is at the path.
            e_Next = Next::Delete;
        }
        switch (e_Next) {
            case Next::DelegateChanged:
                fun_Print(QStringLiteral(
                              "Detected DB state change for file ID %1 (queued delete: %2@%3, db: %4@%5) - "
                              "delegating to rename handler")
                              .arg(i_FileId)
                              .arg(s_Name, s_Folder, s_CurrentName, s_CurrentFolder));
                try {
                    met_SyncRenameById(i_FileId);
                } catch (const std::exception& e) {
                    u_LogRepo.met_Insert(i_FileId, QStringLiteral("SyncError"),
                                         QStringLiteral("Rename delegation failed: %1: %2")
                                             .arg(fun_ErrorKind(e), fun_ErrorText(e)));
                }
                return;
            case Next::DelegateNewerRename:
                fun_Print(QStringLiteral(
                              "Rename log is newer than delete for file ID %1; delegating to rename handler")
                              .arg(i_FileId));
                // Without a try of its own: an exception goes to the outer handler, which puts the
                // change off when the database is busy.
                met_SyncRenameById(i_FileId);
                return;
            case Next::SkipRevived:
                fun_Print(QStringLiteral("Skipping deletion for file ID %1: file is no longer marked deleted")
                              .arg(i_FileId));
                return;
            case Next::Delete:
                break;
        }
        // Shortly after a rename the server may still hold the file under its old name, and a
        // deletion under the new name would find nothing. The rename step knows both names from
        // the log.
        bool b_Renamed = false;
        try {
            // A rename the server has already carried out is not sent again.
            b_Renamed = met_HasRecentRename(i_FileId) && !met_RenameAlreadySynchronized(i_FileId);
        } catch (const std::exception& e) {
            if (fun_IsDatabaseLocked(e)) throw;
            b_Renamed = false;
        }
        if (b_Renamed) {
            fun_Print(
                QStringLiteral("Recent rename detected for file ID %1; delegating deletion to rename handler")
                    .arg(i_FileId));
            met_SyncRenameById(i_FileId);
            return;
        }
        // Reached when the record is gone, could not be read, or is marked deleted under the same
        // name and folder, and no rename is waiting to be sent.
        met_SendDeletion(i_FileId, s_Name, s_Folder);
    } catch (const std::exception& e) {
        if (fun_IsDatabaseLocked(e)) {
            // Sent without its checks, a deletion could remove a file that is still there.
            met_DeferWhileBusy(i_FileId);
            return;
        }
        u_LogRepo.met_Insert(
            i_FileId, QStringLiteral("SyncError"),
            QStringLiteral("Deletion exception: %1: %2").arg(fun_ErrorKind(e), fun_ErrorText(e)));
    }
}

void SyncService::met_SendDeletion(long long i_FileId, const QString& s_Name, const QString& s_Folder) {
    {
        // A file at the path again (a save that removed it and renamed a new copy onto its
        // name) must not lose its server copy: it is recorded again and uploaded instead.
        // A busy database is no "no folder": the caller puts the deletion off.
        const QString s_Root = u_Settings.met_GetFolderPathOrThrowIfLocked().value_or(QString());
        const QString s_Path = fun_JoinLocalPath(s_Root, s_Folder, s_Name);
        std::error_code u_Err;
        if (!s_Root.isEmpty() && !s_Name.isEmpty() && fun_IsStrictlyInside(s_Path, s_Root) &&
            std::filesystem::is_regular_file(fun_PathFromUtf8(s_Path.toStdString()), u_Err)) {
            fun_Print(QStringLiteral("File still exists locally, uploading instead of deleting: %1 (ID: %2)")
                          .arg(s_Path, QString::number(i_FileId)));
            if (auto u_File = u_FileRepo.met_GetById(i_FileId)) {
                u_FileRepo.met_Update(i_FileId, u_File->s_Hash, u_File->s_Type, u_File->i_SizeBytes,
                                      u_File->d_LastModified, 0);
                u_File->b_Deleted = 0;
                met_SyncFile(*u_File, true);
            }
            return;
        }
    }
    // Another writer's newer version of the file, not seen here yet, is no version to delete.
    if (const auto u_File = u_FileRepo.met_GetById(i_FileId)) {
        FileMetadata u_There = *u_File;
        u_There.s_Name = s_Name;
        u_There.s_RelativePath = s_Folder;
        if (met_OvertakenByServer(u_There, met_TargetOf(u_There), met_LatestWithdrawal(i_FileId))) {
            fun_Print(QStringLiteral("Skipping deletion of %1 (ID: %2) - withdrawn from the queue")
                          .arg(s_Name, QString::number(i_FileId)));
            return;
        }
    }
    const ServerCallResult u_Result = u_ApiClient.met_DeleteFile(s_DeleteUrl, s_Token, s_Name, s_Folder);
    // As after an upload: a run cancelled (or a session ended) while the call was out records nothing.
    if (met_IsCancelled()) {
        fun_Print(QStringLiteral("Deletion finished but sync cancelled for %1").arg(s_Name));
        return;
    }
    if (u_Result.success) {
        u_LogRepo.met_Insert(i_FileId, QStringLiteral("Synchronized"),
                             QStringLiteral("Deletion synchronized successfully"));
        return;
    }
    if (met_IsSessionExpiredError(u_Result.error)) {
        fun_Print(QStringLiteral("Session expired detected during deletion of %1").arg(s_Name));
        met_ReportSessionEnd(i_FileId, met_BuildSessionErrorLogMessage(u_Result.error));
        return;
    }
    u_LogRepo.met_Insert(i_FileId, QStringLiteral("SyncError"), u_Result.error);
}

// --- old location of a file moved while paused -----------------------------------

bool SyncService::met_HandlePendingMoveDuringPause(long long i_FileId) {
    try {
        std::optional<NaiveDateTime> d_Paused;
        try {
            d_Paused = u_LogRepo.met_GetLatestActionTimestamp(i_FileId, QStringLiteral("Paused"));
        } catch (const std::exception&) {
            d_Paused.reset();
        }
        std::vector<RenameLogEntry> a_Rows;
        try {
            if (d_Paused) {
                a_Rows = u_LogRepo.met_GetRenamesSince(i_FileId, d_Paused);
            } else {
                for (const RenameLogEntry& u_Entry : u_LogRepo.met_GetRecentRenameActions(60))
                    if (u_Entry.i_FileMetadataId == i_FileId) {
                        a_Rows.push_back(u_Entry);
                        break;
                    }
            }
        } catch (const std::exception&) {
            a_Rows.clear();
        }
        // Oldest first: the earliest move of the pause names the copy the server still has.
        for (auto it = a_Rows.rbegin(); it != a_Rows.rend(); ++it) {
            const RenameLogEntry& u_Entry = *it;
            if (u_Entry.i_FileMetadataId != i_FileId) continue;
            if (!u_Entry.s_Message || !u_Entry.s_Message->contains(QLatin1String("->"))) continue;
            const auto u_Sides = met_ReadRenameMessage(u_Entry.s_Message);
            if (!u_Sides) continue;
            // Folders that cannot be worked out: the old folder counts as the root and the row is taken.
            if (u_Sides->b_FoldersKnown && u_Sides->s_OldFolder == u_Sides->s_NewFolder) continue;
            const QString s_OldLocation = u_Sides->s_OldFolder + QDir::separator() + u_Sides->s_OldName;
            // A new file at the old name owns that server copy now; the moved file is uploaded
            // at its new place by the run.
            if (met_IsHeldByAnotherRecord(i_FileId, u_Sides->s_OldName, u_Sides->s_OldFolder)) return false;
            // Another writer's version at the old place comes down (to the file's new place) first.
            if (const auto u_File = u_FileRepo.met_GetById(i_FileId))
                met_OvertakenByServer(
                    *u_File, met_TargetOf(*u_File, std::make_pair(u_Sides->s_OldName, u_Sides->s_OldFolder)),
                    met_LatestWithdrawal(i_FileId));
            bool b_Ok = false;
            int i_Status = 0;
            QString s_Text;
            try {
                const ServerCallResult u_Result = u_ApiClient.met_DeleteFile(
                    s_DeleteUrl, s_Token, u_Sides->s_OldName, u_Sides->s_OldFolder);
                b_Ok = u_Result.success;
                i_Status = u_Result.status_code.value_or(0);
                s_Text = u_Result.error.value_or(QString());
            } catch (const std::exception& e) {
                s_Text = fun_ErrorText(e);
            }
            if (b_Ok) {
                met_LogQuietly(i_FileId, QStringLiteral("Synchronized"),
                               QStringLiteral("Deleted old location: %1").arg(s_OldLocation));
            } else if (i_Status == 404 || s_Text.toLower().contains(QLatin1String("not found"))) {
                met_LogQuietly(
                    i_FileId, QStringLiteral("Synchronized"),
                    QStringLiteral("Old location not found (delete skipped): %1").arg(s_OldLocation));
            } else {
                met_LogQuietly(
                    i_FileId, QStringLiteral("SyncError"),
                    QStringLiteral("Failed deleting old location: %1 - %2").arg(s_OldLocation, s_Text));
            }
            return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// Asked before an old name is renamed or deleted on the server. If a.txt became b.txt and a new
// a.txt was then recorded, the server's a.txt belongs to the new record. There is no handler here,
// so a database error goes to the caller.
bool SyncService::met_IsHeldByAnotherRecord(long long i_FileId, const QString& s_Name,
                                            const QString& s_Folder) const {
    const auto a_Row = u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
    if (!a_Row) return false;
    using namespace FileMetadataColumn;
    // The file's own record and a record marked deleted do not hold the name; a missing mark
    // counts as not deleted.
    return a_Row->at(C_i_Id).met_ToInt().value_or(0) != i_FileId &&
           a_Row->at(C_i_Deleted).met_ToInt().value_or(0) == 0;
}

bool SyncService::met_RenameAlreadySynchronized(long long i_FileId) const {
    // Compares by row id, so just the rows after the newest rename count. With "Renamed" at 70, a
    // "Deleted old location" row at 71 leaves the answer false, and "File synchronized
    // successfully" at 72 makes it true.
    try {
        const auto i_Renamed = u_LogRepo.met_GetLatestActionId(i_FileId, QStringLiteral("Renamed"));
        if (!i_Renamed) return false;
        // Only rows that put the file at its new place count; removing an old copy does not.
        for (const auto& s_Message :
             u_LogRepo.met_GetMessagesAfter(i_FileId, QStringLiteral("Synchronized"), *i_Renamed)) {
            const QString s_Text = s_Message.value_or(QString());
            if (s_Text == QLatin1String("File synchronized successfully") ||
                s_Text.startsWith(QLatin1String("Rename synchronized successfully: ")) ||
                s_Text.startsWith(QLatin1String("No change required: ")))
                return true;
        }
        return false;
    } catch (const std::exception&) {
        // An unreadable log counts as not synchronized: at worst the rename is sent again, and the
        // server's "not found" is then handled by met_SyncSimpleRename.
        return false;
    }
}

namespace {

// Whether a row that says where the server holds the file puts it at the record's place then
// (an upload, a rename sent, a file the server side wrote or moved there), rather than nowhere
// (a deletion sent or made there, an old copy removed).
bool putsFileInPlace(const FileLog& u_Row) {
    const QString s_Message = u_Row.s_Message.value_or(QString());
    if (u_Row.s_Action == QLatin1String("Restored"))
        return s_Message == QLatin1String("Downloaded from server") ||
               s_Message.startsWith(QLatin1String("Renamed by remote sync: "));
    return s_Message == QLatin1String("File synchronized successfully") ||
           s_Message.startsWith(QLatin1String("Rename synchronized successfully: ")) ||
           s_Message.startsWith(QLatin1String("No change required: "));
}

}  // namespace

std::optional<SyncService::RenameSides> SyncService::met_UnsentRelocation(const FileMetadata& u_File) {
    const long long i_Id = u_File.i_Id.value_or(0);
    // A record the server does not know (never sent, or unlinked from a copy the server lost) is
    // a new file at its new place: a rename could only reach someone else's file at the old one.
    if (i_Id == 0 || u_File.b_Deleted || !met_KnownToServer(u_File)) return std::nullopt;
    const auto i_LastRename = u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("Renamed"));
    if (!i_LastRename) return std::nullopt;
    const auto u_Place = u_LogRepo.met_GetNewestPlaceRow(i_Id);
    const long long i_PlaceId = u_Place ? u_Place->i_Id.value_or(0) : 0;
    if (i_PlaceId > *i_LastRename || (u_Place && !putsFileInPlace(*u_Place))) return std::nullopt;
    std::optional<RenameSides> u_First, u_Last;
    for (const RenameLogEntry& u_Entry : u_LogRepo.met_GetRenamesAfter(i_Id, i_PlaceId)) {
        const auto u_Sides = met_ReadRenameMessage(u_Entry.s_Message);
        if (!u_Sides || !u_Sides->b_FoldersKnown) continue;
        if (!u_First) u_First = u_Sides;
        u_Last = u_Sides;
    }
    if (!u_First) return std::nullopt;
    RenameSides u_Sides = *u_Last;
    u_Sides.s_OldName = u_First->s_OldName;
    u_Sides.s_OldFolder = u_First->s_OldFolder;
    return u_Sides;
}

bool SyncService::met_ContentChangedSinceSent(const FileMetadata& u_File, const QString& s_Path) {
    const long long i_Id = u_File.i_Id.value_or(0);
    // A rename sent of a file this device never uploaded carries no content of its own.
    if (const auto s_Sent = met_LastSentHash(i_Id); s_Sent && !s_Sent->isEmpty()) {
        try {
            return fun_FileMd5(s_Path) != *s_Sent;
        } catch (const std::exception&) {
            return true;  // unreadable now: the upload's own waits decide
        }
    }
    const long long i_Changed =
        std::max(u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("Created")).value_or(0),
                 u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("Modified")).value_or(0));
    const long long i_Known =
        std::max(u_LogRepo
                     .met_GetLatestRowId(i_Id, QStringLiteral("Synchronized"),
                                         {QStringLiteral("File synchronized successfully")})
                     .value_or(0),
                 u_LogRepo
                     .met_GetLatestRowId(
                         i_Id, QStringLiteral("Restored"),
                         {QStringLiteral("Downloaded from server"), QStringLiteral("Updated from server")})
                     .value_or(0));
    return i_Changed > i_Known;
}

void SyncService::met_UploadChangeAfterRename(long long i_FileId, bool b_Forced) {
    if (met_IsCancelled()) return;
    const auto u_File = u_FileRepo.met_GetById(i_FileId);
    if (!u_File || u_File->b_Deleted) return;
    const auto s_Path = met_UploadPathOf(*u_File);
    if (!s_Path) return;
    // A folder pass's mark of the file was left for this step: its change is sent here.
    b_Forced = met_ConsumeForceUploadFlag(i_FileId) || b_Forced;
    if (!b_Forced && !met_ContentChangedSinceSent(*u_File, *s_Path)) return;
    fun_Print(QStringLiteral("Content of %1 changed since its last upload; uploading it after the rename")
                  .arg(u_File->s_Name.value_or(QString())));
    met_SyncFile(*u_File, true);
}

bool SyncService::met_HasRenameInRenameWindow(long long i_FileId) {
    // Uses the same default window as met_SyncRenameById, so true means that step can still find
    // the row. A busy database is passed on, because answering false would send a renamed file
    // down the plain upload path.
    try {
        for (const RenameLogEntry& u_Entry : u_LogRepo.met_GetRecentRenameActions())
            if (u_Entry.i_FileMetadataId == i_FileId) return true;
        return false;
    } catch (const std::exception& e) {
        if (fun_IsDatabaseLocked(e)) throw;
        return false;
    }
}
