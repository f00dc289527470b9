#pragma once

#include <QStringList>

#include <optional>
#include <vector>

#include "models/file_log.h"
#include "storage/base_repository.h"
#include "utils/date_time.h"

// The append-only action log, tbl_FileLogs.
class FileLogsRepository : public BaseRepository {
public:
    using BaseRepository::BaseRepository;

    // Always commits, a caller's connection included; on failure rolls that connection back.
    void met_Insert(long long i_FileMetadataId, const QString& s_Action,
                    const std::optional<QString>& s_Message = std::nullopt) const;
    bool met_ExistsRecent(long long i_FileMetadataId, const QString& s_Action,
                          double i_DeltaSeconds = 1) const;
    std::vector<RenameLogEntry> met_GetRecentRenameActions(double i_MinutesBack = 2) const;
    std::optional<NaiveDateTime> met_GetLatestActionTimestamp(long long i_FileMetadataId,
                                                              const QString& s_Action) const;
    // The id of the newest row of the whole log, none while it is empty.
    std::optional<long long> met_GetLastId() const;
    // The id of the file's newest row of that action (rows are numbered in the order written).
    std::optional<long long> met_GetLatestActionId(long long i_FileMetadataId, const QString& s_Action) const;
    // The messages of the file's rows of that action written after the row with that id, oldest first.
    std::vector<std::optional<QString>> met_GetMessagesAfter(long long i_FileMetadataId,
                                                             const QString& s_Action,
                                                             long long i_AfterId) const;
    std::vector<RenameLogEntry> met_GetRenamesSince(long long i_FileMetadataId,
                                                    const std::optional<NaiveDateTime>& d_Since) const;
    // The file's newest row that tells where the server holds it: any "Synchronized" row, and
    // any "Restored" row but "Updated from server" (a content written where the record already was).
    std::optional<FileLog> met_GetNewestPlaceRow(long long i_FileMetadataId) const;
    // The id of the file's newest row of that action with one of those messages.
    std::optional<long long> met_GetLatestRowId(long long i_FileMetadataId, const QString& s_Action,
                                                const QStringList& a_Messages) const;
    // The file's "Renamed" rows written after the row with that id, oldest first.
    std::vector<RenameLogEntry> met_GetRenamesAfter(long long i_FileMetadataId, long long i_AfterId) const;
    std::vector<FileLog> met_GetSyncLogEntries(int i_Limit = 100) const;
};
