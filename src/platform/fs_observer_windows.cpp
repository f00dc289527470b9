// Windows backend of the file-system observer: one ReadDirectoryChangesW watch on the
// folder with its whole subtree, overlapped, so that a stop can wake the thread.
//
// Windows reports names relative to the watched folder, in UTF-16; they become UTF-8
// at the interface. A rename within the folder arrives as an old-name record followed
// by a new-name record; moves across the folder's boundary arrive as removals and
// additions. Removed items cannot be examined, so deletions carry no folder flag.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
// The find flags used by met_ListTree (FindExInfoBasic, FIND_FIRST_EX_LARGE_FETCH) came with
// Windows 7, which is 0x0601. A level set by the build is kept.
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <unordered_map>
#include <vector>

#include "platform/fs_observer.h"
#include "platform/fs_observer_common.h"

namespace {

using Clock = std::chrono::steady_clock;
using fs_observer_detail::fun_IsAtOrBelow;

// Last-access changes are left out, so reading a file gives no event. Attribute and security
// changes arrive as plain modifications.
constexpr DWORD C_i_NotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                   FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                   FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SECURITY;
// 64 KiB: the most a watch on a network share accepts.
constexpr DWORD C_i_BufferBytes = 64 * 1024;
// Milliseconds of quiet after which the loop forgets pending scan records; not used while an old
// name waits for its partner.
constexpr DWORD C_i_ScanRecordIdleMs = 1000;

// Asks for the length first, then converts. The length is passed explicitly, so no terminator is
// counted: the two UTF-8 bytes of "é" give one wide character. The early return is needed because
// the call rejects a length of zero.
std::wstring fun_Widen(const std::string& s_Text) {
    if (s_Text.empty()) return {};
    const int i_Len =
        MultiByteToWideChar(CP_UTF8, 0, s_Text.data(), static_cast<int>(s_Text.size()), nullptr, 0);
    if (i_Len <= 0) return {};
    std::wstring s_Wide(static_cast<size_t>(i_Len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s_Text.data(), static_cast<int>(s_Text.size()), s_Wide.data(), i_Len);
    return s_Wide;
}

// The same two steps in reverse. With no flags set, an unpaired surrogate in a file name becomes a
// replacement character instead of failing the conversion, so such a name does not convert back to
// itself.
std::string fun_Narrow(const std::wstring& s_Wide) {
    if (s_Wide.empty()) return {};
    const int i_Len = WideCharToMultiByte(CP_UTF8, 0, s_Wide.data(), static_cast<int>(s_Wide.size()), nullptr,
                                          0, nullptr, nullptr);
    if (i_Len <= 0) return {};
    std::string s_Text(static_cast<size_t>(i_Len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s_Wide.data(), static_cast<int>(s_Wide.size()), s_Text.data(), i_Len,
                        nullptr, nullptr);
    return s_Text;
}

// With ALLOCATE_BUFFER the system allocates the text and stores its address in s_Buffer, hence the
// cast and the LocalFree. System messages end in a line break, which is trimmed so the text can
// stand inside a longer message; a code without a text gives, for example, "error 1234".
std::string fun_ErrorText(DWORD i_Error) {
    wchar_t* s_Buffer = nullptr;
    const DWORD i_Len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        i_Error, 0, reinterpret_cast<wchar_t*>(&s_Buffer), 0, nullptr);
    std::wstring s_Text = i_Len && s_Buffer ? std::wstring(s_Buffer, i_Len) : std::wstring();
    if (s_Buffer) LocalFree(s_Buffer);
    while (!s_Text.empty() && (s_Text.back() == L'\n' || s_Text.back() == L'\r' || s_Text.back() == L' '))
        s_Text.pop_back();
    std::string s_Result = fun_Narrow(s_Text);
    return s_Result.empty() ? "error " + std::to_string(i_Error) : s_Result;
}

// Compares one UTF-16 unit at a time, so strings of different length are never equal. Lower-casing
// follows the current C locale.
bool fun_EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

// A drive root already ends in a separator: "C:\" and "a" give "C:\a", while "C:\data" and "a"
// give "C:\data\a".
std::wstring fun_JoinW(const std::wstring& s_Base, const std::wstring& s_Name) {
    if (!s_Base.empty() && s_Base.back() == L'\\') return s_Base + s_Name;
    return s_Base + L"\\" + s_Name;
}

// The folder as the observer reports it: "\" separators, no trailing separator except
// after a drive ("C:\").
std::wstring fun_CleanRoot(std::wstring s_Root) {
    std::replace(s_Root.begin(), s_Root.end(), L'/', L'\\');
    // "C:/data/" ends as "C:\data". "C:\" is kept whole because "C:" alone means the current
    // folder of that drive.
    while (s_Root.size() > 1 && s_Root.back() == L'\\' && !(s_Root.size() == 3 && s_Root[1] == L':'))
        s_Root.pop_back();
    return s_Root;
}

// A copy of one change record, so that the buffer can be handed back to the system before the
// record is handled.
struct Record {
    DWORD i_Action = 0;
    std::wstring s_Name;  // relative to the watched folder
};

struct TreeEntry {
    std::wstring s_Relative;  // below the scanned folder, "\"-separated
    bool b_Directory = false;
};

// One OVERLAPPED and one buffer serve all requests, so at most one request may be in flight;
// b_ReadPending tracks it. met_Start makes the first request, then the observer's thread runs
// met_Run, where each completion is parsed, the next request made and the records handled. The
// thread holds a shared pointer to the object, so the object outlives the loop.
class WindowsCore : public std::enable_shared_from_this<WindowsCore> {
public:
    WindowsCore(FsObserverCallbacks u_Callbacks, FsObserverOptions u_Options)
        : u_Callbacks(std::move(u_Callbacks)), u_Options(u_Options) {
        // Manual reset, and never reset: a stop that comes before the thread waits is still seen
        // at the next wait.
        h_Wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        u_Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // 65536 bytes are 16384 DWORDs. The vector is not resized afterwards, since the system
        // writes to its memory while a request is pending.
        a_Buffer.resize(C_i_BufferBytes / sizeof(DWORD));
    }

    ~WindowsCore() {
        // Must come before the handles are closed: waiting for the cancelled request uses the
        // event in u_Overlapped.
        met_CloseWatch();
        if (u_Overlapped.hEvent) CloseHandle(u_Overlapped.hEvent);
        if (h_Wake) CloseHandle(h_Wake);
    }

    bool met_Start(const std::string& s_RootIn) {
        std::string s_Error;
        if (!u_Life.met_Claim(s_Error)) return met_Fail(s_Error);
        if (!h_Wake || !u_Overlapped.hEvent)
            return met_Fail("cannot create events: " + fun_ErrorText(GetLastError()));

        // The wide form goes to system calls, the UTF-8 form into reports. Both come from the
        // cleaned text, so reported paths start with s_Root exactly and met_Emit can recognise the
        // folder itself.
        s_RootW = fun_CleanRoot(fun_Widen(s_RootIn));
        s_Root = fun_Narrow(s_RootW);
        // An empty path, which also results from a failed conversion, is turned away without
        // asking the system.
        const DWORD i_Attrs = s_RootW.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(s_RootW.c_str());
        if (i_Attrs == INVALID_FILE_ATTRIBUTES || !(i_Attrs & FILE_ATTRIBUTE_DIRECTORY))
            return met_Fail("not a folder: " + s_RootIn);

        // Backup semantics are required to open a folder at all. Sharing deletion lets other
        // programs rename or delete the folder while it is watched; met_OnCompletion then notices
        // that it went.
        h_Dir = CreateFileW(s_RootW.c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (h_Dir == INVALID_HANDLE_VALUE)
            return met_Fail("cannot open " + s_RootIn + ": " + fun_ErrorText(GetLastError()));
        // Where the handle leads now, for comparison after each completion. If it cannot be found
        // out, it stays empty and the comparison is left out.
        s_FinalAtStart = met_FinalPath();
        // Changes are recorded from the first request on, so it is made before start() answers.
        if (!met_IssueRead()) {
            // Taken before met_CloseWatch, whose own system calls may overwrite the last error.
            const DWORD i_Error = GetLastError();
            met_CloseWatch();
            return met_Fail("cannot watch " + s_RootIn + ": " + fun_ErrorText(i_Error));
        }
        if (!u_Life.met_Launch([u_Self = shared_from_this()] { u_Self->met_Run(); }, s_Error)) {
            met_CloseWatch();
            return met_Fail(s_Error);
        }
        return true;
    }

    void met_Stop() {
        // The flag is set before the event, so the woken thread finds the request when it checks
        // met_Stopping.
        u_Life.met_RequestStop();
        if (h_Wake) SetEvent(h_Wake);
    }

    // Start-at-most-once, stop, timed join and the last start error; the public observer reads it.
    fs_observer_detail::Lifecycle u_Life;

private:
    bool met_Fail(const std::string& s_Error) { return u_Life.met_Fail(s_Error); }

    bool met_Stopping() const { return u_Life.met_StopRequested(); }

    bool met_IssueRead() {
        // The event is still signalled from the last completion; it is cleared before the new
        // request so that the next wait does not return at once for old news.
        ResetEvent(u_Overlapped.hEvent);
        // TRUE asks for the whole subtree. Success means that the request was accepted, not that
        // there are changes; the byte count comes later from GetOverlappedResult.
        b_ReadPending = ReadDirectoryChangesW(h_Dir, a_Buffer.data(), C_i_BufferBytes, TRUE, C_i_NotifyFilter,
                                              nullptr, &u_Overlapped, nullptr) != FALSE;
        return b_ReadPending;
    }

    // Cancels a request in flight and waits for it, so the system never writes into a
    // buffer we no longer own.
    void met_CloseWatch() {
        // Makes a second call harmless: met_Run closes the watch at its end and the destructor
        // calls this again.
        if (h_Dir == INVALID_HANDLE_VALUE) return;
        if (b_ReadPending) {
            // The cancel may find the request already completed. The waiting GetOverlappedResult
            // below returns in either case, and its outcome does not matter here.
            CancelIoEx(h_Dir, &u_Overlapped);
            DWORD i_Bytes = 0;
            GetOverlappedResult(h_Dir, &u_Overlapped, &i_Bytes, TRUE);
            b_ReadPending = false;
        }
        CloseHandle(h_Dir);
        h_Dir = INVALID_HANDLE_VALUE;
    }

    std::wstring met_FinalPath() const {
        std::wstring s_Path(MAX_PATH, L'\0');
        // On success the returned length leaves out the terminator; when the buffer is too small
        // it is the size needed, terminator included. A length at or above the buffer size
        // therefore means "try again larger".
        DWORD i_Len = GetFinalPathNameByHandleW(h_Dir, s_Path.data(), static_cast<DWORD>(s_Path.size()), 0);
        if (i_Len >= s_Path.size()) {
            s_Path.resize(i_Len + 1);
            i_Len = GetFinalPathNameByHandleW(h_Dir, s_Path.data(), static_cast<DWORD>(s_Path.size()), 0);
        }
        if (i_Len == 0 || i_Len >= s_Path.size()) return {};
        s_Path.resize(i_Len);
        return s_Path;
    }

    // ---- the loop --------------------------------------------------------------

    void met_Run() {
        while (!met_Stopping() && !b_Finished) {
            DWORD i_Timeout = INFINITE;
            if (b_OldPending) {
                // The remaining time is cut to whole milliseconds, so one is added: 0.4 ms left
                // gives 0 + 1 = 1 and the loop does not spin. A deadline passed 5 ms ago gives -4,
                // which is raised to 0.
                const auto d_Left = d_OldRead + u_Options.move_pair_grace - Clock::now();
                i_Timeout = static_cast<DWORD>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(d_Left).count() + 1));
            } else if (!u_Scanned.met_Empty()) {
                i_Timeout = C_i_ScanRecordIdleMs;
            }
            fs_observer_detail::fun_DeliverIdle(u_Callbacks.on_idle);
            // The idle callback may itself have asked for a stop.
            if (met_Stopping()) break;
            // When both are signalled, the wait reports the lower index, so a stop goes ahead of a
            // completed request.
            HANDLE a_Handles[2] = {h_Wake, u_Overlapped.hEvent};
            const DWORD i_Wait = WaitForMultipleObjects(2, a_Handles, FALSE, i_Timeout);
            if (met_Stopping() || i_Wait == WAIT_OBJECT_0) break;
            if (i_Wait == WAIT_TIMEOUT) {
                if (b_OldPending) {
                    // The clock is asked again because a wait may end slightly early; the loop
                    // then waits for the rest.
                    if (Clock::now() >= d_OldRead + u_Options.move_pair_grace) met_FlushOldName();
                } else {
                    u_Scanned.met_Clear();
                }
                continue;
            }
            if (i_Wait != WAIT_OBJECT_0 + 1) {
                fun_Print("File observer: wait failed: " + fun_ErrorText(GetLastError()));
                break;
            }
            met_OnCompletion();
        }
        fs_observer_detail::fun_DeliverIdle(u_Callbacks.on_idle);
        met_CloseWatch();
    }

    void met_OnCompletion() {
        DWORD i_Bytes = 0;
        // Does not wait: the event has already told that the request is complete.
        const BOOL b_Ok = GetOverlappedResult(h_Dir, &u_Overlapped, &i_Bytes, FALSE);
        const DWORD i_Error = b_Ok ? ERROR_SUCCESS : GetLastError();
        // Cleared at once, so that no later path through met_CloseWatch waits for a request that
        // has ended.
        b_ReadPending = false;
        // A cancelled request ends the loop without a notice to the owner.
        if (!b_Ok && i_Error == ERROR_OPERATION_ABORTED) {
            b_Finished = true;
            return;
        }
        // ERROR_NOTIFY_ENUM_DIR means too many changes to list, not a dead watch, so it is treated
        // as an overflow below.
        if (!b_Ok && i_Error != ERROR_NOTIFY_ENUM_DIR) {
            met_RootGone("the watch ended: " + fun_ErrorText(i_Error));
            return;
        }
        // Take the records out, then ask for the next ones before handling these.
        std::vector<Record> a_Records;
        // A successful completion with zero bytes also means that the changes did not fit and were
        // dropped.
        const bool b_Overflow = !b_Ok || i_Bytes == 0;
        if (!b_Overflow) a_Records = met_Parse(i_Bytes);
        if (!s_FinalAtStart.empty()) {
            // The handle stays valid when the folder is renamed, but the paths built from s_RootW
            // would then be wrong. A changed final path ends the observation, and the records just
            // parsed are not reported.
            const std::wstring s_Now = met_FinalPath();
            if (s_Now.empty() || !fun_EqualNoCase(s_Now, s_FinalAtStart)) {
                met_RootGone("the watched folder was moved or removed");
                return;
            }
        }
        if (!met_IssueRead()) {
            met_RootGone("the watch ended: " + fun_ErrorText(GetLastError()));
            return;
        }
        // Each completion is a batch; repeated modifications are merged within one batch, not
        // across two.
        ++i_Batch;
        if (b_Overflow) {
            // The partner of a waiting old name may be among the lost records, so it is reported
            // as deleted. Scan records are dropped too: the reports they wait for may never come,
            // and a stale one would swallow a later creation. The watch itself covers the subtree
            // and needs no rebuilding.
            met_FlushOldName();
            u_Scanned.met_Clear();
            met_Notice(FsOverflowReason::QueueOverflow, "the folder's change buffer overflowed");
            return;
        }
        met_Process(a_Records);
    }

    std::vector<Record> met_Parse(DWORD i_Bytes) const {
        std::vector<Record> a_Records;
        const auto* p_Base = reinterpret_cast<const BYTE*>(a_Buffer.data());
        DWORD i_Offset = 0;
        // The fixed part is 12 bytes: three DWORDs before the name. A record for "a.txt" needs 12
        // + 10 = 22 bytes from its offset.
        constexpr DWORD C_i_Header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        while (i_Offset + C_i_Header <= i_Bytes) {
            const auto* u_Info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p_Base + i_Offset);
            if (i_Offset + C_i_Header + u_Info->FileNameLength > i_Bytes) break;  // torn record
            Record u_Record;
            u_Record.i_Action = u_Info->Action;
            // FileNameLength counts bytes and the name has no terminator: 10 bytes are 5
            // characters.
            u_Record.s_Name.assign(u_Info->FileName, u_Info->FileNameLength / sizeof(WCHAR));
            a_Records.push_back(std::move(u_Record));
            if (u_Info->NextEntryOffset == 0) break;
            i_Offset += u_Info->NextEntryOffset;
        }
        return a_Records;
    }

