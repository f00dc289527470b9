#include "support/fake_quorvel_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <unistd.h>

namespace fake_quorvel {

namespace {

using OJson = nlohmann::ordered_json;

// The pre-routing handler moves a multipart Content-Type to this header name and met_Handle turns
// it back when it records the request, so both must use the same name.
constexpr const char* C_s_MultipartStash = "X-Fake-Multipart-Content-Type";
// The generated content repeats after this many bytes: byte 0 and byte 1048576 of a generated file
// are equal.
constexpr std::size_t C_i_GeneratedBlock = 1u << 20;
// The most bytes sendReply hands to the socket in one write. Its buffer has this size, so a piece
// must not be larger.
constexpr std::size_t C_i_SendPiece = 1u << 20;
// Limit of one multipart text field; a longer one makes the whole body count as malformed.
constexpr std::size_t C_i_MaxTextField = 1u << 20;
// A body that is not multipart is kept for parsing up to this size, 64 MiB. What follows is still
// counted but dropped.
constexpr std::size_t C_i_MaxPlainBody = 64u << 20;

// HTTP header names are compared without regard to case. The casts are needed because tolower is
// undefined for negative values other than EOF, which a plain char can hold.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// substr shortens the length to what is there, so an s shorter than p gives false instead of
// reading past its end, and an empty p gives true.
bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// One generator serves all threads, hence a mutex of its own. Callers may hold State::u_Mutex, as
// met_NewSession does, because nothing in here takes that one. Each digit uses the low four bits
// of one draw.
std::string randomHex(std::size_t i_Digits) {
    static std::mutex u_Mutex;
    static std::mt19937_64 u_Random{std::random_device{}()};
    std::lock_guard<std::mutex> u_Lock(u_Mutex);
    static const char* C_s_Hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < i_Digits; ++i) s.push_back(C_s_Hex[u_Random() & 15]);
    return s;
}

// The text after the last dot in lower case: "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". A
// name without a dot, or ending in one, gives an empty string.
std::string extensionOf(const std::string& s_Name) {
    const std::size_t i_Dot = s_Name.rfind('.');
    if (i_Dot == std::string::npos) return {};
    std::string s_Ext = s_Name.substr(i_Dot + 1);
    std::transform(s_Ext.begin(), s_Ext.end(), s_Ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return s_Ext;
}

// i starts at -1 because a value that reaches the loop is at least 1024 and so is divided at least
// once: 1536 becomes 1.5 with i at 0, "1.5 KB". The loop stops at TB, the last unit in the array,
// so still larger values are shown as a big number of TB.
std::string humanSize(std::uint64_t i_Bytes) {
    if (i_Bytes < 1024) return std::to_string(i_Bytes) + " B";
    const char* a_Units[] = {"KB", "MB", "GB", "TB"};
    double d = static_cast<double>(i_Bytes);
    int i = -1;
    while (d >= 1024.0 && i < 3) {
        d /= 1024.0;
        ++i;
    }
    char a_Text[32];
    std::snprintf(a_Text, sizeof a_Text, "%.1f %s", d, a_Units[i]);
    return a_Text;
}

// A percent sign not followed by two hex digits is copied as it stands, so "50%" stays "50%" while
// "%41" gives "A". A plus turns into a space only when the caller asks for it, as parseForm does.
std::string urlDecode(std::string_view s, bool b_PlusIsSpace) {
    std::string s_Out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && b_PlusIsSpace) {
            s_Out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            s_Out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            s_Out.push_back(c);
        }
    }
    return s_Out;
}

// Splits first and decodes afterwards, so an encoded %26 or %3D inside a value cannot split it.
// Order and duplicates are kept. "a=1&&b" gives a with "1" and b with an empty value; the empty
// pair between them is skipped.
Headers parseForm(std::string_view s_Body) {
    Headers a_Fields;
    std::size_t i_Start = 0;
    // The loop also visits the empty piece behind a trailing &: for "a&" i_Start becomes 2, which
    // equals the size and is still a valid position for substr. The next i_Start is 3 and ends the
    // loop.
    while (i_Start <= s_Body.size()) {
        std::size_t i_End = s_Body.find('&', i_Start);
        if (i_End == std::string_view::npos) i_End = s_Body.size();
        const std::string_view s_Pair = s_Body.substr(i_Start, i_End - i_Start);
        if (!s_Pair.empty()) {
            const std::size_t i_Eq = s_Pair.find('=');
            if (i_Eq == std::string_view::npos)
                a_Fields.emplace_back(urlDecode(s_Pair, true), "");
            else
                a_Fields.emplace_back(urlDecode(s_Pair.substr(0, i_Eq), true),
                                      urlDecode(s_Pair.substr(i_Eq + 1), true));
        }
        i_Start = i_End + 1;
    }
    return a_Fields;
}

// The first match wins when a name was sent twice. nullopt tells a field that was not sent from
// one sent empty.
std::optional<std::string> fieldOf(const Headers& a_Fields, std::string_view s_Name) {
    for (const auto& [k, v] : a_Fields)
        if (k == s_Name) return v;
    return std::nullopt;
}

// --- time ------------------------------------------------------------------

std::string formatTime(std::int64_t i_Seconds, TimeFormat e_Format) {
    // The time is written as UTC: 0 gives "1970-01-01 00:00:00" in Plain, "1970-01-01T00:00:00" in
    // IsoT, and the latter with a Z in the remaining format. gmtime_r fills a tm of this call,
    // where gmtime would share one between threads.
    const std::time_t t = static_cast<std::time_t>(i_Seconds);
    std::tm u_Tm{};
    gmtime_r(&t, &u_Tm);
    const char* s_Format = e_Format == TimeFormat::Plain  ? "%Y-%m-%d %H:%M:%S"
                           : e_Format == TimeFormat::IsoT ? "%Y-%m-%dT%H:%M:%S"
                                                          : "%Y-%m-%dT%H:%M:%SZ";
    char a_Text[40];
    std::strftime(a_Text, sizeof a_Text, s_Format, &u_Tm);
    return a_Text;
}

// Reads back what formatTime writes, in any of its three formats, whichever one the server is set
// to at the moment. Other text gives nullopt, which met_Changes answers with 400.
std::optional<std::int64_t> parseTime(const std::string& s_Text) {
    for (const char* s_Format :
         {"%4d-%2d-%2d %2d:%2d:%2d%n", "%4d-%2d-%2dT%2d:%2d:%2d%n", "%4d-%2d-%2dT%2d:%2d:%2dZ%n"}) {
        // %n stores how many characters were read and is not counted in the result of sscanf. When
        // the Z of the third format is missing, six numbers are read but n stays -1; when text
        // follows the time, n is smaller than the size. Both are refused, so the whole text must
        // match.
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, n = -1;
        if (std::sscanf(s_Text.c_str(), s_Format, &y, &mo, &d, &h, &mi, &se, &n) == 6 && n >= 0 &&
            static_cast<std::size_t>(n) == s_Text.size()) {
            std::tm u_Tm{};
            // tm counts years from 1900 and months from 0, so 2024-05-01 becomes 124, 4 and 1.
            // timegm reads the fields as UTC, matching gmtime_r in formatTime, and carries values
            // out of range over instead of refusing them.
            u_Tm.tm_year = y - 1900;
            u_Tm.tm_mon = mo - 1;
            u_Tm.tm_mday = d;
            u_Tm.tm_hour = h;
            u_Tm.tm_min = mi;
            u_Tm.tm_sec = se;
            return static_cast<std::int64_t>(timegm(&u_Tm));
        }
    }
    return std::nullopt;
}

// --- MD5 -------------------------------------------------------------------

class Md5 {
public:
    Md5() : p_Ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(p_Ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(p_Ctx); }
    // The object owns its OpenSSL context; a copy would free the same context a second time.
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void met_Update(const char* p, std::size_t n) { EVP_DigestUpdate(p_Ctx, p, n); }
    // Finishes the digest, so it is called once per object, after the last met_Update. The 16
    // bytes of an MD5 become 32 lower-case digits, the high half of each byte first: 0xA7 gives
    // "a7".
    std::string met_Hex() {
        unsigned char a_Digest[EVP_MAX_MD_SIZE];
        unsigned int i_Len = 0;
        EVP_DigestFinal_ex(p_Ctx, a_Digest, &i_Len);
        static const char* C_s_Hex = "0123456789abcdef";
        std::string s;
        for (unsigned int i = 0; i < i_Len; ++i) {
            s.push_back(C_s_Hex[a_Digest[i] >> 4]);
            s.push_back(C_s_Hex[a_Digest[i] & 15]);
        }
        return s;
    }

private:
    EVP_MD_CTX* p_Ctx;
};

std::string md5Of(const std::string& a_Data) {
    Md5 u_Md5;
    u_Md5.met_Update(a_Data.data(), a_Data.size());
    return u_Md5.met_Hex();
}

// The block is built on first use, and the language runs the initialiser of a local static once
// even when several threads arrive together. The fixed seed gives the same bytes in each run, and
// with them the same hashes for generated files.
const std::string& generatedBlock() {
    static const std::string a_Block = [] {
        std::mt19937 u_Random(20240501);
        std::string a(C_i_GeneratedBlock, '\0');
        for (char& c : a) c = static_cast<char>(u_Random() & 0xFF);
        return a;
    }();
    return a_Block;
}

// Writes i_Size bytes of the endlessly repeated block, beginning at i_Offset, so any range of a
// huge file can be produced without holding the file. Ten bytes at offset 1048570 take two passes:
// 6 from the end of the block, then 4 from its start.
void fillGenerated(std::uint64_t i_Offset, char* p_Out, std::size_t i_Size) {
    const std::string& a_Block = generatedBlock();
    while (i_Size > 0) {
        const std::size_t i_At = static_cast<std::size_t>(i_Offset % a_Block.size());
        const std::size_t n = std::min(i_Size, a_Block.size() - i_At);
        std::memcpy(p_Out, a_Block.data() + i_At, n);
        p_Out += n;
        i_Offset += n;
        i_Size -= n;
    }
}

// Where the bytes of an uploaded file part go: always hashed and counted, kept on request.
struct ContentSink {
    explicit ContentSink(bool b_Keep) : b_Keep(b_Keep) {}
    void met_Feed(const char* p, std::size_t n) {
        u_Md5.met_Update(p, n);
        if (b_Keep) a_Content.append(p, n);
        i_Count += n;
    }
    // When off, a_Content stays empty, the stored file gets no content, and met_Download answers
    // 410 for it. Hash and size are still right.
    bool b_Keep;
    Md5 u_Md5;
    std::string a_Content;
    std::uint64_t i_Count = 0;
};

// --- request bodies ------------------------------------------------------------

// Reads a body as it streams in: records its first bytes, and parses a multipart
// body strictly (the exact layout the desktop program sends), handing the file
// part's bytes to a sink chosen once the fields before it are known.
class BodyReader {
public:
    using SinkChooser = std::function<ContentSink*(const Headers& a_FieldsSoFar)>;

    BodyReader(std::optional<std::string> s_Boundary, std::size_t i_RecordLimit, SinkChooser u_Choose)
        : s_Boundary(std::move(s_Boundary)), i_RecordLimit(i_RecordLimit), u_Choose(std::move(u_Choose)) {
        // The parameter has the same name as the member and has already been moved from, so the
        // member must be reached through this. An empty but present boundary still selects the
        // multipart path.
        if (this->s_Boundary) s_Delimiter = "\r\n--" + *this->s_Boundary;
    }

    // Takes the body in pieces of any size; a piece may end inside a boundary or a header line.
    // Recording and parsing are independent of each other: i_Size and a_Raw go on growing, the
    // latter up to its limit, after the parser has failed.
    void met_Feed(const char* p, std::size_t n) {
        i_Size += n;
        if (a_Raw.size() < i_RecordLimit) a_Raw.append(p, std::min(n, i_RecordLimit - a_Raw.size()));
        // With a limit of 4 and two pieces of 3 bytes, a_Raw ends with 4 bytes and i_Size with 6,
        // so the record is marked as truncated.
        if (a_Raw.size() < i_Size) b_Truncated = true;
        if (!s_Boundary) {
            if (a_Plain.size() < C_i_MaxPlainBody)
                a_Plain.append(p, std::min(n, C_i_MaxPlainBody - a_Plain.size()));
            return;
        }
        // Nothing more is buffered once the body is known to be malformed; the first problem found
        // is the one reported.
        if (e_State == State::Failed) return;
        a_Pending.append(p, n);
        met_Process();
    }

    // Must be called after the last piece. Until then a body that stops early looks merely
    // unfinished and met_Malformed answers false, so an upload cut in the middle would be stored
    // as complete.
    void met_Finish() {
        if (!s_Boundary) return;
        if (e_State != State::Failed && (e_State != State::End || !a_Pending.empty()))
            met_Fail(e_State == State::End ? "data after the closing boundary"
                                           : "the body ends before its closing boundary");
    }

    bool met_IsMultipart() const { return s_Boundary.has_value(); }
    bool met_Malformed() const { return e_State == State::Failed; }
    const std::string& met_Problem() const { return s_Problem; }

