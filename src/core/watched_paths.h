#pragma once

// What inside the synchronised folder is never synchronised whatever its name: the
// program's own database with its side files, and links of any kind, which lead out
// of the folder.

#include <QString>

#include <filesystem>
#include <vector>

// The database file and its side files (-journal, -wal, -shm), compared as the ignore
// set compares paths. A folder reached through a link may show the database under
// another path: given the folder, that path is known too.
class DatabaseFiles {
public:
    DatabaseFiles() = default;
    explicit DatabaseFiles(const QString& s_DbPath, const QString& s_Folder = QString());

    bool met_Contains(const QString& s_Path) const;
    // False when no path ending in this name can be one of them: most entries need no
    // comparison of whole paths.
    bool met_MayBeNamed(const QString& s_Name) const;
    // True when the database lies inside the folder (as given to the constructor).
    bool met_LiesInside() const { return b_Inside; }

private:
    std::vector<QString> a_Keys;
    bool b_Inside = false;
};

// A symbolic link, or on Windows a junction: an entry that leads somewhere else.
bool fun_IsLink(const std::filesystem::path& u_Path);
// The same with the entry's own status (not followed) already read.
bool fun_IsLink(const std::filesystem::path& u_Path, const std::filesystem::file_status& u_Own);

// True when the path, or any folder between the root and it, is a link.
bool fun_LeadsThroughLink(const QString& s_Root, const QString& s_Path);