    void met_Process(const std::vector<Record>& a_Records) {
        for (size_t i = 0; i < a_Records.size() && !met_Stopping() && !b_Finished; ++i) {
            const Record& u_Record = a_Records[i];
            if (u_Record.s_Name.empty()) continue;  // the watched folder itself
            // Only a new name directly after the old one completes a rename. Any other record
            // first turns the waiting old name into a deletion, which keeps the events in order.
            // An old name at the end of a batch stays pending for the next batch.
            if (b_OldPending && u_Record.i_Action != FILE_ACTION_RENAMED_NEW_NAME) met_FlushOldName();
            const std::wstring s_Path = met_LongPath(fun_JoinW(s_RootW, u_Record.s_Name), u_Record.i_Action);
            switch (u_Record.i_Action) {
                case FILE_ACTION_ADDED:
                    // Already reported by the scan of its parent folder.
                    if (u_Scanned.met_Consume(fun_Narrow(s_Path))) break;
                    met_ReportNew(s_Path);
                    break;
                case FILE_ACTION_REMOVED:
                    // Without this, an item made again at the same path would be taken for a
                    // scanned one and go unreported.
                    u_Scanned.met_ForgetTree(fun_Narrow(s_Path), '\\');
                    met_Emit({FsEventType::Deleted, fun_Narrow(s_Path), {}, false});
                    break;
                case FILE_ACTION_MODIFIED:
                    met_Emit({FsEventType::Modified, fun_Narrow(s_Path), {}, met_IsDirectory(s_Path)});
                    break;
                case FILE_ACTION_RENAMED_OLD_NAME:
                    b_OldPending = true;
                    s_OldPath = s_Path;
                    d_OldRead = Clock::now();
                    break;
                case FILE_ACTION_RENAMED_NEW_NAME:
                    if (b_OldPending) {
                        b_OldPending = false;
                        // The records after this one are passed along, as they tell what changed
                        // in the folder since the move.
                        met_ReportMove(s_OldPath, s_Path, a_Records, i + 1);
                    } else {
                        met_ReportNew(s_Path);  // its old half never came
                    }
                    break;
                default:
                    break;
            }
        }
    }