    // The start of the body exactly as it came, boundaries and part headers included, at most
    // i_RecordLimit bytes.
    std::string a_Raw;
    std::uint64_t i_Size = 0;
    bool b_Truncated = false;
    // Filled only when the body is not multipart. Login, logout and the form parser read it, so
    // their input does not depend on the recording limit of a_Raw.
    std::string a_Plain;
    // Text fields in order of arrival. A field is added when its part ends, so the sink chooser
    // sees those sent before the file part and no others.
    Headers a_Fields;
    // Set as soon as the headers of a file part have been read. An empty file name is still a
    // value, which tells it from a body without any file part.
    std::optional<std::string> s_FileName;
    std::string s_FileContentType;
    std::uint64_t i_FileSize = 0;

private:
    // Start waits for the first boundary. Headers, Body and AfterDelimiter then repeat for each
    // part until a closing boundary leads to End. Failed is final: no state follows it.
    enum class State { Start, Headers, Body, AfterDelimiter, End, Failed };

    // Keeps the reason for the 400 reply and empties a_Pending. A caller must return at once,
    // since positions it found in the buffer are no longer valid.
    void met_Fail(std::string s_Why) {
        e_State = State::Failed;
        s_Problem = std::move(s_Why);
        a_Pending.clear();
    }

    void met_Consume(std::size_t n) { a_Pending.erase(0, n); }

    // Bytes of a file part are counted even without a sink, so a refused upload is recorded with
    // its true file size. A text value can exceed its limit here and fail the body, which is why
    // met_Process looks at e_State after each call, before it consumes anything.
    void met_Emit(const char* p, std::size_t n) {
        if (n == 0) return;
        if (b_PartIsFile) {
            i_FileSize += n;
            if (p_Sink) p_Sink->met_Feed(p, n);
        } else {
            if (a_Value.size() + n > C_i_MaxTextField) return met_Fail("a text field is too large");
            a_Value.append(p, n);
        }
    }

    // Reads the header lines of one part and decides where its bytes go. The two known headers are
    // matched exactly, letter case and spacing included; another line, a missing name or a second
    // file part answers false and makes the body malformed. A filename, even an empty one, is what
    // makes the part a file.
    bool met_BeginPart(const std::string& s_HeaderBlock) {
        std::string s_Name;
        std::optional<std::string> s_File;
        std::string s_Type;
        std::size_t i_Pos = 0;
        while (i_Pos <= s_HeaderBlock.size()) {
            std::size_t i_End = s_HeaderBlock.find("\r\n", i_Pos);
            if (i_End == std::string::npos) i_End = s_HeaderBlock.size();
            const std::string s_Line = s_HeaderBlock.substr(i_Pos, i_End - i_Pos);
            // Steps over the CRLF. After the last line this lies beyond the size and ends the
            // loop.
            i_Pos = i_End + 2;
            const std::string C_s_Disposition = "Content-Disposition: form-data; name=\"";
            if (startsWith(s_Line, C_s_Disposition)) {
                const std::size_t i_Close = s_Line.find('"', C_s_Disposition.size());
                if (i_Close == std::string::npos) return false;
                s_Name = s_Line.substr(C_s_Disposition.size(), i_Close - C_s_Disposition.size());
                const std::string s_Rest = s_Line.substr(i_Close + 1);
                if (!s_Rest.empty()) {
                    const std::string C_s_File = "; filename=\"";
                    if (!startsWith(s_Rest, C_s_File) || s_Rest.back() != '"') return false;
                    // Takes what stands between the quotes. For `; filename="a.txt"` the rest has
                    // 18 characters and the prefix 12, so 18 - 12 - 1 = 5 characters remain:
                    // a.txt.
                    s_File = s_Rest.substr(C_s_File.size(), s_Rest.size() - C_s_File.size() - 1);
                }
            } else if (startsWith(s_Line, "Content-Type: ")) {
                s_Type = s_Line.substr(14);
            } else if (!s_Line.empty()) {
                return false;
            }
        }
        if (s_Name.empty()) return false;
        s_PartName = s_Name;
        a_Value.clear();
        b_PartIsFile = s_File.has_value();
        if (b_PartIsFile) {
            if (s_FileName) return false;  // one file part only
            s_FileName = s_File;
            s_FileContentType = s_Type;
            // The chooser is asked once, when the file part begins, and sees only the fields
            // completed by then. A chunk must therefore send upload_id, chunk_index and
            // total_chunks ahead of its file. A null answer means that the bytes are counted but
            // not stored.
            p_Sink = u_Choose ? u_Choose(a_Fields) : nullptr;
        }
        return true;
    }

    // A text part becomes a field only now that its value is complete. The sink is forgotten so
    // that bytes of a later part cannot reach the file.
    void met_EndPart() {
        if (!b_PartIsFile) a_Fields.emplace_back(s_PartName, a_Value);
        b_PartIsFile = false;
        p_Sink = nullptr;
    }

    // Runs through the states as far as the buffered bytes reach and returns to wait for more. A
    // pass that does not return has consumed bytes and moved to another state, so the loop comes
    // to an end. One call may handle several parts when they arrive in one piece.
    void met_Process() {
        while (true) {
            switch (e_State) {
                case State::Start: {
                    const std::string s_First = "--" + *s_Boundary + "\r\n";
                    const std::size_t n = std::min(a_Pending.size(), s_First.size());
                    // Compares as much as has arrived, so a wrong beginning is refused at the
                    // first piece that differs, without waiting for a full boundary line.
                    if (a_Pending.compare(0, n, s_First, 0, n) != 0)
                        return met_Fail("the body does not begin with its boundary");
                    if (a_Pending.size() < s_First.size()) return;
                    met_Consume(s_First.size());
                    e_State = State::Headers;
                    break;
                }
                case State::Headers: {
                    const std::size_t i_End = a_Pending.find("\r\n\r\n");
                    if (i_End == std::string::npos) {
                        // Without a limit, a part whose headers never end would be buffered whole.
                        if (a_Pending.size() > 16384) return met_Fail("part headers too long");
                        return;
                    }
                    if (!met_BeginPart(a_Pending.substr(0, i_End))) return met_Fail("malformed part headers");
                    // Removes the headers together with the four bytes of the blank line that ends
                    // them. What is left begins with the content of the part.
                    met_Consume(i_End + 4);
                    e_State = State::Body;
                    break;
                }
                case State::Body: {
                    const std::size_t i_At = a_Pending.find(s_Delimiter);
                    if (i_At == std::string::npos) {
                        // The delimiter may be split between two pieces, so its length minus one
                        // bytes stay back. With a delimiter of 10 bytes and 100 pending, 91 are
                        // passed on and 9 kept: a delimiter beginning in those 91 would lie fully
                        // in the buffer and would have been found. Large files thus flow through
                        // with little held here.
                        const std::size_t i_Keep = std::min(a_Pending.size(), s_Delimiter.size() - 1);
                        const std::size_t i_Safe = a_Pending.size() - i_Keep;
                        met_Emit(a_Pending.data(), i_Safe);
                        if (e_State == State::Failed) return;
                        met_Consume(i_Safe);
                        return;
                    }
                    // What lies before the delimiter is the rest of the part. The CRLF in front of
                    // the boundary belongs to the delimiter and not to the content, so a file of 5
                    // bytes is counted as 5.
                    met_Emit(a_Pending.data(), i_At);
                    if (e_State == State::Failed) return;
                    met_EndPart();
                    met_Consume(i_At + s_Delimiter.size());
                    e_State = State::AfterDelimiter;
                    break;
                }
                case State::AfterDelimiter: {
                    // Two bytes decide what follows a boundary: CRLF begins another part, two
                    // dashes close the body. They may still be on their way.
                    if (a_Pending.size() < 2) return;
                    if (a_Pending.compare(0, 2, "\r\n") == 0) {
                        e_State = State::Headers;
                    } else if (a_Pending.compare(0, 2, "--") == 0) {
                        e_State = State::End;
                    } else {
                        return met_Fail("a boundary is followed by neither CRLF nor --");
                    }
                    met_Consume(2);
                    break;
                }
                // Nothing may follow the closing dashes, not even a CRLF.
                case State::End:
                    if (!a_Pending.empty()) return met_Fail("data after the closing boundary");
                    return;
                case State::Failed:
                    return;
            }
        }
    }

    std::optional<std::string> s_Boundary;
    std::string s_Delimiter;
    std::size_t i_RecordLimit;
    SinkChooser u_Choose;
    State e_State = State::Start;
    std::string s_Problem;
    // Bytes received but not yet assigned to a header, a value or the file. They are removed from
    // the front as the states use them.
    std::string a_Pending;
    std::string s_PartName;
    std::string a_Value;
    bool b_PartIsFile = false;
    // Not owned. The sink must live until the file part ends; met_Handle sees to that with its
    // local u_UploadSink and with the shared pointer to the chunk upload.
    ContentSink* p_Sink = nullptr;
};

