#pragma once

// The text of the error being handled, for the console lines of the pages' catch blocks.

#include <QString>

#include <exception>

inline QString fun_CurrentErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
