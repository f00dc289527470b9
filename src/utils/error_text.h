#pragma once

// Error texts as the engine's log lines show them.

#include <QString>

#include <exception>
#include <system_error>

QString fun_ErrorText(const std::exception& e);
// "[Errno N] text: 'path'", the form file-system errors are printed in.
QString fun_OsErrorText(const std::error_code& u_Err, const QString& s_Path);