    // An old-name record without its new name: the item is gone from our view.
    void met_FlushOldName() {
        if (!b_OldPending) return;
        b_OldPending = false;
        u_Scanned.met_ForgetTree(fun_Narrow(s_OldPath), '\\');
        met_Emit({FsEventType::Deleted, fun_Narrow(s_OldPath), {}, false});
    }

    // Records may carry 8.3 short names; items that still exist get their long name.
    std::wstring met_LongPath(const std::wstring& s_Path, DWORD i_Action) const {
        // The search starts behind the watched folder, so a "~" in its own path does not count,
        // and ordinary names cost no system call.
        if (s_Path.find(L'~', s_RootW.size()) == std::wstring::npos) return s_Path;
        if (i_Action == FILE_ACTION_REMOVED || i_Action == FILE_ACTION_RENAMED_OLD_NAME) return s_Path;
        // This length includes the terminator, the one returned by the second call does not; i_Got
        // at or above i_Len means the name grew in between, and the short form is kept.
        const DWORD i_Len = GetLongPathNameW(s_Path.c_str(), nullptr, 0);
        if (i_Len == 0) return s_Path;
        std::wstring s_Long(i_Len, L'\0');
        const DWORD i_Got = GetLongPathNameW(s_Path.c_str(), s_Long.data(), i_Len);
        if (i_Got == 0 || i_Got >= i_Len) return s_Path;
        s_Long.resize(i_Got);
        // Keep our spelling of the watched folder; take the long form of the rest.
        if (s_Long.size() <= s_RootW.size() || !fun_EqualNoCase(s_Long.substr(0, s_RootW.size()), s_RootW))
            return s_Path;
        return s_RootW + s_Long.substr(s_RootW.size());
    }

