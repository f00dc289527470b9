/*
 * Does path arithmetic on text, by Windows or POSIX rules as the flavor argument says. The file
 * system is not consulted except for the current directory, which completes relative paths, so
 * links are not resolved. Splitting off the drive and folding dots and separators gives a normal
 * form, on which the absolute, key, relative and containment functions build. fun_SafeLocalPath
 * combines the parts: it checks the name and folder segments, joins them to the root, and then
 * confirms that the result lies below that root.
 */
#include "utils/paths.h"

#include <QDir>
#include <QStringList>

namespace {

// A backslash separates only on Windows; under POSIX rules it is an ordinary character of a name.
bool isSep(QChar c, PathFlavor e) {
    return c == QLatin1Char('/') || (e == PathFlavor::Windows && c == QLatin1Char('\\'));
}

QChar sepOf(PathFlavor e) {
    return e == PathFlavor::Windows ? QLatin1Char('\\') : QLatin1Char('/');
}

// Windows: the drive ("C:") or UNC share ("\\host\share") at the start; the rest after it.
void splitDrive(const QString& s_Path, PathFlavor e, QString& s_Drive, QString& s_Rest) {
    s_Drive.clear();
    s_Rest = s_Path;
    if (e != PathFlavor::Windows) return;
    QString p = s_Path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // Exactly two leading separators may start a share: "\\host\share\dir" splits into
    // "\\host\share" and "\dir". Three or more are just a rooted path.
    if (p.startsWith(QLatin1String("\\\\")) && !p.startsWith(QLatin1String("\\\\\\"))) {
        const int i_Host = p.indexOf(QLatin1Char('\\'), 2);
        if (i_Host > 2) {
            int i_Share = p.indexOf(QLatin1Char('\\'), i_Host + 1);
            // An empty share name, as in "\\host\\dir", makes no drive.
            if (i_Share != i_Host + 1) {
                // Nothing follows the share, so the whole text is the drive and the rest is empty.
                if (i_Share < 0) i_Share = p.size();
                s_Drive = p.left(i_Share);
                s_Rest = p.mid(i_Share);
                return;
            }
        }
        return;
    }
    if (p.size() >= 2 && p[1] == QLatin1Char(':')) {
        s_Drive = p.left(2);
        s_Rest = p.mid(2);
        return;
    }
    s_Rest = p;
}

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty text gives one empty part. Both
// callers drop the empty ones themselves.
QStringList components(const QString& s_Rest, PathFlavor e) {
    QStringList a_Parts;
    QString s_Current;
    for (const QChar c : s_Rest) {
        if (isSep(c, e)) {
            a_Parts.append(s_Current);
            s_Current.clear();
        } else {
            s_Current.append(c);
        }
    }
    a_Parts.append(s_Current);
    return a_Parts;
}

// Also used for whole drives, so "c:" and "C:" are the same on Windows.
bool sameComponent(const QString& a, const QString& b, PathFlavor e) {
    return e == PathFlavor::Windows ? a.compare(b, Qt::CaseInsensitive) == 0 : a == b;
}

bool isAbsolute(const QString& s_Path, PathFlavor e) {
    QString s_Drive, s_Rest;
    splitDrive(s_Path, e, s_Drive, s_Rest);
    // A UNC share ("\\host\share") is absolute even without a separator after it.
    if (s_Drive.size() > 2) return true;
    // A drive letter alone is not enough: "C:\x" is absolute, "C:x" is not.
    return !s_Rest.isEmpty() && isSep(s_Rest[0], e);
}

// Components of a normalised absolute path, with the drive (Windows) in front.
QStringList absComponents(const QString& s_Path, PathFlavor e, QString& s_Drive) {
    QString s_Rest;
    // Made absolute and normalised before splitting, so no "." or ".." is left and two lists can
    // be compared part by part.
    splitDrive(fun_AbsPath(s_Path, e), e, s_Drive, s_Rest);
    QStringList a_Parts;
    for (const QString& s : components(s_Rest, e))
        if (!s.isEmpty()) a_Parts.append(s);
    return a_Parts;
}

// Windows also opens the console streams and the ports numbered with superscript digits as devices.
const char* const C_a_DeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$",    "CONOUT$",   "COM1",      "COM2",     "COM3", "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT1",     "LPT2", "LPT3", "LPT4",
    "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",      "LPT\u00b9", "LPT\u00b2", "LPT\u00b3"};

}  // namespace

