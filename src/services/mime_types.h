#pragma once

// MIME types of uploads, by extension: one fixed table, so that every platform sends the same.

#include <QString>

// MIME type by the file name's extension, else "application/octet-stream".
QString fun_MimeTypeForPath(const QString& s_Path);
