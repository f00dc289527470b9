/*
 * Locates the folder that holds "assets", reads style sheets out of it and limits window sizes to
 * the screen. Path requests go through one root search, which an override can replace, and sheet
 * text is kept by full path after the first successful read. A block request loads the whole sheet
 * and then cuts out the marked part. The override and the cache are shared without a lock, so
 * calls belong on one thread at a time.
 */
#include "ui/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>
#include <QStringDecoder>

#include <algorithm>
#include <stdexcept>

#include "utils/console.h"

namespace {

QString& fun_RootOverride() {
    static QString s_Root;
    return s_Root;
}

// Sheets are read once: every row and page asks for them again and again.
QHash<QString, QString>& fun_SheetCache() {
    static QHash<QString, QString> a_Cache;
    return a_Cache;
}

// An empty folder is refused first because QDir reads an empty path as the current directory,
// which might happen to hold "assets".
bool fun_HoldsAssets(const QString& s_Folder) {
    return !s_Folder.isEmpty() && QFileInfo(QDir(s_Folder).filePath("assets")).isDir();
}

QString fun_ResourceRoot() {
    // The override is taken as it stands, without checking that it holds "assets".
    if (!fun_RootOverride().isEmpty()) return fun_RootOverride();
    QStringList a_Candidates;
    // applicationDirPath needs an application object; before one exists only the compiled-in roots
    // can be tried.
    if (QCoreApplication::instance() != nullptr) {
        const QString s_AppDir = QCoreApplication::applicationDirPath();
        a_Candidates << s_AppDir << QDir(s_AppDir).filePath("../share/quorvel");
    }
#ifdef QUORVEL_BUILD_RESOURCE_ROOT
    a_Candidates << QStringLiteral(QUORVEL_BUILD_RESOURCE_ROOT);
#endif
#ifdef QUORVEL_SOURCE_RESOURCE_ROOT
    a_Candidates << QStringLiteral(QUORVEL_SOURCE_RESOURCE_ROOT);
#endif
    for (const QString& s_Candidate : a_Candidates) {
        if (fun_HoldsAssets(s_Candidate)) return QDir::cleanPath(s_Candidate);
    }
    // With no match the first candidate still gives a path, so a later warning can show where the
    // file was expected.
    return a_Candidates.isEmpty() ? QDir::currentPath() : QDir::cleanPath(a_Candidates.front());
}

}  // namespace

QString fun_GetResourcePath(const QString& s_RelativePath) {
    // The root is searched for again on each call. QDir::filePath returns an absolute argument
    // unchanged, so such a path bypasses the root.
    return QDir::cleanPath(QDir(fun_ResourceRoot()).filePath(s_RelativePath));
}

QString fun_LoadStylesheet(const QString& s_StylesheetName) {
    const QString s_StylesheetPath = fun_GetResourcePath(QStringLiteral("assets/") + s_StylesheetName);
    auto it = fun_SheetCache().constFind(s_StylesheetPath);
    if (it != fun_SheetCache().constEnd()) return it.value();
    if (!QFileInfo(s_StylesheetPath).isFile()) {
        fun_Print(QStringLiteral("Warning: Stylesheet '") + s_StylesheetName +
                  QStringLiteral("' not found at ") + QDir::toNativeSeparators(s_StylesheetPath));
        // A missing sheet is not cached: the next request looks on disk again and repeats the
        // warning.
        return QString();
    }
    QFile u_File(s_StylesheetPath);
    if (!u_File.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Cannot read stylesheet '%1': %2")
                                     .arg(s_StylesheetPath, u_File.errorString())
                                     .toStdString());
    }
    const QByteArray a_Bytes = u_File.readAll();
    QStringDecoder u_Decoder(QStringDecoder::Utf8);
    QString s_Text = u_Decoder(a_Bytes);
    // The decoder only knows about bad bytes once it has converted them, so this check follows the
    // conversion. Throwing here keeps damaged text out of the cache.
    if (u_Decoder.hasError()) {
        throw std::runtime_error(
            QStringLiteral("Stylesheet '%1' is not UTF-8 text").arg(s_StylesheetPath).toStdString());
    }
    fun_SheetCache().insert(s_StylesheetPath, s_Text);
    return s_Text;
}

QString fun_ExtractStylesheetBlock(const QString& s_SheetText, const QString& s_StylesheetName,
                                   const QString& s_BlockName) {
    // Returns without a warning, since a missing sheet has already been reported by the loader.
    if (s_SheetText.isEmpty()) return QString();
    const QString s_Begin = QStringLiteral("/* BEGIN_BLOCK:") + s_BlockName + QStringLiteral(" */");
    const QString s_End = QStringLiteral("/* END_BLOCK:") + s_BlockName + QStringLiteral(" */");
    const qsizetype i_Begin = s_SheetText.indexOf(s_Begin);
    const qsizetype i_End = s_SheetText.indexOf(s_End);
    if (i_Begin < 0 || i_End < 0 || i_End <= i_Begin) {
        fun_Print(QStringLiteral("Warning: Block '") + s_BlockName +
                  QStringLiteral("' not found in stylesheet '") + s_StylesheetName + QStringLiteral("'"));
        return QString();
    }
    const qsizetype i_From = i_Begin + s_Begin.size();
    return s_SheetText.mid(i_From, i_End - i_From).trimmed();
}

QString fun_LoadStylesheetBlock(const QString& s_StylesheetName, const QString& s_BlockName) {
    return fun_ExtractStylesheetBlock(fun_LoadStylesheet(s_StylesheetName), s_StylesheetName, s_BlockName);
}

QString fun_GetImagePath(const QString& s_ImageName) {
    return fun_GetResourcePath(QStringLiteral("assets/images/") + s_ImageName);
}

QString fun_GetIconPath() {
    return fun_GetImagePath(QStringLiteral("favicon.ico"));
}

std::optional<QRect> fun_PrimaryAvailableGeometry() {
    // A plain QCoreApplication has no screens, so the type of the application object is checked,
    // not just its presence.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return std::nullopt;
    QScreen* u_Screen = QGuiApplication::primaryScreen();
    if (u_Screen == nullptr) return std::nullopt;
    return u_Screen->availableGeometry();
}

QSize fun_GetSafeMinimumSizeFor(const std::optional<QRect>& u_Available, int i_DesiredWidth,
                                int i_DesiredHeight, int i_Padding) {
    if (!u_Available.has_value()) return QSize(i_DesiredWidth, i_DesiredHeight);
    // With a width of 1366 and padding 16 the limit is 1350: a desired 1400 becomes 1350 and 900
    // stays 900. The floor of 320 wins on a tiny area, even if the result is then larger than the
    // area.
    const int i_MaxWidth = std::max(320, u_Available->width() - i_Padding);
    const int i_MaxHeight = std::max(320, u_Available->height() - i_Padding);
    return QSize(std::min(i_DesiredWidth, i_MaxWidth), std::min(i_DesiredHeight, i_MaxHeight));
}

QSize fun_GetSafeMinimumSize(int i_DesiredWidth, int i_DesiredHeight, int i_Padding) {
    try {
        return fun_GetSafeMinimumSizeFor(fun_PrimaryAvailableGeometry(), i_DesiredWidth, i_DesiredHeight,
                                         i_Padding);
    } catch (...) {
        return QSize(i_DesiredWidth, i_DesiredHeight);
    }
}

void fun_SetResourceRootForTesting(const QString& s_Root) {
    fun_RootOverride() = s_Root;
    // A test may rewrite files under the same folder, and a cached sheet would hide the new text.
    fun_SheetCache().clear();
}