// nullopt sends the body down the plain path, while a multipart type without a boundary gives an
// empty string and still goes to the strict parser. `multipart/form-data; boundary="abc"; x=1`
// gives abc: the text is cut at the semicolon first and loses its quotes afterwards.
std::optional<std::string> boundaryOf(const std::string& s_ContentType) {
    if (!startsWith(s_ContentType, "multipart/form-data")) return std::nullopt;
    const std::size_t i_At = s_ContentType.find("boundary=");
    if (i_At == std::string::npos) return std::string();
    std::string s = s_ContentType.substr(i_At + 9);
    const std::size_t i_Semi = s.find(';');
    if (i_Semi != std::string::npos) s.resize(i_Semi);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// --- replies ---------------------------------------------------------------

struct Reply {
    int i_Status = 200;
    std::string s_ContentType = "application/json";
    std::string a_Body;
    // A generated or shared body instead of a_Body.
    std::uint64_t i_Length = 0;
    // Writes a number of body bytes, starting at an offset, into the buffer it is given. When set,
    // a_Body is ignored and i_Length must hold the full size. It runs after the endpoint has
    // released the lock, so it must own or share what it reads.
    std::function<void(std::uint64_t, char*, std::size_t)> u_Fill;
    Headers a_Headers;
};

Reply jsonReply(int i_Status, const OJson& u_Body) {
    Reply u_Reply;
    u_Reply.i_Status = i_Status;
    u_Reply.a_Body = u_Body.dump();
    return u_Reply;
}

Reply errorReply(int i_Status, const std::string& s_Error) {
    return jsonReply(i_Status, OJson{{"success", false}, {"error", s_Error}});
}

// Sends an ordinary reply with set_content. A reply with u_Fill, or a fault that cuts, stalls or
// slows the body, goes through a content provider instead, which the library calls again and again
// after this function has returned. The lambda therefore holds copies or shared pointers and no
// references to the locals here.
void sendReply(httplib::Response& res, Reply u_Reply, const std::optional<Fault>& u_Fault) {
    res.status = u_Reply.i_Status;
    for (const auto& [k, v] : u_Reply.a_Headers) res.set_header(k, v);
    const bool b_Drop = u_Fault && u_Fault->i_DropAfterBytes;
    // A stall needs both a position and a positive duration; with one of them missing it is off.
    const bool b_Stall = u_Fault && u_Fault->i_StallAfterBytes && u_Fault->u_Stall.count() > 0;
    const auto u_Trickle = u_Fault ? u_Fault->u_TrickleEvery : std::chrono::milliseconds(0);
    if (!u_Reply.u_Fill && !b_Drop && !b_Stall && u_Trickle.count() <= 0) {
        res.set_content(u_Reply.a_Body, u_Reply.s_ContentType.empty() ? "text/plain" : u_Reply.s_ContentType);
        return;
    }
    if (!u_Reply.u_Fill) {
        // The body moves into a shared string, so copies of the lambda point to the same bytes and
        // keep them alive until sending is over.
        auto a_Body = std::make_shared<std::string>(std::move(u_Reply.a_Body));
        u_Reply.i_Length = a_Body->size();
        u_Reply.u_Fill = [a_Body](std::uint64_t i_Offset, char* p, std::size_t n) {
            std::memcpy(p, a_Body->data() + i_Offset, n);
        };
    }
    const std::uint64_t i_Length = u_Reply.i_Length;
    // The reply still announces its full length. With 1000 bytes and a drop after 300, the client
    // is told 1000 and receives 300. A drop beyond the end changes nothing.
    const std::uint64_t i_Limit = b_Drop ? std::min(i_Length, *u_Fault->i_DropAfterBytes) : i_Length;
    // i_Length + 1 lies beyond any offset the provider is called with, which switches the stall
    // off.
    const std::uint64_t i_StallAt = b_Stall ? *u_Fault->i_StallAfterBytes : i_Length + 1;
    const auto u_Stall = b_Stall ? u_Fault->u_Stall : std::chrono::milliseconds(0);
    // The lambda is not mutable, so what changes between its calls lives behind shared pointers.
    // The flag limits the stall to once per reply, and the buffer is reused for each piece.
    auto b_Stalled = std::make_shared<std::atomic<bool>>(false);
    auto a_Buffer = std::make_shared<std::vector<char>>(C_i_SendPiece);
    auto u_Fill = u_Reply.u_Fill;
    res.set_content_provider(
        static_cast<std::size_t>(i_Length), u_Reply.s_ContentType,
        [=](std::size_t i_Offset, std::size_t i_Wanted, httplib::DataSink& u_Sink) {
            if (i_Offset >= i_Limit) return false;  // cut: the connection closes short of the length
            if (i_Offset >= i_StallAt && !b_Stalled->exchange(true)) std::this_thread::sleep_for(u_Stall);
            std::uint64_t n = std::min<std::uint64_t>({i_Wanted, C_i_SendPiece, i_Limit - i_Offset});
            // Ends a piece exactly at the stall: with a stall after 300 bytes, 0 to 299 are sent
            // first, and the call at offset 300 sleeps before it goes on.
            if (i_Offset < i_StallAt) n = std::min<std::uint64_t>(n, i_StallAt - i_Offset);
            // One byte per call, each after the pause: 1000 bytes at 10 ms take about 10 seconds.
            if (u_Trickle.count() > 0) {
                std::this_thread::sleep_for(u_Trickle);
                n = 1;
            }
            u_Fill(i_Offset, a_Buffer->data(), static_cast<std::size_t>(n));
            return u_Sink.write(a_Buffer->data(), static_cast<std::size_t>(n));
        });
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::met_Header(std::string_view s_Name) const {
    // The first header of that name is answered, whatever its letter case. Repeated headers can be
    // seen in a_Headers.
    for (const auto& [k, v] : a_Headers)
        if (equalsNoCase(k, s_Name)) return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::met_Field(std::string_view s_Name) const {
    return fieldOf(a_Fields, s_Name);
}

std::optional<nlohmann::ordered_json> RecordedRequest::met_JsonBody() const {
    // Parses the recorded bytes, so a JSON body cut off at the recording limit gives nullopt just
    // as invalid JSON does.
    try {
        return nlohmann::ordered_json::parse(a_Body);
    } catch (...) {
        return std::nullopt;
    }
}

Fault Fault::met_Status(int i_Status, std::optional<std::string> s_Error) {
    Fault u_Fault;
    u_Fault.i_Status = i_Status;
    u_Fault.s_Error = std::move(s_Error);
    // Without an error text the body is set to an empty string and not left unset. met_Handle
    // reads s_Error whenever an overriding fault has no s_Body, so one of the two must hold a
    // value.
    if (!u_Fault.s_Error) u_Fault.s_Body = std::string();
    return u_Fault;
}

Fault Fault::met_RawBody(int i_Status, std::string s_Body, std::string s_ContentType) {
    Fault u_Fault;
    u_Fault.i_Status = i_Status;
    u_Fault.s_Body = std::move(s_Body);
    u_Fault.s_ContentType = std::move(s_ContentType);
    return u_Fault;
}

// A redirect is a raw reply with an empty body and a Location header. The status is used as given.
Fault Fault::met_Redirect(int i_Status, std::string s_Location) {
    Fault u_Fault = met_RawBody(i_Status, "", "text/plain");
    u_Fault.a_Headers.emplace_back("Location", std::move(s_Location));
    return u_Fault;
}

// Writes a whole file under a temporary name beside it, then renames it into place, so that
// a server stopped at any moment leaves the old file or the new one, never a part.
void writeAtomically(const std::filesystem::path& u_Path, const std::string& a_Bytes) {
    // The temporary file lies in the folder of the target because a rename replaces a file in one
    // step only within one file system. The random part keeps two writers from using the same
    // name.
    const std::filesystem::path u_Temp =
        u_Path.parent_path() / ("." + u_Path.filename().string() + "." + randomHex(12) + ".tmp");
    std::FILE* p_File = std::fopen(u_Temp.c_str(), "wb");
    if (!p_File) throw std::runtime_error("cannot write " + u_Temp.string());
    // The bytes must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. fflush hands the C library's buffer to the system and fsync the system's to
    // the disk, so the order matters. fclose follows in any case and can report an error of its
    // own.
    const bool b_Ok = std::fwrite(a_Bytes.data(), 1, a_Bytes.size(), p_File) == a_Bytes.size() &&
                      std::fflush(p_File) == 0 && ::fsync(fileno(p_File)) == 0;
    const bool b_Closed = std::fclose(p_File) == 0;
    if (!b_Ok || !b_Closed) {
        // The error_code form of remove does not throw, so a failed clean-up cannot replace the
        // write error reported next.
        std::error_code u_Err;
        std::filesystem::remove(u_Temp, u_Err);
        throw std::runtime_error("cannot write " + u_Temp.string());
    }
    std::filesystem::rename(u_Temp, u_Path);
}

// Binary mode keeps the bytes as they are, which the blobs need for their hashes to stay true. A
// file that cannot be opened throws, and the caller of met_LoadState sees it.
std::string readWhole(const std::filesystem::path& u_Path) {
    std::ifstream u_In(u_Path, std::ios::binary);
    if (!u_In) throw std::runtime_error("cannot read " + u_Path.string());
    return std::string(std::istreambuf_iterator<char>(u_In), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------

struct FakeQuorvelServer::State {
    struct Account {
        std::int64_t i_Id = 0;
        std::string s_Password;
        AccountOptions u_Options;
        bool b_Disabled = false;
        bool b_PasswordExpired = false;
        // Device ids that have been given a session for this account. They stay when the session
        // ends; being a set, it holds a returning device once.
        std::set<std::string> a_Devices;
    };
    // The number of a value is written to state.json, so existing values must keep their order for
    // old state folders to load correctly. A session that ended stays in a_Sessions with its
    // state, which lets met_Authenticate choose the fitting refusal.
    enum class SessionState { Active, Expired, Displaced, DeviceInvalid, LoggedOut };
    struct Session {
        std::string s_Username;
        std::string s_DeviceId;
        SessionState e_State = SessionState::Active;
    };
    struct File {
        std::int64_t i_Id = 0;
        std::string s_Owner, s_Name, s_Folder;
        std::shared_ptr<const std::string> a_Content;  // null when not kept
        // When set, the bytes come from fillGenerated and a_Content is null, so a file of many
        // gigabytes costs no memory.
        bool b_Generated = false;
        // s_Hash is the MD5 worked out here from the received bytes. s_ClientHash is the hash
        // field of the upload as the client sent it.
        std::string s_Hash, s_ClientHash, s_Type;
        std::uint64_t i_Size = 0;
        std::int64_t i_Modified = 0;
    };
    // Holds copies of the file's fields at the time of the change, so a delete event can still be
    // reported when the file has gone, and an older event still shows the older name and hash.
    struct Event {
        std::int64_t i_Sequence = 0;
        std::string s_Owner;
        std::string s_Type;
        std::int64_t i_FileId = 0;
        std::string s_Name, s_Folder, s_Hash, s_OldName, s_OldFolder, s_DeviceId;
        std::uint64_t i_Size = 0;
        std::int64_t i_Time = 0;
    };
    // An upload that arrives in several requests. i_Next is the one chunk index accepted next and
    // grows when a chunk has been received. The sink lives here and not in the request, since
    // hash, size and content run on over all chunks.
    struct ChunkUpload {
        std::string s_Owner;
        std::string s_DeviceId;
        std::uint64_t i_Total = 0;
        std::uint64_t i_Next = 0;
        std::unique_ptr<ContentSink> u_Sink;
    };
    // i_Skip and i_Times are copied out of the fault because they run down with each request to
    // its path. -1 in i_Times means without limit, 0 used up.
    struct FaultEntry {
        Fault u_Fault;
        int i_Skip = 0;
        int i_Times = -1;
    };
    // The user and device are filled in when b_Ok is true, the refusal when it is false.
    struct AuthOutcome {
        bool b_Ok = false;
        std::string s_Username;
        std::string s_DeviceId;
        Reply u_Refusal;
    };

    // Guards the maps, counters and settings below. met_Start and met_Stop use u_Server, u_Thread
    // and i_Port without it; met_Stop must not hold it while it joins, because requests still
    // running need it to finish.
    mutable std::mutex u_Mutex;
    httplib::Server u_Server;
    std::thread u_Thread;
    int i_Port = -1;

    std::map<std::string, Account> a_Accounts;
    std::int64_t i_NextAccountId = 1;
    std::map<std::string, Session> a_Sessions;
    std::map<std::int64_t, File> a_Files;
    // The files by owner, folder and name, and the bytes each owner holds, kept with a_Files
    // (met_Index, met_Unindex): an upload finds its file and checks the quota without going
    // through every file.
    std::map<std::tuple<std::string, std::string, std::string>, std::set<std::int64_t>> a_ByPlace;
    std::map<std::string, std::uint64_t> a_UsedBytes;
    std::int64_t i_NextFileId = 1;
    std::vector<Event> a_Events;
    std::int64_t i_NextSequence = 1;
    // Uploads in progress by upload_id. met_ChunkSink shares the pointer with the running request,
    // so an entry can be replaced or erased while a chunk is still being received.
    std::map<std::string, std::shared_ptr<ChunkUpload>> a_ChunkUploads;
    std::map<std::string, std::vector<FaultEntry>> a_Faults;
    std::vector<RecordedRequest> a_Requests;

    bool b_KeepContent = true;
    bool b_SingleDevice = false;
    bool b_RequireIp = false;
    // When off, met_Changes leaves out the events that the asking device caused itself.
    bool b_EchoOwn = true;
    bool b_RootAsNull = false;
    TimeFormat e_TimeFormat = TimeFormat::Plain;
    std::function<std::chrono::system_clock::time_point()> u_Clock;
    // The latest server_time given to any client, in seconds. The smallest number means that none
    // has been given yet.
    std::int64_t i_LastHandedOut = std::numeric_limits<std::int64_t>::min();
    // Time of the newest event. It does not go back, even when the test sets the clock back.
    std::int64_t i_LastEventTime = std::numeric_limits<std::int64_t>::min();
    std::size_t i_RecordLimit = 4u << 20;
    OJson u_Health = OJson{{"configured", true},
                           {"php_ok", true},
                           {"mariadb_ok", true},
                           {"php_version", "8.2.7"},
                           {"mariadb_version", "10.11.6"}};
    std::string s_Ip = "203.0.113.7";
    std::filesystem::path u_StateDir;  // empty: the state lives in memory only

    // --- clock (lock held) -----------------------------------------------------
    std::int64_t met_Now() const {
        const auto d_Now = u_Clock ? u_Clock() : std::chrono::system_clock::now();
        return std::chrono::duration_cast<std::chrono::seconds>(d_Now.time_since_epoch()).count();
    }
    // A client asks for events later than the last server_time it got, in whole seconds, so an
    // event in that same second would be missed. It is therefore moved past it: with 100 handed
    // out and the clock at 100, the event gets 101. Nor is an event dated before the one preceding
    // it.
    std::int64_t met_NextEventTime() {
        std::int64_t t = met_Now();
        if (i_LastHandedOut != std::numeric_limits<std::int64_t>::min()) t = std::max(t, i_LastHandedOut + 1);
        t = std::max(t, i_LastEventTime);
        i_LastEventTime = t;
        return t;
    }
    // Event times can run ahead of the clock, so the answer is at least the newest of them. With
    // the clock at 100 and an event at 101 the client gets 101, and asking since 101 does not
    // bring that event again. The value is remembered for met_NextEventTime.
    std::int64_t met_HandOutServerTime() {
        const std::int64_t t = std::max(met_Now(), i_LastEventTime);
        i_LastHandedOut = std::max(i_LastHandedOut, t);
        return t;
    }
    std::string met_Text(std::int64_t t) const { return formatTime(t, e_TimeFormat); }
    // Inside the server the root folder is the empty string. Clients see it as null instead when
    // b_RootAsNull is set.
    OJson met_FolderJson(const std::string& s_Folder) const {
        if (s_Folder.empty() && b_RootAsNull) return nullptr;
        return s_Folder;
    }

    // --- files (lock held) ---------------------------------------------------------
    File* met_FindFile(const std::string& s_Owner, const std::string& s_Name, const std::string& s_Folder) {
        // The key has the folder before the name, unlike the parameters. The pointer stays valid
        // until the file is erased, since a std::map does not move its elements.
        const auto it = a_ByPlace.find({s_Owner, s_Folder, s_Name});
        if (it == a_ByPlace.end() || it->second.empty()) return nullptr;
        return &a_Files.at(*it->second.begin());  // the oldest file at that place
    }
    // Adds the file to the place index and its bytes to the owner's total. met_Unindex works from
    // the current owner, folder, name and size, so a change to one of them needs met_Unindex
    // before and met_Index after it. A file growing from 100 to 250 bytes takes 100 off the total
    // and then adds 250.
    void met_Index(const File& u_File) {
        a_ByPlace[{u_File.s_Owner, u_File.s_Folder, u_File.s_Name}].insert(u_File.i_Id);
        a_UsedBytes[u_File.s_Owner] += u_File.i_Size;
    }
    void met_Unindex(const File& u_File) {
        const auto it = a_ByPlace.find({u_File.s_Owner, u_File.s_Folder, u_File.s_Name});
        if (it != a_ByPlace.end()) {
            it->second.erase(u_File.i_Id);
            if (it->second.empty()) a_ByPlace.erase(it);
        }
        a_UsedBytes[u_File.s_Owner] -= u_File.i_Size;
    }
    // Expects an id that is not in a_Files yet. For one that is, the file would be replaced but
    // the index entry and bytes of the old one would remain; met_LoadState erases first for this
    // reason.
    void met_InsertFile(File u_File) {
        met_Index(u_File);
        const std::int64_t i_Id = u_File.i_Id;
        a_Files.insert_or_assign(i_Id, std::move(u_File));
    }
    // The file must leave the index while its fields can still be read, so met_Unindex comes
    // before the erase. An unknown id is ignored.
    void met_EraseFile(std::int64_t i_Id) {
        const auto it = a_Files.find(i_Id);
        if (it == a_Files.end()) return;
        met_Unindex(it->second);
        a_Files.erase(it);
    }
    void met_ClearFiles() {
        a_Files.clear();
        a_ByPlace.clear();
        a_UsedBytes.clear();
    }
    // The event takes its time from i_Modified, so the caller must have set that with
    // met_NextEventTime first. s_DeviceId is empty for changes made by the test itself. The old
    // name and folder matter for renames only.
    void met_RecordEvent(const std::string& s_Type, const File& u_File, const std::string& s_DeviceId,
                         const std::string& s_OldName = {}, const std::string& s_OldFolder = {}) {
        Event u_Event;
        u_Event.i_Sequence = i_NextSequence++;
        u_Event.s_Owner = u_File.s_Owner;
        u_Event.s_Type = s_Type;
        u_Event.i_FileId = u_File.i_Id;
        u_Event.s_Name = u_File.s_Name;
        u_Event.s_Folder = u_File.s_Folder;
        u_Event.s_Hash = u_File.s_Hash;
        u_Event.i_Size = u_File.i_Size;
        u_Event.s_OldName = s_OldName;
        u_Event.s_OldFolder = s_OldFolder;
        u_Event.s_DeviceId = s_DeviceId;
        u_Event.i_Time = u_File.i_Modified;
        a_Events.push_back(std::move(u_Event));
    }
    std::uint64_t met_UsedBytes(const std::string& s_Owner) const {
        const auto it = a_UsedBytes.find(s_Owner);
        return it == a_UsedBytes.end() ? 0 : it->second;
    }
    // Stores an upload's content as a new file or over the one of that name and folder.
    std::pair<std::int64_t, bool> met_StoreUpload(const std::string& s_Owner, const std::string& s_DeviceId,
                                                  const std::string& s_Name, const std::string& s_Folder,
                                                  const std::string& s_Type, const std::string& s_ClientHash,
                                                  ContentSink& u_Sink) {
        // An existing file is overwritten and keeps its id. A new one is first inserted empty,
        // with size 0, so that both cases can go through the same steps of unindexing, changing
        // and indexing below.
        File* p_File = met_FindFile(s_Owner, s_Name, s_Folder);
        const bool b_New = p_File == nullptr;
        if (b_New) {
            File u_File;
            u_File.i_Id = i_NextFileId++;
            u_File.s_Owner = s_Owner;
            u_File.s_Name = s_Name;
            u_File.s_Folder = s_Folder;
            const std::int64_t i_Id = u_File.i_Id;
            met_InsertFile(std::move(u_File));
            p_File = &a_Files.at(i_Id);
        }
        met_Unindex(*p_File);
        p_File->s_Hash = u_Sink.u_Md5.met_Hex();
        p_File->s_ClientHash = s_ClientHash;
        p_File->s_Type = s_Type;
        p_File->i_Size = u_Sink.i_Count;
        p_File->b_Generated = false;
        // The bytes are moved out of the sink, which is of no further use afterwards. A download
        // that is still sending holds its own pointer to the previous content and is not
        // disturbed.
        p_File->a_Content =
            u_Sink.b_Keep ? std::make_shared<const std::string>(std::move(u_Sink.a_Content)) : nullptr;
        p_File->i_Modified = met_NextEventTime();
        met_Index(*p_File);
        met_RecordEvent(b_New ? "create" : "update", *p_File, s_DeviceId);
        return {p_File->i_Id, b_New};
    }
    // Copies the content too, so the test can read the view after the lock is released and later
    // changes do not show in it.
    FileView met_View(const File& u_File) const {
        FileView u_View;
        u_View.i_Id = u_File.i_Id;
        u_View.s_Owner = u_File.s_Owner;
        u_View.s_Name = u_File.s_Name;
        u_View.s_Folder = u_File.s_Folder;
        u_View.b_ContentKept = u_File.a_Content != nullptr;
        if (u_File.a_Content) u_View.a_Content = *u_File.a_Content;
        u_View.s_Hash = u_File.s_Hash;
        u_View.s_ClientHash = u_File.s_ClientHash;
        u_View.i_Size = u_File.i_Size;
        u_View.s_Type = u_File.s_Type;
        u_View.s_LastModified = met_Text(u_File.i_Modified);
        return u_View;
    }

    // --- faults and sessions (lock held) ------------------------------------------
    std::optional<Fault> met_TakeFault(const std::string& s_Path) {
        // Only the front entry of a path is looked at; the next one has its turn when the front is
        // used up. With i_Skip 2 and i_Times 1, two requests pass, the third gets the fault, and
        // the fourth meets the entry behind it.
        auto it = a_Faults.find(s_Path);
        if (it == a_Faults.end()) return std::nullopt;
        auto& a_Entries = it->second;
        while (!a_Entries.empty() && a_Entries.front().i_Times == 0) a_Entries.erase(a_Entries.begin());
        if (a_Entries.empty()) return std::nullopt;
        FaultEntry& u_Entry = a_Entries.front();
        if (u_Entry.i_Skip > 0) {
            --u_Entry.i_Skip;
            return std::nullopt;
        }
        // -1 is not counted down, so such a fault stays at the front until the faults are cleared.
        if (u_Entry.i_Times > 0) --u_Entry.i_Times;
        return u_Entry.u_Fault;
    }

    // Checks the form of the header, then the token, the state of its session and at last the
    // account. 7 is the length of "Bearer ", so a header of just that length has no token. Session
    // problems and a deleted account answer 401, a disabled account 403.
    AuthOutcome met_Authenticate(const httplib::Request& req) const {
        AuthOutcome u_Outcome;
        const std::string s_Header = req.get_header_value("Authorization");
        if (!startsWith(s_Header, "Bearer ") || s_Header.size() == 7) {
            u_Outcome.u_Refusal = errorReply(401, "Missing or invalid token");
            return u_Outcome;
        }
        const auto it = a_Sessions.find(s_Header.substr(7));
        if (it == a_Sessions.end()) {
            u_Outcome.u_Refusal = errorReply(401, "Invalid or expired token");
            return u_Outcome;
        }
        const Session& u_Session = it->second;
        switch (u_Session.e_State) {
            case SessionState::Active:
                break;
            case SessionState::Expired:
            case SessionState::LoggedOut:
                u_Outcome.u_Refusal = errorReply(401, "Invalid or expired token");
                return u_Outcome;
            case SessionState::Displaced:
                u_Outcome.u_Refusal =
                    errorReply(401, "Session displaced: this account was signed in on another device");
                return u_Outcome;
            case SessionState::DeviceInvalid:
                u_Outcome.u_Refusal = errorReply(401, "Invalid device session");
                return u_Outcome;
        }
        // met_RemoveAccount leaves the sessions of the account in place, so the token of a removed
        // user gets as far as this.
        const auto u_Account = a_Accounts.find(u_Session.s_Username);
        if (u_Account == a_Accounts.end()) {
            u_Outcome.u_Refusal = errorReply(401, "User account has been deleted");
            return u_Outcome;
        }
        if (u_Account->second.b_Disabled) {
            u_Outcome.u_Refusal = errorReply(403, "User account is disabled");
            return u_Outcome;
        }
        u_Outcome.b_Ok = true;
        u_Outcome.s_Username = u_Session.s_Username;
        u_Outcome.s_DeviceId = u_Session.s_DeviceId;
        return u_Outcome;
    }

    std::string met_NewSession(const std::string& s_Username, const std::string& s_DeviceId) {
        // In single-device mode a sign-in displaces the active sessions of the same user on other
        // devices. Sessions of the same device stay active, and ended ones keep their state.
        if (b_SingleDevice) {
            for (auto& [s_Token, u_Session] : a_Sessions)
                if (u_Session.s_Username == s_Username && u_Session.s_DeviceId != s_DeviceId &&
                    u_Session.e_State == SessionState::Active)
                    u_Session.e_State = SessionState::Displaced;
        }
        const std::string s_Token = randomHex(64);
        a_Sessions[s_Token] = Session{s_Username, s_DeviceId, SessionState::Active};
        // The brackets would create an account that does not exist, so callers must have checked
        // the name; met_Login and met_IssueToken both do.
        a_Accounts[s_Username].a_Devices.insert(s_DeviceId);
        return s_Token;
    }

    // --- endpoints -------------------------------------------------------------------
    Reply met_Login(const std::string& a_Body) {
        OJson u_Body;
        try {
            u_Body = OJson::parse(a_Body);
        } catch (...) {
            return errorReply(400, "Invalid request body");
        }
        // Parsing above needs no shared state and runs without the lock. From here to the reply it
        // is held, so the account cannot change between the checks and the new session.
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        if (!u_Body.is_object() || !u_Body.contains("username") || !u_Body.contains("password") ||
            (b_RequireIp && !u_Body.contains("ip_address")))
            return errorReply(400, "Username, password, and IP address are required");
        const OJson& u_User = u_Body["username"];
        const OJson& u_Pass = u_Body["password"];
        const OJson u_Ip = u_Body.value("ip_address", OJson());
        // The type checks must come first, because get throws when the value is not a string. A
        // missing ip_address was read as null above and matters only when an address is required.
        if (!u_User.is_string() || !u_Pass.is_string() || u_User.get<std::string>().empty() ||
            u_Pass.get<std::string>().empty() ||
            (b_RequireIp && (!u_Ip.is_string() || u_Ip.get<std::string>().empty())))
            return errorReply(400, "Username, password, and IP address cannot be empty");
        const std::string s_User = u_User.get<std::string>();
        const auto it = a_Accounts.find(s_User);
        // The order decides which refusal is seen: a disabled account answers 403 even for a wrong
        // password, while an expired password is reported only to someone who sent the right one.
        if (it == a_Accounts.end()) return errorReply(401, "Username does not exist");
        Account& u_Account = it->second;
        if (u_Account.b_Disabled) return errorReply(403, "User account is disabled");
        if (u_Account.s_Password != u_Pass.get<std::string>()) return errorReply(401, "Incorrect password");
        if (u_Account.b_PasswordExpired)
            return errorReply(403, "Password has expired. Please contact administrator");
        std::string s_Device;
        if (u_Body.contains("device_id") && u_Body["device_id"].is_string())
            s_Device = u_Body["device_id"].get<std::string>();
        // A client without a device_id gets a new one, "qd-" and 32 hex digits, and finds it in
        // the reply.
        if (s_Device.empty()) s_Device = "qd-" + randomHex(32);
        const std::string s_Token = met_NewSession(s_User, s_Device);
        return jsonReply(200, OJson{{"success", true},
                                    {"token", s_Token},
                                    {"user",
                                     {{"id", u_Account.i_Id},
                                      {"username", s_User},
                                      {"email", u_Account.u_Options.s_Email},
                                      {"role", u_Account.u_Options.s_Role}}},
                                    {"device_id", s_Device}});
    }

    // Takes the token from the body and not from the Authorization header, so this path needs no
    // bearer check. An unknown or already ended token is answered with status 200 and success
    // false.
    Reply met_Logout(const std::string& a_Body) {
        OJson u_Body;
        try {
            u_Body = OJson::parse(a_Body);
        } catch (...) {
            return errorReply(400, "Invalid request body");
        }
        if (!u_Body.is_object() || !u_Body.contains("token") || !u_Body["token"].is_string())
            return errorReply(400, "Token is required");
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        const auto it = a_Sessions.find(u_Body["token"].get<std::string>());
        if (it == a_Sessions.end() || it->second.e_State != SessionState::Active)
            return jsonReply(200, OJson{{"success", false}, {"error", "Invalid or expired token"}});
        it->second.e_State = SessionState::LoggedOut;
        return jsonReply(200, OJson{{"success", true}, {"message", "Logged out successfully"}});
    }

    Reply met_StorageState(const AuthOutcome& u_Auth) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        const Account& u_Account = a_Accounts.at(u_Auth.s_Username);
        std::uint64_t i_Count = 0;
        for (const auto& [i_Id, u_File] : a_Files)
            if (u_File.s_Owner == u_Auth.s_Username) ++i_Count;
        const std::uint64_t i_Used = met_UsedBytes(u_Auth.s_Username);
        const std::uint64_t i_Quota = u_Account.u_Options.i_QuotaBytes;
        // A quota of 0 would divide by zero and is reported as 0 percent. The division rounds
        // down: 999 of 1000 bytes give 99.
        const std::uint64_t i_Percent = i_Quota ? i_Used * 100 / i_Quota : 0;
        return jsonReply(200,
                         OJson{{"success", true},
                               {"username", u_Auth.s_Username},
                               {"email", u_Account.u_Options.s_Email},
                               {"role", u_Account.u_Options.s_Role},
                               {"backed_up_files", i_Count},
                               {"used_bytes", i_Used},
                               {"quota_bytes", i_Quota},
                               {"usage_percent", i_Percent},
                               {"used_storage", humanSize(i_Used)},
                               {"quota_storage", humanSize(i_Quota)},
                               {"usage_text", humanSize(i_Used) + " of " + humanSize(i_Quota) + " used"}});
    }

    // Checks the text fields of an upload; answers the refusal, if any.
    std::optional<Reply> met_CheckUploadFields(const BodyReader& u_Body, std::uint64_t i_Received,
                                               const std::string& s_Owner, std::uint64_t i_Replaced) {
        // Called with the lock held. The name must not be empty and there must be a file part; an
        // empty file is accepted.
        const auto s_Name = fieldOf(u_Body.a_Fields, "name");
        if (!s_Name || s_Name->empty() || !u_Body.s_FileName)
            return errorReply(400, "Missing required fields");
        const auto s_Size = fieldOf(u_Body.a_Fields, "size");
        // The size field is optional. It is compared as text with the count, so "007" does not
        // match 7 received bytes.
        if (s_Size && *s_Size != std::to_string(i_Received))
            return errorReply(400, "File size does not match the uploaded content");
        const std::uint64_t i_Quota = a_Accounts.at(s_Owner).u_Options.i_QuotaBytes;
        // The bytes of the file being overwritten become free and are taken off first: with a
        // quota of 100, 80 in use and a file of 50 replaced by one of 60, 80 - 50 + 60 = 90 still
        // fits. i_Replaced is part of the used bytes, so the subtraction cannot go below zero.
        if (met_UsedBytes(s_Owner) - i_Replaced + i_Received > i_Quota)
            return errorReply(413, "Storage quota exceeded");
        return std::nullopt;
    }

    // The file was streamed into u_Sink before this runs. A refusal just leaves the sink to be
    // thrown away, and nothing in the shared state has changed until met_StoreUpload.
    Reply met_Upload(const AuthOutcome& u_Auth, const BodyReader& u_Body, ContentSink& u_Sink) {
        if (!u_Body.met_IsMultipart()) return errorReply(400, "Expected a multipart body");
        if (u_Body.met_Malformed())
            return errorReply(400, "Malformed multipart body: " + u_Body.met_Problem());
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        const std::string s_Name = fieldOf(u_Body.a_Fields, "name").value_or("");
        const std::string s_Folder = fieldOf(u_Body.a_Fields, "relative_path").value_or("");
        const File* p_Old = met_FindFile(u_Auth.s_Username, s_Name, s_Folder);
        if (auto u_Refusal =
                met_CheckUploadFields(u_Body, u_Sink.i_Count, u_Auth.s_Username, p_Old ? p_Old->i_Size : 0))
            return *u_Refusal;
        const auto [i_Id, b_New] = met_StoreUpload(u_Auth.s_Username, u_Auth.s_DeviceId, s_Name, s_Folder,
                                                   fieldOf(u_Body.a_Fields, "type").value_or(""),
                                                   fieldOf(u_Body.a_Fields, "hash").value_or(""), u_Sink);
        return jsonReply(200, OJson{{"success", true},
                                    {"action", b_New ? "created" : "updated"},
                                    {"file_id", i_Id},
                                    {"message", "File uploaded successfully"}});
    }

    // Picks where a chunk's bytes go, once its text fields are known (lock taken here).
    ContentSink* met_ChunkSink(const AuthOutcome& u_Auth, const Headers& a_Fields, std::string& s_Problem,
                               std::shared_ptr<ChunkUpload>& u_Upload) {
        // BodyReader calls this in the middle of the body, when the file part begins. No reply can
        // be given at that point, so a refusal is left in s_Problem for met_UploadChunk, and the
        // null answer lets the rest of the body be read without storing it.
        const auto s_Id = fieldOf(a_Fields, "upload_id");
        const auto s_Index = fieldOf(a_Fields, "chunk_index");
        const auto s_Total = fieldOf(a_Fields, "total_chunks");
        if (!s_Id || s_Id->empty() || !s_Index || !s_Total) {
            s_Problem = "Missing required chunk fields";
            return nullptr;
        }
        std::uint64_t i_Index = 0, i_Total = 0;
        try {
            // stoull throws for text that does not begin with a number and for one too large; both
            // end as the same refusal.
            i_Index = std::stoull(*s_Index);
            i_Total = std::stoull(*s_Total);
        } catch (...) {
            s_Problem = "Invalid chunk numbers";
            return nullptr;
        }
        if (i_Total == 0 || i_Index >= i_Total) {
            s_Problem = "Invalid chunk numbers";
            return nullptr;
        }
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        // Chunk 0 begins the upload, replacing one in progress under the same id, so a client can
        // start over. Whether the content is kept is settled here for all its chunks.
        if (i_Index == 0) {
            auto u_New = std::make_shared<ChunkUpload>();
            u_New->s_Owner = u_Auth.s_Username;
            u_New->s_DeviceId = u_Auth.s_DeviceId;
            u_New->i_Total = i_Total;
            u_New->u_Sink = std::make_unique<ContentSink>(b_KeepContent);
            a_ChunkUploads[*s_Id] = u_New;
        }
        const auto it = a_ChunkUploads.find(*s_Id);
        if (it == a_ChunkUploads.end() || it->second->s_Owner != u_Auth.s_Username) {
            s_Problem = "Unknown upload_id";
            return nullptr;
        }
        if (it->second->i_Total != i_Total) {
            s_Problem = "total_chunks does not match the upload";
            return nullptr;
        }
        // Chunks must come in order, since their bytes go straight into one running hash. After
        // chunks 0 and 1 only index 2 is accepted; sending 1 again gives "expected 2, got 1".
        if (it->second->i_Next != i_Index) {
            s_Problem = "Chunk out of order: expected " + std::to_string(it->second->i_Next) + ", got " +
                        std::to_string(i_Index);
            return nullptr;
        }
        // The lock ends with this method, while the bytes are fed into the sink afterwards. The
        // shared pointer keeps the sink alive for that time.
        u_Upload = it->second;
        return u_Upload->u_Sink.get();
    }

    Reply met_UploadChunk(const BodyReader& u_Body, const std::string& s_Problem,
                          const std::shared_ptr<ChunkUpload>& u_Upload) {
        if (!u_Body.met_IsMultipart()) return errorReply(400, "Expected a multipart body");
        if (u_Body.met_Malformed())
            return errorReply(400, "Malformed multipart body: " + u_Body.met_Problem());
        if (!u_Body.s_FileName) return errorReply(400, "Missing required chunk fields");
        // No upload means that met_ChunkSink refused the chunk and has left its reason in
        // s_Problem.
        if (!u_Upload)
            return errorReply(400, s_Problem.empty() ? "Missing required chunk fields" : s_Problem);
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        const std::string s_Id = fieldOf(u_Body.a_Fields, "upload_id").value_or("");
        const std::uint64_t i_Index = u_Upload->i_Next;
        ++u_Upload->i_Next;
        // More chunks are to come: the reply reports progress and nothing is stored yet. With a
        // total of 3, indexes 0 and 1 end here; with a total of 1, chunk 0 goes straight on to be
        // stored.
        if (u_Upload->i_Next < u_Upload->i_Total) {
            return jsonReply(200, OJson{{"success", true},
                                        {"upload_id", s_Id},
                                        {"chunk_index", i_Index},
                                        {"received_chunks", u_Upload->i_Next},
                                        {"total_chunks", u_Upload->i_Total}});
        }
        // The upload is removed before the checks, so a refusal of the last chunk ends it as well
        // and the client has to begin again with chunk 0.
        a_ChunkUploads.erase(s_Id);
        const std::string s_Name = fieldOf(u_Body.a_Fields, "name").value_or("");
        const std::string s_Folder = fieldOf(u_Body.a_Fields, "relative_path").value_or("");
        const File* p_Old = met_FindFile(u_Upload->s_Owner, s_Name, s_Folder);
        // The sink has counted all chunks, so the size field of the last one must give the size of
        // the whole file: chunks of 5, 5 and 2 bytes need 12. Name, folder, type and hash are
        // likewise read from the last chunk.
        if (auto u_Refusal = met_CheckUploadFields(u_Body, u_Upload->u_Sink->i_Count, u_Upload->s_Owner,
                                                   p_Old ? p_Old->i_Size : 0))
            return *u_Refusal;
        const auto [i_Id, b_New] =
            met_StoreUpload(u_Upload->s_Owner, u_Upload->s_DeviceId, s_Name, s_Folder,
                            fieldOf(u_Body.a_Fields, "type").value_or(""),
                            fieldOf(u_Body.a_Fields, "hash").value_or(""), *u_Upload->u_Sink);
        return jsonReply(200, OJson{{"success", true},
                                    {"action", b_New ? "created" : "updated"},
                                    {"file_id", i_Id},
                                    {"message", "File uploaded via chunks"}});
    }

    Reply met_Delete(const AuthOutcome& u_Auth, const Headers& a_Fields) {
        const auto s_Name = fieldOf(a_Fields, "name");
        if (!s_Name || s_Name->empty()) return errorReply(400, "Missing required fields");
        const std::string s_Folder = fieldOf(a_Fields, "relative_path").value_or("");
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        File* p_File = met_FindFile(u_Auth.s_Username, *s_Name, s_Folder);
        if (!p_File) return errorReply(404, "File not found");
        // Copied before the erase, which destroys what p_File points to; the event still needs its
        // fields.
        File u_Gone = *p_File;
        met_EraseFile(u_Gone.i_Id);
        u_Gone.i_Modified = met_NextEventTime();
        met_RecordEvent("delete", u_Gone, u_Auth.s_DeviceId);
        return jsonReply(200, OJson{{"success", true}, {"message", "File deleted successfully"}});
    }

    Reply met_Rename(const AuthOutcome& u_Auth, const Headers& a_Fields) {
        const auto s_Old = fieldOf(a_Fields, "old_name");
        const auto s_New = fieldOf(a_Fields, "new_name");
        if (!s_Old || s_Old->empty() || !s_New || s_New->empty())
            return errorReply(400, "Missing required fields");
        const std::string s_Folder = fieldOf(a_Fields, "relative_path").value_or("");
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        File* p_File = met_FindFile(u_Auth.s_Username, *s_Old, s_Folder);
        if (!p_File) return errorReply(404, "File not found");
        // Renaming a file to its own name is let through. Without the first test it would find
        // itself at the target and answer 409.
        if (*s_Old != *s_New && met_FindFile(u_Auth.s_Username, *s_New, s_Folder))
            return errorReply(409, "A file with that name already exists");
        // The index entry is found by the old name, so it has to be removed before the name
        // changes.
        met_Unindex(*p_File);
        p_File->s_Name = *s_New;
        met_Index(*p_File);
        p_File->i_Modified = met_NextEventTime();
        // The old folder is also the new one, since this endpoint renames only within a folder.
        met_RecordEvent("rename", *p_File, u_Auth.s_DeviceId, *s_Old, s_Folder);
        return jsonReply(200, OJson{{"success", true}, {"message", "File renamed successfully"}});
    }

    OJson met_EventJson(const Event& u_Event) const {
        OJson u_Json{{"event_type", u_Event.s_Type},
                     {"file_id", u_Event.i_FileId},
                     {"file_name", u_Event.s_Name},
                     {"file_path", met_FolderJson(u_Event.s_Folder)},
                     {"file_hash", u_Event.s_Hash},
                     {"file_size", u_Event.i_Size},
                     {"last_modified", met_Text(u_Event.i_Time)}};
        // The old name and path are present in rename events only, so a client must not expect the
        // keys elsewhere.
        if (u_Event.s_Type == "rename") {
            u_Json["old_name"] = u_Event.s_OldName;
            u_Json["old_path"] = met_FolderJson(u_Event.s_OldFolder);
        }
        return u_Json;
    }

    Reply met_Changes(const AuthOutcome& u_Auth, const httplib::Request& req) {
        // Without a since parameter this stays empty and the whole history of the account is sent.
        std::optional<std::int64_t> i_Since;
        if (req.has_param("since")) {
            i_Since = parseTime(req.get_param_value("since"));
            if (!i_Since) return errorReply(400, "Invalid since parameter");
        }
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        OJson a_List = OJson::array();
        for (const Event& u_Event : a_Events) {
            if (u_Event.s_Owner != u_Auth.s_Username) continue;
            // Strictly later than since, which works because met_NextEventTime dates new events
            // after the server times handed out. An event at 100 is not sent for since 100, one at
            // 101 is.
            if (i_Since && u_Event.i_Time <= *i_Since) continue;
            // Changes made by the test carry no device id. They are sent to each device of the
            // account, even when a device's own changes are left out.
            if (!b_EchoOwn && !u_Event.s_DeviceId.empty() && u_Event.s_DeviceId == u_Auth.s_DeviceId)
                continue;
            a_List.push_back(met_EventJson(u_Event));
        }
        // Counted before the list is moved into the reply.
        const std::size_t i_Count = a_List.size();
        return jsonReply(200, OJson{{"success", true},
                                    {"events", std::move(a_List)},
                                    {"server_time", met_Text(met_HandOutServerTime())},
                                    {"has_more", false},
                                    {"count", i_Count}});
    }

    Reply met_Snapshot(const AuthOutcome& u_Auth) {
        // The list and server_time are made under one lock, so no change can fall between them: a
        // client that goes on with changes since that time misses nothing.
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        OJson a_List = OJson::array();
        for (const auto& [i_Id, u_File] : a_Files) {
            if (u_File.s_Owner != u_Auth.s_Username) continue;
            a_List.push_back(OJson{{"file_id", u_File.i_Id},
                                   {"name", u_File.s_Name},
                                   {"file_path", met_FolderJson(u_File.s_Folder)},
                                   {"hash", u_File.s_Hash},
                                   {"file_size", u_File.i_Size},
                                   {"type", u_File.s_Type},
                                   {"last_modified", met_Text(u_File.i_Modified)}});
        }
        const std::size_t i_Count = a_List.size();
        return jsonReply(200, OJson{{"success", true},
                                    {"files", std::move(a_List)},
                                    {"total_count", i_Count},
                                    {"server_time", met_Text(met_HandOutServerTime())}});
    }

    Reply met_Download(const AuthOutcome& u_Auth, const httplib::Request& req) {
        std::int64_t i_Id = 0;
        try {
            // A missing parameter is read as an empty string, for which stoll throws; it is
            // answered like any other invalid number.
            i_Id = std::stoll(req.get_param_value("file_id"));
        } catch (...) {
            return errorReply(400, "Invalid file_id");
        }
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        const auto it = a_Files.find(i_Id);
        // A file of another account gets the same answer as one that does not exist.
        if (it == a_Files.end() || it->second.s_Owner != u_Auth.s_Username)
            return errorReply(404, "File not found");
        const File& u_File = it->second;
        Reply u_Reply;
        const std::string s_Ext = extensionOf(u_File.s_Name);
        u_Reply.s_ContentType = s_Ext == "json"  ? "application/json"
                                : s_Ext == "txt" ? "text/plain; charset=utf-8"
                                                 : "application/octet-stream";
        u_Reply.i_Length = u_File.i_Size;
        if (u_File.b_Generated) {
            u_Reply.u_Fill = fillGenerated;
        } else if (u_File.a_Content) {
            // The body is sent after the lock has been released. Sharing the content keeps the
            // bytes alive if the file is overwritten or deleted in the meantime.
            auto a_Content = u_File.a_Content;
            u_Reply.u_Fill = [a_Content](std::uint64_t i_Offset, char* p, std::size_t n) {
                std::memcpy(p, a_Content->data() + i_Offset, n);
            };
        } else {
            return errorReply(410, "Content not kept by this server");
        }
        return u_Reply;
    }

    // --- the state folder (lock held) ----------------------------------------------------
    // state.json holds accounts, sessions, files, events and the counters; each content
    // lies once in blobs/, named by its MD5.
    void met_SaveState() {
        // Without a state folder this does nothing, so met_Handle can call it after each request.
        // Blobs are written first, then state.json, and unused blobs are removed last; a stop in
        // between leaves a state.json whose blobs are all there. Chunk uploads in progress,
        // faults, recorded requests and settings are not saved.
        if (u_StateDir.empty()) return;
        namespace fs = std::filesystem;
        const fs::path u_Blobs = u_StateDir / "blobs";
        fs::create_directories(u_Blobs);
        OJson u_Accounts = OJson::array();
        for (const auto& [s_Name, u_Account] : a_Accounts) {
            OJson a_Devices = OJson::array();
            for (const std::string& s_Device : u_Account.a_Devices) a_Devices.push_back(s_Device);
            u_Accounts.push_back({{"username", s_Name},
                                  {"id", u_Account.i_Id},
                                  {"password", u_Account.s_Password},
                                  {"email", u_Account.u_Options.s_Email},
                                  {"role", u_Account.u_Options.s_Role},
                                  {"quota", u_Account.u_Options.i_QuotaBytes},
                                  {"disabled", u_Account.b_Disabled},
                                  {"password_expired", u_Account.b_PasswordExpired},
                                  {"devices", a_Devices}});
        }
        OJson u_Sessions = OJson::array();
        for (const auto& [s_Token, u_Session] : a_Sessions)
            u_Sessions.push_back({{"token", s_Token},
                                  {"username", u_Session.s_Username},
                                  {"device_id", u_Session.s_DeviceId},
                                  {"state", static_cast<int>(u_Session.e_State)}});
        OJson u_Files = OJson::array();
        std::set<std::string> a_Used;
        for (const auto& [i_Id, u_File] : a_Files) {
            OJson u_Blob = nullptr;
            if (u_File.a_Content) {
                const std::string& s_Blob = u_File.s_Hash;  // the MD5 of the content held
                // Files with equal content share one blob: insert reports false for a hash already
                // met in this run. A blob on disk from an earlier save is not written again, as
                // its name stands for its content.
                if (a_Used.insert(s_Blob).second && !fs::exists(u_Blobs / s_Blob))
                    writeAtomically(u_Blobs / s_Blob, *u_File.a_Content);
                u_Blob = s_Blob;
            }
            u_Files.push_back({{"id", u_File.i_Id},
                               {"owner", u_File.s_Owner},
                               {"name", u_File.s_Name},
                               {"folder", u_File.s_Folder},
                               {"blob", u_Blob},
                               {"generated", u_File.b_Generated},
                               {"hash", u_File.s_Hash},
                               {"client_hash", u_File.s_ClientHash},
                               {"type", u_File.s_Type},
                               {"size", u_File.i_Size},
                               {"modified", u_File.i_Modified}});
        }
        OJson u_EventList = OJson::array();
        for (const Event& e : a_Events)
            u_EventList.push_back({{"sequence", e.i_Sequence},
                                   {"owner", e.s_Owner},
                                   {"type", e.s_Type},
                                   {"file_id", e.i_FileId},
                                   {"name", e.s_Name},
                                   {"folder", e.s_Folder},
                                   {"hash", e.s_Hash},
                                   {"old_name", e.s_OldName},
                                   {"old_folder", e.s_OldFolder},
                                   {"device_id", e.s_DeviceId},
                                   {"size", e.i_Size},
                                   {"time", e.i_Time}});
        const OJson u_All = {{"next_account_id", i_NextAccountId},
                             {"next_file_id", i_NextFileId},
                             {"next_sequence", i_NextSequence},
                             {"last_handed_out", i_LastHandedOut},
                             {"last_event_time", i_LastEventTime},
                             {"accounts", u_Accounts},
                             {"sessions", u_Sessions},
                             {"files", u_Files},
                             {"events", u_EventList}};
        writeAtomically(u_StateDir / "state.json", u_All.dump(1));
        // Contents no file holds any more go once the state that named them is replaced.
        std::error_code u_Err;
        for (const auto& u_Entry : fs::directory_iterator(u_Blobs, u_Err)) {
            // a_Used holds the names that the new state.json refers to. Anything else goes,
            // including a temporary file that writeAtomically left behind when the server was
            // stopped.
            const std::string s_Name = u_Entry.path().filename().string();
            if (!a_Used.count(s_Name)) fs::remove(u_Entry.path(), u_Err);
        }
    }

    bool met_LoadState() {
        namespace fs = std::filesystem;
        // Answers false when the folder holds no state yet. A state.json that cannot be parsed,
        // lacks a field or names a missing blob throws.
        const fs::path u_Path = u_StateDir / "state.json";
        if (!fs::exists(u_Path)) return false;
        const OJson u_All = OJson::parse(readWhole(u_Path));
        a_Accounts.clear();
        for (const OJson& a : u_All.at("accounts")) {
            Account u_Account;
            u_Account.i_Id = a.at("id").get<std::int64_t>();
            u_Account.s_Password = a.at("password").get<std::string>();
            u_Account.u_Options.s_Email = a.at("email").get<std::string>();
            u_Account.u_Options.s_Role = a.at("role").get<std::string>();
            u_Account.u_Options.i_QuotaBytes = a.at("quota").get<std::uint64_t>();
            u_Account.b_Disabled = a.at("disabled").get<bool>();
            u_Account.b_PasswordExpired = a.at("password_expired").get<bool>();
            for (const OJson& d : a.at("devices")) u_Account.a_Devices.insert(d.get<std::string>());
            a_Accounts[a.at("username").get<std::string>()] = std::move(u_Account);
        }
        a_Sessions.clear();
        for (const OJson& t : u_All.at("sessions"))
            a_Sessions[t.at("token").get<std::string>()] =
                Session{t.at("username").get<std::string>(), t.at("device_id").get<std::string>(),
                        static_cast<SessionState>(t.at("state").get<int>())};
        met_ClearFiles();
        for (const OJson& f : u_All.at("files")) {
            File u_File;
            u_File.i_Id = f.at("id").get<std::int64_t>();
            u_File.s_Owner = f.at("owner").get<std::string>();
            u_File.s_Name = f.at("name").get<std::string>();
            u_File.s_Folder = f.at("folder").get<std::string>();
            // Null stands for content that was not kept and for generated content; the generated
            // flag read below tells them apart.
            if (!f.at("blob").is_null())
                u_File.a_Content = std::make_shared<const std::string>(
                    readWhole(u_StateDir / "blobs" / f.at("blob").get<std::string>()));
            u_File.b_Generated = f.at("generated").get<bool>();
            u_File.s_Hash = f.at("hash").get<std::string>();
            u_File.s_ClientHash = f.at("client_hash").get<std::string>();
            u_File.s_Type = f.at("type").get<std::string>();
            u_File.i_Size = f.at("size").get<std::uint64_t>();
            u_File.i_Modified = f.at("modified").get<std::int64_t>();
            // Does nothing unless an id occurs twice. In that case the later entry wins, and the
            // place and bytes of the earlier one leave the index first.
            met_EraseFile(u_File.i_Id);
            met_InsertFile(std::move(u_File));
        }
        a_Events.clear();
        for (const OJson& e : u_All.at("events")) {
            Event u_Event;
            u_Event.i_Sequence = e.at("sequence").get<std::int64_t>();
            u_Event.s_Owner = e.at("owner").get<std::string>();
            u_Event.s_Type = e.at("type").get<std::string>();
            u_Event.i_FileId = e.at("file_id").get<std::int64_t>();
            u_Event.s_Name = e.at("name").get<std::string>();
            u_Event.s_Folder = e.at("folder").get<std::string>();
            u_Event.s_Hash = e.at("hash").get<std::string>();
            u_Event.s_OldName = e.at("old_name").get<std::string>();
            u_Event.s_OldFolder = e.at("old_folder").get<std::string>();
            u_Event.s_DeviceId = e.at("device_id").get<std::string>();
            u_Event.i_Size = e.at("size").get<std::uint64_t>();
            u_Event.i_Time = e.at("time").get<std::int64_t>();
            a_Events.push_back(std::move(u_Event));
        }
        // The counters go on where they stopped, so ids are not given out twice. The two times are
        // restored as well, or an event after the restart could get a time that a client has
        // already passed.
        i_NextAccountId = u_All.at("next_account_id").get<std::int64_t>();
        i_NextFileId = u_All.at("next_file_id").get<std::int64_t>();
        i_NextSequence = u_All.at("next_sequence").get<std::int64_t>();
        i_LastHandedOut = u_All.at("last_handed_out").get<std::int64_t>();
        i_LastEventTime = u_All.at("last_event_time").get<std::int64_t>();
        return true;
    }

    // --- one request ----------------------------------------------------------------
    void met_Handle(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* p_Reader) {
        // Requests are recorded whether they succeed, are refused or meet a fault. The path is
        // stored without the query, which stands in a field of its own.
        RecordedRequest u_Record;
        u_Record.s_Method = req.method;
        u_Record.s_Path = req.path;
        const std::size_t i_Q = req.target.find('?');
        if (i_Q != std::string::npos) u_Record.s_Query = req.target.substr(i_Q + 1);
        std::string s_ContentType;
        for (const auto& [k, v] : req.headers) {
            // The library adds these four to the headers itself; the client did not send them.
            if (equalsNoCase(k, "REMOTE_ADDR") || equalsNoCase(k, "REMOTE_PORT") ||
                equalsNoCase(k, "LOCAL_ADDR") || equalsNoCase(k, "LOCAL_PORT"))
                continue;
            // Gives the multipart type its real name back, so the record shows what the client
            // sent, and takes its value for finding the boundary.
            const bool b_Stash = equalsNoCase(k, C_s_MultipartStash);
            u_Record.a_Headers.emplace_back(b_Stash ? "Content-Type" : k, v);
            if (b_Stash || equalsNoCase(k, "Content-Type")) s_ContentType = v;
        }

        std::optional<Fault> u_Fault;
        std::size_t i_RecordLimitNow;
        bool b_Keep;
        {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            // The fault is taken before authentication and before the body is read, so a request
            // that is then refused also uses one up. The two settings are copied, as the body is
            // read without the lock.
            u_Fault = met_TakeFault(req.path);
            i_RecordLimitNow = i_RecordLimit;
            b_Keep = b_KeepContent;
        }
        // Such a fault replaces the endpoint: the body is read and recorded, but the endpoint does
        // not run and the token check has no effect on the reply. A fault with nothing but a
        // delay, stall, drop or trickle lets the endpoint do its work and disturbs only the
        // sending.
        const bool b_Override = u_Fault && (u_Fault->i_Status != 0 || u_Fault->s_Body || u_Fault->s_Error);

        // Paths that need a bearer token. An endpoint that uses u_Auth must be listed here, or
        // met_Dispatch would run it with an empty user.
        static const std::set<std::string> C_a_Bearer = {
            "/api/storage/state", "/api/files/upload", "/api/files/upload-chunk", "/api/files/delete",
            "/api/files/rename",  "/api/sync/changes", "/api/sync/snapshot",      "/api/sync/download"};
        AuthOutcome u_Auth;
        const bool b_NeedsAuth = C_a_Bearer.count(req.path) != 0;
        if (b_NeedsAuth) {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            u_Auth = met_Authenticate(req);
        }

        // The body: streamed, with the file part's bytes sent where they belong.
        ContentSink u_UploadSink(b_Keep);
        std::string s_ChunkProblem;
        std::shared_ptr<ChunkUpload> u_ChunkUpload;
        // When false, the chooser gives no sink. The body is still read to its end so that it can
        // be recorded, but no upload is begun or continued.
        const bool b_Accepting = !b_Override && (!b_NeedsAuth || u_Auth.b_Ok);
        BodyReader u_Body(boundaryOf(s_ContentType), i_RecordLimitNow,
                          [&](const Headers& a_Fields) -> ContentSink* {
                              if (!b_Accepting) return nullptr;
                              if (req.path == "/api/files/upload-chunk")
                                  return met_ChunkSink(u_Auth, a_Fields, s_ChunkProblem, u_ChunkUpload);
                              if (req.path == "/api/files/upload") return &u_UploadSink;
                              return nullptr;
                          });
        // A POST comes with a reader and its body is streamed, so a large file need not lie in
        // memory whole. A GET has no reader; a body it may carry is already in req.body.
        if (p_Reader) {
            (*p_Reader)([&](const char* p, std::size_t n) {
                u_Body.met_Feed(p, n);
                return true;
            });
        } else if (!req.body.empty()) {
            u_Body.met_Feed(req.body.data(), req.body.size());
        }
        u_Body.met_Finish();

        u_Record.a_Body = u_Body.a_Raw;
        u_Record.i_BodySize = u_Body.i_Size;
        u_Record.b_BodyTruncated = u_Body.b_Truncated;
        if (u_Body.met_IsMultipart()) {
            u_Record.a_Fields = u_Body.a_Fields;
        } else if (startsWith(s_ContentType, "application/x-www-form-urlencoded")) {
            u_Record.a_Fields = parseForm(u_Body.a_Plain);
        }
        u_Record.s_FileName = u_Body.s_FileName;
        u_Record.s_FileContentType = u_Body.s_FileContentType;
        u_Record.i_FileSize = u_Body.i_FileSize;
        // Copied before the record is moved away, because met_Dispatch needs the fields later.
        const Headers a_Fields = u_Record.a_Fields;
        {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            // Recorded before the delay and the hold, so a test can see a request that is still
            // waiting for its reply.
            a_Requests.push_back(std::move(u_Record));
        }

        // Both waits run without the lock. Other requests go on meanwhile, and u_Hold may itself
        // call methods of the server.
        if (u_Fault && u_Fault->u_Delay.count() > 0) std::this_thread::sleep_for(u_Fault->u_Delay);
        if (u_Fault && u_Fault->u_Hold) u_Fault->u_Hold();

        Reply u_Reply;
        if (b_Override) {
            // A fault that gives a body or an error text but no status is sent with 200.
            u_Reply.i_Status = u_Fault->i_Status != 0 ? u_Fault->i_Status : 200;
            u_Reply.a_Headers = u_Fault->a_Headers;
            if (u_Fault->s_Body) {
                u_Reply.a_Body = *u_Fault->s_Body;
                u_Reply.s_ContentType = u_Fault->s_ContentType;
            } else {
                u_Reply.a_Body = OJson{{"success", false}, {"error", *u_Fault->s_Error}}.dump();
            }
        } else if (b_NeedsAuth && !u_Auth.b_Ok) {
            u_Reply = u_Auth.u_Refusal;
        } else {
            u_Reply =
                met_Dispatch(req, u_Auth, u_Body, a_Fields, u_UploadSink, s_ChunkProblem, u_ChunkUpload);
        }
        // What a request changed is on disk before its reply leaves.
        try {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            // Saved after reading requests too, because met_Changes and met_Snapshot move
            // i_LastHandedOut.
            met_SaveState();
        } catch (const std::exception& e) {
            // A failed save is only reported; the client still gets its reply and the server goes
            // on from memory.
            std::fprintf(stderr, "fake Quorvel server: the state folder was not written: %s\n", e.what());
        }
        // Runs when the change has been made and saved but the client has not heard of it yet, the
        // moment at which a lost reply hurts most. The lock is free here.
        if (u_Fault && u_Fault->f_BeforeSend) u_Fault->f_BeforeSend();
        sendReply(res, std::move(u_Reply), u_Fault);
    }

    Reply met_Dispatch(const httplib::Request& req, const AuthOutcome& u_Auth, const BodyReader& u_Body,
                       const Headers& a_Fields, ContentSink& u_UploadSink, const std::string& s_ChunkProblem,
                       const std::shared_ptr<ChunkUpload>& u_ChunkUpload) {
        // Method and path must both match, so a GET for an upload path falls through to the 404 at
        // the end. Endpoints that use u_Auth rely on met_Handle having refused a failed
        // authentication already. They lock u_Mutex themselves, so it must be free here.
        const std::string& p = req.path;
        const bool b_Get = req.method == "GET";
        const bool b_Post = req.method == "POST";
        if (b_Get && p == "/api/health") {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            return jsonReply(200, u_Health);
        }
        if (b_Get && p == "/ip") {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            if (req.get_param_value("format") == "json") return jsonReply(200, OJson{{"ip", s_Ip}});
            Reply u_Reply;
            u_Reply.s_ContentType = "text/plain";
            u_Reply.a_Body = s_Ip;
            return u_Reply;
        }
        if (b_Post && p == "/api/auth/login") return met_Login(u_Body.a_Plain);
        if (b_Post && p == "/api/auth/logout") return met_Logout(u_Body.a_Plain);
        if (b_Get && p == "/api/storage/state") return met_StorageState(u_Auth);
        if (b_Post && p == "/api/files/upload") return met_Upload(u_Auth, u_Body, u_UploadSink);
        if (b_Post && p == "/api/files/upload-chunk")
            return met_UploadChunk(u_Body, s_ChunkProblem, u_ChunkUpload);
        if (b_Post && p == "/api/files/delete") return met_Delete(u_Auth, a_Fields);
        if (b_Post && p == "/api/files/rename") return met_Rename(u_Auth, a_Fields);
        if (b_Get && p == "/api/sync/changes") return met_Changes(u_Auth, req);
        if (b_Get && p == "/api/sync/snapshot") return met_Snapshot(u_Auth);
        if (b_Get && p == "/api/sync/download") return met_Download(u_Auth, req);
        Reply u_NotFound;
        u_NotFound.i_Status = 404;
        u_NotFound.s_ContentType = "text/html";
        u_NotFound.a_Body = "<html><body><h1>404 Not Found</h1></body></html>";
        return u_NotFound;
    }
};

// ---------------------------------------------------------------------------

FakeQuorvelServer::FakeQuorvelServer() : u_State(std::make_shared<State>()) {
    // The handlers take a plain pointer. The server is a member of State, so a shared pointer
    // inside its handlers would keep State alive for ever.
    State* p = u_State.get();
    auto& svr = p->u_Server;
    svr.set_read_timeout(60, 0);
    svr.set_write_timeout(60, 0);
    svr.set_keep_alive_max_count(1000);
    // A reply goes out in several writes (head, then body); with Nagle's algorithm the second
    // waits for the client's delayed acknowledgement, about 40 ms on a reused connection.
    // Accepted sockets inherit the option from the listening one.
    svr.set_tcp_nodelay(true);
    // Every body reaches the handlers raw: the library would otherwise parse a
    // multipart body itself and the exact bytes the client sent would be lost.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        auto& r = const_cast<httplib::Request&>(req);
        for (auto it = r.headers.begin(); it != r.headers.end(); ++it) {
            if (equalsNoCase(it->first, "Content-Type") && startsWith(it->second, "multipart/form-data")) {
                // The value is copied because erase destroys the header it lies in. The iterator
                // is no longer valid after that either, so the loop must be left at once.
                std::string s_Value = it->second;
                r.headers.erase(it);
                r.headers.emplace(C_s_MultipartStash, s_Value);
                break;
            }
        }
        // Unhandled lets the library go on to the handlers below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One pattern takes all paths, so unknown ones are recorded as well and get their 404 from
    // met_Dispatch.
    svr.Get(".*",
            [p](const httplib::Request& req, httplib::Response& res) { p->met_Handle(req, res, nullptr); });
    svr.Post(".*", [p](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { p->met_Handle(req, res, &reader); });
    // Other methods are answered here without met_Handle: they are not recorded and use up no
    // fault.
    const auto u_NotAllowed = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_content("", "text/plain");
    };
    svr.Put(".*", u_NotAllowed);
    svr.Delete(".*", u_NotAllowed);
    svr.Patch(".*", u_NotAllowed);
}

// The thread must be joined before State goes, since it uses the server inside it; destroying a
// thread that is still joinable would end the program.
FakeQuorvelServer::~FakeQuorvelServer() {
    met_Stop();
}

// Binds in the calling thread, so the port is known and a failure is thrown to the caller; only
// the accept loop runs in the new thread. Port 0 lets the system choose a free one. A call while
// the server is running does nothing.
void FakeQuorvelServer::met_Start(int i_Port) {
    State& s = *u_State;
    if (s.u_Thread.joinable()) return;
    if (i_Port == 0) {
        s.i_Port = s.u_Server.bind_to_any_port("127.0.0.1");
    } else {
        s.i_Port = s.u_Server.bind_to_port("127.0.0.1", i_Port) ? i_Port : -1;
    }
    if (s.i_Port <= 0) throw std::runtime_error("the fake Quorvel server cannot listen on 127.0.0.1");
    s.u_Thread = std::thread([&s] { s.u_Server.listen_after_bind(); });
    // Waits until the accept loop is running, for 500 steps of 2 ms, about one second, at most.
    for (int i = 0; i < 500 && !s.u_Server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A state found in the folder replaces the accounts, sessions, files and events set up so far, so
// this belongs before any met_AddAccount or met_AddFile. The path is made absolute so that later
// saves do not depend on the current directory.
bool FakeQuorvelServer::met_UseStateFolder(const std::string& s_Folder) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->u_StateDir = std::filesystem::absolute(s_Folder);
    std::filesystem::create_directories(u_State->u_StateDir);
    if (u_State->met_LoadState()) return true;
    // A new folder gets its first state.json at once, so a folder that cannot be written throws
    // here and not during a request.
    u_State->met_SaveState();
    return false;
}

void FakeQuorvelServer::met_SaveState() {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->met_SaveState();
}

// Removes files without recording an event, as a server that lost its data would: met_Changes does
// not tell of it, only a snapshot shows that they are missing. Unknown ids are ignored.
void FakeQuorvelServer::met_LoseFiles(const std::vector<std::int64_t>& a_Ids) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    for (std::int64_t i_Id : a_Ids) u_State->met_EraseFile(i_Id);
}

// The history goes with the files. With b_RestartIds the next file gets id 1 again, an id that a
// client may still connect with another file.
void FakeQuorvelServer::met_LoseAllFiles(bool b_RestartIds) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto& s = *u_State;
    s.met_ClearFiles();
    s.a_Events.clear();
    if (b_RestartIds) {
        s.i_NextFileId = 1;
        s.i_NextSequence = 1;
    }
}

// The join waits for requests still being served, including one held by a fault, so the caller
// must not hold u_Mutex and must let go of such a hold first. A server that is not running is left
// as it is.
void FakeQuorvelServer::met_Stop() {
    State& s = *u_State;
    if (!s.u_Thread.joinable()) return;
    s.u_Server.stop();
    s.u_Thread.join();
}

// -1 until met_Start has bound a port.
int FakeQuorvelServer::met_Port() const {
    return u_State->i_Port;
}
std::string FakeQuorvelServer::met_BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(u_State->i_Port);
}
std::string FakeQuorvelServer::met_IpLookupUrl() const {
    return met_BaseUrl() + "/ip";
}

// Adding a name that exists sets its id, password and options anew and leaves its flags and
// devices as they were. An empty e-mail address is filled in from the user name.
void FakeQuorvelServer::met_AddAccount(const std::string& s_Username, const std::string& s_Password,
                                       AccountOptions u_Options) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto& u_Account = u_State->a_Accounts[s_Username];
    u_Account.i_Id = u_State->i_NextAccountId++;
    u_Account.s_Password = s_Password;
    if (u_Options.s_Email.empty()) u_Options.s_Email = s_Username + "@example.com";
    u_Account.u_Options = std::move(u_Options);
}

// Sessions and files of the account stay. Its tokens are then refused with 401 as belonging to a
// deleted account.
void FakeQuorvelServer::met_RemoveAccount(const std::string& s_Username) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->a_Accounts.erase(s_Username);
}