// Folds the parts on a stack: "/a/./b/../c" becomes "/a/c", while the relative "a/../../b" becomes
// "../b" because nothing is left for the second ".." to remove.
QString fun_NormPath(const QString& s_Path, PathFlavor e) {
    QString s_Drive, s_Rest;
    splitDrive(s_Path, e, s_Drive, s_Rest);
    QString s_Prefix = s_Drive;
    int i_Lead = 0;
    while (i_Lead < s_Rest.size() && isSep(s_Rest[i_Lead], e)) ++i_Lead;
    if (e == PathFlavor::Posix) {
        // POSIX keeps exactly two leading slashes; one or three and more become one.
        if (i_Lead == 2)
            s_Prefix = QStringLiteral("//");
        else if (i_Lead > 0)
            s_Prefix = QStringLiteral("/");
    } else if (i_Lead > 0) {
        // However many separators lead, one remains: "C:\\\x" becomes "C:\x".
        s_Prefix += QLatin1Char('\\');
    }
    const bool b_Rooted = i_Lead > 0;
    QStringList a_Out;
    for (const QString& s_Part : components(s_Rest.mid(i_Lead), e)) {
        if (s_Part.isEmpty() || s_Part == QLatin1String(".")) continue;
        if (s_Part == QLatin1String("..")) {
            // A ".." cancels a real component but not an earlier "..", otherwise "../../a" would
            // shrink to "a".
            if (!a_Out.isEmpty() && a_Out.last() != QLatin1String("..")) {
                a_Out.removeLast();
                continue;
            }
            if (b_Rooted) continue;  // ".." above the root stays at the root
        }
        a_Out.append(s_Part);
    }
    QString s_Result = s_Prefix + a_Out.join(sepOf(e));
    // All parts cancelled out, as in "a/..", which leaves the current directory.
    if (s_Result.isEmpty()) return QStringLiteral(".");
    return s_Result;
}

QString fun_AbsPath(const QString& s_Path, PathFlavor e) {
    if (isAbsolute(s_Path, e)) return fun_NormPath(s_Path, e);
    QString s_Cwd = QDir::currentPath();
    if (e == PathFlavor::Windows) s_Cwd = QDir::toNativeSeparators(s_Cwd);
    // Joined before normalising, so that a leading ".." climbs from the current directory: "../x"
    // in "/a/b" gives "/a/x".
    return fun_NormPath(s_Cwd + sepOf(e) + s_Path, e);
}

// Meant for comparing, not for opening: the text is lower-cased under both flavors, so on a
// case-sensitive system it may not name the same file.
QString fun_PathKey(const QString& s_Path, PathFlavor e) {
    return fun_AbsPath(s_Path, e).toLower();
}

// Skips the common leading parts, climbs once for each part left of the start, then descends.
// "/a/b/c" seen from "/a/d" shares one part and gives "../b/c". Paths on different drives have no
// relative form, hence none.
std::optional<QString> fun_RelPath(const QString& s_Path, const QString& s_Start, PathFlavor e) {
    QString s_PathDrive, s_StartDrive;
    const QStringList a_Path = absComponents(s_Path, e, s_PathDrive);
    const QStringList a_Start = absComponents(s_Start, e, s_StartDrive);
    if (!sameComponent(s_PathDrive, s_StartDrive, e)) return std::nullopt;
    int i_Common = 0;
    while (i_Common < a_Path.size() && i_Common < a_Start.size() &&
           sameComponent(a_Path[i_Common], a_Start[i_Common], e))
        ++i_Common;
    QStringList a_Out;
    for (int i = i_Common; i < a_Start.size(); ++i) a_Out.append(QStringLiteral(".."));
    for (int i = i_Common; i < a_Path.size(); ++i) a_Out.append(a_Path[i]);
    if (a_Out.isEmpty()) return QStringLiteral(".");
    return a_Out.join(sepOf(e));
}

