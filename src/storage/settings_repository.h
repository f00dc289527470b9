#pragma once

#include <optional>

#include "storage/base_repository.h"

// The columns of the one settings row, read and written one at a time.
class SettingsRepository : public BaseRepository {
public:
    using BaseRepository::BaseRepository;

    std::optional<QString> met_GetHostingUrl() const;
    std::optional<QString> met_GetFolderPath() const;
    void met_UpdateFolderPath(const QString& s_FolderPath) const;
    std::optional<QString> met_GetUsername() const;
    void met_StoreUsername(const QString& s_Username) const;
    std::optional<QString> met_GetDeviceId() const;
    bool met_SetDeviceId(const QString& s_DeviceId) const;
    std::optional<QString> met_GetLastSyncTimestamp() const;
    void met_SetLastSyncTimestamp(const QString& s_Timestamp) const;

private:
    // The column of the first row; none for no row, null or empty text.
    std::optional<QString> met_ReadColumn(const char* s_Column) const;
};
