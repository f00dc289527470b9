// Downloads: streamed into a hidden sibling and put in place only when whole, so
// that a failure never leaves a truncated file where the user's copy was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFileInfo>

#include <thread>
#include <vector>

#include "api_test_fixture.h"
#include "services/download_writer.h"
#include "utils/hash.h"

using namespace api_test;
using fake_quorvel::Fault;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison with the
// expected content fails visibly.
QByteArray readAll(const QString& s_Path) {
    QFile u_File(s_Path);
    if (!u_File.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return u_File.readAll();
}

// Hidden and system entries are listed too; otherwise a temporary file left behind under a hidden
// name would escape the tests that expect a single entry. Sorting by name keeps the order fixed
// for ElementsAre.
QStringList entriesOf(const QString& s_Folder) {
    return QDir(s_Folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name);
}

std::string patterned(std::size_t i_Size) {
    std::string a(i_Size, '\0');
    // i * 131 alone would repeat every 256 bytes; i / 7 shifts each such block, so byte 0 is 0 and
    // byte 256 is 36. A block that is lost, doubled or swapped therefore changes the content and
    // not just its length.
    for (std::size_t i = 0; i < i_Size; ++i) a[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return a;
}

class DownloadTest : public ApiFixture {
protected:
    QString met_Folder() const { return u_Dir.met_File(QStringLiteral("sync/a/b")); }
    QString met_Target(const QString& s_Name = QStringLiteral("file.bin")) const {
        return met_Folder() + QLatin1Char('/') + s_Name;
    }
    // Each call asks the fixture for a client with the given limits, so a test can shorten the
    // timeouts for one download without touching the others.
    ServerCallResult met_Download(std::int64_t i_Id, const QString& s_Target,
                                  ApiClientLimits u_Limits = {}) const {
        return met_Client(u_Limits).met_DownloadFile(met_Base(), met_Token(), i_Id, s_Target);
    }
    // An old copy of the user's file at the target.
    void met_PlaceOldCopy(const QString& s_Target) const {
        test_support::fun_WriteFile(s_Target, "the user's copy");
    }
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheFileAndCreatesItsFolder) {
    // 307217 bytes, an odd size that no power-of-two buffer divides evenly, so the last piece is a
    // partial one.
    const std::string a_Content = patterned(300 * 1024 + 17);
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", a_Content);
    const ServerCallResult r = met_Download(i_Id, met_Target());
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_EQ(r.file_size, static_cast<std::int64_t>(a_Content.size()));
    EXPECT_FALSE(r.status_code.has_value());
    EXPECT_EQ(readAll(met_Target()).toStdString(), a_Content);
    // The file is the only entry, which also shows that the temporary sibling is gone after a
    // success.
    EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
    // at(0) throws when no request was recorded, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").at(0).s_Query, "file_id=" + std::to_string(i_Id));
}

TEST_F(DownloadTest, ReplacesAnExistingFileAndKeepsItsPermissions) {
    met_PlaceOldCopy(met_Target());
    QFile::setPermissions(met_Target(), QFile::ReadOwner | QFile::WriteOwner);
    // The permissions are read back instead of being compared with the two flags set above,
    // because Qt also reports flags for the current user and the platform may adjust the set.
    const auto e_Before = QFile::permissions(met_Target());
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", "new content");
    const ServerCallResult r = met_Download(i_Id, met_Target());
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_EQ(readAll(met_Target()), "new content");
    EXPECT_EQ(QFile::permissions(met_Target()), e_Before);
    EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
}

TEST_F(DownloadTest, AJsonErrorReplyFailsAndLeavesTheTargetAsItWas) {
    met_PlaceOldCopy(met_Target());
    // The status is 200, so only the body tells that this is a failure. The fault answers in place
    // of the server, which is why id 5 needs no stored file.
    u_Server.met_AddFault("/api/sync/download",
                          Fault::met_RawBody(200, R"({"success":false,"error":"File is being processed"})",
                                             "application/json; charset=utf-8"));
    const ServerCallResult r = met_Download(5, met_Target());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, QStringLiteral("File is being processed"));
    EXPECT_FALSE(r.status_code.has_value());
    // A failed download reports no size at all, which keeps it apart from an empty file with size
    // 0.
    EXPECT_FALSE(r.file_size.has_value());
    EXPECT_EQ(readAll(met_Target()), "the user's copy");
    EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
}

TEST_F(DownloadTest, JsonTypedBodiesWithoutAnErrorAreTheFilesOwnBytes) {
    struct Case {
        const char* s_What;
        std::string a_Body;
    };
    // Each body comes close to an error reply without being one: an object with success false but
    // no error text, bytes that cannot be parsed, and a list whose error sits one level down.
    // Treating any of them as a failure would make such files impossible to download.
    const Case a_Cases[] = {
        {"a JSON file", R"({"success": false, "items": [1, 2]})"},
        {"not JSON, not UTF-8", "\xff\xfe{ broken \r\n json"},
        {"a JSON list", "[{\"error\": 1}]"},
    };
    for (const Case& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_What);
        // A fault without a count keeps answering, so the one from the round before has to go
        // before the next is added.
        u_Server.met_ClearFaults();
        u_Server.met_AddFault("/api/sync/download",
                              Fault::met_RawBody(200, u_Case.a_Body, "application/json"));
        const ServerCallResult r = met_Download(5, met_Target(QStringLiteral("data.json")));
        ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
        EXPECT_EQ(r.file_size, static_cast<std::int64_t>(u_Case.a_Body.size()));
        EXPECT_EQ(readAll(met_Target(QStringLiteral("data.json"))).toStdString(), u_Case.a_Body);
    }
    // A JSON file stored on the server comes down typed as JSON, and is written as it is.
    const std::string a_Json = "{\"error\"-less: 1}";
    // The text contains the word "error" but no readable JSON object, so a plain search for that
    // word would wrongly take the file for a failure. This time the server itself serves the file,
    // with no fault in between.
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "config.json", "", a_Json);
    u_Server.met_ClearFaults();
    const ServerCallResult r = met_Download(i_Id, met_Target(QStringLiteral("config.json")));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(readAll(met_Target(QStringLiteral("config.json"))).toStdString(), a_Json);
}

