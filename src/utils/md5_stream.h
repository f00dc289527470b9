#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
