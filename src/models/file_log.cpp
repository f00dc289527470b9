/*
 * Builds a log row, working out the error flag when the caller gives none.
 */
#include "models/file_log.h"

// The flag reads this->s_Action because the parameter of that name has been moved from by then;
// b_IsError must stay declared after s_Action.
FileLog::FileLog(std::optional<long long> i_Id, std::optional<long long> i_FileMetadataId,
                 std::optional<QString> d_Timestamp, std::optional<QString> s_Action,
                 std::optional<QString> s_Message, std::optional<QString> s_FileName,
                 std::optional<bool> b_IsError)
    : i_Id(i_Id),
      i_FileMetadataId(i_FileMetadataId),
      d_Timestamp(std::move(d_Timestamp)),
      s_Action(std::move(s_Action)),
      s_Message(std::move(s_Message)),
      s_FileName(std::move(s_FileName)),
      b_IsError(b_IsError ? *b_IsError : (this->s_Action && *this->s_Action == QLatin1String("SyncError"))) {}
