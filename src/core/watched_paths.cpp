/*
 * Recognises the program's own database files and the links inside the synchronised folder. A
 * DatabaseFiles object works out its comparison keys once, in the constructor, and its queries
 * then compare strings without touching the disk. The link functions do read the disk:
 * fun_LeadsThroughLink walks from the root down to a path and asks fun_IsLink about each step.
 */
#include "core/watched_paths.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "utils/native_files.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace {

// The empty suffix stands for the database file itself, so one loop builds the keys of all four
// files.
const char* const C_a_SideSuffixes[] = {"", "-journal", "-wal", "-shm"};

}  // namespace

DatabaseFiles::DatabaseFiles(const QString& s_DbPath, const QString& s_Folder) {
    // Without a database path there are no keys, and both queries answer false for every input.
    if (s_DbPath.isEmpty()) return;
    std::vector<QString> a_Paths{fun_AbsPath(s_DbPath)};
    if (!s_Folder.isEmpty()) {
        const QString s_AbsFolder = fun_AbsPath(s_Folder);
        b_Inside = fun_IsStrictlyInside(a_Paths.front(), s_AbsFolder);
        // Seen through links, the database may lie inside a folder whose path does not show it.
        std::error_code u_Err;
        // weakly_canonical resolves the part of the path that exists and keeps the rest, so a
        // database not yet created still works. If either path cannot be resolved, the answer from
        // the plain paths stands.
        const fs::path u_RealDb =
            fs::weakly_canonical(fun_PathFromUtf8(a_Paths.front().toStdString()), u_Err);
        std::error_code u_FolderErr;
        const fs::path u_RealFolder =
            fs::weakly_canonical(fun_PathFromUtf8(s_AbsFolder.toStdString()), u_FolderErr);
        if (!u_Err && !u_FolderErr) {
            const QString s_RealDb = QString::fromStdString(fun_PathToUtf8(u_RealDb));
            const QString s_RealFolder = QString::fromStdString(fun_PathToUtf8(u_RealFolder));
            // Example: the folder /home/sync is a link to /data/sync and the database is
            // /data/sync/app.db. The plain paths do not match, the resolved ones do, and the
            // relative part app.db gives the second path /home/sync/app.db.
            if (fun_IsStrictlyInside(s_RealDb, s_RealFolder)) {
                b_Inside = true;
                if (const auto s_Rel = fun_RelPath(s_RealDb, s_RealFolder))
                    a_Paths.push_back(fun_NormPath(s_AbsFolder + QLatin1Char('/') + *s_Rel));
            }
        }
    }
    for (const QString& s_Path : a_Paths)
        for (const char* s_Suffix : C_a_SideSuffixes)
            a_Keys.push_back(fun_PathKey(s_Path + QLatin1String(s_Suffix)));
}

bool DatabaseFiles::met_Contains(const QString& s_Path) const {
    if (a_Keys.empty()) return false;
    const QString s_Key = fun_PathKey(s_Path);
    for (const QString& s_Own : a_Keys)
        if (s_Own == s_Key) return true;
    return false;
}

// A quick filter on the last component. True is no proof, since another folder may hold a file of
// the same name; met_Contains settles it.
bool DatabaseFiles::met_MayBeNamed(const QString& s_Name) const {
    if (a_Keys.empty()) return false;
    const QString s_Lower = s_Name.toLower();
    for (const QString& s_Own : a_Keys) {
        // lastIndexOf gives -1 for a separator that is absent, so the larger index is the last
        // separator of either kind, and with none the whole key is compared.
        const qsizetype i_Sep =
            std::max(s_Own.lastIndexOf(QLatin1Char('/')), s_Own.lastIndexOf(QLatin1Char('\\')));
        if (QStringView(s_Own).mid(i_Sep + 1) == s_Lower) return true;
    }
    return false;
}

// Reads the status without following the link. An entry whose status cannot be read counts as no
// link.
bool fun_IsLink(const fs::path& u_Path) {
    std::error_code u_Err;
    const fs::file_status u_Own = fs::symlink_status(u_Path, u_Err);
    return !u_Err && fun_IsLink(u_Path, u_Own);
}

bool fun_IsLink(const fs::path& u_Path, const fs::file_status& u_Own) {
    if (fs::is_symlink(u_Own)) return true;
#ifdef _WIN32
    // Cloud placeholders and other reparse points are ordinary entries; only symbolic
    // links and junctions lead elsewhere. Not every toolchain's library knows junctions.
    WIN32_FIND_DATAW u_Data;
    const HANDLE h_Find = FindFirstFileW(u_Path.c_str(), &u_Data);
    if (h_Find == INVALID_HANDLE_VALUE) return false;
    FindClose(h_Find);
    // The reserved field holds the reparse tag only when the reparse attribute is set, so the
    // attribute has to be tested first.
    return (u_Data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (u_Data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || u_Data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
#else
    (void)u_Path;
    return false;
#endif
}

// A path with no relative form under the root counts as leading out. The root itself is not
// tested, so a synchronised folder that is itself a link still works. For root /s and path
// /s/a/b.txt the steps tested are /s/a and /s/a/b.txt.
bool fun_LeadsThroughLink(const QString& s_Root, const QString& s_Path) {
    const auto s_Rel = fun_RelPath(s_Path, s_Root);
    if (!s_Rel) return true;
    fs::path u_Walk = fun_PathFromUtf8(s_Root.toStdString());
    for (const fs::path& u_Part : fun_PathFromUtf8(s_Rel->toStdString())) {
        // A "." or an empty component adds no step of its own to the walk.
        if (u_Part == "." || u_Part.empty()) continue;
        u_Walk /= u_Part;
        if (fun_IsLink(u_Walk)) return true;
    }
    return false;
}
