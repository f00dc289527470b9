#include "services/sync_internal.h"

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

ProbeResult fun_ProbeReadable(const std::filesystem::path& u_Path) {
#ifdef _WIN32
    HANDLE h =
        CreateFileW(u_Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD i_Err = GetLastError();
        if (i_Err == ERROR_FILE_NOT_FOUND || i_Err == ERROR_PATH_NOT_FOUND)
            return {ProbeResult::Kind::Missing, {}};
        return {i_Err == ERROR_ACCESS_DENIED ? ProbeResult::Kind::Denied : ProbeResult::Kind::Locked,
                QStringLiteral("[WinError %1]").arg(i_Err)};
    }
    char c_Byte;
    DWORD i_Read = 0;
    const BOOL b_Ok = ReadFile(h, &c_Byte, 1, &i_Read, nullptr);
    const DWORD i_Err = GetLastError();
    CloseHandle(h);
    if (!b_Ok) return {ProbeResult::Kind::Locked, QStringLiteral("[WinError %1]").arg(i_Err)};
    return {ProbeResult::Kind::Readable, {}};
#else
    std::FILE* f = std::fopen(u_Path.c_str(), "rb");
    const int i_OpenErrno = errno;  // the path text below may change errno
    const QString s_Path = QString::fromStdString(u_Path.string());
    if (!f) {
        const std::error_code u_Err(i_OpenErrno, std::generic_category());
        if (u_Err == std::errc::no_such_file_or_directory) return {ProbeResult::Kind::Missing, {}};
        const bool b_Denied =
            u_Err == std::errc::permission_denied || u_Err == std::errc::operation_not_permitted;
        return {b_Denied ? ProbeResult::Kind::Denied : ProbeResult::Kind::Locked,
                fun_OsErrorText(u_Err, s_Path)};
    }
    char c_Byte;
    const size_t i_Read = std::fread(&c_Byte, 1, 1, f);
    const bool b_Error = i_Read == 0 && std::ferror(f);
    const int i_Errno = errno;
    std::fclose(f);
    if (b_Error)
        return {ProbeResult::Kind::Locked,
                fun_OsErrorText(std::error_code(i_Errno, std::generic_category()), s_Path)};
    return {ProbeResult::Kind::Readable, {}};
#endif
}