// The second body is long enough that its digest is taken on a thread of its own when it breaks off.
TEST_F(DownloadTest, ABodyCutOffPartWayLeavesTheOldFileAndNoTemporaryFile) {
    const struct { std::size_t i_Size, i_CutAt; } a_Cases[] = {{2 << 20, 1 << 20}, {16 << 20, 12 << 20}};
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.i_Size);
        met_PlaceOldCopy(met_Target());
        const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", patterned(c.i_Size));
        Fault u_Cut;
        u_Cut.i_DropAfterBytes = c.i_CutAt;
        u_Server.met_ClearFaults();
        u_Server.met_AddFault("/api/sync/download", u_Cut);
        const ServerCallResult r = met_Download(i_Id, met_Target());
        EXPECT_FALSE(r.success);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_THAT(r.error->toStdString(), StartsWith("Download error: "));
        EXPECT_FALSE(r.status_code.has_value());
        EXPECT_EQ(readAll(met_Target()), "the user's copy");
        EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
    }
}

TEST_F(DownloadTest, ABodyThatStallsBeyondTheLimitFailsTheSameWay) {
    met_PlaceOldCopy(met_Target());
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", patterned(1 << 20));
    Fault u_Stall;
    u_Stall.i_StallAfterBytes = 100000;
    // The pause of 1.5 s is five times the 300 ms limit passed below, so the client gives up well
    // before the server goes on. 100000 of the 1048576 bytes are sent first, which puts the stall
    // inside the body and not before the reply.
    u_Stall.u_Stall = std::chrono::milliseconds(1500);
    u_Server.met_AddFault("/api/sync/download", u_Stall);
    const ServerCallResult r =
        met_Download(i_Id, met_Target(), uniformLimits(std::chrono::milliseconds(300)));
    // The limit appears in seconds, so 300 ms reads as 0.3.
    EXPECT_EQ(r.error, QStringLiteral("Download error: Read timed out. (read timeout=0.3)"));
    EXPECT_EQ(readAll(met_Target()), "the user's copy");
    EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
}