// Gives the path below the root with forward slashes. The root itself gives an empty text, and a
// path outside it keeps its leading "..".
QString fun_RelativeItemPath(const QString& s_AbsPath, const QString& s_Root, PathFlavor e) {
    const auto s_Rel = fun_RelPath(s_AbsPath, s_Root, e);
    if (!s_Rel) return QStringLiteral("..");  // another drive: outside the root
    QString s_Result = *s_Rel;
    s_Result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (s_Result == QLatin1String(".")) return QString();
    return s_Result;
}

QString fun_RelativeFolderOf(const QString& s_AbsPath, const QString& s_Root, PathFlavor e) {
    const QString s_Item = fun_RelativeItemPath(s_AbsPath, s_Root, e);
    // Outside the root (another drive, or the root's parent): never the root itself.
    if (s_Item == QLatin1String("..")) return s_Item;
    // "docs/a.txt" gives "docs"; "a.txt" has no slash and lies directly in the root, which is the
    // empty folder.
    const int i_Slash = s_Item.lastIndexOf(QLatin1Char('/'));
    if (i_Slash < 0) return QString();
    const QString s_Folder = s_Item.left(i_Slash);
    return s_Folder == QLatin1String(".") ? QString() : s_Folder;
}

// Compares whole components, so "/data2" is not inside "/data" as a plain prefix test would claim.
bool fun_IsStrictlyInside(const QString& s_Path, const QString& s_Root, PathFlavor e) {
    QString s_PathDrive, s_RootDrive;
    const QStringList a_Path = absComponents(s_Path, e, s_PathDrive);
    const QStringList a_Root = absComponents(s_Root, e, s_RootDrive);
    // The size test rules out the root itself and its parents, and also keeps the index in the
    // loop below within a_Path.
    if (!sameComponent(s_PathDrive, s_RootDrive, e) || a_Path.size() <= a_Root.size()) return false;
    for (int i = 0; i < a_Root.size(); ++i)
        if (!sameComponent(a_Path[i], a_Root[i], e)) return false;
    return true;
}

QString fun_JoinLocalPath(const QString& s_Root, const QString& s_RelativeFolder, const QString& s_Name,
                          PathFlavor e) {
    QString s_Path = s_Root;
    for (const QString& s_Part : {s_RelativeFolder, s_Name}) {
        if (s_Part.isEmpty()) continue;
        // An empty root gets no separator, which would turn the relative parts into an absolute
        // path.
        if (!s_Path.isEmpty() && !isSep(s_Path.back(), e)) s_Path += sepOf(e);
        s_Path += s_Part;
    }
    // Normalising folds any ".." in the parts, so the result can leave the root; this function
    // does not check for that.
    return fun_NormPath(s_Path, e);
}

// A trailing separator leaves nothing after it, so "a/b/" gives an empty name.
QString fun_BaseName(const QString& s_Path, PathFlavor e) {
    QString s_Drive, s_Rest;
    splitDrive(s_Path, e, s_Drive, s_Rest);
    int i = s_Rest.size();
    while (i > 0 && !isSep(s_Rest[i - 1], e)) --i;
    return s_Rest.mid(i);
}

