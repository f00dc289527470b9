#pragma once

#include <QString>

#include <optional>

// One action-log row as the log page shows it, with its file's name.
struct FileLog {
    std::optional<long long> i_Id;
    std::optional<long long> i_FileMetadataId;
    std::optional<QString> d_Timestamp;
    std::optional<QString> s_Action;
    std::optional<QString> s_Message;
    std::optional<QString> s_FileName;
    bool b_IsError = false;

    FileLog() = default;
    // Without an explicit flag, a row is an error exactly when its action is "SyncError".
    FileLog(std::optional<long long> i_Id, std::optional<long long> i_FileMetadataId,
            std::optional<QString> d_Timestamp, std::optional<QString> s_Action,
            std::optional<QString> s_Message, std::optional<QString> s_FileName,
            std::optional<bool> b_IsError = std::nullopt);
};

// One element of the rename queries: log row id, file id, message, timestamp.
struct RenameLogEntry {
    long long i_Id = 0;
    long long i_FileMetadataId = 0;
    std::optional<QString> s_Message;
    QString d_Timestamp;
};