// Throws std::out_of_range for an unknown name, as do the two methods that follow.
void FakeQuorvelServer::met_SetAccountDisabled(const std::string& s_Username, bool b_Disabled) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->a_Accounts.at(s_Username).b_Disabled = b_Disabled;
}

void FakeQuorvelServer::met_SetPasswordExpired(const std::string& s_Username, bool b_Expired) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->a_Accounts.at(s_Username).b_PasswordExpired = b_Expired;
}

void FakeQuorvelServer::met_SetQuota(const std::string& s_Username, std::uint64_t i_QuotaBytes) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->a_Accounts.at(s_Username).u_Options.i_QuotaBytes = i_QuotaBytes;
}

// Gives a token without the login endpoint, so the password, an expired password and a disabled
// account are not looked at. The single-device rule does apply, and an empty device id is replaced
// by a new one.
std::string FakeQuorvelServer::met_IssueToken(const std::string& s_Username, const std::string& s_DeviceId) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    if (!u_State->a_Accounts.count(s_Username)) throw std::invalid_argument("no such account: " + s_Username);
    return u_State->met_NewSession(s_Username, s_DeviceId.empty() ? "qd-" + randomHex(32) : s_DeviceId);
}

void FakeQuorvelServer::met_ExpireToken(const std::string& s_Token) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto it = u_State->a_Sessions.find(s_Token);
    if (it != u_State->a_Sessions.end()) it->second.e_State = State::SessionState::Expired;
}

