#pragma once

#include <QString>

#include <optional>

#include "storage/settings_repository.h"

// The facade over the settings row. Each user builds its own; every
// construction applies the path rule anew (creating the data folder).
// The getters never fail: they print the error and answer none.
class Settings {
public:
    Settings();

    static QString met_GetDatabasePath();
    std::optional<QString> met_GetHostingUrl() const;
    std::optional<QString> met_GetApiUrl() const;
    std::optional<QString> met_GetFolderPath() const;
    // As met_GetFolderPath, except that a database locked by another writer reaches the caller
    // (after the same line): work that needs the folder then waits for the database instead of
    // taking "no folder" for the answer.
    std::optional<QString> met_GetFolderPathOrThrowIfLocked() const;
    bool met_SetFolderPath(const QString& s_FolderPath) const;

    QString s_DbPath;
    SettingsRepository u_Repo;
};
