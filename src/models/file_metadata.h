/*
 * Describes one tracked file in two forms: the raw row, read by position, and the struct with
 * named fields. met_FromRow leads from the first to the second using the column constants below,
 * so the constants, the struct and the queries that deliver rows must agree on the order.
 */
#pragma once

#include <QString>

#include <optional>

#include "models/db_value.h"

// One tracked file, fields in the column order of tbl_FileMetadata.
struct FileMetadata {
    // Empty when the column was NULL or its value could not be read as an integer.
    std::optional<long long> i_Id;
    std::optional<QString> s_Name;
    std::optional<QString> s_Hash;
    std::optional<QString> s_Type;
    std::optional<QString> s_RelativePath;
    std::optional<long long> i_SizeBytes;
    std::optional<QString> d_LastModified;
    // Kept as the stored integer rather than a bool, so a value other than 0 and 1 survives
    // reading.
    long long b_Deleted = 0;
    std::optional<QString> d_PauseExpiration;
    long long b_ChangedDuringPause = 0;
    std::optional<long long> i_ServerFileId;

    static FileMetadata met_FromRow(const DbRow& a_Row);

    std::optional<long long> met_GetId() const { return i_Id; }
    std::optional<QString> met_GetName() const { return s_Name; }
    std::optional<QString> met_GetHash() const { return s_Hash; }
    std::optional<QString> met_GetRelativePath() const { return s_RelativePath; }
    std::optional<long long> met_GetSizeBytes() const { return i_SizeBytes; }
    std::optional<QString> met_GetLastModified() const { return d_LastModified; }
    long long met_GetDeleted() const { return b_Deleted; }
    std::optional<long long> met_GetServerFileId() const { return i_ServerFileId; }
};

// The raw row of tbl_FileMetadata, values by position as stored.
using FileMetadataRow = DbRow;

// Column positions of a FileMetadataRow.
namespace FileMetadataColumn {
// Positions count from 0 and have no gaps. A column inserted in the middle shifts all the
// constants after it.
inline constexpr size_t C_i_Id = 0;
inline constexpr size_t C_i_Name = 1;
inline constexpr size_t C_i_Hash = 2;
inline constexpr size_t C_i_Type = 3;
inline constexpr size_t C_i_RelativePath = 4;
inline constexpr size_t C_i_SizeBytes = 5;
inline constexpr size_t C_i_LastModified = 6;
inline constexpr size_t C_i_Deleted = 7;
inline constexpr size_t C_i_PauseExpiration = 8;
inline constexpr size_t C_i_ChangedDuringPause = 9;
inline constexpr size_t C_i_ServerFileId = 10;
}  // namespace FileMetadataColumn
