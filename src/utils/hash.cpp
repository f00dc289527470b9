/*
 * Computes MD5 digests through OpenSSL, for a whole file or for bytes that arrive in pieces.
 * Md5Behind feeds its Md5Stream directly at first, then hands it to a thread and passes further
 * bytes through a ring buffer. The caller advances i_In and the thread advances i_Out, both under
 * u_Lock, and two condition variables signal bytes to hash and room to write. The thread must be
 * joined before the digest is finished.
 */
#include "utils/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "utils/md5_stream.h"
#include "utils/native_files.h"

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// 32 lower-case hexadecimal digits of a finished digest.
std::string finishHex(EVP_MD_CTX* p_Ctx) {
    unsigned char a_Digest[EVP_MAX_MD_SIZE];
    unsigned int i_Len = 0;
    EVP_DigestFinal_ex(p_Ctx, a_Digest, &i_Len);
    static const char* C_s_Hex = "0123456789abcdef";
    std::string s_Hex;
    s_Hex.reserve(i_Len * 2);
    for (unsigned int i = 0; i < i_Len; ++i) {
        // High half first: the byte 0x3f gives "3", then "f".
        s_Hex.push_back(C_s_Hex[a_Digest[i] >> 4]);
        s_Hex.push_back(C_s_Hex[a_Digest[i] & 0xf]);
    }
    return s_Hex;
}

}  // namespace

struct Md5Stream::Context {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> u_Evp{EVP_MD_CTX_new()};
};

