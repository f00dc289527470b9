// Uploads: the multipart body byte for byte, and the chunked upload's counts,
// ids, fields, limits and early end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <set>
#include <thread>

#include "api_test_fixture.h"
#include "services/mime_types.h"
#include "services/multipart_body.h"
#include "utils/hash.h"

using namespace api_test;
using fake_quorvel::Fault;
using fake_quorvel::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

bool isHex32(const std::string& s) {
    return QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromStdString(s)).hasMatch();
}

std::string boundaryOf(const RecordedRequest& r) {
    const std::string s_Type = r.met_Header("Content-Type").value_or("");
    const std::string s_Prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(s_Type.rfind(s_Prefix, 0), 0u) << s_Type;
    return s_Type.substr(s_Prefix.size());
}

std::string part(const std::string& b, const std::string& s_Key, const std::string& s_Value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + s_Key + "\"\r\n\r\n" + s_Value + "\r\n";
}

std::string metadataParts(const std::string& b, const UploadMetadata& m) {
    return part(b, "name", m.name.toStdString()) + part(b, "hash", m.hash.toStdString()) +
           part(b, "type", m.type.toStdString()) + part(b, "relative_path", m.relative_path.toStdString()) +
           part(b, "size", std::to_string(m.size)) + part(b, "last_modified", m.last_modified.toStdString());
}

std::string filePart(const std::string& b, const std::string& s_Name, const std::string& s_Type,
                     const std::string& a_Bytes) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + s_Name +
           "\"\r\nContent-Type: " + s_Type + "\r\n\r\n" + a_Bytes + "\r\n--" + b + "--";
}

std::vector<std::string> fieldNames(const RecordedRequest& r) {
    std::vector<std::string> a;
    for (const auto& [k, v] : r.a_Fields) a.push_back(k);
    return a;
}

class UploadTest : public ApiFixture {
protected:
    // A file of chunks that differ only in their first bytes (holes elsewhere), so
    // that assembling them out of order changes the hash.
    QString met_MarkedFile(const QString& s_Name, qint64 i_Size) const {
        const QString s_Path = met_SparseFile(s_Name, i_Size);
        QFile u_File(s_Path);
        EXPECT_TRUE(u_File.open(QIODevice::ReadWrite));
        for (qint64 i_At = 0, i = 0; i_At < i_Size; i_At += C_i_ChunkSizeBytes, ++i) {
            u_File.seek(i_At);
            u_File.write(QByteArray("chunk-").append(QByteArray::number(i)).left(i_Size - i_At));
        }
        return s_Path;
    }
};

TEST_F(UploadTest, SingleUploadBodyIsExactlyTheMultipartLayout) {
    static const char a_Raw[] = "%PDF\r\n--not a boundary\r\n\0\xff tail";
    const QByteArray a_Content(a_Raw, sizeof a_Raw - 1);  // the NUL inside included
    const QString s_Path = met_WriteFile(QStringLiteral("report.pdf"), a_Content);
    UploadMetadata u_Meta = met_Metadata(QStringLiteral("caf\u00e9 report.pdf"), a_Content.size());
    const ServerCallResult r =
        met_Client().met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_Path, u_Meta);
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_EQ(r.status_code, 200);
    EXPECT_FALSE(r.error.has_value());
    ASSERT_TRUE(r.data.has_value());
    EXPECT_EQ((*r.data)["action"], "created");

    const auto a_Requests = u_Server.met_RequestsTo("/api/files/upload");
    ASSERT_EQ(a_Requests.size(), 1u);
    const RecordedRequest& u_Req = a_Requests[0];
    const std::string b = boundaryOf(u_Req);
    EXPECT_TRUE(isHex32(b)) << b;
    EXPECT_EQ(u_Req.a_Body, metadataParts(b, u_Meta) +
                                filePart(b, "report.pdf", "application/pdf", a_Content.toStdString()));
    EXPECT_EQ(u_Req.met_Header("Content-Length"), std::to_string(u_Req.a_Body.size()));

    const auto u_ByName = u_Server.met_GetFile(C_s_User, u_Meta.name.toStdString(), "docs/2024");
    ASSERT_TRUE(u_ByName);
    EXPECT_EQ(u_ByName->a_Content, a_Content.toStdString());
    EXPECT_EQ(u_ByName->s_ClientHash, u_Meta.hash.toStdString());
}