void FakeQuorvelServer::met_ExpireTokensOf(const std::string& s_Username) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    for (auto& [s_Token, u_Session] : u_State->a_Sessions)
        if (u_Session.s_Username == s_Username) u_Session.e_State = State::SessionState::Expired;
}

// Changes active sessions only, so one that has expired or logged out keeps its own refusal.
// met_ExpireTokensOf, in contrast, marks sessions in any state.
void FakeQuorvelServer::met_DisplaceSessionsOf(const std::string& s_Username) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    for (auto& [s_Token, u_Session] : u_State->a_Sessions)
        if (u_Session.s_Username == s_Username && u_Session.e_State == State::SessionState::Active)
            u_Session.e_State = State::SessionState::Displaced;
}

void FakeQuorvelServer::met_InvalidateDevice(const std::string& s_Token) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto it = u_State->a_Sessions.find(s_Token);
    if (it != u_State->a_Sessions.end()) it->second.e_State = State::SessionState::DeviceInvalid;
}

bool FakeQuorvelServer::met_IsTokenActive(const std::string& s_Token) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto it = u_State->a_Sessions.find(s_Token);
    return it != u_State->a_Sessions.end() && it->second.e_State == State::SessionState::Active;
}

std::vector<std::string> FakeQuorvelServer::met_DeviceIdsOf(const std::string& s_Username) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto it = u_State->a_Accounts.find(s_Username);
    if (it == u_State->a_Accounts.end()) return {};
    return {it->second.a_Devices.begin(), it->second.a_Devices.end()};
}

