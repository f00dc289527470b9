#pragma once

// A Quorvel web application for tests: a real HTTP server on 127.0.0.1 (an
// ephemeral port, its own threads) holding accounts, sessions, files and the
// change feed in memory, speaking the JSON interface of the desktop program.
// It records every request and can be told to misbehave per endpoint.
//
// Depends on nothing of the desktop program, so any test can use it. All
// methods are thread-safe; texts are UTF-8.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_quorvel {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it reached the server.
struct RecordedRequest {
    std::string s_Method;
    std::string s_Path;   // decoded path, without the query
    std::string s_Query;  // the query exactly as sent (after "?"), empty when none
    Headers a_Headers;
    std::string a_Body;  // the raw body, up to the recording limit
    std::uint64_t i_BodySize = 0;
    bool b_BodyTruncated = false;
    // Decoded text fields of a form or multipart body, in the order sent.
    Headers a_Fields;
    // The multipart file part, when there was one.
    std::optional<std::string> s_FileName;
    std::string s_FileContentType;
    std::uint64_t i_FileSize = 0;

    std::optional<std::string> met_Header(std::string_view s_Name) const;  // case-insensitive, first one
    std::optional<std::string> met_Field(std::string_view s_Name) const;
    std::optional<nlohmann::ordered_json> met_JsonBody() const;  // none when the body is not JSON
};

// A misbehaviour of one endpoint. Without a status, body or error the normal
// reply is made (and changes the state as usual) and only then delayed or cut.
struct Fault {
    int i_Status = 0;                    // the reply's status (200 when only a body or error is given)
    std::optional<std::string> s_Error;  // body {"success": false, "error": s_Error}
    std::optional<std::string> s_Body;   // raw body, wins over s_Error
    std::string s_ContentType = "application/json";
    Headers a_Headers;                     // extra reply headers, e.g. Location
    std::chrono::milliseconds u_Delay{0};  // wait before answering
    // Announce the whole length, send only this many body bytes, then close.
    std::optional<std::uint64_t> i_DropAfterBytes;
    // Send this many body bytes, then fall silent for u_Stall before the rest.
    std::optional<std::uint64_t> i_StallAfterBytes;
    std::chrono::milliseconds u_Stall{0};
    // Send the body one byte at a time, this long before each: every wait stays short, the whole
    // reply takes its length times this.
    std::chrono::milliseconds u_TrickleEvery{0};
    // Runs once the normal reply is made, before it is sent: a test makes something happen
    // between the server's answer and its arrival (the request waits for it).
    std::function<void()> f_BeforeSend;
    int i_Skip = 0;    // let this many requests to the endpoint pass first
    int i_Times = -1;  // then apply to this many (-1: to every one)

    static Fault met_Status(int i_Status, std::optional<std::string> s_Error = std::nullopt);
    static Fault met_RawBody(int i_Status, std::string s_Body, std::string s_ContentType = "text/html");
    static Fault met_Redirect(int i_Status, std::string s_Location);
};

enum class TimeFormat {
    Plain,  // "2024-05-01 10:00:00"
    IsoT,   // "2024-05-01T10:00:00"
    IsoZ,   // "2024-05-01T10:00:00Z"
};

struct AccountOptions {
    std::string s_Email;
    std::string s_Role = "user";
    std::uint64_t i_QuotaBytes = 10ull * 1024 * 1024 * 1024;
};

struct FileView {
    std::int64_t i_Id = 0;
    std::string s_Owner;
    std::string s_Name;
    std::string s_Folder;   // "" is the root
    std::string a_Content;  // empty when the server does not keep content
    bool b_ContentKept = true;
    std::string s_Hash;        // MD5 of the content the server holds
    std::string s_ClientHash;  // the hash the uploader claimed, when uploaded
    std::uint64_t i_Size = 0;
    std::string s_Type;
    std::string s_LastModified;
};

struct EventView {
    std::int64_t i_Sequence = 0;
    std::string s_EventType;  // "create", "update", "delete", "rename"
    std::int64_t i_FileId = 0;
    std::string s_FileName;
    std::string s_FilePath;
    std::string s_FileHash;
    std::uint64_t i_FileSize = 0;
    std::string s_OldName;  // rename only
    std::string s_OldPath;
    std::string s_Time;      // the event's time text (also its last_modified)
    std::string s_DeviceId;  // the device that caused it; empty for changes made on the server
};

class FakeQuorvelServer {
public:
    FakeQuorvelServer();
    ~FakeQuorvelServer();
    FakeQuorvelServer(const FakeQuorvelServer&) = delete;
    FakeQuorvelServer& operator=(const FakeQuorvelServer&) = delete;

    // Listens on 127.0.0.1 (port 0: an ephemeral one); throws when it cannot.
    void met_Start(int i_Port = 0);
    void met_Stop();
    int met_Port() const;
    std::string met_BaseUrl() const;      // "http://127.0.0.1:{port}", the hosting URL
    std::string met_IpLookupUrl() const;  // answers "?format=json" with {"ip": ...}