TEST_F(UploadTest, FileNameCharactersThatWouldBreakThePartHeaderAreEncoded) {
    const QString s_Name = QStringLiteral("say \"hi\"\r\nnow \u00fc.txt");
    const QString s_Path = met_WriteFile(s_Name, "abc");
    const ServerCallResult r = met_Client().met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_Path,
                                                           met_Metadata(s_Name, 3));
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    const RecordedRequest u_Req = u_Server.met_RequestsTo("/api/files/upload").at(0);
    EXPECT_EQ(u_Req.s_FileName, std::string("say %22hi%22%0D%0Anow ") + "\xc3\xbc" + ".txt");
    EXPECT_EQ(u_Req.s_FileContentType, "text/plain");
}

TEST(MimeTypeTest, ByExtensionElseOctetStream) {
    const std::pair<const char*, const char*> a_Cases[] = {
        {"/x/Report.PDF", "application/pdf"},
        {"/x/a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"/x/photo.jpeg", "image/jpeg"},
        {"/x/data.json", "application/json"},
        {"/x/archive.tar.gz", "application/gzip"},
        {"/x/README", "application/octet-stream"},
        {"/x/.bashrc", "application/octet-stream"},
        {"/x/a.unknown-type", "application/octet-stream"},
        {"/x/trailing.", "application/octet-stream"},
    };
    for (const auto& [s_Path, s_Type] : a_Cases) EXPECT_EQ(fun_MimeTypeForPath(s_Path), s_Type) << s_Path;
}

TEST_F(UploadTest, EveryRequestHasABoundaryOfItsOwn) {
    const QString s_Path = met_WriteFile(QStringLiteral("a.txt"), "abc");
    const ApiClient c = met_Client();
    c.met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_Path, met_Metadata("a.txt", 3));
    c.met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_Path, met_Metadata("a.txt", 3));
    const auto a = u_Server.met_RequestsTo("/api/files/upload");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_NE(boundaryOf(a[0]), boundaryOf(a[1]));
}

TEST_F(UploadTest, AReplyWithoutSuccessCarriesItsStatusAndError) {
    const QString s_Path = met_WriteFile(QStringLiteral("a.txt"), "abc");
    Fault u_Refused =
        Fault::met_RawBody(200, R"({"success":false,"error":"Quota reached","code":7})", "application/json");
    u_Refused.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload", u_Refused);
    const ServerCallResult r = met_Client().met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_Path,
                                                           met_Metadata("a.txt", 3));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.error, QStringLiteral("Quota reached"));
    ASSERT_TRUE(r.data.has_value());
    EXPECT_EQ((*r.data)["code"], 7);

    u_Server.met_SetQuota(C_s_User, 2);
    const ServerCallResult u_TooBig = met_Client().met_UploadFile(met_Url("/api/files/upload"), met_Token(),
                                                                  s_Path, met_Metadata("a.txt", 3));
    EXPECT_EQ(u_TooBig.status_code, 413);
    EXPECT_EQ(u_TooBig.error, QStringLiteral("Storage quota exceeded"));
}

