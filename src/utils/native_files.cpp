/*
 * Converts between UTF-8 text and native paths, formats errno values and opens files for
 * unbuffered binary reading.
 */
#include "utils/native_files.h"

#include <cstring>

std::filesystem::path fun_PathFromUtf8(const std::string& s_Utf8) {
    // The char8_t string marks the bytes as UTF-8; path would read a plain std::string in the
    // native narrow encoding.
    std::u8string s_U8(s_Utf8.begin(), s_Utf8.end());
    return std::filesystem::path(s_U8);
}

std::string fun_PathToUtf8(const std::filesystem::path& u_Path) {
    const std::u8string s_U8 = u_Path.u8string();
    return std::string(s_U8.begin(), s_U8.end());
}

std::string fun_ErrnoText(int i_Errno, const std::string& s_Path) {
    return "[Errno " + std::to_string(i_Errno) + "] " + std::strerror(i_Errno) + ": '" + s_Path + "'";
}

FilePtr fun_OpenForReading(const std::filesystem::path& u_Path) {
#ifdef _WIN32
    FilePtr u_File(_wfopen(u_Path.c_str(), L"rb"));
#else
    FilePtr u_File(std::fopen(u_Path.c_str(), "rb"));
#endif
    // Has to come before the first read, as setvbuf is only valid on an untouched stream.
    if (u_File) std::setvbuf(u_File.get(), nullptr, _IONBF, 0);
    return u_File;
}
