/*
 * Gives the rest of the program access to the settings row and turns database exceptions into
 * printed lines and empty answers. The path is computed once in the constructor and handed to the
 * repository, through which each later read and write goes. One getter lets a locked database
 * through to its caller.
 */
#include "config/settings.h"

#include <QFileInfo>

#include "config/database_path.h"
#include "utils/console.h"
#include "utils/file_names.h"

// s_DbPath is declared before u_Repo in the class, so it is filled when the repository reads it.
// Swapping the two members would break this.
Settings::Settings() : s_DbPath(met_GetDatabasePath()), u_Repo(s_DbPath) {}

QString Settings::met_GetDatabasePath() {
    // The rule answers the platform's bytes; a home folder's name need not be UTF-8.
    return fun_DecodeFileName(fun_ComputeDatabasePath(fun_CurrentPathRuleEnvironment(fun_ExecutableDir())));
}

std::optional<QString> Settings::met_GetHostingUrl() const {
    try {
        return u_Repo.met_GetHostingUrl();
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error reading hosting URL from database: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

std::optional<QString> Settings::met_GetApiUrl() const {
    const auto s_Url = met_GetHostingUrl();
    // A missing and an empty hosting address both mean that there is no login address, so a bare
    // path is never returned.
    if (!s_Url || s_Url->isEmpty()) return std::nullopt;
    return *s_Url + QStringLiteral("/api/auth/login");
}

std::optional<QString> Settings::met_GetFolderPath() const {
    try {
        return u_Repo.met_GetFolderPath();
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error reading folder path from database: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

std::optional<QString> Settings::met_GetFolderPathOrThrowIfLocked() const {
    try {
        return u_Repo.met_GetFolderPath();
    } catch (const std::exception& e) {
        const QString s_Error = QString::fromUtf8(e.what());
        fun_Print(QStringLiteral("Error reading folder path from database: %1").arg(s_Error));
        // The lock is recognised by the message text alone. The bare throw passes on the original
        // exception with its type.
        if (s_Error.contains(QLatin1String("database is locked"))) throw;
        return std::nullopt;
    }
}

bool Settings::met_SetFolderPath(const QString& s_FolderPath) const {
    // Checked before the database is touched, so a rejected path leaves the stored one as it was.
    if (!QFileInfo(s_FolderPath).isDir()) {
        fun_Print(QStringLiteral("Provided folder path is not a valid directory: %1").arg(s_FolderPath));
        return false;
    }
    try {
        u_Repo.met_UpdateFolderPath(s_FolderPath);
        return true;
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error updating folder path in database: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}
