/*
 * Carries out the HTTP calls of a file sync client: login, logout, storage state, upload, delete,
 * rename, change feed, snapshot and download. An operation checks its address with urlProblem,
 * builds a request with newRequest, performs it, and gives the result to readReply, which yields
 * either a worded failure or the reply's JSON object. The IP lookup alone builds its request by
 * itself. Uploads stream from an open file through a MultipartSource, and downloads stream into a
 * DownloadWriter that is committed last. Exceptions derived from std::exception end as failure
 * records. The methods keep nothing between calls, so the caller holds the token from login and
 * passes it to each later operation.
 */
#include "services/api_client.h"

#include "utils/json_depth.h"

#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#endif

#include "net/http_request.h"
#include "services/download_writer.h"
#include "services/mime_types.h"
#include "services/multipart_body.h"
#include "utils/console.h"
#include "utils/native_files.h"
#include "utils/py_number.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Small text helpers

std::string toUtf8(const QString& s_Text) {
    return s_Text.toStdString();
}
QString fromUtf8(const std::string& s_Text) {
    return QString::fromStdString(s_Text);
}

// Works on UTF-8 bytes, not on characters, so "é" becomes the two escapes "%C3%A9". The two flags
// are the whole difference between form bodies and query strings; fun_FormEncode and
// fun_QueryEncode fix them.
std::string percentEncode(const QString& s_Text, bool b_SpaceAsPlus, bool b_KeepSlash) {
    static const char* const C_s_Hex = "0123456789ABCDEF";
    const QByteArray a_Bytes = s_Text.toUtf8();
    std::string s_Out;
    // Three output characters per byte is the worst case, so the loop does not have to reallocate.
    s_Out.reserve(static_cast<std::size_t>(a_Bytes.size()) * 3);
    for (const char c : a_Bytes) {
        // Plain char may be signed. Without this cast a byte above 0x7F could turn negative, and
        // the shift below would index outside the hex table.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
            b == '.' || b == '-' || b == '~' || (b_KeepSlash && b == '/')) {
            s_Out.push_back(static_cast<char>(b));
        } else if (b == ' ' && b_SpaceAsPlus) {
            s_Out.push_back('+');
        } else {
            s_Out.push_back('%');
            // High half first: ':' is 0x3A, which gives digits 3 and A, so "%3A".
            s_Out.push_back(C_s_Hex[b >> 4]);
            s_Out.push_back(C_s_Hex[b & 0x0F]);
        }
    }
    return s_Out;
}

// 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string newUuidHex() {
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

// A whole decimal number in a text: optional sign, digits (single underscores
// between them), surrounding blanks.
std::optional<std::int64_t> parseWholeNumber(const QString& s_Text) {
    // Examples: " -1_000 " gives -1000. "_1", "1_" and "1__0" give none, because an underscore
    // must stand directly between two digits. "1.5" gives none as well, since the point is neither
    // digit nor underscore.
    const std::string s = s_Text.trimmed().toStdString();
    std::size_t i = 0;
    bool b_Negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        b_Negative = s[i] == '-';
        ++i;
    }
    // Empty text, blanks alone or a lone sign hold no number.
    if (i >= s.size()) return std::nullopt;
    std::string s_Digits;
    bool b_LastWasDigit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            s_Digits.push_back(c);
            b_LastWasDigit = true;
        } else if (c == '_' && b_LastWasDigit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            // The underscore is checked but not copied into s_Digits, because from_chars would
            // stop reading at it.
            b_LastWasDigit = false;
        } else {
            return std::nullopt;
        }
    }
    if (s_Digits.empty()) return std::nullopt;
    std::int64_t i_Value = 0;
    // The digits are read without their sign. A magnitude beyond the 64-bit maximum is reported as
    // an error and gives none, so the negation below cannot overflow.
    const auto u_Parsed = std::from_chars(s_Digits.data(), s_Digits.data() + s_Digits.size(), i_Value);
    if (u_Parsed.ec != std::errc()) return std::nullopt;
    return b_Negative ? -i_Value : i_Value;
}