    // The part of a path below the watched folder, as the records name it.
    std::wstring met_Relative(const std::wstring& s_Path) const {
        // With "C:\data" 7 + 1 = 8 characters are skipped, so "C:\data\sub\a" gives "sub\a". With
        // "C:\" the separator is already counted and 3 are skipped.
        const size_t i_Skip =
            (!s_RootW.empty() && s_RootW.back() == L'\\') ? s_RootW.size() : s_RootW.size() + 1;
        return i_Skip < s_Path.size() ? s_Path.substr(i_Skip) : std::wstring();
    }

    static bool met_IsDirectory(const std::wstring& s_Path) {
        // Asks about the present state: an item that has vanished since its record was written
        // answers false.
        const DWORD i_Attrs = GetFileAttributesW(s_Path.c_str());
        return i_Attrs != INVALID_FILE_ATTRIBUTES && (i_Attrs & FILE_ATTRIBUTE_DIRECTORY);
    }

    // A created or moved-in item; for a folder, then every item inside it. The subtree
    // watch also reports items made inside a new folder after it appeared; the scan
    // records turn those second reports away.
    void met_ReportNew(const std::wstring& s_Path) {
        if (!met_IsDirectory(s_Path)) {
            met_Emit({FsEventType::Created, fun_Narrow(s_Path), {}, false});
            return;
        }
        std::vector<TreeEntry> a_Entries;
        met_ListTree(s_Path, a_Entries);
        std::vector<std::string> a_Paths;
        a_Paths.reserve(a_Entries.size());
        // The UTF-8 paths are made once, for the scan records and for the events below.
        for (const TreeEntry& u_Entry : a_Entries) {
            a_Paths.push_back(fun_Narrow(fun_JoinW(s_Path, u_Entry.s_Relative)));
            u_Scanned.met_Add(a_Paths.back());
        }
        met_Emit({FsEventType::Created, fun_Narrow(s_Path), {}, true});
        for (size_t i = 0; i < a_Entries.size(); ++i) {
            if (met_Stopping()) return;
            met_Emit({FsEventType::Created, a_Paths[i], {}, a_Entries[i].b_Directory});
        }
    }

