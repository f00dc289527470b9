/*
 * Declares typed lookups and writers for file records, so that callers work with values and ids
 * instead of SQL. Lookups return copies: an optional where at most one record is expected, a
 * vector where there may be several, with an empty vector for no match. Writers address an
 * existing row by its id, and the two inserts return a number for the new row. The private helpers
 * take statement text and parameters apart from each other, or for an insert the values alone.
 */
#pragma once

#include <optional>
#include <vector>

#include "models/file_metadata.h"
#include "storage/base_repository.h"

// The records of tbl_FileMetadata. Writers commit in own-connection mode only.
class FileMetadataRepository : public BaseRepository {
public:
    using BaseRepository::BaseRepository;

    // Lookups
    std::optional<FileMetadataRow> met_GetByNameAndPath(const QString& s_Name,
                                                        const std::optional<QString>& s_RelativePath) const;
    std::optional<FileMetadata> met_GetById(long long i_Id) const;
    std::vector<FileMetadata> met_GetAllActiveFiles() const;
    // Yields ids and not records; a caller that needs the contents has to load them by id.
    std::vector<long long> met_GetIdsByRelativePathOrSubfolder(const QString& s_RelativePath) const;
    std::optional<FileMetadata> met_GetActiveByHash(const QString& s_Hash,
                                                    bool b_ExcludeLinked = false) const;
    std::vector<FileMetadata> met_GetFilesWithExpiredPause() const;
    // Returns an id rather than a record. Size and modification text are optional; a caller that
    // gives only a name passes none for both and a window of 30 seconds.
    std::optional<long long> met_FindRecentlyDeleted(
        const QString& s_Name, std::optional<long long> i_SizeBytes = std::nullopt,
        const std::optional<QString>& s_LastModified = std::nullopt, int i_SecondsWindow = 30) const;
    std::optional<FileMetadata> met_GetByServerFileId(std::optional<long long> i_ServerFileId) const;

    // Writers
    long long met_Insert(const QString& s_Name, const std::optional<QString>& s_Hash,
                         const std::optional<QString>& s_Type, const std::optional<QString>& s_RelativePath,
                         std::optional<long long> i_SizeBytes, const std::optional<QString>& s_LastModified,
                         long long b_Deleted) const;
    long long met_InsertWithServerFileId(const QString& s_Name, const std::optional<QString>& s_Hash,
                                         const std::optional<QString>& s_Type,
                                         const std::optional<QString>& s_RelativePath,
                                         std::optional<long long> i_SizeBytes,
                                         const std::optional<QString>& s_LastModified, long long b_Deleted,
                                         std::optional<long long> i_ServerFileId) const;
    // Takes neither name nor path, so a rename or move has to go through
    // met_UpdateNameAndMetadata, which takes both.
    void met_Update(long long i_Id, const std::optional<QString>& s_Hash,
                    const std::optional<QString>& s_Type, std::optional<long long> i_SizeBytes,
                    const std::optional<QString>& s_LastModified, long long b_Deleted) const;
    void met_UpdateNameAndMetadata(long long i_Id, const QString& s_Name,
                                   const std::optional<QString>& s_RelativePath,
                                   const std::optional<QString>& s_Hash, const std::optional<QString>& s_Type,
                                   std::optional<long long> i_SizeBytes,
                                   const std::optional<QString>& s_LastModified, long long b_Deleted) const;
    void met_SetDeleted(long long i_Id) const;
    void met_SetPauseExpiration(long long i_Id, const std::optional<QString>& s_DatetimeStr) const;
    // The flag is an optional number, so none and 0 are different arguments.
    void met_SetChangedDuringPause(long long i_Id, std::optional<long long> i_Flag) const;
    void met_SetServerFileId(long long i_Id, std::optional<long long> i_ServerFileId) const;
    void met_Delete(long long i_Id) const;

private:
    std::optional<FileMetadata> met_QueryOne(const QString& s_Sql, const DbParams& a_Params) const;
    std::vector<FileMetadata> met_QueryAll(const QString& s_Sql, const DbParams& a_Params) const;
    // Takes values without any column names, so their order has to agree with the columns of the
    // insert statement.
    long long met_InsertRow(const DbParams& a_Values) const;
    // Returns nothing, so the writers built on such a call cannot tell their caller how many rows
    // were changed.
    void met_Write(const QString& s_Sql, const DbParams& a_Params) const;
};