void FakeQuorvelServer::met_SetSingleDeviceSessions(bool b_On) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->b_SingleDevice = b_On;
}

void FakeQuorvelServer::met_SetRequireIpAddress(bool b_On) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->b_RequireIp = b_On;
}

// Stores the file the way an upload does, so a file at the same place is overwritten and keeps its
// id. The content is kept whatever met_SetKeepContent says, and no quota is checked.
std::int64_t FakeQuorvelServer::met_AddFile(const std::string& s_Username, const std::string& s_Name,
                                            const std::string& s_Folder, const std::string& a_Content,
                                            bool b_RecordEvent) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    ContentSink u_Sink(true);
    u_Sink.met_Feed(a_Content.data(), a_Content.size());
    auto& s = *u_State;
    const std::size_t i_Events = s.a_Events.size();
    const std::int64_t i_Id =
        s.met_StoreUpload(s_Username, "", s_Name, s_Folder, extensionOf(s_Name), "", u_Sink).first;
    // Takes the event just recorded off the list again. Its sequence number and its time remain
    // used.
    if (!b_RecordEvent) s.a_Events.resize(i_Events);
    return i_Id;
}

std::int64_t FakeQuorvelServer::met_AddGeneratedFile(const std::string& s_Username, const std::string& s_Name,
                                                     const std::string& s_Folder, std::uint64_t i_Size,
                                                     bool b_RecordEvent) {
    // The content is hashed in blocks of 1 MiB and without the lock, so a very large file neither
    // fills memory nor holds up requests. A size of 2.5 MiB takes three passes, the last with half
    // a block.
    Md5 u_Md5;
    std::vector<char> a_Buffer(C_i_GeneratedBlock);
    for (std::uint64_t i_Offset = 0; i_Offset < i_Size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(a_Buffer.size(), i_Size - i_Offset));
        fillGenerated(i_Offset, a_Buffer.data(), n);
        u_Md5.met_Update(a_Buffer.data(), n);
        i_Offset += n;
    }
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto& s = *u_State;
    // Unlike met_AddFile this makes a new file each time. When the place is already taken,
    // met_FindFile goes on answering the file with the lower id.
    State::File u_File;
    u_File.i_Id = s.i_NextFileId++;
    u_File.s_Owner = s_Username;
    u_File.s_Name = s_Name;
    u_File.s_Folder = s_Folder;
    u_File.b_Generated = true;
    u_File.s_Hash = u_Md5.met_Hex();
    u_File.s_Type = extensionOf(s_Name);
    u_File.i_Size = i_Size;
    u_File.i_Modified = s.met_NextEventTime();
    if (b_RecordEvent) s.met_RecordEvent("create", u_File, "");
    const std::int64_t i_Id = u_File.i_Id;
    if (!s.a_Files.count(i_Id)) s.met_InsertFile(std::move(u_File));
    return i_Id;
}