    // A rename within the folder; a folder's items follow one by one. The listing is made
    // after the move, so it is checked against the records that follow in this batch: an
    // item first added there was not present at the move, an item first removed there was.
    void met_ReportMove(const std::wstring& s_Src, const std::wstring& s_Dest,
                        const std::vector<Record>& a_Records, size_t i_Next) {
        const std::string s_SrcU = fun_Narrow(s_Src), s_DestU = fun_Narrow(s_Dest);
        // Records under the old path are out of date, and any left at the destination would hide a
        // later creation there.
        u_Scanned.met_ForgetTree(s_SrcU, '\\');
        u_Scanned.met_ForgetTree(s_DestU, '\\');
        if (!met_IsDirectory(s_Dest)) {
            met_Emit({FsEventType::Moved, s_SrcU, s_DestU, false});
            return;
        }
        std::vector<TreeEntry> a_Listed;
        met_ListTree(s_Dest, a_Listed);

        std::unordered_map<std::wstring, bool> a_FirstIsCreation;  // relative below s_Dest -> kind
        std::vector<std::wstring> a_Missed;
        const std::wstring s_DestRel = met_Relative(s_Dest);
        // Later records tell what the listing cannot. Say it shows a and b, and the records say "b
        // added, c removed": a is reported as moved, b is left to its own record, and c is
        // reported as moved so that its removal refers to a known path.
        for (size_t i = i_Next; i < a_Records.size(); ++i) {
            const Record& u_Record = a_Records[i];
            const bool b_Creation =
                u_Record.i_Action == FILE_ACTION_ADDED || u_Record.i_Action == FILE_ACTION_RENAMED_NEW_NAME;
            const bool b_Removal =
                u_Record.i_Action == FILE_ACTION_REMOVED || u_Record.i_Action == FILE_ACTION_RENAMED_OLD_NAME;
            if (!(b_Creation || b_Removal)) continue;
            // For the destination "new", "new\a.txt" passes, while "newer\a" fails because its
            // fourth character is not a separator. The length check comes first so that the index
            // stays in range.
            if (u_Record.s_Name.size() <= s_DestRel.size() + 1 ||
                u_Record.s_Name[s_DestRel.size()] != L'\\' ||
                !fun_EqualNoCase(u_Record.s_Name.substr(0, s_DestRel.size()), s_DestRel))
                continue;
            const std::wstring s_Rel = u_Record.s_Name.substr(s_DestRel.size() + 1);
            // emplace keeps the first kind per item. An item added and then removed is thus no
            // missed one.
            if (a_FirstIsCreation.emplace(s_Rel, b_Creation).second && b_Removal) a_Missed.push_back(s_Rel);
        }

        met_Emit({FsEventType::Moved, s_SrcU, s_DestU, true});
        std::vector<std::wstring> a_Skipped;  // folders made after the move
        for (const TreeEntry& u_Entry : a_Listed) {
            if (met_Stopping()) return;
            bool b_Below = false;
            // The separator is part of the comparison, so "sub2" does not count as below "sub".
            for (const std::wstring& s_Dir : a_Skipped)
                if (u_Entry.s_Relative.compare(0, s_Dir.size() + 1, s_Dir + L"\\") == 0) b_Below = true;
            if (b_Below) continue;
            auto it = a_FirstIsCreation.find(u_Entry.s_Relative);
            // Made after the move. For a folder, its whole content is skipped as well, since
            // nothing in it can have moved along.
            if (it != a_FirstIsCreation.end() && it->second) {
                if (u_Entry.b_Directory) a_Skipped.push_back(u_Entry.s_Relative);
                continue;
            }
            // What remains in the map after this loop was not in the listing, which is what the
            // last loop tests.
            if (it != a_FirstIsCreation.end()) a_FirstIsCreation.erase(it);
            met_Emit({FsEventType::Moved, fun_Narrow(fun_JoinW(s_Src, u_Entry.s_Relative)),
                      fun_Narrow(fun_JoinW(s_Dest, u_Entry.s_Relative)), u_Entry.b_Directory});
        }
        for (const std::wstring& s_Rel : a_Missed) {
            if (met_Stopping()) return;
            if (!a_FirstIsCreation.count(s_Rel)) continue;
            // Removed already: its kind is unknown, like every removed item's.
            met_Emit({FsEventType::Moved, fun_Narrow(fun_JoinW(s_Src, s_Rel)),
                      fun_Narrow(fun_JoinW(s_Dest, s_Rel)), false});
        }
    }

