/*
 * Writes a download's body into a hidden sibling of the target and renames it over the target once
 * the bytes are synced. met_Open creates the sibling, met_Write appends to it while counting and
 * hashing, and met_Commit syncs, closes, asks the caller and renames; the destructor removes a
 * body that was not renamed. On Linux a second thread starts the writeback of large bodies early,
 * told by the writer under a mutex how far it may go. A thread-local pointer tells met_Commit
 * whether an open FolderFlushes takes over the folder's flush.
 */
#include "services/download_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Stay within the 255-byte limit of a file name; cut on a character boundary.
std::string tempStem(const std::string& s_Name) {
    // The 19 bytes taken off are the leading dot, the dot after the stem, the 12 digits and
    // ".part", which leaves 236.
    constexpr std::size_t C_i_MaxStem = 255 - 1 - 1 - 12 - 5;
    std::string s_Stem = s_Name;
    if (s_Stem.size() > C_i_MaxStem) {
        // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut steps back to the
        // byte that starts it. With a three-byte character at bytes 235 to 237, the cut moves from
        // 236 to 235 and drops that character whole.
        std::size_t i_Cut = C_i_MaxStem;
        while (i_Cut > 0 && (static_cast<unsigned char>(s_Stem[i_Cut]) & 0xC0) == 0x80) --i_Cut;
        s_Stem.resize(i_Cut);
    }
    return s_Stem;
}

}  // namespace

std::string fun_DownloadTempName(const std::string& s_Name) {
    static thread_local std::mt19937_64 u_Random{std::random_device{}()};
    char a_Random[17];
    // The mask keeps 48 bits, at most 12 digits, and the format pads smaller values with zeros, so
    // the length is the fixed one that fun_IsDownloadTempNameOf checks.
    std::snprintf(a_Random, sizeof a_Random, "%012llx",
                  static_cast<unsigned long long>(u_Random() & 0xFFFFFFFFFFFFULL));
    return "." + tempStem(s_Name) + "." + a_Random + ".part";
}

