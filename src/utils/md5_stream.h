#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The same digest, taken on a thread of its own once more than C_i_InlineBytes have come, so that
// hashing a long stream overlaps whatever the caller does between two pieces (a transfer, a
// write). The caller only copies each piece into a bounded buffer, and waits only when the hash
// falls C_i_BufferBytes behind. Short streams are hashed in place: no thread for them.
class Md5Behind {
public:
    static constexpr std::size_t C_i_InlineBytes = 1u << 20;
    static constexpr std::size_t C_i_BufferBytes = 4u << 20;

    Md5Behind() = default;
    // Stops the thread; what it had not hashed yet is dropped.
    ~Md5Behind();
    Md5Behind(const Md5Behind&) = delete;
    Md5Behind& operator=(const Md5Behind&) = delete;
    void met_Add(const char* p_Data, std::size_t i_Size);
    // Waits for the hash to reach the last byte added; spent afterwards.
    std::string met_Hex();

private:
    void met_Run();
    void met_StopThread(bool b_Finish);

    // The caller's alone until the thread starts, then the thread's alone until it is joined.
    Md5Stream u_Md5;
    std::uint64_t i_Inline = 0;
    bool b_InPlace = false;
    std::vector<char> a_Buffer;
    std::mutex u_Lock;
    std::condition_variable u_Room, u_Filled;
    // Bytes put into the buffer and bytes hashed from it, counted from the thread's start.
    std::uint64_t i_In = 0, i_Out = 0;      // under u_Lock
    bool b_Closed = false, b_Drop = false;  // under u_Lock
    std::thread u_Thread;
};
