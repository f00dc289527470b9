#pragma once

// Lexical path helpers with the semantics the engine relies on: normalisation,
// relative paths, the folder of a file under the synchronised root, and the
// check that a path built from outside data stays inside that root.
// Every function works on text only; none touches the disk.

#include <QString>

#include <optional>

enum class PathFlavor { Posix, Windows };

#ifdef _WIN32
inline constexpr PathFlavor C_e_NativeFlavor = PathFlavor::Windows;
#else
inline constexpr PathFlavor C_e_NativeFlavor = PathFlavor::Posix;
#endif

// Collapses separators, "." and ".." steps lexically; no trailing separator; "" becomes ".".
// Windows flavour: "/" becomes "\", drive and UNC prefixes are kept.
QString fun_NormPath(const QString& s_Path, PathFlavor e_Flavor = C_e_NativeFlavor);

// The path made absolute (against the working folder) and normalised.
QString fun_AbsPath(const QString& s_Path, PathFlavor e_Flavor = C_e_NativeFlavor);

// The one key for sets of absolute paths (ignore set, uploads in progress):
// absolute, normalised, lower-cased.
QString fun_PathKey(const QString& s_Path, PathFlavor e_Flavor = C_e_NativeFlavor);

// s_Path relative to s_Start, lexically (Windows: ignoring case, either separator).
// None when no relative path exists (two different drives).
std::optional<QString> fun_RelPath(const QString& s_Path, const QString& s_Start,
                                   PathFlavor e_Flavor = C_e_NativeFlavor);

// The folder of a file relative to the root, "/"-separated; "" for the root itself.
// Starts with ".." when the file lies outside the root (".." alone for another drive).
QString fun_RelativeFolderOf(const QString& s_AbsPath, const QString& s_Root,
                             PathFlavor e_Flavor = C_e_NativeFlavor);

// The whole path of an item relative to the root, "/"-separated; "" for the root itself.
// Starts with ".." when the item lies outside the root.
QString fun_RelativeItemPath(const QString& s_AbsPath, const QString& s_Root,
                             PathFlavor e_Flavor = C_e_NativeFlavor);

// True when s_Path lies strictly inside s_Root (compared by component; Windows ignores case).
bool fun_IsStrictlyInside(const QString& s_Path, const QString& s_Root,
                          PathFlavor e_Flavor = C_e_NativeFlavor);

// Root joined with the folder (when not empty) and the name, normalised.
QString fun_JoinLocalPath(const QString& s_Root, const QString& s_RelativeFolder, const QString& s_Name,
                          PathFlavor e_Flavor = C_e_NativeFlavor);

// The last component (Windows: split at "/" and "\").
QString fun_BaseName(const QString& s_Path, PathFlavor e_Flavor = C_e_NativeFlavor);
// Everything before the last component, without the trailing separator.
QString fun_DirName(const QString& s_Path, PathFlavor e_Flavor = C_e_NativeFlavor);

// File type by the extension rule of the watcher and the reconciliation: leading dots start
// no extension (".env" gives ""), "a." gives ""; lower case, without the dot.
QString fun_TypeByExtension(const QString& s_Name);
// File type by the last dot: ".env" gives "env", "archive.tar.gz" gives "gz"; "" without a dot.
QString fun_TypeByLastDot(const QString& s_Name);

// A name that may come from the server: not empty, not "." or "..", no "/", "\", control
// character or DEL; on Windows also none of <>:"|?*, no trailing "." or blank, no device name.
bool fun_IsSafeName(const QString& s_Name, PathFlavor e_Flavor = C_e_NativeFlavor);
// A relative folder that may come from the server: "" or "/"-separated safe names.
bool fun_IsSafeRelativeFolder(const QString& s_Folder, PathFlavor e_Flavor = C_e_NativeFlavor);

// The local path of a (folder, name) pair from outside data, or none when the pair is unsafe
// or the result would not lie strictly inside the root. A none folder is the root.
std::optional<QString> fun_SafeLocalPath(const QString& s_Root, const std::optional<QString>& s_Folder,
                                         const QString& s_Name, PathFlavor e_Flavor = C_e_NativeFlavor);
