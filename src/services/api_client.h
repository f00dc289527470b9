#pragma once

// The desktop program's only way to the web application on its server, and the
// one place that asks the public IP-address lookup service. Every operation is
// one HTTP exchange (a login adds the lookup, a chunked upload one exchange per
// chunk) and answers a result record; none lets an error escape.

#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t C_i_ChunkSizeBytes = 20971520;          // 20 MiB per chunk
inline constexpr std::int64_t C_i_ChunkedThresholdBytes = 104857600;  // above this, chunks
inline constexpr const char* C_s_UserAgent = "Quorvel-Desktop/1.0";
// Answers "GET {address}?format=json" with {"ip": "..."}.
inline constexpr const char* C_s_IpLookupUrl = "https://api.ipify.org";
// Bytes per write of a download to disk.
inline constexpr std::size_t C_i_DownloadReadBytes = 65536;
// The longest reply body held in memory to be read (every reply but a download's file): far
// above any real one (a snapshot of 100,000 files is about 25 MiB), so that only a broken or
// hostile server meets it, and such a server cannot make the program take all memory.
inline constexpr std::uint64_t C_i_MaxReplyBytes = 256ull * 1024 * 1024;

// The text fields of an upload, sent in this order.
struct UploadMetadata {
    QString name;
    QString hash;  // MD5, 32 lower-case hexadecimal digits
    QString type;
    QString relative_path;  // "/"-separated, empty for the root
    std::int64_t size = 0;
    QString last_modified;  // UTC, "%Y-%m-%d %H:%M:%S"
};

// One file of the server's snapshot. A missing `file_path` (or null) is the root.
struct SnapshotEntry {
    std::optional<std::int64_t> file_id;  // none when absent, null, 0 or not a number
    std::optional<QString> name;          // none when absent or null
    QString file_path;
    QString hash;
    std::int64_t file_size = 0;
    QString type;
    QString last_modified;
    Json u_Raw;  // the element as sent

    static SnapshotEntry met_FromJson(const Json& u_Element);
};

// One event of the server's change feed. Missing folders (or null) are the root.
struct ChangeEvent {
    std::optional<QString> event_type;  // "create", "update", "delete", "rename"
    std::optional<std::int64_t> file_id;
    QString file_name;  // the new name of a rename
    QString file_path;  // the new folder of a rename
    QString file_hash;
    std::int64_t file_size = 0;
    QString old_name;
    QString old_path;
    QString last_modified;
    Json u_Raw;  // the element as sent

    static ChangeEvent met_FromJson(const Json& u_Element);
};

// What every operation but the storage state answers. Each field is set only
// where the operation gives it; a reader of an unset field supplies its own default.
struct ServerCallResult {
    bool success = false;
    // Present on every failure; the upload, delete and rename records also carry the
    // reply's `error` on a reply. None when the reply's value was null or missing.
    std::optional<QString> error;
    std::optional<int> status_code;
    std::optional<Json> data;
    std::optional<QString> message;
    // Login.
    std::optional<QString> token;
    std::optional<Json> user;
    std::optional<QString> device_id;
    // Change feed and snapshot.
    std::optional<std::vector<ChangeEvent>> events;
    std::optional<QString> server_time;
    std::optional<bool> has_more;
    std::optional<std::vector<SnapshotEntry>> files;
    std::optional<std::int64_t> total_count;
    // The snapshot reply held `files` as a list: a reply without one must not be
    // taken for an empty account.
    bool b_FilesListed = false;
    // Download: bytes written.
    std::optional<std::int64_t> file_size;
};

struct StorageStateResult {
    bool success = false;
    std::optional<QString> error;
    std::optional<int> status_code;  // only when the server answered with an HTTP error status
    QString username;
    QString email;
    QString role;
    std::int64_t backed_up_files = 0;
    std::int64_t used_bytes = 0;
    std::int64_t quota_bytes = 0;
    std::int64_t usage_percent = 0;
    QString used_storage;
    QString quota_storage;
    QString usage_text;
};

// Time limits of each operation; each bounds every single wait for the network.
struct ApiClientLimits {
    std::chrono::milliseconds u_Login{10000};
    std::chrono::milliseconds u_Logout{10000};
    std::chrono::milliseconds u_StorageState{10000};
    // The logout and the storage state are asked on the GUI thread: each exchange as a whole
    // is bounded too, so that a server trickling its reply cannot hold the window.
    std::chrono::milliseconds u_LogoutTotal{10000};
    std::chrono::milliseconds u_StorageStateTotal{10000};
    std::chrono::milliseconds u_Upload{60000};
    std::chrono::milliseconds u_Chunk{60000};
    std::chrono::milliseconds u_LastChunk{120000};
    std::chrono::milliseconds u_Delete{30000};
    std::chrono::milliseconds u_Rename{30000};
    std::chrono::milliseconds u_Changes{30000};
    std::chrono::milliseconds u_Snapshot{60000};
    std::chrono::milliseconds u_Download{120000};
    std::chrono::milliseconds u_IpLookup{5000};
};

