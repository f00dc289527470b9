#pragma once

// A download's body goes to a hidden sibling of the target (a name the watcher treats as
// temporary); only once the whole body is on disk does one rename put it in the target's
// place, so that a failure never leaves a truncated file where the user's copy was.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/md5_stream.h"
#include "utils/native_files.h"

// "." + name + "." + 12 random hexadecimal digits + ".part", cut to stay a valid file name.
std::string fun_DownloadTempName(const std::string& s_Name);
// Whether a file name has that shape for the target name (what a download cut off by the
// end of the program leaves behind).
bool fun_IsDownloadTempNameOf(const std::string& s_FileName, const std::string& s_TargetName);

// While one is open on a thread, the downloads committed there leave the flush of their folder
// (what makes a rename durable) to it: each folder noted is flushed once by met_Flush, which its
// owner runs before the rows that record those downloads become durable. A folder's one flush
// then serves every download of a group, where each used to wait for its own.
class FolderFlushes {
public:
    FolderFlushes();
    // Flushes what is still noted.
    ~FolderFlushes();
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    // The innermost one open on this thread, or none.
    static FolderFlushes* met_OnThisThread();
    void met_Note(const std::filesystem::path& u_Folder);
    // Any thread may call it.
    void met_Flush();
    // The folders noted and not flushed yet.
    std::vector<std::filesystem::path> met_Noted();

private:
    FolderFlushes* u_Outer;
    std::mutex u_Lock;
    std::vector<std::filesystem::path> a_Folders;  // under u_Lock
};

// Makes a folder's entries (a rename into it) durable; does nothing where that is not needed.
void fun_FlushFolder(const std::filesystem::path& u_Folder);

class DownloadWriter {
public:
    // f_BeforeCreate hears the temporary sibling's path before the file is created.
    explicit DownloadWriter(std::filesystem::path u_Target,
                            std::function<void(const std::filesystem::path&)> f_BeforeCreate = {})
        : u_Target(std::move(u_Target)), f_BeforeCreate(std::move(f_BeforeCreate)) {}
    // Anything not committed is removed.
    ~DownloadWriter();
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    bool met_IsOpen() const { return static_cast<bool>(u_File); }
    std::uint64_t met_Written() const { return i_Written; }

    // Each operation answers false with the error text in s_Error.
    bool met_Open(std::string& s_Error);
    bool met_Write(const char* p_Data, std::size_t i_Size, std::string& s_Error);
    // Makes the body durable, then puts it in place of the target in one step and makes the
    // rename durable (at once, or through the FolderFlushes open on this thread). f_BeforeReplace, when
    // given, hears the complete body's path and the MD5 of exactly the bytes written right before the replace
    // and may decline it: the body is then discarded, the target left as it is, and the answer is still true.
    bool met_Commit(
        std::string& s_Error,
        const std::function<bool(const std::filesystem::path&, const std::string&)>& f_BeforeReplace = {});
    void met_Discard();

private:
#ifdef __linux__
    // Hands the disk what has arrived so far, on a thread of its own.
    void met_FlushLoop();
#endif
    void met_StopFlusher();

    std::filesystem::path u_Target;
    std::function<void(const std::filesystem::path&)> f_BeforeCreate;
    std::filesystem::path u_TempPath;
    FilePtr u_File;
    std::uint64_t i_Written = 0;
    // Fed as the bytes go out, so that nobody reads the body back for its digest; a large body
    // is hashed on a thread of its own while the transfer goes on.
    Md5Behind u_Md5;
#ifdef __linux__
    static constexpr std::uint64_t C_i_FlushStep = 4u << 20;
    std::thread u_Flusher;
    std::mutex u_FlushMutex;
    std::condition_variable u_FlushWake;
    std::uint64_t i_Handed = 0;
    bool b_StopFlusher = false;
#endif
};