    // --- accounts and sessions -------------------------------------------------
    void met_AddAccount(const std::string& s_Username, const std::string& s_Password,
                        AccountOptions u_Options = {});
    // Logins then answer "Username does not exist", its sessions "User account has been deleted".
    void met_RemoveAccount(const std::string& s_Username);
    void met_SetAccountDisabled(const std::string& s_Username, bool b_Disabled);
    void met_SetPasswordExpired(const std::string& s_Username, bool b_Expired);
    void met_SetQuota(const std::string& s_Username, std::uint64_t i_QuotaBytes);
    // A session as a login makes it, without a request. Answers the token.
    std::string met_IssueToken(const std::string& s_Username, const std::string& s_DeviceId = "");
    void met_ExpireToken(const std::string& s_Token);            // "Invalid or expired token"
    void met_ExpireTokensOf(const std::string& s_Username);      // every session of the account
    void met_DisplaceSessionsOf(const std::string& s_Username);  // "Session displaced ..."
    void met_InvalidateDevice(const std::string& s_Token);       // "Invalid device session"
    bool met_IsTokenActive(const std::string& s_Token) const;
    std::vector<std::string> met_DeviceIdsOf(const std::string& s_Username) const;
    // A login from one device displaces the sessions of the account's other devices.
    void met_SetSingleDeviceSessions(bool b_On);
    // Logins without an IP address are refused, as a strict server does.
    void met_SetRequireIpAddress(bool b_On);

    // --- files (changes made here appear in the change feed as server-side changes)
    std::int64_t met_AddFile(const std::string& s_Username, const std::string& s_Name,
                             const std::string& s_Folder, const std::string& a_Content,
                             bool b_RecordEvent = true);
    // A file of the given size whose bytes are generated, never stored (large downloads).
    std::int64_t met_AddGeneratedFile(const std::string& s_Username, const std::string& s_Name,
                                      const std::string& s_Folder, std::uint64_t i_Size,
                                      bool b_RecordEvent = false);
    bool met_UpdateFile(std::int64_t i_Id, const std::string& a_Content);
    bool met_RenameFile(std::int64_t i_Id, const std::string& s_NewName, const std::string& s_NewFolder);
    bool met_DeleteFile(std::int64_t i_Id);
    std::optional<FileView> met_GetFile(const std::string& s_Username, const std::string& s_Name,
                                        const std::string& s_Folder) const;
    std::optional<FileView> met_GetFileById(std::int64_t i_Id) const;
    std::vector<FileView> met_ListFiles(const std::string& s_Username) const;
    // Uploads are hashed and counted but their bytes dropped (for very large transfers).
    void met_SetKeepContent(bool b_Keep);
    std::size_t met_OpenChunkUploads() const;  // chunked uploads begun and not finished

    // A server that lost files, as one restored from an old backup: they are gone
    // without any change event.
    void met_LoseFiles(const std::vector<std::int64_t>& a_Ids);
    // A server that lost every file and its change feed; with b_RestartIds its ids begin
    // at 1 again, so the next files take ids that named other files before.
    void met_LoseAllFiles(bool b_RestartIds);

    // --- the state folder ------------------------------------------------------
    // Keeps accounts, sessions, files, ids and the change feed in the folder, each
    // request's changes written (atomically) before its reply, so that a server started
    // again on the folder goes on where it stopped. Answers whether a state was there
    // (and is now loaded); without one the server keeps what it has and writes it.
    bool met_UseStateFolder(const std::string& s_Folder);
    // Writes the state now (after changes made through this interface, not by requests).
    void met_SaveState();

    // --- change feed and time ------------------------------------------------
    std::vector<EventView> met_ListEvents(const std::string& s_Username) const;
    // Whether a device sees the events it caused itself (default: it does).
    void met_SetEchoOwnChanges(bool b_On);
    void met_SetTimeFormat(TimeFormat e_Format);
    // The server's clock (UTC); an empty function restores the real one. Event times
    // never go back and always lie after every server_time already handed out.
    void met_SetClock(std::function<std::chrono::system_clock::time_point()> u_Clock);
    // Send the root folder as null instead of "" in snapshots and events.
    void met_SetRootFolderAsNull(bool b_On);

    // --- other endpoints -------------------------------------------------------
    void met_SetHealth(nlohmann::ordered_json u_Health);  // the body of GET /api/health
    void met_SetIpAddress(std::string s_Ip);

    // --- requests and faults ----------------------------------------------------
    std::vector<RecordedRequest> met_Requests() const;
    std::vector<RecordedRequest> met_RequestsTo(const std::string& s_Path) const;
    void met_ClearRequests();
    void met_SetRecordedBodyLimit(std::size_t i_Bytes);  // default 4 MiB per request
    // Faults of one path (e.g. "/api/sync/download") apply in the order added.
    void met_AddFault(const std::string& s_Path, Fault u_Fault);
    void met_ClearFaults();

private:
    struct State;
    std::shared_ptr<State> u_State;
};

}  // namespace fake_quorvel
