/*
 * Maps a path to a MIME type by the last extension of its file name, looked up in a table built
 * into the program. The system's own type registry and the file's content play no part, so a
 * renamed file gets the type of its new name. Whatever has no extension, or one the table lacks,
 * gets the general binary type.
 */
#include "services/mime_types.h"

#include <QFileInfo>

#include <string>
#include <unordered_map>

namespace {

// Keys are lower case and without the dot, because the lookup lowers the extension first; a key
// with a capital letter would never match.
const std::unordered_map<std::string, const char*>& mimeTable() {
    // Built on the first call and kept until the program ends. The language makes this first
    // initialisation happen once even when several threads arrive together, and afterwards the
    // table is only read, so no lock is needed.
    static const std::unordered_map<std::string, const char*> u_Table = {
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"xml", "text/xml"},
        {"md", "text/markdown"},
        {"rtf", "application/rtf"},
        {"ics", "text/calendar"},
        {"vcf", "text/vcard"},
        {"eml", "message/rfc822"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/x-wav"},
        {"ogg", "audio/ogg"},
        {"flac", "audio/flac"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"},
        {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},
        {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"wmv", "video/x-ms-wmv"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tgz", "application/gzip"},
        {"tar", "application/x-tar"},
        {"bz2", "application/x-bzip2"},
        {"xz", "application/x-xz"},
        {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"doc", "application/msword"},
        {"dot", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"odp", "application/vnd.oasis.opendocument.presentation"},
        {"epub", "application/epub+zip"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"sh", "application/x-sh"},
        {"py", "text/x-python"},
        {"exe", "application/x-msdownload"},
        {"msi", "application/x-msi"},
    };
    return u_Table;
}

}  // namespace

QString fun_MimeTypeForPath(const QString& s_Path) {
    // The extension as splitext sees it: leading dots start none (".bashrc" has none).
    const QString s_Name = QFileInfo(s_Path).fileName();
    // Counts the leading dots, so that i_Start is the place of the first other character. A path
    // that ends in a slash gives an empty name, and the loop stops at once.
    int i_Start = 0;
    while (i_Start < s_Name.size() && s_Name[i_Start] == QLatin1Char('.')) ++i_Start;
    const int i_Dot = s_Name.lastIndexOf(QLatin1Char('.'));
    // For ".bashrc" the last dot is at 0 and i_Start is 1, so there is no extension; a name
    // without a dot gives -1 and fails as well. "Report.PDF" has its dot at 6 and passes.
    if (i_Dot > i_Start) {
        // Only the part after the last dot counts: "archive.tar.gz" is looked up as "gz". A name
        // ending in a dot gives an empty key, which the table does not hold.
        const std::string s_Ext = s_Name.mid(i_Dot + 1).toLower().toStdString();
        const auto it = mimeTable().find(s_Ext);
        if (it != mimeTable().end()) return QString::fromLatin1(it->second);
    }
    return QStringLiteral("application/octet-stream");
}
