#pragma once

#include <QString>

#include <stdexcept>

inline constexpr int C_i_ChunkSize = 8192;

// A failure to find, open or read a file. b_NotFound tells the missing file apart.
class FileError : public std::runtime_error {
public:
    FileError(bool b_NotFound, const std::string& s_Message)
        : std::runtime_error(s_Message), b_NotFound(b_NotFound) {}
    bool met_IsNotFound() const { return b_NotFound; }

private:
    bool b_NotFound;
};

// MD5 of the file's bytes as 32 lower-case hexadecimal digits, read in chunks of
// C_i_ChunkSize bytes so that memory stays bounded whatever the size.
QString fun_FileMd5(const QString& s_FilePath);