// Reads an integer from whatever JSON type the server chose: a number, a boolean as 1 or 0, or a
// text such as "42". Null, arrays, objects and values outside the 64-bit signed range give none.
// fun_StorageInteger turns that none into 0, while fileIdOf passes it on.
std::optional<std::int64_t> jsonInteger(const Json& u_Value) {
    // Must come before the is_number_integer test, which is true for unsigned values too. Tested
    // in the other order, a value above the signed maximum would skip the range check and wrap to
    // a negative number.
    if (u_Value.is_number_unsigned()) {
        const auto i_Value = u_Value.get<std::uint64_t>();
        if (i_Value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(i_Value);
    }
    if (u_Value.is_number_integer()) return u_Value.get<std::int64_t>();
    if (u_Value.is_number_float()) {
        const double d_Value = u_Value.get<double>();
        if (!std::isfinite(d_Value)) return std::nullopt;
        // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double d_Cut = std::trunc(d_Value);
        // The bound is 2 to the power of 63 as a double. Converting a double of that size or more
        // to a signed 64-bit integer is undefined, so the check has to stand before the cast.
        if (std::fabs(d_Cut) >= 9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(d_Cut);
    }
    if (u_Value.is_boolean()) return u_Value.get<bool>() ? 1 : 0;
    if (u_Value.is_string()) return parseWholeNumber(fromUtf8(u_Value.get<std::string>()));
    return std::nullopt;
}

// The result points into u_Object and is valid only while that object lives unchanged. A key whose
// value is null still gives a pointer, so callers can tell "error": null from a missing `error`.
// Anything but an object gives nullptr, which lets the readers below accept elements of the wrong
// shape.
const Json* member(const Json& u_Object, const char* s_Key) {
    if (!u_Object.is_object()) return nullptr;
    const auto it = u_Object.find(s_Key);
    return it == u_Object.end() ? nullptr : &*it;
}

// The value's text; the default when the key is absent or null.
QString textOr(const Json& u_Object, const char* s_Key, const QString& s_Default) {
    const Json* p = member(u_Object, s_Key);
    if (!p) return s_Default;
    return fun_JsonValueText(*p).value_or(s_Default);
}

// An absent key and a null value both give none, so callers can add their own fallback with
// value_or.
std::optional<QString> optionalText(const Json& u_Object, const char* s_Key) {
    const Json* p = member(u_Object, s_Key);
    return p ? fun_JsonValueText(*p) : std::nullopt;
}

std::int64_t integerOr0(const Json& u_Object, const char* s_Key) {
    const Json* p = member(u_Object, s_Key);
    return p ? fun_StorageInteger(*p) : 0;
}

// An absent key counts as false, so a reply without `success` is treated as a failed operation.
bool truthyMember(const Json& u_Object, const char* s_Key) {
    const Json* p = member(u_Object, s_Key);
    return p && fun_JsonTruthy(*p);
}

// A boolean is refused first because jsonInteger would turn true into id 1. Zero counts as no id,
// and so does a value that is no integer, while the text "42" gives 42.
std::optional<std::int64_t> fileIdOf(const Json& u_Object, const char* s_Key) {
    const Json* p = member(u_Object, s_Key);
    if (!p || p->is_boolean()) return std::nullopt;
    const auto i_Id = jsonInteger(*p);
    if (!i_Id || *i_Id == 0) return std::nullopt;
    return i_Id;
}

// ---------------------------------------------------------------------------
// Replies

enum class ReplyKind { Object, NotJson, NotObject };

// The kind starts as NotJson, so a return before parsing already reports an unusable body.
struct ParsedReply {
    ReplyKind e_Kind = ReplyKind::NotJson;
    Json u_Value;
    std::string s_Error;
};

// Sorts a body into the three kinds without throwing for bad JSON; for every kind but Object,
// s_Error says why. An empty body is not JSON either and comes back as NotJson with the parser's
// message.
ParsedReply parseReply(const std::string& a_Body) {
    ParsedReply u_Reply;
    // The depth is checked on the raw text, before the parser builds a tree from it. A body that
    // is too deep keeps the default kind NotJson.
    if (!fun_JsonNestingWithin(a_Body)) {
        u_Reply.s_Error = "the server's reply is nested too deeply";
        return u_Reply;
    }
    try {
        u_Reply.u_Value = Json::parse(a_Body);
    } catch (const std::exception& e) {
        u_Reply.e_Kind = ReplyKind::NotJson;
        u_Reply.s_Error = e.what();
        return u_Reply;
    }
    if (u_Reply.u_Value.is_object()) {
        u_Reply.e_Kind = ReplyKind::Object;
    } else {
        u_Reply.e_Kind = ReplyKind::NotObject;
        u_Reply.s_Error = "the server's reply is not a JSON object";
    }
    return u_Reply;
}

// The text of an HTTP error status: the server's `error`, else "HTTP {code}" when
// the body is an object without it, else "HTTP {code}: {reason}".
std::optional<QString> httpErrorText(const HttpResult& u_Result, const std::string& a_Body, bool b_Login) {
    // Examples for status 404 with reason "Not Found": the body {"error":"gone"} gives "gone", {}
    // gives "HTTP 404", and an HTML page gives "HTTP 404: Not Found". For a login the last one
    // reads "HTTP Error 404: Not Found".
    const QString s_Prefix = b_Login ? QStringLiteral("HTTP Error ") : QStringLiteral("HTTP ");
    const QString s_Code = QString::number(u_Result.u_Head.i_Status);
    // After a transport failure the body may be cut short, so it is not searched for an `error`
    // and the status line's reason is used.
    if (u_Result.e_Failure == HttpFailure::None) {
        const ParsedReply u_Reply = parseReply(a_Body);
        if (u_Reply.e_Kind == ReplyKind::Object) {
            // With "error": null this returns none: the call has failed, yet there is no text for
            // it.
            if (const Json* p = member(u_Reply.u_Value, "error")) return fun_JsonValueText(*p);
            return s_Prefix + s_Code;
        }
    }
    return s_Prefix + s_Code + QStringLiteral(": ") + fromUtf8(u_Result.u_Head.s_Reason);
}

// Gives none for a usable address, else the text to report. Only the scheme is looked at, ignoring
// case and surrounding blanks; newRequest trims the same blanks before it uses the address.
std::optional<std::string> urlProblem(const QString& s_Url) {
    const QString s_Lower = s_Url.trimmed().toLower();
    if (s_Lower.startsWith(QLatin1String("http://")) || s_Lower.startsWith(QLatin1String("https://")))
        return std::nullopt;
    // The address may carry a password in its user part: never repeat it.
    QString s_Shown = s_Url;
    const int i_Scheme = s_Shown.indexOf(QLatin1String("://"));
    const int i_At = s_Shown.indexOf(QLatin1Char('@'), i_Scheme < 0 ? 0 : i_Scheme + 3);
    const int i_Slash = s_Shown.indexOf(QLatin1Char('/'), i_Scheme < 0 ? 0 : i_Scheme + 3);
    if (i_At >= 0 && (i_Slash < 0 || i_At < i_Slash))
        s_Shown =
            s_Shown.left(i_Scheme < 0 ? 0 : i_Scheme + 3) + QStringLiteral("***@") + s_Shown.mid(i_At + 1);
    return "Invalid URL '" + toUtf8(s_Shown) + "': not an http or https address";
}

// Prepares a request with the settings the server calls share, but does not send it; the caller
// adds content type and body, then performs it. The address is not checked here, so urlProblem has
// to be called first.
std::unique_ptr<HttpRequest> newRequest(const char* s_Method, const QString& s_Url,
                                        std::chrono::milliseconds u_Limit,
                                        const std::optional<QString>& s_Bearer,
                                        std::uint64_t i_MaxReplyBytes) {
    auto u_Request = std::make_unique<HttpRequest>(s_Method, toUtf8(s_Url.trimmed()));
    u_Request->met_SetUserAgent(C_s_UserAgent);
    u_Request->met_SetTimeLimit(u_Limit);
    u_Request->met_SetMaxBodyBytes(i_MaxReplyBytes);
    // A POST carries a login, a token or a file: it follows no redirect at all.
    u_Request->met_SetRedirectPolicy(std::strcmp(s_Method, "GET") == 0 ? RedirectPolicy::SameOrigin
                                                                       : RedirectPolicy::None);
    if (s_Bearer) {
        // A token is a header value: line breaks or control characters in it would add
        // headers of the server's choosing, so such a token is not sent at all.
        const bool b_Clean = std::none_of(s_Bearer->cbegin(), s_Bearer->cend(),
                                          [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
        // A token that is refused does not fail the call: the request still goes out, only without
        // this header, and the server decides how to answer it.
        if (b_Clean) u_Request->met_AddHeader("Authorization: Bearer " + toUtf8(*s_Bearer));
    }
    return u_Request;
}

// Puts a local problem into the form of a transport result, so that readReply words it like any
// other failure. The kind is Transfer, not Connect, which selects s_Failed instead of
// s_Unreachable. The result must not claim a received head, because readReply looks at the head
// first.
HttpResult failedBeforeSending(const std::string& s_Error) {
    HttpResult u_Result;
    u_Result.e_Failure = HttpFailure::Transfer;
    u_Result.s_Error = s_Error;
    return u_Result;
}

// Compact JSON with non-ASCII text kept as UTF-8. The replace handler puts a substitute character
// in place of invalid UTF-8; the default handler would throw on it.
std::string jsonText(const Json& u_Body) {
    return u_Body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How an operation words the failures of its reply; which failure it is, is decided alike for all.
struct ReplyWording {
    // sessionWording and prefixedWording fill these fields by position, so a new or moved field
    // here means changing both of them.
    QString s_Unreachable;             // before the transport's error when the server could not be reached
    QString s_Failed;                  // before any other transport error, or why a reply is no JSON object
    std::optional<QString> s_NotJson;  // the whole text for a reply that is not JSON, where it has its own
    bool b_Login = false;              // "HTTP Error {code}" rather than "HTTP {code}"
    std::optional<int> i_LocalStatus;  // the status of a failure that had no HTTP status
    bool b_KeepHttpStatus = true;      // the record carries an HTTP error status
};

// Login and storage state: "Connection error: …" when the server could not be reached,
// "Unexpected error: …" for other failures and replies that are JSON but no object,
// "Invalid server response" for replies that are not JSON.
ReplyWording sessionWording(bool b_Login) {
    // For a login and a storage state query the prefix tells the user whether the server was out
    // of reach or answered badly. No local status is given, so a failure without an HTTP status
    // leaves the record's status empty.
    return ReplyWording{QStringLiteral("Connection error: "),
                        QStringLiteral("Unexpected error: "),
                        QStringLiteral("Invalid server response"),
                        b_Login,
                        std::nullopt,
                        true};
}
// The other operations put their own prefix before every failure but an HTTP error status.
ReplyWording prefixedWording(const QString& s_Prefix, std::optional<int> i_LocalStatus) {
    // Both prefixes are the same text, so a refused connection and a broken transfer differ only
    // in the transport's own message. With no separate wording for non-JSON, the parser's message
    // is appended to the prefix. Uploads, deletes and renames pass 0 as local status; feeds and
    // downloads pass none.
    return ReplyWording{s_Prefix, s_Prefix, std::nullopt, false, i_LocalStatus, true};
}

// Its presence is what signals a failure. Since s_Error can be none even then, callers must test
// the optional that readReply returns and not the text.
struct ReplyFailure {
    std::optional<QString> s_Error;  // none when the server's `error` was null
    std::optional<int> i_Status;

    ServerCallResult met_Record() const {
        ServerCallResult u_Record;
        u_Record.error = s_Error;
        u_Record.status_code = i_Status;
        return u_Record;
    }
};

// The one reading of a reply: a transport failure, an HTTP error status (its text read from
// a_Body), a body that is not a JSON object, or none with the object moved into *p_Object.
// Without p_Object the body of a successful reply is not read.
std::optional<ReplyFailure> readReply(const HttpResult& u_Result, const std::string& a_Body,
                                      const ReplyWording& u_Wording, Json* p_Object) {
    const int i_Status = u_Result.u_Head.i_Status;
    // The status is tested before e_Failure, so an error status wins over a connection that broke
    // later: a 503 whose body was cut off is still reported as HTTP 503. Redirects that were not
    // followed also end here, because anything outside 200 to 299 is an error.
    if (u_Result.b_HeadReceived && (i_Status < 200 || i_Status > 299))
        return ReplyFailure{httpErrorText(u_Result, a_Body, u_Wording.b_Login),
                            u_Wording.b_KeepHttpStatus ? std::optional<int>(i_Status) : std::nullopt};
    // Connect failures are picked out before the general test below, which would otherwise take
    // them with the wording for all other errors.
    if (u_Result.e_Failure == HttpFailure::Connect)
        return ReplyFailure{u_Wording.s_Unreachable + fromUtf8(u_Result.s_Error), u_Wording.i_LocalStatus};
    if (u_Result.e_Failure != HttpFailure::None)
        return ReplyFailure{u_Wording.s_Failed + fromUtf8(u_Result.s_Error), u_Wording.i_LocalStatus};
    // A download passes no object because its body has already gone to disk.
    if (!p_Object) return std::nullopt;
    ParsedReply u_Reply = parseReply(a_Body);
    // A reply nested too deeply has the kind NotJson as well, so it gets this wording too where
    // one is set.
    if (u_Reply.e_Kind == ReplyKind::NotJson && u_Wording.s_NotJson)
        return ReplyFailure{*u_Wording.s_NotJson, u_Wording.i_LocalStatus};
    if (u_Reply.e_Kind != ReplyKind::Object)
        return ReplyFailure{u_Wording.s_Failed + fromUtf8(u_Reply.s_Error), u_Wording.i_LocalStatus};
    *p_Object = std::move(u_Reply.u_Value);
    // The caller's object is filled only on this path; after a failure it is as the caller left
    // it.
    return std::nullopt;
}

// A JSON POST without a bearer (login and logout); a bad address fails before sending.
HttpResult postJson(const QString& s_Url, std::chrono::milliseconds u_Limit, const Json& u_Body,
                    std::uint64_t i_MaxReplyBytes,
                    std::optional<std::chrono::milliseconds> u_TotalLimit = std::nullopt) {
    // A bad address becomes a Transfer failure, so login and logout report it as "Unexpected
    // error: Invalid URL ...".
    if (auto s_Problem = urlProblem(s_Url)) return failedBeforeSending(*s_Problem);
    auto u_Request = newRequest("POST", s_Url, u_Limit, std::nullopt, i_MaxReplyBytes);
    // Logout passes a total limit on top of the ordinary one; login does not.
    if (u_TotalLimit) u_Request->met_SetTotalTimeLimit(*u_TotalLimit);
    u_Request->met_AddHeader("Content-Type: application/json");
    u_Request->met_SetBody(jsonText(u_Body));
    return u_Request->met_Perform();
}

// ---------------------------------------------------------------------------
// Multipart bodies, built by hand

void appendMetadata(MultipartFields& a_Fields, const UploadMetadata& u_Meta) {
    // The field names are part of the protocol with the server. A plain upload sends these fields
    // once, and a chunked upload adds them to its last chunk. The size is the caller's number and
    // is not taken from the file that is being sent.
    a_Fields.emplace_back("name", toUtf8(u_Meta.name));
    a_Fields.emplace_back("hash", toUtf8(u_Meta.hash));
    a_Fields.emplace_back("type", toUtf8(u_Meta.type));
    a_Fields.emplace_back("relative_path", toUtf8(u_Meta.relative_path));
    a_Fields.emplace_back("size", std::to_string(u_Meta.size));
    a_Fields.emplace_back("last_modified", toUtf8(u_Meta.last_modified));
}

// Gives an empty pointer and fills s_Error when the file cannot be opened; on success s_Error is
// left alone.
FilePtr openForReading(const QString& s_Path, std::string& s_Error) {
    FilePtr u_File = fun_OpenForReading(fun_PathFromUtf8(toUtf8(s_Path)));
    if (!u_File) {
        // errno is copied at once, because the text conversions in the next call may change it.
        const int i_Errno = errno;
        s_Error = fun_ErrnoText(i_Errno, toUtf8(s_Path));
    }
    return u_File;
}

// The file's bytes from where it stands, as a multipart payload.
MultipartSource::PayloadReader payloadFrom(std::FILE* p_File, const QString& s_Path) {
    // The reader borrows the FILE pointer and does not close it, so the owning FilePtr has to
    // outlive the MultipartSource that uses the reader. The path is copied in for the error text
    // only. A result of 0 means end of file, while none means the read failed.
    return [p_File, s_Path](char* p, std::size_t n, std::string& s_ReadError) -> std::optional<std::size_t> {
        const std::size_t i_Read = std::fread(p, 1, n, p_File);
        // If an error strikes after some bytes were read, those bytes are handed over first. The
        // error is reported once a read gives nothing at all; ferror then tells it apart from the
        // end of the file.
        if (i_Read == 0 && std::ferror(p_File)) {
            const int i_Errno = errno;
            s_ReadError = fun_ErrnoText(i_Errno, toUtf8(s_Path));
            return std::nullopt;
        }
        return i_Read;
    };
}

// The file's size now, without moving its position.
std::optional<std::uint64_t> sizeOfOpenFile(std::FILE* p_File, const QString& s_Path, std::string& s_Error) {
#ifdef _WIN32
    // The open descriptor is asked, not the path, so the answer belongs to the file being sent
    // even if another one has taken its name. The position must stay put because payloadFrom reads
    // on from it between chunks.
    const __int64 i_Size = _filelengthi64(_fileno(p_File));
    if (i_Size < 0) {
        const int i_Errno = errno;
        s_Error = fun_ErrnoText(i_Errno, toUtf8(s_Path));
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(i_Size);
#else
    struct stat u_Stat {};
    if (::fstat(fileno(p_File), &u_Stat) != 0) {
        const int i_Errno = errno;
        s_Error = fun_ErrnoText(i_Errno, toUtf8(s_Path));
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(u_Stat.st_size);
#endif
}

// The boundary given here must be the one used for the source's head and tail, or the server
// cannot split the body.
HttpResult postMultipart(const QString& s_Url, const QString& s_Token, std::chrono::milliseconds u_Limit,
                         const std::string& s_Boundary, MultipartSource& u_Source,
                         std::uint64_t i_MaxReplyBytes) {
    if (auto s_Problem = urlProblem(s_Url)) return failedBeforeSending(*s_Problem);
    auto u_Request = newRequest("POST", s_Url, u_Limit, s_Token, i_MaxReplyBytes);
    u_Request->met_AddHeader("Content-Type: multipart/form-data; boundary=" + s_Boundary);
    // The reader refers to u_Source instead of copying it. That holds because the transfer runs
    // inside met_Perform, before this function returns.
    u_Request->met_SetBodyReader(u_Source.met_Size(),
                                 [&u_Source](char* p, std::size_t n, std::string& s_Error) {
                                     return u_Source.met_Read(p, n, s_Error);
                                 });
    return u_Request->met_Perform();
}

// The upload, delete and rename record of a reply.
ServerCallResult fileOperationRecord(const HttpResult& u_Result, const QString& s_Prefix) {
    Json v;
    // Status 0 marks a failure without any HTTP status, as localFailure does for problems before
    // sending.
    if (auto u_Failure = readReply(u_Result, u_Result.a_Body, prefixedWording(s_Prefix, 0), &v))
        return u_Failure->met_Record();
    ServerCallResult u_Record;
    // A reply with status 200 and a false `success` is still a complete record: status, `error`
    // and the whole reply are kept for the caller.
    u_Record.success = truthyMember(v, "success");
    u_Record.status_code = u_Result.u_Head.i_Status;
    u_Record.error = optionalText(v, "error");
    // Moved last, since the lines above still read from v.
    u_Record.data = std::move(v);
    return u_Record;
}

// Gives a file that cannot be opened the same record as a server that cannot be reached: prefixed
// text and status 0.
ServerCallResult localFailure(const QString& s_Prefix, const std::string& s_Error) {
    ServerCallResult u_Record;
    u_Record.error = s_Prefix + fromUtf8(s_Error);
    u_Record.status_code = 0;
    return u_Record;
}

// A JSON-typed body is kept in memory up to this size to look for the server's
// error object; anything larger is a file, never an error reply.
constexpr std::size_t C_i_JsonProbeBytes = 64u * 1024u * 1024u;

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

std::string fun_FormEncode(const QString& s_Text) {
    // For form bodies: "a b/c" becomes "a+b%2Fc".
    return percentEncode(s_Text, true, false);
}
std::string fun_QueryEncode(const QString& s_Text) {
    // For addresses: "a b/c" becomes "a%20b/c", and "10:30+02" becomes "10%3A30%2B02". The plus
    // must be escaped, since a form-style decoder would read it as a blank.
    return percentEncode(s_Text, false, true);
}

// Keeps the order of the pairs: name "a b" and relative_path "x/y" give
// "name=a+b&relative_path=x%2Fy". An empty value is still sent as "key=", and an empty list gives
// an empty body.
std::string fun_FormBody(const std::vector<std::pair<const char*, QString>>& a_Fields) {
    std::string s_Body;
    for (const auto& [s_Key, s_Value] : a_Fields) {
        // Each pair adds at least its '=', so the body is empty only before the first pair.
        if (!s_Body.empty()) s_Body += '&';
        s_Body += fun_FormEncode(QString::fromLatin1(s_Key));
        s_Body += '=';
        s_Body += fun_FormEncode(s_Value);
    }
    return s_Body;
}

// Null is the only value without a text. Booleans read "True" and "False", and arrays and objects
// come out as compact JSON.
std::optional<QString> fun_JsonValueText(const Json& u_Value) {
    if (u_Value.is_null()) return std::nullopt;
    if (u_Value.is_string()) return fromUtf8(u_Value.get<std::string>());
    if (u_Value.is_boolean()) return u_Value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    // Unsigned goes first, as in jsonInteger: read as signed, a value above the signed maximum
    // would print as a negative number.
    if (u_Value.is_number_unsigned()) return QString::number(u_Value.get<std::uint64_t>());
    if (u_Value.is_number_integer()) return QString::number(u_Value.get<std::int64_t>());
    if (u_Value.is_number_float()) return fromUtf8(fun_PyFloatText(u_Value.get<double>()));
    return fromUtf8(jsonText(u_Value));
}

// False are null, false, zero, and empty texts, arrays and objects. A text counts by its length
// and not by its meaning, so "0" is true.
bool fun_JsonTruthy(const Json& u_Value) {
    if (u_Value.is_null()) return false;
    if (u_Value.is_boolean()) return u_Value.get<bool>();
    if (u_Value.is_number_unsigned()) return u_Value.get<std::uint64_t>() != 0;
    if (u_Value.is_number_integer()) return u_Value.get<std::int64_t>() != 0;
    if (u_Value.is_number_float()) return u_Value.get<double>() != 0.0;  // NaN is true
    if (u_Value.is_string()) return !u_Value.get_ref<const std::string&>().empty();
    if (u_Value.is_array() || u_Value.is_object()) return !u_Value.empty();
    return true;
}

// For counts and sizes, where an unreadable value may stand as 0: "12" gives 12 and "abc" gives 0.
std::int64_t fun_StorageInteger(const Json& u_Value) {
    return jsonInteger(u_Value).value_or(0);
}

// Does not reject an element of the wrong shape: one that is no object simply yields empty fields.
// The caller has to check file_id and name, which stay none when the server gave nothing usable;
// the other texts fall back to empty and the size to 0.
SnapshotEntry SnapshotEntry::met_FromJson(const Json& u_Element) {
    SnapshotEntry u_Entry;
    // The element is kept as received, next to the fields read from it, including keys this
    // function does not read.
    u_Entry.u_Raw = u_Element;
    u_Entry.file_id = fileIdOf(u_Element, "file_id");
    u_Entry.name = optionalText(u_Element, "name");
    u_Entry.file_path = textOr(u_Element, "file_path", QString());
    u_Entry.hash = textOr(u_Element, "hash", QString());
    u_Entry.file_size = integerOr0(u_Element, "file_size");
    u_Entry.type = textOr(u_Element, "type", QString());
    u_Entry.last_modified = textOr(u_Element, "last_modified", QString());
    return u_Entry;
}

// Reads an event by the same tolerant rules as a snapshot entry. The event type is passed on as
// the server wrote it, so a type unknown to this client gets through and is the caller's to
// handle; none means it was missing or null.
ChangeEvent ChangeEvent::met_FromJson(const Json& u_Element) {
    ChangeEvent u_Event;
    u_Event.u_Raw = u_Element;
    u_Event.event_type = optionalText(u_Element, "event_type");
    u_Event.file_id = fileIdOf(u_Element, "file_id");
    u_Event.file_name = textOr(u_Element, "file_name", QString());
    u_Event.file_path = textOr(u_Element, "file_path", QString());
    u_Event.file_hash = textOr(u_Element, "file_hash", QString());
    u_Event.file_size = integerOr0(u_Element, "file_size");
    u_Event.old_name = textOr(u_Element, "old_name", QString());
    u_Event.old_path = textOr(u_Element, "old_path", QString());
    u_Event.last_modified = textOr(u_Element, "last_modified", QString());
    return u_Event;
}

// ---------------------------------------------------------------------------
// Operations

std::optional<QString> ApiClient::met_LookupIpAddress() const {
    // The address is an optional extra for the login, so every failure, whatever is thrown
    // included, comes back as none and login goes on without it.
    try {
        const QString s_Base = u_Options.s_IpLookupUrl.trimmed();
        if (urlProblem(s_Base)) return std::nullopt;
        // The parameter is joined with '&' when the configured address already has a query,
        // because a second '?' would become part of the last value.
        const QString s_Url = s_Base + (s_Base.contains(QLatin1Char('?')) ? QStringLiteral("&format=json")
                                                                          : QStringLiteral("?format=json"));
        // A plain request: no user agent, no header of ours.
        HttpRequest u_Request("GET", toUtf8(s_Url));
        // The limits that newRequest would set have to be set here by hand, because this request
        // does not go through it.
        u_Request.met_SetTimeLimit(u_Options.u_Limits.u_IpLookup);
        u_Request.met_SetRedirectPolicy(RedirectPolicy::SameOrigin);
        u_Request.met_SetMaxBodyBytes(u_Options.i_MaxReplyBytes);
        const HttpResult u_Result = u_Request.met_Perform();
        Json v;
        // The default wording is enough: only the presence of a failure counts and its text is
        // dropped.
        if (readReply(u_Result, u_Result.a_Body, ReplyWording{}, &v)) return std::nullopt;
        const Json* p_Ip = member(v, "ip");
        // A number or an object under `ip` is refused instead of being turned into text.
        if (!p_Ip || !p_Ip->is_string()) return std::nullopt;
        return fromUtf8(p_Ip->get<std::string>());
    } catch (...) {
        return std::nullopt;
    }
}

// Sends the credentials as JSON and fills the record from the reply. A login record carries no
// status_code, either after success or after a failure; only the error text is taken over.
ServerCallResult ApiClient::met_Authenticate(const QString& s_LoginUrl, const QString& s_Username,
                                             const QString& s_Password,
                                             const std::optional<QString>& s_DeviceId) const {
    ServerCallResult u_Record;
    try {
        // Runs before the login request and has its own time limit, so a slow lookup service
        // delays the login by up to that long.
        const std::optional<QString> s_Ip = met_LookupIpAddress();
        Json u_Body = Json::object();
        u_Body["username"] = toUtf8(s_Username);
        u_Body["password"] = toUtf8(s_Password);
        // An unknown address is sent as an explicit null, so the key is there in every login
        // request. The device id below is left out entirely when there is none.
        u_Body["ip_address"] = s_Ip ? Json(toUtf8(*s_Ip)) : Json(nullptr);
        if (s_DeviceId && !s_DeviceId->isEmpty()) u_Body["device_id"] = toUtf8(*s_DeviceId);

        const HttpResult u_Result =
            postJson(s_LoginUrl, u_Options.u_Limits.u_Login, u_Body, u_Options.i_MaxReplyBytes);
        Json u_Value;
        if (auto u_Failure = readReply(u_Result, u_Result.a_Body, sessionWording(true), &u_Value)) {
            u_Record.error = u_Failure->s_Error;
            return u_Record;
        }
        if (truthyMember(u_Value, "success")) {
            u_Record.success = true;
            // The token can be none even though the server reported success, so callers must check
            // it before using it.
            u_Record.token = optionalText(u_Value, "token");
            const Json* p_User = member(u_Value, "user");
            // A reply without `user` gives JSON null here.
            u_Record.user = p_User ? *p_User : Json(nullptr);
            u_Record.device_id = optionalText(u_Value, "device_id");
            u_Record.message = QStringLiteral("Authentication successful");
        } else {
            // Here a null `error` gets the fallback text too, unlike an HTTP error status, where
            // it leaves the error empty.
            u_Record.error =
                optionalText(u_Value, "error").value_or(QStringLiteral("Unknown authentication error"));
        }
        return u_Record;
    } catch (const std::exception& e) {
        // A fresh record is returned so that nothing already filled into u_Record gets out along
        // with the error.
        ServerCallResult u_Failure;
        u_Failure.error = QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what());
        return u_Failure;
    }
}

ServerCallResult ApiClient::met_Logout(const QString& s_HostingUrl, const QString& s_Token) const {
    ServerCallResult u_Record;
    // Without a token or an address there is no session to end on the server, so this counts as
    // success and nothing is sent.
    if (s_HostingUrl.isEmpty() || s_Token.isEmpty()) {
        u_Record.success = true;
        u_Record.message = QStringLiteral("No token or base URL provided");
        return u_Record;
    }
    try {
        const QString s_Url = s_HostingUrl + QStringLiteral("/api/auth/logout");
        Json u_Body = Json::object();
        // The token travels in the body, because postJson sends no Authorization header.
        u_Body["token"] = toUtf8(s_Token);
        const HttpResult u_Result = postJson(s_Url, u_Options.u_Limits.u_Logout, u_Body,
                                             u_Options.i_MaxReplyBytes, u_Options.u_Limits.u_LogoutTotal);
        // As a session reply, but a reply that is not JSON gets no wording of its own.
        ReplyWording u_Wording = sessionWording(false);
        // Without this a reply that is not JSON would read "Invalid server response"; now it reads
        // "Unexpected error: " followed by the parser's message.
        u_Wording.s_NotJson.reset();
        Json v;
        if (auto u_Failure = readReply(u_Result, u_Result.a_Body, u_Wording, &v))
            return u_Failure->met_Record();
        // The server decides the outcome even with a good HTTP status. The full reply is in data,
        // and any `error` text in it is read from there.
        u_Record.success = truthyMember(v, "success");
        u_Record.status_code = u_Result.u_Head.i_Status;
        u_Record.data = std::move(v);
        return u_Record;
    } catch (const std::exception& e) {
        ServerCallResult u_Failure;
        u_Failure.error = QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what());
        return u_Failure;
    }
}

StorageStateResult ApiClient::met_GetStorageState(const QString& s_HostingUrl, const QString& s_Token) const {
    StorageStateResult u_Record;
    // Unlike logout, a missing address or token is an error here, because there is no state to
    // return.
    if (s_HostingUrl.isEmpty() || s_Token.isEmpty()) {
        u_Record.error = QStringLiteral("Missing base URL or token");
        return u_Record;
    }
    try {
        const QString s_Url = s_HostingUrl + QStringLiteral("/api/storage/state");
        HttpResult u_Result;
        if (auto s_Problem = urlProblem(s_Url)) {
            // The bad address takes the same way through readReply as a real reply, so its text
            // gets the session wording.
            u_Result = failedBeforeSending(*s_Problem);
        } else {
            auto u_Request = newRequest("GET", s_Url, u_Options.u_Limits.u_StorageState, s_Token,
                                        u_Options.i_MaxReplyBytes);
            u_Request->met_SetTotalTimeLimit(u_Options.u_Limits.u_StorageStateTotal);
            u_Result = u_Request->met_Perform();
        }
        Json v;
        if (auto u_Failure = readReply(u_Result, u_Result.a_Body, sessionWording(false), &v)) {
            u_Record.error = u_Failure->s_Error;
            u_Record.status_code = u_Failure->i_Status;
            return u_Record;
        }
        // A refusal inside a good HTTP reply sets the error text but no status_code.
        if (!truthyMember(v, "success")) {
            u_Record.error = optionalText(v, "error").value_or(QStringLiteral("Unknown error"));
            return u_Record;
        }
        // A size text that is missing, empty, zero or false reads "0B".
        const auto storageText = [&v](const char* s_Key, const QString& s_Default) {
            const Json* p = member(v, s_Key);
            // textOr would not do here: it falls back only for a missing or null value, and would
            // show 0 as "0" and false as "False".
            if (!p || !fun_JsonTruthy(*p)) return s_Default;
            return fun_JsonValueText(*p).value_or(s_Default);
        };
        u_Record.success = true;
        u_Record.username = textOr(v, "username", QString());
        u_Record.email = textOr(v, "email", QString());
        u_Record.role = textOr(v, "role", QString());
        // The numbers may come as JSON numbers or as texts; "1024" gives 1024, a missing one gives
        // 0, and a percentage of 57.9 gives 57.
        u_Record.backed_up_files = integerOr0(v, "backed_up_files");
        u_Record.used_bytes = integerOr0(v, "used_bytes");
        u_Record.quota_bytes = integerOr0(v, "quota_bytes");
        u_Record.usage_percent = integerOr0(v, "usage_percent");
        u_Record.used_storage = storageText("used_storage", QStringLiteral("0B"));
        u_Record.quota_storage = storageText("quota_storage", QStringLiteral("0B"));
        u_Record.usage_text = storageText("usage_text", QString());
        return u_Record;
    } catch (const std::exception& e) {
        StorageStateResult u_Failure;
        u_Failure.error = QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what());
        return u_Failure;
    }
}

// Sends the whole file in one multipart request. Problems with the file itself are reported
// without contacting the server.
ServerCallResult ApiClient::met_UploadFile(const QString& s_UploadUrl, const QString& s_Token,
                                           const QString& s_FilePath,
                                           const UploadMetadata& u_Metadata) const {
    const QString s_Prefix = QStringLiteral("Upload error: ");
    try {
        std::string s_Error;
        // u_File is declared before the source that reads from it, so it is closed only after the
        // source is gone.
        FilePtr u_File = openForReading(s_FilePath, s_Error);
        if (!u_File) return localFailure(s_Prefix, s_Error);
        // Fixes the payload length that MultipartSource is given before the first byte is sent.
        const auto i_Size = sizeOfOpenFile(u_File.get(), s_FilePath, s_Error);
        if (!i_Size) return localFailure(s_Prefix, s_Error);

        // One boundary serves the head, the tail and the Content-Type header; the three must
        // agree.
        const std::string s_Boundary = newUuidHex();
        MultipartFields a_Fields;
        appendMetadata(a_Fields, u_Metadata);
        std::FILE* p_File = u_File.get();
        // The file is streamed into the body as it is sent, never held whole.
        MultipartSource u_Source(
            fun_MultipartHead(s_Boundary, a_Fields, fun_MultipartFileName(QFileInfo(s_FilePath).fileName()),
                              toUtf8(fun_MimeTypeForPath(s_FilePath))),
            *i_Size, payloadFrom(p_File, s_FilePath), fun_MultipartTail(s_Boundary));
        const HttpResult u_Result = postMultipart(s_UploadUrl, s_Token, u_Options.u_Limits.u_Upload,
                                                  s_Boundary, u_Source, u_Options.i_MaxReplyBytes);
        return fileOperationRecord(u_Result, s_Prefix);
    } catch (const std::exception& e) {
        return localFailure(s_Prefix, e.what());
    }
}

// Sends the file as a row of separate requests, one after another, each reply being checked before
// the next chunk starts. The chunks are tied together by upload_id, index and total. The open
// file's position moves on as chunks are read, and i_Offset keeps the matching count.
ServerCallResult ApiClient::met_UploadFileChunked(const QString& s_UploadUrl, const QString& s_Token,
                                                  const QString& s_FilePath,
                                                  const UploadMetadata& u_Metadata) const {
    const QString s_Prefix = QStringLiteral("Chunked upload error: ");
    try {
        std::string s_Error;
        FilePtr u_File = openForReading(s_FilePath, s_Error);
        if (!u_File) return localFailure(s_Prefix, s_Error);
        const auto i_Size = sizeOfOpenFile(u_File.get(), s_FilePath, s_Error);  // read once
        if (!i_Size) return localFailure(s_Prefix, s_Error);

        // At least 1, so that a zero or negative option can neither divide by zero nor become a
        // huge unsigned number.
        const auto i_ChunkSize =
            static_cast<std::uint64_t>(std::max<std::int64_t>(1, u_Options.i_ChunkSizeBytes));
        // Division rounded up: with chunks of 4 bytes, 10 bytes give 13 / 4 = 3 chunks and 8 bytes
        // give 11 / 4 = 2. An empty file gives 0, which is raised to 1, because the metadata
        // travels with the last chunk and so needs at least one.
        const std::uint64_t i_Count = std::max<std::uint64_t>(1, (*i_Size + i_ChunkSize - 1) / i_ChunkSize);
        // Shared by all chunks of this call and new for each call, so a repeated upload starts
        // again at chunk 0 under another id.
        const std::string s_UploadId = newUuidHex();
        QString s_ChunkUrl = s_UploadUrl;
        // Only the last "/upload" is changed, so a folder of that name earlier in the address
        // stays as it is. The 7 is the length of "/upload". An address without it is used
        // unchanged.
        const int i_At = s_ChunkUrl.lastIndexOf(QLatin1String("/upload"));
        if (i_At >= 0) s_ChunkUrl.replace(i_At, 7, QStringLiteral("/upload-chunk"));
        fun_Print(QStringLiteral("Starting chunked upload: %1 bytes in %2 chunks").arg(*i_Size).arg(i_Count));

        // Each chunk streams from the file as it is sent; none is held in memory.
        std::uint64_t i_Offset = 0;
        for (std::uint64_t i_Index = 0; i_Index < i_Count; ++i_Index) {
            const bool b_Last = i_Index + 1 == i_Count;
            // What a read of one chunk would give now: a file that shrank meanwhile
            // gives shorter or empty chunks, and only the last one takes what it grew.
            const auto i_Now = sizeOfOpenFile(u_File.get(), s_FilePath, s_Error);
            if (!i_Now) return localFailure(s_Prefix, s_Error);
            // With chunks of 4 and offset 8, a file of 10 bytes gives min(4, 2) = 2. If it shrank
            // to 6, the comparison gives 0 where the unsigned subtraction would wrap to a huge
            // length. If it grew to 13, the result is min(4, 5) = 4: the number of chunks is
            // fixed, so growth is taken only up to one full chunk.
            const std::uint64_t i_Length = std::min(i_ChunkSize, *i_Now > i_Offset ? *i_Now - i_Offset : 0);

            MultipartFields a_Fields{{"upload_id", s_UploadId},
                                     {"chunk_index", std::to_string(i_Index)},
                                     {"total_chunks", std::to_string(i_Count)}};
            // The file's name, hash and path go with the final chunk alone; the earlier ones are
            // known to the server only by upload_id.
            if (b_Last) appendMetadata(a_Fields, u_Metadata);
            // Each chunk is a complete multipart body of its own and gets its own boundary.
            const std::string s_Boundary = newUuidHex();
            std::FILE* p_File = u_File.get();
            MultipartSource u_Source(
                fun_MultipartHead(s_Boundary, a_Fields, "chunk_" + std::to_string(i_Index),
                                  "application/octet-stream"),
                i_Length, payloadFrom(p_File, s_FilePath), fun_MultipartTail(s_Boundary));
            i_Offset += i_Length;
            // The last chunk has a time limit of its own, separate from that of the others.
            const HttpResult u_Result = postMultipart(
                s_ChunkUrl, s_Token, b_Last ? u_Options.u_Limits.u_LastChunk : u_Options.u_Limits.u_Chunk,
                s_Boundary, u_Source, u_Options.i_MaxReplyBytes);

            Json v;
            if (auto u_Failure = readReply(u_Result, u_Result.a_Body, prefixedWording(s_Prefix, 0), &v))
                return u_Failure->met_Record();
            // A good HTTP status is not enough: the first chunk the server does not confirm ends
            // the upload, and the remaining ones are not sent.
            if (!truthyMember(v, "success")) {
                // Abandoned here; nothing tells the server.
                ServerCallResult u_Record;
                u_Record.status_code = u_Result.u_Head.i_Status;
                u_Record.error = optionalText(v, "error").value_or(QStringLiteral("Chunk upload failed"));
                return u_Record;
            }
            fun_Print(QStringLiteral("Chunk %1/%2 uploaded").arg(i_Index + 1).arg(i_Count));
        }
        fun_Print("Chunked upload completed successfully");
        ServerCallResult u_Record;
        // This record is built here and not taken from the last reply: status 200 and the action
        // "created" are fixed, and whatever else the server said about the final chunk is not
        // passed on.
        u_Record.success = true;
        u_Record.status_code = 200;
        Json u_Data = Json::object();
        u_Data["action"] = "created";
        u_Data["message"] = "File uploaded via chunks";
        u_Record.data = std::move(u_Data);
        return u_Record;
    } catch (const std::exception& e) {
        return localFailure(s_Prefix, e.what());
    }
}

ServerCallResult ApiClient::met_DeleteFile(const QString& s_DeleteUrl, const QString& s_Token,
                                           const QString& s_Name, const QString& s_RelativePath) const {
    const QString s_Prefix = QStringLiteral("Delete error: ");
    try {
        // Checked before the request is built, so a bad address gives a prefixed local failure
        // with status 0.
        if (auto s_Problem = urlProblem(s_DeleteUrl)) return localFailure(s_Prefix, *s_Problem);
        auto u_Request =
            newRequest("POST", s_DeleteUrl, u_Options.u_Limits.u_Delete, s_Token, u_Options.i_MaxReplyBytes);
        u_Request->met_AddHeader("Content-Type: application/x-www-form-urlencoded");
        // The file is named by name and relative path. fun_FormBody escapes both, so '&' or '=' in
        // a file name cannot split the fields.
        u_Request->met_SetBody(fun_FormBody({{"name", s_Name}, {"relative_path", s_RelativePath}}));
        return fileOperationRecord(u_Request->met_Perform(), s_Prefix);
    } catch (const std::exception& e) {
        return localFailure(s_Prefix, e.what());
    }
}

// Follows the same steps as met_DeleteFile, with the old and the new name sent side by side. One
// relative_path is sent for both of them.
ServerCallResult ApiClient::met_RenameFile(const QString& s_RenameUrl, const QString& s_Token,
                                           const QString& s_OldName, const QString& s_NewName,
                                           const QString& s_RelativePath) const {
    const QString s_Prefix = QStringLiteral("Rename error: ");
    try {
        if (auto s_Problem = urlProblem(s_RenameUrl)) return localFailure(s_Prefix, *s_Problem);
        auto u_Request =
            newRequest("POST", s_RenameUrl, u_Options.u_Limits.u_Rename, s_Token, u_Options.i_MaxReplyBytes);
        u_Request->met_AddHeader("Content-Type: application/x-www-form-urlencoded");
        u_Request->met_SetBody(fun_FormBody(
            {{"old_name", s_OldName}, {"new_name", s_NewName}, {"relative_path", s_RelativePath}}));
        return fileOperationRecord(u_Request->met_Perform(), s_Prefix);
    } catch (const std::exception& e) {
        return localFailure(s_Prefix, e.what());
    }
}

namespace {

// Change feed and snapshot share everything up to reading their payload: the address
// check, the request, the failure rules and the reply's `success`. Answers the failure
// record, or none with the reply object in u_Object.
std::optional<ServerCallResult> fetchFeed(const QString& s_Url, std::chrono::milliseconds u_Limit,
                                          const QString& s_Token, const QString& s_Prefix,
                                          const QString& s_UnknownError, Json& u_Object,
                                          std::uint64_t i_MaxReplyBytes) {
    ServerCallResult u_Record;
    if (auto s_Problem = urlProblem(s_Url)) {
        u_Record.error = s_Prefix + fromUtf8(*s_Problem);
        return u_Record;
    }
    // The request object lives until the end of this statement; the result is kept by value and
    // does not depend on it.
    const HttpResult u_Result = newRequest("GET", s_Url, u_Limit, s_Token, i_MaxReplyBytes)->met_Perform();
    if (auto u_Failure =
            readReply(u_Result, u_Result.a_Body, prefixedWording(s_Prefix, std::nullopt), &u_Object))
        return u_Failure->met_Record();
    // At this point u_Object is already filled, so it can hold the refused reply. The caller must
    // use it only when none is returned.
    if (!truthyMember(u_Object, "success")) {
        u_Record.error = optionalText(u_Object, "error").value_or(s_UnknownError);
        return u_Record;
    }
    return std::nullopt;
}

}  // namespace

ServerCallResult ApiClient::met_FetchSyncChanges(const QString& s_HostingUrl, const QString& s_Token,
                                                 const std::optional<QString>& s_Since) const {
    const QString s_Prefix = QStringLiteral("Sync changes error: ");
    try {
        // Without a `since` value, or with an empty one, the request goes out without that
        // parameter.
        QString s_Url = s_HostingUrl + QStringLiteral("/api/sync/changes");
        // Built by hand: a URL class would decode %3A again.
        if (s_Since && !s_Since->isEmpty())
            s_Url += QStringLiteral("?since=") + fromUtf8(fun_QueryEncode(*s_Since));
        Json v;
        if (auto u_Failure = fetchFeed(s_Url, u_Options.u_Limits.u_Changes, s_Token, s_Prefix,
                                       QStringLiteral("Unknown error fetching sync changes"), v,
                                       u_Options.i_MaxReplyBytes))
            return *u_Failure;
        ServerCallResult u_Record;
        u_Record.success = true;
        std::vector<ChangeEvent> a_Events;
        // A missing `events`, or one that is not an array, still counts as success and gives an
        // empty list.
        if (const Json* p = member(v, "events"); p && p->is_array()) {
            a_Events.reserve(p->size());
            for (const Json& u_Element : *p) a_Events.push_back(ChangeEvent::met_FromJson(u_Element));
        }
        u_Record.events = std::move(a_Events);
        u_Record.server_time = optionalText(v, "server_time");
        // One call makes one request. When this is true it is up to the caller to ask again for
        // the rest.
        u_Record.has_more = truthyMember(v, "has_more");
        return u_Record;
    } catch (const std::exception& e) {
        ServerCallResult u_Failure;
        u_Failure.error = s_Prefix + QString::fromUtf8(e.what());
        return u_Failure;
    }
}

ServerCallResult ApiClient::met_FetchSnapshot(const QString& s_HostingUrl, const QString& s_Token) const {
    const QString s_Prefix = QStringLiteral("Snapshot error: ");
    try {
        Json v;
        if (auto u_Failure = fetchFeed(
                s_HostingUrl + QStringLiteral("/api/sync/snapshot"), u_Options.u_Limits.u_Snapshot, s_Token,
                s_Prefix, QStringLiteral("Unknown error fetching snapshot"), v, u_Options.i_MaxReplyBytes))
            return *u_Failure;
        ServerCallResult u_Record;
        u_Record.success = true;
        std::vector<SnapshotEntry> a_Files;
        if (const Json* p = member(v, "files"); p && p->is_array()) {
            // Set only when the reply really held an array. It lets the caller tell a server with
            // no files from a reply that listed none, which both give an empty vector.
            u_Record.b_FilesListed = true;
            a_Files.reserve(p->size());
            for (const Json& u_Element : *p) a_Files.push_back(SnapshotEntry::met_FromJson(u_Element));
        }
        u_Record.files = std::move(a_Files);
        // The server's own count, not the length of the list; it is 0 when missing.
        u_Record.total_count = integerOr0(v, "total_count");
        u_Record.server_time = optionalText(v, "server_time");
        return u_Record;
    } catch (const std::exception& e) {
        ServerCallResult u_Failure;
        u_Failure.error = s_Prefix + QString::fromUtf8(e.what());
        return u_Failure;
    }
}

// Streams a file to disk and replaces the target at the very end. Since a refusal may also arrive
// as JSON with a good status, a JSON body is written to the file and copied to memory at once, and
// it is checked before the commit. Both callbacks are optional.
ServerCallResult ApiClient::met_DownloadFile(
    const QString& s_HostingUrl, const QString& s_Token, std::int64_t i_FileId, const QString& s_LocalPath,
    const std::function<void(const QString&)>& f_BeforeTempFile,
    const std::function<bool(const QString&, const QString&)>& f_BeforeReplace) const {
    const QString s_Prefix = QStringLiteral("Download error: ");
    ServerCallResult u_Record;
    try {
        const fs::path u_Target = fun_PathFromUtf8(toUtf8(s_LocalPath));
        const fs::path u_Folder = u_Target.parent_path();
        // A bare file name has no parent path, and there is no folder to create for it.
        if (!u_Folder.empty()) {
            std::error_code u_Err;
            fs::create_directories(u_Folder, u_Err);
            if (u_Err) {
                u_Record.error = s_Prefix + fromUtf8(fun_ErrnoText(u_Err.value(), fun_PathToUtf8(u_Folder)));
                return u_Record;
            }
        }
        const QString s_Url =
            s_HostingUrl + QStringLiteral("/api/sync/download?file_id=") + QString::number(i_FileId);
        if (auto s_Problem = urlProblem(s_Url)) {
            u_Record.error = s_Prefix + fromUtf8(*s_Problem);
            return u_Record;
        }

        // The body goes to a hidden sibling first; the target changes only once the
        // whole body is on disk, so a failure never leaves a truncated file in its place.
        DownloadWriter u_File(u_Target, [&f_BeforeTempFile](const fs::path& u_Temp) {
            if (f_BeforeTempFile) f_BeforeTempFile(QString::fromStdString(fun_PathToUtf8(u_Temp)));
        });
        // These four are filled by the sink during the transfer and read after it. They are
        // declared before the request, so they outlive the callback that refers to them.
        bool b_Json = false;
        bool b_JsonTooLarge = false;
        std::string a_JsonCopy;
        std::string a_ErrorBody;
        auto u_Request =
            newRequest("GET", s_Url, u_Options.u_Limits.u_Download, s_Token, u_Options.i_MaxReplyBytes);
        u_Request->met_SetReceiveBufferSize(static_cast<long>(C_i_DownloadReadBytes));
        // Called for each block of the body; returning false stops the transfer with s_Error as
        // the reason. The status decides where the block goes: error bodies to memory, all others
        // to the file.
        u_Request->met_SetBodySink([&](const HttpResponseHead& u_Head, const char* p_Data, std::size_t i_Size,
                                       std::string& s_Error) {
            if (u_Head.i_Status < 200 || u_Head.i_Status > 299) {
                // An error reply is read into memory, so it has the cap of every other reply.
                const std::uint64_t i_Cap = u_Options.i_MaxReplyBytes;
                // A cap of 0 means no limit.
                if (i_Cap != 0 && a_ErrorBody.size() + i_Size > i_Cap) {
                    s_Error = "The reply is larger than " + std::to_string(i_Cap) + " bytes";
                    // Swapping with an empty string gives the memory back, where clear() may keep
                    // it reserved.
                    std::string().swap(a_ErrorBody);
                    return false;
                }
                a_ErrorBody.append(p_Data, i_Size);
                return true;
            }
            // The temporary file is opened at the first block of a successful body, so a reply
            // with an error status creates none.
            if (!u_File.met_IsOpen()) {
                // Searched and not compared, because the header may go on, as in
                // "application/json; charset=utf-8".
                b_Json = u_Head.s_ContentType.find("application/json") != std::string::npos;
                if (!u_File.met_Open(s_Error)) return false;
            }
            if (b_Json && !b_JsonTooLarge) {
                // A body of exactly the probe size is still kept. The first block that goes beyond
                // it drops the copy and ends the copying for good, while the writing to the file
                // goes on.
                if (a_JsonCopy.size() + i_Size <= C_i_JsonProbeBytes) {
                    a_JsonCopy.append(p_Data, i_Size);
                } else {
                    b_JsonTooLarge = true;
                    std::string().swap(a_JsonCopy);
                }
            }
            // JSON goes to the file too, since the requested file may itself be JSON.
            return u_File.met_Write(p_Data, i_Size, s_Error);
        });
        const HttpResult u_Result = u_Request->met_Perform();

        // The body went to the file; an error status's body was kept aside. The record of a
        // failed download carries no status.
        ReplyWording u_Wording = prefixedWording(s_Prefix, std::nullopt);
        u_Wording.b_KeepHttpStatus = false;
        // Reads a_ErrorBody because the sink took the body. Leaving here drops u_File without a
        // commit, so the target is unchanged.
        if (auto u_Failure = readReply(u_Result, a_ErrorBody, u_Wording, nullptr))
            return u_Failure->met_Record();
        std::string s_Error;
        // The sink is not called for an empty body, so neither the file was opened nor the type
        // read; both are made up for here.
        if (!u_File.met_IsOpen()) {
            // An empty body is an empty file; the type decides as for any other body.
            b_Json = u_Result.u_Head.s_ContentType.find("application/json") != std::string::npos;
            if (!u_File.met_Open(s_Error)) {
                u_Record.error = s_Prefix + fromUtf8(s_Error);
                return u_Record;
            }
        }
        // Only an object with a top-level `error` is taken as a refusal, and then whatever its
        // value is; a null leaves the error text empty. Arrays, other objects and text that does
        // not parse are ordinary file content.
        if (b_Json && !b_JsonTooLarge) {
            const ParsedReply u_Reply = parseReply(a_JsonCopy);
            if (u_Reply.e_Kind == ReplyKind::Object) {
                if (const Json* p = member(u_Reply.u_Value, "error")) {
                    u_Record.error = fun_JsonValueText(*p);
                    return u_Record;  // the temporary file goes with u_File
                }
            }
        }
        const std::uint64_t i_Written = u_File.met_Written();
        std::function<bool(const fs::path&, const std::string&)> f_Look;
        // f_Look stays empty when the caller gave no callback. A wrapper set regardless would call
        // an empty std::function, which throws.
        if (f_BeforeReplace)
            f_Look = [&f_BeforeReplace](const fs::path& u_Temp, const std::string& s_Md5) {
                return f_BeforeReplace(QString::fromStdString(fun_PathToUtf8(u_Temp)),
                                       QString::fromStdString(s_Md5));
            };
        if (!u_File.met_Commit(s_Error, f_Look)) {
            u_Record.error = s_Prefix + fromUtf8(s_Error);
            return u_Record;
        }
        // Set only after the commit, so success means that the target has its new content.
        u_Record.success = true;
        // Counts the bytes written to disk, not a length announced by the server.
        u_Record.file_size = static_cast<std::int64_t>(i_Written);
        return u_Record;
    } catch (const std::exception& e) {
        ServerCallResult u_Failure;
        u_Failure.error = s_Prefix + QString::fromUtf8(e.what());
        return u_Failure;
    }
}
