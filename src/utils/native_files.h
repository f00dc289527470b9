#pragma once

// Paths as UTF-8 text and plain C file handles. Standard library only, so that the
// installer tool shares it with the desktop program.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

// UTF-8 text to a native path and back, never through the ANSI code page.
std::filesystem::path fun_PathFromUtf8(const std::string& s_Utf8);
std::string fun_PathToUtf8(const std::filesystem::path& u_Path);

// "[Errno 2] No such file or directory: '/x'", the form file errors are shown in.
// Callers copy errno first: building the path text may change it.
std::string fun_ErrnoText(int i_Errno, const std::string& s_Path);

struct FileCloser {
    void operator()(std::FILE* p_File) const { std::fclose(p_File); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file for binary reading without a stdio buffer (large reads go straight into
// the caller's); null with errno set when it cannot be opened.
FilePtr fun_OpenForReading(const std::filesystem::path& u_Path);