TEST_F(UploadTest, ChunkedUploadSendsOneIdNumberedChunksAndTheMetadataLast) {
    const qint64 i_Size = 2 * C_i_ChunkSizeBytes + 5;
    const QString s_Path = met_MarkedFile(QStringLiteral("movie.mkv"), i_Size);
    const UploadMetadata u_Meta = met_Metadata(QStringLiteral("movie.mkv"), i_Size);

    test_support::PrintCapture u_Capture;
    const ServerCallResult r =
        met_Client().met_UploadFileChunked(met_Url("/api/files/upload"), met_Token(), s_Path, u_Meta);
    const std::string s_Out = u_Capture.met_Text();
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_EQ(r.status_code, 200);
    ASSERT_TRUE(r.data.has_value());
    EXPECT_EQ(r.data->dump(), R"({"action":"created","message":"File uploaded via chunks"})");
    EXPECT_EQ(s_Out,
              "Starting chunked upload: 41943045 bytes in 3 chunks\nChunk 1/3 uploaded\nChunk 2/3 uploaded\n"
              "Chunk 3/3 uploaded\nChunked upload completed successfully\n");

    const auto a = u_Server.met_RequestsTo("/api/files/upload-chunk");
    ASSERT_EQ(a.size(), 3u);
    std::set<std::string> a_Boundaries;
    const std::string s_UploadId = a[0].met_Field("upload_id").value_or("");
    EXPECT_TRUE(isHex32(s_UploadId)) << s_UploadId;
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        a_Boundaries.insert(boundaryOf(a[i]));
        EXPECT_EQ(a[i].met_Header("Authorization"), "Bearer " + s_Token);
        EXPECT_FALSE(a[i].met_Header("Expect"));  // a 20 MiB body must not wait for "100 Continue"
        EXPECT_EQ(a[i].met_Field("upload_id"), s_UploadId);
        EXPECT_EQ(a[i].met_Field("chunk_index"), std::to_string(i));
        EXPECT_EQ(a[i].met_Field("total_chunks"), "3");
        EXPECT_EQ(a[i].s_FileName, "chunk_" + std::to_string(i));
        EXPECT_EQ(a[i].s_FileContentType, "application/octet-stream");
    }
    EXPECT_EQ(a_Boundaries.size(), 3u);
    EXPECT_EQ(a_Boundaries.count(s_UploadId), 0u);
    EXPECT_THAT(fieldNames(a[0]), ElementsAre("upload_id", "chunk_index", "total_chunks"));
    EXPECT_THAT(fieldNames(a[1]), ElementsAre("upload_id", "chunk_index", "total_chunks"));
    EXPECT_THAT(fieldNames(a[2]), ElementsAre("upload_id", "chunk_index", "total_chunks", "name", "hash",
                                              "type", "relative_path", "size", "last_modified"));
    EXPECT_EQ(a[0].i_FileSize, static_cast<std::uint64_t>(C_i_ChunkSizeBytes));
    EXPECT_EQ(a[1].i_FileSize, static_cast<std::uint64_t>(C_i_ChunkSizeBytes));
    EXPECT_EQ(a[2].i_FileSize, 5u);

    // The small last chunk, byte for byte.
    const std::string b = boundaryOf(a[2]);
    EXPECT_EQ(a[2].a_Body, part(b, "upload_id", s_UploadId) + part(b, "chunk_index", "2") +
                               part(b, "total_chunks", "3") + metadataParts(b, u_Meta) +
                               filePart(b, "chunk_2", "application/octet-stream", "chunk"));

    // Assembled in order: the server holds the file's own bytes.
    const auto u_Stored = u_Server.met_GetFile(C_s_User, "movie.mkv", "docs/2024");
    ASSERT_TRUE(u_Stored);
    EXPECT_EQ(u_Stored->i_Size, static_cast<std::uint64_t>(i_Size));
    EXPECT_EQ(QString::fromStdString(u_Stored->s_Hash), fun_FileMd5(s_Path));
    EXPECT_EQ(u_Server.met_OpenChunkUploads(), 0u);
}