TEST_F(DownloadTest, AnHttpErrorWritesNothing) {
    met_PlaceOldCopy(met_Target());
    // No file was added under id 999, so the refusal and its text come from the server's own
    // handling and not from a fault.
    const ServerCallResult r = met_Download(999, met_Target());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, QStringLiteral("File not found"));
    EXPECT_FALSE(r.status_code.has_value());
    EXPECT_EQ(readAll(met_Target()), "the user's copy");
    EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
}

// An error reply is read into memory: past the reply cap it is dropped, and the status alone
// tells the failure; under the cap its text is read.
TEST_F(DownloadTest, AnErrorReplyIsReadOnlyUpToTheReplyCap) {
    // The padding makes the body slightly longer than 80 KiB, between the two caps tried below.
    // The error text stands before the padding, so finding it in a truncated body would also show
    // up as a wrong result under the smaller cap.
    const std::string s_Body =
        R"({"success": false, "error": "Storage offline", "pad": ")" + std::string(80 * 1024, 'x') + R"("})";
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", "new");
    for (const auto& [i_Cap, s_Expected] :
         {std::pair<std::uint64_t, const char*>{128 * 1024, "Storage offline"},
          {64 * 1024, "HTTP 500: Internal Server Error"}}) {
        SCOPED_TRACE(i_Cap);
        met_PlaceOldCopy(met_Target());
        u_Server.met_ClearFaults();
        u_Server.met_AddFault("/api/sync/download", Fault::met_RawBody(500, s_Body, "application/json"));
        // The options are copied from the fixture's client so that only the cap differs between
        // the rounds.
        ApiClientOptions u_Options = met_Client().met_Options();
        u_Options.i_MaxReplyBytes = i_Cap;
        const ServerCallResult r =
            ApiClient(u_Options).met_DownloadFile(met_Base(), met_Token(), i_Id, met_Target());
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, QString::fromLatin1(s_Expected));
        // The old copy was written anew at the start of the round, so this check does not depend
        // on what the round before left.
        EXPECT_EQ(readAll(met_Target()), "the user's copy");
        EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));
    }
}

TEST_F(DownloadTest, EmptyFilesAndLongNames) {
    const std::int64_t i_Empty = u_Server.met_AddFile(C_s_User, "empty.txt", "", "");
    const ServerCallResult u_Empty = met_Download(i_Empty, met_Target(QStringLiteral("empty.txt")));
    ASSERT_TRUE(u_Empty.success) << u_Empty.error.value_or("").toStdString();
    // Success with an empty body gives a size of 0, not a missing size, and the file must exist
    // although no byte was written to it.
    EXPECT_EQ(u_Empty.file_size, 0);
    EXPECT_TRUE(QFileInfo::exists(met_Target(QStringLiteral("empty.txt"))));

    // A name at the file system's limit still leaves room for the temporary name.
    const QString s_Long =
        QString(120, QChar(0x00e9)) + QStringLiteral("123456789.txt");  // 253 bytes in UTF-8
    // The 120 letters take two bytes each, which with 13 plain characters makes 253. Common Linux
    // file systems allow 255 bytes for a name, so a temporary name made by adding more than two
    // bytes to this one could not be created.
    const std::int64_t i_Long = u_Server.met_AddFile(C_s_User, s_Long.toStdString(), "", "long");
    const ServerCallResult u_Long = met_Download(i_Long, met_Target(s_Long));
    ASSERT_TRUE(u_Long.success) << u_Long.error.value_or("").toStdString();
    EXPECT_EQ(readAll(met_Target(s_Long)), "long");
    // Just the empty file and the long-named one; a temporary file from either download would
    // raise the count.
    EXPECT_EQ(entriesOf(met_Folder()).size(), 2);
}