// The lookup address, unless QUORVEL_IP_LOOKUP_URL names another: tests of the whole program and
// the local trial against the bundled server point it there, so they never reach outside.
inline QString fun_DefaultIpLookupUrl() {
    const QString s_Set = qEnvironmentVariable("QUORVEL_IP_LOOKUP_URL").trimmed();
    return s_Set.isEmpty() ? QString::fromLatin1(C_s_IpLookupUrl) : s_Set;
}

// Only tests change these; the program always uses the defaults.
struct ApiClientOptions {
    QString s_IpLookupUrl = fun_DefaultIpLookupUrl();
    ApiClientLimits u_Limits;
    // Small chunks let a test cut a chunked upload without sending hundreds of megabytes.
    std::int64_t i_ChunkSizeBytes = C_i_ChunkSizeBytes;
    std::int64_t i_ChunkedThresholdBytes = C_i_ChunkedThresholdBytes;
    // A small cap lets a test meet it without sending hundreds of megabytes.
    std::uint64_t i_MaxReplyBytes = C_i_MaxReplyBytes;
};

class ApiClient {
public:
    ApiClient() = default;
    explicit ApiClient(ApiClientOptions u_Options) : u_Options(std::move(u_Options)) {}
    const ApiClientOptions& met_Options() const { return u_Options; }

    ServerCallResult met_Authenticate(const QString& s_LoginUrl, const QString& s_Username,
                                      const QString& s_Password,
                                      const std::optional<QString>& s_DeviceId) const;
    ServerCallResult met_Logout(const QString& s_HostingUrl, const QString& s_Token) const;
    StorageStateResult met_GetStorageState(const QString& s_HostingUrl, const QString& s_Token) const;
    ServerCallResult met_UploadFile(const QString& s_UploadUrl, const QString& s_Token,
                                    const QString& s_FilePath, const UploadMetadata& u_Metadata) const;
    ServerCallResult met_UploadFileChunked(const QString& s_UploadUrl, const QString& s_Token,
                                           const QString& s_FilePath, const UploadMetadata& u_Metadata) const;
    ServerCallResult met_DeleteFile(const QString& s_DeleteUrl, const QString& s_Token, const QString& s_Name,
                                    const QString& s_RelativePath) const;
    ServerCallResult met_RenameFile(const QString& s_RenameUrl, const QString& s_Token,
                                    const QString& s_OldName, const QString& s_NewName,
                                    const QString& s_RelativePath) const;
    ServerCallResult met_FetchSyncChanges(const QString& s_HostingUrl, const QString& s_Token,
                                          const std::optional<QString>& s_Since) const;
    ServerCallResult met_FetchSnapshot(const QString& s_HostingUrl, const QString& s_Token) const;
    // The body goes to a temporary sibling first; f_BeforeTempFile hears its path before it is created.
    // f_BeforeReplace hears the complete body's path and the MD5 of the bytes written, right before
    // it replaces the target, and may decline the replace (the body is dropped, the target stays,
    // the download still succeeds).
    ServerCallResult met_DownloadFile(
        const QString& s_HostingUrl, const QString& s_Token, std::int64_t i_FileId,
        const QString& s_LocalPath, const std::function<void(const QString&)>& f_BeforeTempFile = {},
        const std::function<bool(const QString&, const QString&)>& f_BeforeReplace = {}) const;

    // The caller's public address, or none on any failure.
    std::optional<QString> met_LookupIpAddress() const;

private:
    ApiClientOptions u_Options;
};

// Form encoding of UTF-8 text: letters, digits and "_.-~" stay, a space is "+",
// every other byte is %XX (the slash too).
std::string fun_FormEncode(const QString& s_Text);
// The same for the change feed's mark, but a space is %20 and "/" stays.
std::string fun_QueryEncode(const QString& s_Text);
// "key=value&..." of the pairs, in the order given.
std::string fun_FormBody(const std::vector<std::pair<const char*, QString>>& a_Fields);
// The text of a reply value as the pages and logs show it (a text as it stands,
// true as "True", a number in decimal); none for null.
std::optional<QString> fun_JsonValueText(const Json& u_Value);
// Truth of a reply value: false, null, 0, "", [] and {} are false.
bool fun_JsonTruthy(const Json& u_Value);
// The storage integers: an integer as it is, a number cut toward zero, a text of a
// whole decimal number, true 1, false 0; anything else 0.
std::int64_t fun_StorageInteger(const Json& u_Value);