TEST_F(UploadTest, OneByteAboveTheThresholdGoesInSixChunks) {
    u_Server.met_SetKeepContent(false);
    const qint64 i_Size = C_i_ChunkedThresholdBytes + 1;
    const QString s_Path = met_SparseFile(QStringLiteral("big.iso"), i_Size);
    test_support::PrintCapture u_Capture;
    const ServerCallResult r = met_Client().met_UploadFileChunked(
        met_Url("/api/files/upload"), met_Token(), s_Path, met_Metadata(QStringLiteral("big.iso"), i_Size));
    const std::string s_Out = u_Capture.met_Text();
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_THAT(s_Out, HasSubstr("Starting chunked upload: 104857601 bytes in 6 chunks\n"));
    const auto a = u_Server.met_RequestsTo("/api/files/upload-chunk");
    ASSERT_EQ(a.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a[i].i_FileSize, static_cast<std::uint64_t>(C_i_ChunkSizeBytes));
        EXPECT_FALSE(a[i].met_Field("name")) << i;
    }
    EXPECT_EQ(a[5].i_FileSize, 1u);
    EXPECT_EQ(a[5].met_Field("size"), "104857601");
    const auto u_Stored = u_Server.met_GetFile(C_s_User, "big.iso", "docs/2024");
    ASSERT_TRUE(u_Stored);
    EXPECT_EQ(QString::fromStdString(u_Stored->s_Hash), fun_FileMd5(s_Path));
}

TEST_F(UploadTest, ChunkCountsAtTheThresholdAndARefusedChunkEndsTheUpload) {
    struct Case {
        qint64 i_Size;
        const char* s_Total;
        std::optional<std::string> s_Error;
        const char* s_Expected;
    };
    const Case a_Cases[] = {
        {C_i_ChunkedThresholdBytes, "5", std::string("Chunk store full"), "Chunk store full"},
        {2 * C_i_ChunkedThresholdBytes, "10", std::nullopt, "Chunk upload failed"},
    };
    for (const Case& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Total);
        u_Server.met_ClearRequests();
        u_Server.met_ClearFaults();
        // The second chunk is refused with a 200 whose success is false.
        nlohmann::ordered_json u_Body{{"success", false}};
        if (u_Case.s_Error) u_Body["error"] = *u_Case.s_Error;
        Fault u_Refuse = Fault::met_RawBody(200, u_Body.dump(), "application/json");
        u_Refuse.i_Skip = 1;
        u_Server.met_AddFault("/api/files/upload-chunk", u_Refuse);
        const QString s_Path = met_SparseFile(QStringLiteral("c.bin"), u_Case.i_Size);

        test_support::PrintCapture u_Capture;
        const ServerCallResult r = met_Client().met_UploadFileChunked(
            met_Url("/api/files/upload"), met_Token(), s_Path, met_Metadata("c.bin", u_Case.i_Size));
        const std::string s_Out = u_Capture.met_Text();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.status_code, 200);
        EXPECT_EQ(r.error, QString::fromLatin1(u_Case.s_Expected));
        EXPECT_FALSE(r.data.has_value());
        EXPECT_EQ(s_Out, "Starting chunked upload: " + std::to_string(u_Case.i_Size) + " bytes in " +
                             u_Case.s_Total + " chunks\nChunk 1/" + u_Case.s_Total + " uploaded\n");
        const auto a = u_Server.met_RequestsTo("/api/files/upload-chunk");
        ASSERT_EQ(a.size(), 2u);  // nothing after the refused chunk
        EXPECT_EQ(a[0].met_Field("total_chunks"), u_Case.s_Total);
        EXPECT_EQ(a[1].met_Field("chunk_index"), "1");
    }
    EXPECT_FALSE(u_Server.met_GetFile(C_s_User, "c.bin", "docs/2024"));
}