// The id stays and the event carries no device id, so each device is told of the change. An
// unknown id answers false and records nothing.
bool FakeQuorvelServer::met_UpdateFile(std::int64_t i_Id, const std::string& a_Content) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto& s = *u_State;
    auto it = s.a_Files.find(i_Id);
    if (it == s.a_Files.end()) return false;
    State::File& u_File = it->second;
    s.met_Unindex(u_File);
    u_File.a_Content = std::make_shared<const std::string>(a_Content);
    u_File.b_Generated = false;
    u_File.s_Hash = md5Of(a_Content);
    u_File.i_Size = a_Content.size();
    s.met_Index(u_File);
    u_File.i_Modified = s.met_NextEventTime();
    s.met_RecordEvent("update", u_File, "");
    return true;
}

// Can also move the file to another folder, which the rename endpoint cannot. It does not look
// whether the target is taken; of two files at one place met_FindFile answers the one with the
// lower id.
bool FakeQuorvelServer::met_RenameFile(std::int64_t i_Id, const std::string& s_NewName,
                                       const std::string& s_NewFolder) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto& s = *u_State;
    auto it = s.a_Files.find(i_Id);
    if (it == s.a_Files.end()) return false;
    State::File& u_File = it->second;
    // Copies, not references: the fields change below and the event needs the old values.
    const std::string s_OldName = u_File.s_Name, s_OldFolder = u_File.s_Folder;
    s.met_Unindex(u_File);
    u_File.s_Name = s_NewName;
    u_File.s_Folder = s_NewFolder;
    s.met_Index(u_File);
    u_File.s_Type = extensionOf(s_NewName);
    u_File.i_Modified = s.met_NextEventTime();
    s.met_RecordEvent("rename", u_File, "", s_OldName, s_OldFolder);
    return true;
}