TEST_F(DownloadTest, ATargetThatCannotBeReplacedFailsCleanly) {
    // A folder stands where the file should go.
    QDir().mkpath(met_Target() + QStringLiteral("/inside"));
    // The folder has content, so replacing it would lose something, and the check on "inside"
    // below would notice.
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", "content");
    const ServerCallResult u_OnFolder = met_Download(i_Id, met_Target());
    EXPECT_FALSE(u_OnFolder.success);
    EXPECT_THAT(u_OnFolder.error->toStdString(), StartsWith("Download error: "));
    EXPECT_TRUE(QFileInfo(met_Target() + QStringLiteral("/inside")).isDir());
    // The single entry here is the folder that bears the file's name; the downloaded content must
    // not stay beside it.
    EXPECT_THAT(entriesOf(met_Folder()), ElementsAre("file.bin"));

    // A file stands where a folder should be created.
    test_support::fun_WriteFile(u_Dir.met_File(QStringLiteral("blocker")), "x");
    // "blocker" is a plain file, so the folder "blocker/sub" cannot be made and the download fails
    // with a system error number in its text.
    const ServerCallResult u_Blocked =
        met_Download(i_Id, u_Dir.met_File(QStringLiteral("blocker/sub/file.bin")));
    EXPECT_FALSE(u_Blocked.success);
    EXPECT_THAT(u_Blocked.error->toStdString(), StartsWith("Download error: [Errno "));
    EXPECT_EQ(readAll(u_Dir.met_File(QStringLiteral("blocker"))), "x");
}

}  // namespace

// The digest handed over before the replace is taken while the body is written, in many
// pieces; it must be that of the file that ends up in place.
TEST_F(DownloadTest, TheDigestHandedOverIsThatOfTheFileInPlace) {
    // 5243213 bytes, so the body arrives in many pieces and the last one is short. A digest that
    // skipped or repeated a piece would differ from the one computed from the finished file.
    const std::string a_Content = patterned(5 * 1024 * 1024 + 333);
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "file.bin", "a/b", a_Content);
    QString s_Handed;
    // The callback ignores its first argument, keeps the digest and answers true. If it were not
    // called, s_Handed would stay empty and the comparison below would fail.
    const ServerCallResult r = met_Client().met_DownloadFile(met_Base(), met_Token(), i_Id, met_Target(), {},
                                                             [&](const QString&, const QString& s_Md5) {
                                                                 s_Handed = s_Md5;
                                                                 return true;
                                                             });
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    // fun_FileMd5 works from the path of the finished file, so the two digests are obtained
    // independently.
    EXPECT_EQ(s_Handed, fun_FileMd5(met_Target()));
    EXPECT_EQ(readAll(met_Target()).toStdString(), a_Content);
}

// While a FolderFlushes is open on the downloading thread, the folder of each rename is left to it,
// once however many downloads went there, and flushed when its owner asks (before the rows that
// record those downloads are committed); without one, each download flushes its folder itself.
TEST_F(DownloadTest, AnOpenFolderFlushesTakesTheFolderOfEachRenameOnce) {
    const std::int64_t i_A = u_Server.met_AddFile(C_s_User, "a.bin", "a/b", "first");
    const std::int64_t i_B = u_Server.met_AddFile(C_s_User, "b.bin", "a/b", "second");
    const std::filesystem::path u_Folder = met_Folder().toStdString();
    {
        FolderFlushes u_Flushes;
        ASSERT_TRUE(met_Download(i_A, met_Target(QStringLiteral("a.bin"))).success);
        ASSERT_TRUE(met_Download(i_B, met_Target(QStringLiteral("b.bin"))).success);
        EXPECT_EQ(u_Flushes.met_Noted(), std::vector<std::filesystem::path>{u_Folder});
        EXPECT_EQ(readAll(met_Target(QStringLiteral("b.bin"))), "second");
        u_Flushes.met_Flush();
        EXPECT_TRUE(u_Flushes.met_Noted().empty());
        // Another thread has none open: its download flushes on its own.
        std::thread([&] {
            EXPECT_TRUE(met_Download(i_A, met_Target(QStringLiteral("c.bin"))).success);
        }).join();
        EXPECT_TRUE(u_Flushes.met_Noted().empty());
    }
    EXPECT_EQ(FolderFlushes::met_OnThisThread(), nullptr);
}
