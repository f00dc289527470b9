/*
 * Turns exceptions and system error codes into log text, taking their messages to be UTF-8.
 */
#include "utils/error_text.h"

QString fun_ErrorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

QString fun_OsErrorText(const std::error_code& u_Err, const QString& s_Path) {
    return QStringLiteral("[Errno %1] %2: '%3'")
        .arg(u_Err.value())
        .arg(QString::fromStdString(u_Err.message()), s_Path);
}