    // Everything below s_Dir, each folder before its content; links and junctions to
    // folders are listed but not entered.
    static void met_ListTree(const std::wstring& s_Dir, std::vector<TreeEntry>& a_Entries) {
        // The empty relative path stands for s_Dir itself. An explicit stack keeps deep trees from
        // using up the thread's call stack.
        std::vector<std::wstring> a_Stack{std::wstring()};
        while (!a_Stack.empty()) {
            const std::wstring s_Relative = std::move(a_Stack.back());
            a_Stack.pop_back();
            const std::wstring s_Folder = s_Relative.empty() ? s_Dir : fun_JoinW(s_Dir, s_Relative);
            WIN32_FIND_DATAW u_Data;
            HANDLE h_Find = FindFirstFileExW(fun_JoinW(s_Folder, L"*").c_str(), FindExInfoBasic, &u_Data,
                                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
            // A folder that is gone or cannot be read adds no content; its own entry, listed with
            // its parent, stays.
            if (h_Find == INVALID_HANDLE_VALUE) continue;
            std::vector<std::wstring> a_Children;
            do {
                const std::wstring s_Name = u_Data.cFileName;
                // In a do-while loop, continue goes to the condition, so FindNextFileW still moves
                // on.
                if (s_Name == L"." || s_Name == L"..") continue;
                const bool b_Dir = (u_Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                const bool b_Link = (u_Data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                const std::wstring s_ChildRel = s_Relative.empty() ? s_Name : s_Relative + L"\\" + s_Name;
                a_Entries.push_back({s_ChildRel, b_Dir});
                // Entering links could lead out of the folder or round in a circle.
                if (b_Dir && !b_Link) a_Children.push_back(s_ChildRel);
            } while (FindNextFileW(h_Find, &u_Data));
            FindClose(h_Find);
            // Pushed in reverse, so that the folders are popped in the order they were found.
            for (auto it = a_Children.rbegin(); it != a_Children.rend(); ++it)
                a_Stack.push_back(std::move(*it));
        }
    }

    void met_RootGone(const std::string& s_Detail) {
        if (b_Finished) return;
        // Set before the notice: from here on met_Emit drops events, while the notice still goes
        // out, and the loop ends at its next check.
        b_Finished = true;
        met_Notice(FsOverflowReason::RootUnavailable, s_Detail);
    }

    // ---- delivery --------------------------------------------------------------

    void met_Emit(FsEvent u_Event) {
        if (met_Stopping() || b_Finished) return;
        if (u_Event.src_path == s_Root || u_Event.dest_path == s_Root) return;
        // Windows often reports one write as several modifications: one report.
        const bool b_Repeat = u_Event.type == FsEventType::Modified && b_LastWasModified &&
                              i_LastModifiedBatch == i_Batch && s_LastModifiedPath == u_Event.src_path;
        // Within one batch, "a, a" gives one report, but "a, b, a" gives three, because just the
        // last event is compared.
        if (b_Repeat) return;
        b_LastWasModified = u_Event.type == FsEventType::Modified;
        if (b_LastWasModified) {
            s_LastModifiedPath = u_Event.src_path;
            i_LastModifiedBatch = i_Batch;
        }
        fs_observer_detail::fun_DeliverEvent(u_Callbacks.on_event, u_Event);
    }

    void met_Notice(FsOverflowReason e_Reason, const std::string& s_Detail) {
        // A modification after a notice is reported even if it repeats the one before it.
        b_LastWasModified = false;
        if (met_Stopping()) return;
        fs_observer_detail::fun_DeliverOverflow(u_Callbacks.on_overflow, e_Reason, s_Detail);
    }

    FsObserverCallbacks u_Callbacks;
    FsObserverOptions u_Options;

    // Used by start() and then by the observer's thread alone.
    HANDLE h_Wake = nullptr;
    HANDLE h_Dir = INVALID_HANDLE_VALUE;
    // Must stay in place while a request is pending, since the system writes its result here.
    OVERLAPPED u_Overlapped{};
    std::vector<DWORD> a_Buffer;  // DWORD-aligned, as the records require
    bool b_ReadPending = false;
    std::wstring s_RootW;
    std::string s_Root;
    std::wstring s_FinalAtStart;
    fs_observer_detail::ScanReported u_Scanned;
    bool b_OldPending = false;
    std::wstring s_OldPath;
    Clock::time_point d_OldRead;
    uint64_t i_Batch = 0;
    bool b_LastWasModified = false;
    uint64_t i_LastModifiedBatch = 0;
    std::string s_LastModifiedPath;
    bool b_Finished = false;
};

}  // namespace

// Each backend defines this function with the same signature, so a program can link just one of
// them.
std::shared_ptr<FileSystemObserver> fun_CreateFileSystemObserver(FsObserverCallbacks u_Callbacks,
                                                                 FsObserverOptions u_Options) {
    return std::make_shared<fs_observer_detail::CoreObserver<WindowsCore>>(std::move(u_Callbacks), u_Options);
}