Md5Stream::Md5Stream() : u_Ctx(std::make_unique<Context>()) {
    if (!u_Ctx->u_Evp || EVP_DigestInit_ex(u_Ctx->u_Evp.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest unavailable");
}

// Defined here because unique_ptr can delete Context only where the type is complete.
Md5Stream::~Md5Stream() = default;

void Md5Stream::met_Add(const char* p_Data, std::size_t i_Size) {
    if (i_Size > 0) EVP_DigestUpdate(u_Ctx->u_Evp.get(), p_Data, i_Size);
}

std::string Md5Stream::met_Hex() {
    return finishHex(u_Ctx->u_Evp.get());
}

Md5Behind::~Md5Behind() {
    // A std::thread destroyed while joinable ends the program, and this one also uses the members
    // about to go.
    met_StopThread(false);
}

void Md5Behind::met_Add(const char* p_Data, std::size_t i_Size) {
    if (!u_Thread.joinable()) {
        // A total of exactly 1 MiB stays in place; the piece that passes it goes to the thread
        // whole.
        if (b_InPlace || i_Inline + i_Size <= C_i_InlineBytes) {
            u_Md5.met_Add(p_Data, i_Size);
            i_Inline += i_Size;
            return;
        }
        try {
            // Sized before the thread starts, since met_Run reads it and a later resize could move
            // it.
            a_Buffer.resize(C_i_BufferBytes);
            u_Thread = std::thread([this] { met_Run(); });
        } catch (const std::exception&) {
            // No thread (or no memory) for it: the rest is hashed in place, as a short stream is.
            b_InPlace = true;
            u_Md5.met_Add(p_Data, i_Size);
            return;
        }
    }
    while (i_Size > 0) {
        std::size_t n = 0;
        std::uint64_t i_At = 0;
        {
            std::unique_lock<std::mutex> u_Guard(u_Lock);
            u_Room.wait(u_Guard, [&] { return i_In - i_Out < C_i_BufferBytes; });
            i_At = i_In % C_i_BufferBytes;
            // The smallest of what is left, the free room and the stretch before the wrap. With
            // i_In at 5 MiB and i_Out at 2 MiB, i_At is 1 MiB and at most 1 MiB fits.
            n = std::min<std::uint64_t>({i_Size, C_i_BufferBytes - (i_In - i_Out), C_i_BufferBytes - i_At});
        }
        // The thread reads only below i_In, so this stretch is the caller's until it is counted.
        std::memcpy(a_Buffer.data() + i_At, p_Data, n);
        {
            std::lock_guard<std::mutex> u_Guard(u_Lock);
            i_In += n;
        }
        u_Filled.notify_one();
        p_Data += n;
        i_Size -= n;
    }
}

void Md5Behind::met_Run() {
    constexpr std::uint64_t C_i_Step = 256u << 10;
    std::unique_lock<std::mutex> u_Guard(u_Lock);
    while (true) {
        u_Filled.wait(u_Guard, [&] { return b_Drop || b_Closed || i_In > i_Out; });
        // Closing alone does not end the loop while bytes remain; dropping does.
        if (b_Drop || i_In == i_Out) return;
        const std::uint64_t i_At = i_Out % C_i_BufferBytes;
        // Small steps give room back to a waiting caller early and let a drop be noticed between
        // them.
        const std::uint64_t n = std::min({i_In - i_Out, C_i_BufferBytes - i_At, C_i_Step});
        // Hashing runs unlocked so the caller can go on copying. i_Out moves only afterwards,
        // which keeps this stretch from being overwritten meanwhile.
        u_Guard.unlock();
        u_Md5.met_Add(a_Buffer.data() + i_At, static_cast<std::size_t>(n));
        u_Guard.lock();
        i_Out += n;
        u_Room.notify_one();
    }
}

void Md5Behind::met_StopThread(bool b_Finish) {
    // Also the way out when the destructor follows met_Hex, which has already joined.
    if (!u_Thread.joinable()) return;
    {
        std::lock_guard<std::mutex> u_Guard(u_Lock);
        b_Closed = true;
        b_Drop = !b_Finish;
    }
    u_Filled.notify_one();
    u_Thread.join();
}

std::string Md5Behind::met_Hex() {
    met_StopThread(true);
    return u_Md5.met_Hex();
}

QString fun_FileMd5(const QString& s_FilePath) {
    const std::filesystem::path u_Path = fun_PathFromUtf8(s_FilePath.toStdString());
    std::error_code u_Err;
    // A path whose existence cannot even be checked counts as missing, as an existence test answers.
    if (!std::filesystem::exists(u_Path, u_Err)) {
        throw FileError(true, "File not found: " + s_FilePath.toStdString());
    }
    const FilePtr u_File = fun_OpenForReading(u_Path);
    if (!u_File) {
        const int i_Errno = errno;
        // The file can vanish between the existence test and the open, so ENOENT still counts as
        // not found.
        throw FileError(i_Errno == ENOENT, fun_ErrnoText(i_Errno, s_FilePath.toStdString()));
    }

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> u_Ctx(EVP_MD_CTX_new());
    if (!u_Ctx || EVP_DigestInit_ex(u_Ctx.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest unavailable");
    }
    unsigned char a_Buffer[C_i_ChunkSize];
    while (true) {
        const size_t i_Read = std::fread(a_Buffer, 1, sizeof a_Buffer, u_File.get());
        if (i_Read > 0) EVP_DigestUpdate(u_Ctx.get(), a_Buffer, i_Read);
        // A short read means the end or an error, and only the stream's flags tell which.
        if (i_Read < sizeof a_Buffer) {
            if (std::ferror(u_File.get())) {
                const int i_Errno = errno;
                throw FileError(false, fun_ErrnoText(i_Errno, s_FilePath.toStdString()));
            }
            if (std::feof(u_File.get())) break;
        }
    }
    unsigned char a_Digest[EVP_MAX_MD_SIZE];
    unsigned int i_Len = 0;
    EVP_DigestFinal_ex(u_Ctx.get(), a_Digest, &i_Len);
    static const char* C_s_Hex = "0123456789abcdef";
    QString s_Hex;
    s_Hex.reserve(static_cast<int>(i_Len) * 2);
    for (unsigned int i = 0; i < i_Len; ++i) {
        s_Hex.append(QLatin1Char(C_s_Hex[a_Digest[i] >> 4]));
        s_Hex.append(QLatin1Char(C_s_Hex[a_Digest[i] & 0xf]));
    }
    return s_Hex;
}
