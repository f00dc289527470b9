#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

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

// MD5 of bytes handed in pieces, the same digits fun_FileMd5 gives for a file of those bytes.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;
    void met_Add(const char* p_Data, std::size_t i_Size);
    // The digest of everything added; the stream is spent afterwards.
    std::string met_Hex();

private:
    struct Context;
    std::unique_ptr<Context> u_Ctx;
};