TEST_F(UploadTest, OnlyTheLastChunkHasTheLongerLimit) {
    ApiClientLimits u_Limits;
    // Limits well apart from the server's delay, so that a loaded machine moving 20 MiB does not
    // decide which side of a limit a wait falls.
    u_Limits.u_Chunk = std::chrono::milliseconds(2000);
    u_Limits.u_LastChunk = std::chrono::milliseconds(12000);
    const ApiClient c = met_Client(u_Limits);
    const QString s_Path = met_SparseFile(QStringLiteral("two.bin"), C_i_ChunkSizeBytes + 5);
    const UploadMetadata u_Meta = met_Metadata("two.bin", C_i_ChunkSizeBytes + 5);

    Fault u_SlowLast;
    u_SlowLast.u_Delay = std::chrono::milliseconds(5000);
    u_SlowLast.i_Skip = 1;
    u_SlowLast.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload-chunk", u_SlowLast);
    test_support::PrintCapture u_Quiet;  // the uploads' progress lines
    const ServerCallResult u_Ok =
        c.met_UploadFileChunked(met_Url("/api/files/upload"), met_Token(), s_Path, u_Meta);
    EXPECT_TRUE(u_Ok.success) << u_Ok.error.value_or("").toStdString();

    u_Server.met_ClearFaults();
    u_Server.met_ClearRequests();
    Fault u_SlowFirst;
    u_SlowFirst.u_Delay = std::chrono::milliseconds(5000);
    u_SlowFirst.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload-chunk", u_SlowFirst);
    const ServerCallResult u_Late =
        c.met_UploadFileChunked(met_Url("/api/files/upload"), met_Token(), s_Path, u_Meta);
    EXPECT_FALSE(u_Late.success);
    EXPECT_EQ(u_Late.error, QStringLiteral("Chunked upload error: Read timed out. (read timeout=2)"));
    EXPECT_EQ(u_Late.status_code, 0);
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/upload-chunk").size(), 1u);
}

TEST_F(UploadTest, AFileThatShrinksMidwayGivesShorterAndEmptyChunks) {
    const qint64 i_Size = 2 * C_i_ChunkSizeBytes + 5;
    const QString s_Path = met_MarkedFile(QStringLiteral("shrinks.bin"), i_Size);
    // Once the first chunk is in, and while its reply waits, the file loses most of its tail.
    Fault u_Wait;
    u_Wait.u_Delay = std::chrono::milliseconds(400);
    u_Wait.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload-chunk", u_Wait);
    std::thread u_Shrink([&] {
        while (u_Server.met_RequestsTo("/api/files/upload-chunk").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QFile(s_Path).resize(C_i_ChunkSizeBytes + 10);
    });
    test_support::PrintCapture u_Capture;
    const ServerCallResult r = met_Client().met_UploadFileChunked(
        met_Url("/api/files/upload"), met_Token(), s_Path, met_Metadata("shrinks.bin", i_Size));
    u_Shrink.join();
    const auto a = u_Server.met_RequestsTo("/api/files/upload-chunk");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].i_FileSize, static_cast<std::uint64_t>(C_i_ChunkSizeBytes));
    EXPECT_EQ(a[1].i_FileSize, 10u);
    EXPECT_EQ(a[2].i_FileSize, 0u);
    EXPECT_EQ(a[2].met_Field("total_chunks"), "3");
    // The server sees fewer bytes than the metadata's size and refuses the file.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status_code, 400);
}

TEST_F(UploadTest, AnEmptyFileIsOneEmptyChunk) {
    const QString s_Path = met_WriteFile(QStringLiteral("empty.txt"), QByteArray());
    test_support::PrintCapture u_Capture;
    const ServerCallResult r = met_Client().met_UploadFileChunked(met_Url("/api/files/upload"), met_Token(),
                                                                  s_Path, met_Metadata("empty.txt", 0));
    EXPECT_EQ(u_Capture.met_Text(),
              "Starting chunked upload: 0 bytes in 1 chunks\nChunk 1/1 uploaded\nChunked upload completed "
              "successfully\n");
    EXPECT_TRUE(r.success);
    const auto a = u_Server.met_RequestsTo("/api/files/upload-chunk");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].i_FileSize, 0u);
    EXPECT_EQ(a[0].met_Field("name"), "empty.txt");
}

}  // namespace
