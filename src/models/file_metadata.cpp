/*
 * Turns a raw database row into a FileMetadata, finding each field by its column position.
 */
#include "models/file_metadata.h"

// The row needs at least eleven values, as at() throws std::out_of_range on a shorter one. NULL
// becomes an empty optional, but 0 in the two flag fields.
FileMetadata FileMetadata::met_FromRow(const DbRow& a_Row) {
    using namespace FileMetadataColumn;
    FileMetadata u_File;
    u_File.i_Id = a_Row.at(C_i_Id).met_ToInt();
    u_File.s_Name = a_Row.at(C_i_Name).met_ToText();
    u_File.s_Hash = a_Row.at(C_i_Hash).met_ToText();
    u_File.s_Type = a_Row.at(C_i_Type).met_ToText();
    u_File.s_RelativePath = a_Row.at(C_i_RelativePath).met_ToText();
    u_File.i_SizeBytes = a_Row.at(C_i_SizeBytes).met_ToInt();
    u_File.d_LastModified = a_Row.at(C_i_LastModified).met_ToText();
    u_File.b_Deleted = a_Row.at(C_i_Deleted).met_ToInt().value_or(0);
    u_File.d_PauseExpiration = a_Row.at(C_i_PauseExpiration).met_ToText();
    u_File.b_ChangedDuringPause = a_Row.at(C_i_ChangedDuringPause).met_ToInt().value_or(0);
    u_File.i_ServerFileId = a_Row.at(C_i_ServerFileId).met_ToInt();
    return u_File;
}