bool FakeQuorvelServer::met_DeleteFile(std::int64_t i_Id) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto& s = *u_State;
    auto it = s.a_Files.find(i_Id);
    if (it == s.a_Files.end()) return false;
    // The copy outlives the erase and supplies the fields of the event. Its new time is that of
    // the deletion.
    State::File u_Gone = it->second;
    s.met_EraseFile(i_Id);
    u_Gone.i_Modified = s.met_NextEventTime();
    s.met_RecordEvent("delete", u_Gone, "");
    return true;
}

std::optional<FileView> FakeQuorvelServer::met_GetFile(const std::string& s_Username,
                                                       const std::string& s_Name,
                                                       const std::string& s_Folder) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    const State::File* p = u_State->met_FindFile(s_Username, s_Name, s_Folder);
    if (!p) return std::nullopt;
    return u_State->met_View(*p);
}

std::optional<FileView> FakeQuorvelServer::met_GetFileById(std::int64_t i_Id) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    auto it = u_State->a_Files.find(i_Id);
    if (it == u_State->a_Files.end()) return std::nullopt;
    return u_State->met_View(it->second);
}

// Ordered by id, as the map is, and so by age until met_LoseAllFiles restarts the ids.
std::vector<FileView> FakeQuorvelServer::met_ListFiles(const std::string& s_Username) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    std::vector<FileView> a_Files;
    for (const auto& [i_Id, u_File] : u_State->a_Files)
        if (u_File.s_Owner == s_Username) a_Files.push_back(u_State->met_View(u_File));
    return a_Files;
}

// Holds for uploads that begin later; files already stored keep what they have. A chunked upload
// takes the setting when its chunk 0 arrives.
void FakeQuorvelServer::met_SetKeepContent(bool b_Keep) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->b_KeepContent = b_Keep;
}

// Counts uploads begun with chunk 0 whose last chunk has not come yet.
std::size_t FakeQuorvelServer::met_OpenChunkUploads() const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    return u_State->a_ChunkUploads.size();
}

// Lists the events of the account in the order they were recorded, with their device ids, and
// independent of met_SetEchoOwnChanges.
std::vector<EventView> FakeQuorvelServer::met_ListEvents(const std::string& s_Username) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    std::vector<EventView> a_Events;
    for (const auto& e : u_State->a_Events) {
        if (e.s_Owner != s_Username) continue;
        EventView v;
        v.i_Sequence = e.i_Sequence;
        v.s_EventType = e.s_Type;
        v.i_FileId = e.i_FileId;
        v.s_FileName = e.s_Name;
        v.s_FilePath = e.s_Folder;
        v.s_FileHash = e.s_Hash;
        v.i_FileSize = e.i_Size;
        v.s_OldName = e.s_OldName;
        v.s_OldPath = e.s_OldFolder;
        v.s_Time = u_State->met_Text(e.i_Time);
        v.s_DeviceId = e.s_DeviceId;
        a_Events.push_back(std::move(v));
    }
    return a_Events;
}

void FakeQuorvelServer::met_SetEchoOwnChanges(bool b_On) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->b_EchoOwn = b_On;
}

// Times are stored as seconds and formatted when sent, so a change also affects events and files
// from before.
void FakeQuorvelServer::met_SetTimeFormat(TimeFormat e_Format) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->e_TimeFormat = e_Format;
}

// The clock is called while u_Mutex is held, so it must not call methods of this server that lock,
// or the thread would wait for itself. An empty function brings back the system clock.
void FakeQuorvelServer::met_SetClock(std::function<std::chrono::system_clock::time_point()> u_Clock) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->u_Clock = std::move(u_Clock);
}

void FakeQuorvelServer::met_SetRootFolderAsNull(bool b_On) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->b_RootAsNull = b_On;
}

void FakeQuorvelServer::met_SetHealth(nlohmann::ordered_json u_Health) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->u_Health = std::move(u_Health);
}

void FakeQuorvelServer::met_SetIpAddress(std::string s_Ip) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->s_Ip = std::move(s_Ip);
}

// Answers a copy, which does not grow when further requests arrive.
std::vector<RecordedRequest> FakeQuorvelServer::met_Requests() const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    return u_State->a_Requests;
}

std::vector<RecordedRequest> FakeQuorvelServer::met_RequestsTo(const std::string& s_Path) const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    std::vector<RecordedRequest> a_Found;
    for (const auto& r : u_State->a_Requests)
        if (r.s_Path == s_Path) a_Found.push_back(r);
    return a_Found;
}

void FakeQuorvelServer::met_ClearRequests() {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->a_Requests.clear();
}

// Applies to requests that begin later. Only the recorded copy is shortened; the endpoints still
// read the full body.
void FakeQuorvelServer::met_SetRecordedBodyLimit(std::size_t i_Bytes) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->i_RecordLimit = i_Bytes;
}

// The path must equal the request path without its query. Faults of one path queue up in the order
// added. The counters are read before the fault is moved into the entry.
void FakeQuorvelServer::met_AddFault(const std::string& s_Path, Fault u_Fault) {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    State::FaultEntry u_Entry;
    u_Entry.i_Skip = u_Fault.i_Skip;
    u_Entry.i_Times = u_Fault.i_Times;
    u_Entry.u_Fault = std::move(u_Fault);
    u_State->a_Faults[s_Path].push_back(std::move(u_Entry));
}

// A request that has already taken its fault holds a copy and carries it out to the end.
void FakeQuorvelServer::met_ClearFaults() {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    u_State->a_Faults.clear();
}

}  // namespace fake_quorvel