bool fun_IsDownloadTempNameOf(const std::string& s_FileName, const std::string& s_TargetName) {
    const std::string s_Head = "." + tempStem(s_TargetName) + ".";
    // The size is compared first, so the offsets used after it stay inside the name. For "a.txt"
    // the head is 7 bytes and a match must be 7 + 12 + 5 = 24 bytes long.
    if (s_FileName.size() != s_Head.size() + 12 + 5 || s_FileName.compare(0, s_Head.size(), s_Head) != 0 ||
        s_FileName.compare(s_FileName.size() - 5, 5, ".part") != 0)
        return false;
    for (std::size_t i = s_Head.size(); i < s_Head.size() + 12; ++i) {
        const char c = s_FileName[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace {
thread_local FolderFlushes* t_u_Flushes = nullptr;
}

// Open objects nest like a stack through u_Outer, so one must be destroyed on the thread that made
// it, in reverse order of creation; otherwise the thread's pointer could name a destroyed object.
FolderFlushes::FolderFlushes() : u_Outer(t_u_Flushes) {
    t_u_Flushes = this;
}

FolderFlushes::~FolderFlushes() {
    t_u_Flushes = u_Outer;
    met_Flush();
}

FolderFlushes* FolderFlushes::met_OnThisThread() {
    return t_u_Flushes;
}

void FolderFlushes::met_Note(const fs::path& u_Folder) {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    if (std::find(a_Folders.begin(), a_Folders.end(), u_Folder) == a_Folders.end())
        a_Folders.push_back(u_Folder);
}

void FolderFlushes::met_Flush() {
    std::vector<fs::path> a_Now;
    {
        std::lock_guard<std::mutex> u_Guard(u_Lock);
        // The list is taken under the lock but flushed outside it, so a met_Note on another thread
        // does not wait for the disk. A folder noted after the swap belongs to the next flush.
        a_Now.swap(a_Folders);
    }
    for (const fs::path& u_Folder : a_Now) fun_FlushFolder(u_Folder);
}

std::vector<fs::path> FolderFlushes::met_Noted() {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return a_Folders;
}

void fun_FlushFolder(const fs::path& u_Folder) {
#ifndef _WIN32
    const int i_DirFd = ::open(u_Folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (i_DirFd >= 0) {
        ::fsync(i_DirFd);
        ::close(i_DirFd);
    }
#else
    (void)u_Folder;  // the rename was written through
#endif
}

DownloadWriter::~DownloadWriter() {
    met_StopFlusher();
    met_Discard();
}

bool DownloadWriter::met_Open(std::string& s_Error) {
    // Creation is exclusive, so an existing file is not overwritten: a taken name leads to a new
    // random one, up to 8 times, and another error ends the loop at once. f_BeforeCreate hears the
    // path of each attempt, including those that fail.
    for (int i_Try = 0; i_Try < 8; ++i_Try) {
        u_TempPath = u_Target.parent_path() /
                     fun_PathFromUtf8(fun_DownloadTempName(fun_PathToUtf8(u_Target.filename())));
        if (f_BeforeCreate) f_BeforeCreate(u_TempPath);
#ifdef _WIN32
        const int i_Fd =
            _wopen(u_TempPath.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (i_Fd >= 0) u_File.reset(_fdopen(i_Fd, "wb"));
#else
        u_File.reset(std::fopen(u_TempPath.c_str(), "wbx"));
#endif
        if (u_File) {
            // Without a buffer in the program, bytes counted in i_Written have already reached the
            // system, which the flusher relies on as it works on the bare descriptor.
            std::setvbuf(u_File.get(), nullptr, _IONBF, 0);
            return true;
        }
        if (errno != EEXIST) break;
    }
    const int i_Errno = errno;
    s_Error = fun_ErrnoText(i_Errno, fun_PathToUtf8(u_TempPath));
    // The file at this path is not this writer's, so the path is forgotten before met_Discard
    // could remove it.
    u_TempPath.clear();
    return false;
}

bool DownloadWriter::met_Write(const char* p_Data, std::size_t i_Size, std::string& s_Error) {
    if (i_Size == 0) return true;
    if (std::fwrite(p_Data, 1, i_Size, u_File.get()) != i_Size) {
        const int i_Errno = errno;
        s_Error = fun_ErrnoText(i_Errno, fun_PathToUtf8(u_TempPath));
        return false;
    }
    i_Written += i_Size;
    u_Md5.met_Add(p_Data, i_Size);
#ifdef __linux__
    // Hand the disk what has arrived so far, on a thread of its own, so that the
    // flush before the rename has little left to wait for.
    if (i_Written - i_Handed >= C_i_FlushStep) {
        if (!u_Flusher.joinable()) u_Flusher = std::thread([this] { met_FlushLoop(); });
        {
            std::lock_guard<std::mutex> u_Lock(u_FlushMutex);
            i_Handed = i_Written;
        }
        u_FlushWake.notify_one();
    }
#endif
    return true;
}

#ifdef __linux__
void DownloadWriter::met_FlushLoop() {
    const int i_Fd = fileno(u_File.get());
    std::uint64_t i_Done = 0;
    std::unique_lock<std::mutex> u_Lock(u_FlushMutex);
    while (true) {
        u_FlushWake.wait(u_Lock, [&] { return b_StopFlusher || i_Handed > i_Done; });
        if (b_StopFlusher) return;
        const std::uint64_t i_Upto = i_Handed;
        // The lock is released during the system call so that met_Write can move the mark on. If
        // it goes from 4 to 12 MiB meanwhile, the next round covers those 8 MiB in one call.
        u_Lock.unlock();
        ::sync_file_range(i_Fd, static_cast<off64_t>(i_Done), static_cast<off64_t>(i_Upto - i_Done),
                          SYNC_FILE_RANGE_WRITE);
        i_Done = i_Upto;
        u_Lock.lock();
    }
}
#endif

// Must run before the file is closed, because the loop uses its descriptor. A range still waiting
// is dropped, which loses nothing in met_Commit: its own sync covers the whole body. A second call
// finds no joinable thread and returns.
void DownloadWriter::met_StopFlusher() {
#ifdef __linux__
    if (!u_Flusher.joinable()) return;
    {
        std::lock_guard<std::mutex> u_Lock(u_FlushMutex);
        b_StopFlusher = true;
    }
    u_FlushWake.notify_one();
    u_Flusher.join();
#endif
}

// Needs a file opened by met_Open. When it answers false, the temporary file stays until
// met_Discard or the destructor removes it.
bool DownloadWriter::met_Commit(
    std::string& s_Error, const std::function<bool(const fs::path&, const std::string&)>& f_BeforeReplace) {
    met_StopFlusher();
    std::FILE* p_File = u_File.get();
    bool b_Ok = std::fflush(p_File) == 0;
#ifdef _WIN32
    b_Ok = b_Ok && _commit(_fileno(p_File)) == 0;
#else
    // The body's one sync: its data and the size it grew to. The background writeback of a large
    // body only starts the disk early, so this one waits for little.
#ifdef __linux__
    b_Ok = b_Ok && ::fdatasync(fileno(p_File)) == 0;
#else
    b_Ok = b_Ok && ::fsync(fileno(p_File)) == 0;
#endif
#endif
    const int i_Errno = errno;
    // The pointer is released so that u_File does not close the file again. The sync's errno was
    // saved first because fclose may overwrite it, and the earlier failure is the one reported.
    const bool b_Closed = std::fclose(u_File.release()) == 0;
    const int i_CloseErrno = errno;
    if (!b_Ok || !b_Closed) {
        s_Error = fun_ErrnoText(b_Ok ? i_CloseErrno : i_Errno, fun_PathToUtf8(u_TempPath));
        return false;
    }
    if (f_BeforeReplace && !f_BeforeReplace(u_TempPath, u_Md5.met_Hex())) {
        met_Discard();
        return true;
    }
    std::error_code u_Err;
    // A replaced file keeps the permissions the user gave it.
    if (fs::is_regular_file(u_Target, u_Err)) {
        const auto e_Perms = fs::status(u_Target, u_Err).permissions();
        // A failure to read or set the permissions does not stop the replace.
        if (!u_Err) fs::permissions(u_TempPath, e_Perms, u_Err);
    }
#ifdef _WIN32
    if (!MoveFileExW(u_TempPath.c_str(), u_Target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        s_Error = "[WinError " + std::to_string(GetLastError()) + "] cannot replace '" +
                  fun_PathToUtf8(u_Target) + "'";
        return false;
    }
#else
    if (::rename(u_TempPath.c_str(), u_Target.c_str()) != 0) {
        const int i_Errno = errno;
        s_Error = fun_ErrnoText(i_Errno, fun_PathToUtf8(u_Target));
        return false;
    }
    // The new name is durable only once the folder is: without this a crash may bring back the
    // old file, or nothing, under a record that already says the new body.
    const fs::path u_Folder = u_Target.parent_path().empty() ? fs::path(".") : u_Target.parent_path();
    if (FolderFlushes* u_Flushes = FolderFlushes::met_OnThisThread())
        u_Flushes->met_Note(u_Folder);
    else
        fun_FlushFolder(u_Folder);
#endif
    // The temporary name no longer exists after the rename, so the destructor has nothing left to
    // remove.
    u_TempPath.clear();
    return true;
}

void DownloadWriter::met_Discard() {
    // The file is closed before it is removed, since Windows refuses to delete it while this
    // handle is open. With an empty path nothing is removed, so repeated calls do no harm.
    u_File.reset();
    if (!u_TempPath.empty()) {
        std::error_code u_Err;
        fs::remove(u_TempPath, u_Err);
        u_TempPath.clear();
    }
}
