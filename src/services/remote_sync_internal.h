#pragma once

// Helpers shared by the server-to-local service's source files.

#include <QString>

#include <exception>
#include <optional>

namespace remote_internal {

// Ten years: "ever", for the action-log queries that take a window.
inline constexpr double C_f_EverWindowSeconds = 315360000;

// One console line tagged "[RemoteSync] ".
void print(const QString& s_Line);
QString errorText(const std::exception& e);
// A regular file stands at the path (a folder or a link to one does not count).
bool isFile(const QString& s_Path);
// Creates the folder of the path with its parents; throws on failure.
void makeParentFolder(const QString& s_Path);
// Moves a file; an existing file at the target is never replaced (throws instead).
void moveNoReplace(const QString& s_From, const QString& s_To);
// Removes a local file for the server side: into the system's trash where the platform
// has one, deleted only where it has none. Answers the file's path in the trash, or none
// when it was deleted; throws when the trash could not take it (the file then stays).
std::optional<QString> discardLocalFile(const QString& s_Path);
// A server id as the lines print it, "None" when there is none.
QString idText(std::optional<long long> i_Id);

}  // namespace remote_internal