QString fun_DirName(const QString& s_Path, PathFlavor e) {
    QString s_Drive, s_Rest;
    splitDrive(s_Path, e, s_Drive, s_Rest);
    int i = s_Rest.size();
    while (i > 0 && !isSep(s_Rest[i - 1], e)) --i;
    QString s_Head = s_Rest.left(i);
    // Trailing separators go, unless the head is the root itself.
    int j = s_Head.size();
    while (j > 0 && isSep(s_Head[j - 1], e)) --j;
    // "/a//b" gives "/a", but for "/a" the head is only separators and stays "/".
    if (j > 0) s_Head = s_Head.left(j);
    return s_Drive + s_Head;
}

// "a.tar.GZ" gives "gz"; ".profile", "..rc" and "a." give an empty text.
QString fun_TypeByExtension(const QString& s_Name) {
    const int i_Dot = s_Name.lastIndexOf(QLatin1Char('.'));
    if (i_Dot <= 0) return QString();
    // Only dots at the very start: no extension.
    int i_FirstNonDot = 0;
    while (i_FirstNonDot < s_Name.size() && s_Name[i_FirstNonDot] == QLatin1Char('.')) ++i_FirstNonDot;
    if (i_Dot < i_FirstNonDot) return QString();
    return s_Name.mid(i_Dot + 1).toLower();
}

// Unlike fun_TypeByExtension, a leading dot counts here: ".profile" gives "profile".
QString fun_TypeByLastDot(const QString& s_Name) {
    const int i_Dot = s_Name.lastIndexOf(QLatin1Char('.'));
    if (i_Dot < 0) return QString();
    return s_Name.mid(i_Dot + 1).toLower();
}

bool fun_IsSafeName(const QString& s_Name, PathFlavor e) {
    if (s_Name.isEmpty() || s_Name == QLatin1String(".") || s_Name == QLatin1String("..")) return false;
    for (const QChar c : s_Name) {
        const ushort u = c.unicode();
        // Both separators are refused under either flavor, so that a name stays a single component
        // wherever it is used.
        if (u < 0x20 || u == 0x7f || c == QLatin1Char('/') || c == QLatin1Char('\\')) return false;
        if (e == PathFlavor::Windows && QStringLiteral("<>:\"|?*").contains(c)) return false;
    }
    if (e == PathFlavor::Windows) {
        // Windows drops trailing dots and blanks, so such a name would reach a different file.
        if (s_Name.endsWith(QLatin1Char('.')) || s_Name.endsWith(QLatin1Char(' '))) return false;
        // Device names hold in any letter case and with any extension: "nul.txt" has the stem
        // "NUL" and is refused.
        const QString s_Stem = s_Name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
        for (const char* s_Device : C_a_DeviceNames)
            if (s_Stem == QString::fromUtf8(s_Device)) return false;
    }
    return true;
}

bool fun_IsSafeRelativeFolder(const QString& s_Folder, PathFlavor e) {
    if (s_Folder.isEmpty()) return true;
    // Empty segments fail the name check, so a leading, trailing or doubled slash is refused, as
    // is "..". The empty folder, accepted above, stands for the root.
    for (const QString& s_Segment : s_Folder.split(QLatin1Char('/')))
        if (!fun_IsSafeName(s_Segment, e)) return false;
    return true;
}

std::optional<QString> fun_SafeLocalPath(const QString& s_Root, const std::optional<QString>& s_Folder,
                                         const QString& s_Name, PathFlavor e) {
    const QString s_RelFolder = s_Folder.value_or(QString());
    // An empty root is refused, since the path would otherwise be resolved against the current
    // directory.
    if (s_Root.isEmpty() || !fun_IsSafeName(s_Name, e) || !fun_IsSafeRelativeFolder(s_RelFolder, e))
        return std::nullopt;
    const QString s_Path = fun_JoinLocalPath(s_Root, s_RelFolder, s_Name, e);
    // Tested on the joined and normalised path, so the answer covers root, folder and name
    // together.
    if (!fun_IsStrictlyInside(s_Path, s_Root, e)) return std::nullopt;
    return s_Path;
}
