// The database step of init and the base-URL file that links its two flag forms.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/settings.h"
#include "utils/file_names.h"

#include "health_server.h"
#include "init_fixture.h"

using namespace init_test;
namespace fs = std::filesystem;

namespace {

using Urls = std::vector<std::optional<std::string>>;

class Database : public InitFixture {};

TEST_F(Database, PlainModeCreatesTheDatabaseWithTheBaseUrl) {
    HealthServer u_Server;
    u_Server.met_Route("/api/health", Reply{200, fun_GoodHealthBody()});
    // The address is given with a trailing slash, and the row checked below must hold it without
    // one.
    const InitRun u_Run = met_Run({u_Server.met_Url("/")});
    ASSERT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();

    const std::string s_ExeDir = met_BuiltExeDir();
    const std::vector<std::string> a_Lines = u_Run.met_Lines();
    // The last four lines are compared as a block, so their order counts too. With fewer lines,
    // say two, the minimum keeps the iterator inside the vector and the comparison fails normally.
    const std::vector<std::string> a_Tail(a_Lines.end() - std::min<std::ptrdiff_t>(4, a_Lines.size()),
                                          a_Lines.end());
    EXPECT_EQ(a_Tail, (std::vector<std::string>{
                          "DEBUG: running frozen=True, base_path=" + s_ExeDir,
                          "DEBUG: appdata_dir=" + met_DataDir() + ", db_path=" + met_DbPath(),
                          "DEBUG: found candidate sql_file=" + s_ExeDir + "/database/schema.sql",
                          "DEBUG: executed schema.sql successfully",
                      }))
        << u_Run.met_Transcript();

    const auto a_Settings = met_Dump("tbl_Settings");
    ASSERT_EQ(a_Settings.size(), 1u);
    // The row has id 1 and the URL; the four remaining columns must be null, since init knows
    // nothing but the base URL.
    EXPECT_EQ(a_Settings[0],
              (DbRow{1LL, QString::fromStdString(u_Server.met_Url()), nullptr, nullptr, nullptr, nullptr}));
    EXPECT_TRUE(met_Dump("tbl_FileMetadata").empty());
    EXPECT_TRUE(met_Dump("tbl_FileLogs").empty());
}

TEST_F(Database, SecondRunChangesOnlyTheHostingUrlOfTheFirstRow) {
    // The database is filled beforehand with values in nearly every column, so that an update
    // touching more than the URL shows up in the dumps.
    test_support::fun_CreateDatabase(QString::fromStdString(met_DbPath()));
    {
        Connection u_Conn(QString::fromStdString(met_DbPath()));
        u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_HostingUrl, s_FolderPath, s_Username, "
                                          "s_DeviceId, d_LastRemoteSyncTimestamp) VALUES (?, ?, ?, ?, ?)"),
                           {"https://old.test", "/home/u/Quorvel", "alice", "dev-42", "2024-05-01 09:05:00"});
        // The second settings row is there to catch an update without a condition, which would
        // change both rows.
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_Settings (s_HostingUrl, s_Username) VALUES (?, ?)"),
            {"https://second.test", "bob"});
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_Type, s_RelativePath, "
                           "i_SizeBytes, d_LastModified, b_Deleted, d_PauseExpiration, "
                           "b_ChangedDuringPause, i_ServerFileId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {"report.txt", "0123456789abcdef0123456789abcdef", "txt", "docs", 12, "2024-05-01 09:00:00", 0,
             "2024-05-01 10:00:00", 1, 77});
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action, "
                           "s_Message) VALUES (?, ?, ?, ?)"),
            {1, "2024-05-01 09:00:01", "Synchronized", nullptr});
        // init is a separate process and sees only committed rows, so the commit has to come
        // before the connection closes and the program runs.
        u_Conn.met_Commit();
    }
    // This dump is taken before the run and is not const, because one cell of it is changed below
    // to form the expected table.
    auto a_Settings = met_Dump("tbl_Settings");
    const auto a_Files = met_Dump("tbl_FileMetadata");
    const auto a_Logs = met_Dump("tbl_FileLogs");

    // No server is started for this address: --init-db is expected to store a base URL without an
    // answer from it.
    const InitRun u_Run = met_Run({"--init-db", "http://127.0.0.1:9/new/"});
    ASSERT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    EXPECT_TRUE(u_Run.met_HasLine("DEBUG: executed schema.sql successfully")) << u_Run.met_Transcript();

    // Column 1 of the first row is s_HostingUrl. Replacing that cell alone makes the comparison
    // cover every other value of both rows; the path /new/ is dropped from the stored URL.
    a_Settings[0][1] = DbValue(QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(met_Dump("tbl_Settings"), a_Settings);
    // The schema script has run against a filled database by now, so equal dumps also show that it
    // leaves existing rows alone.
    EXPECT_EQ(met_Dump("tbl_FileMetadata"), a_Files);
    EXPECT_EQ(met_Dump("tbl_FileLogs"), a_Logs);
}

TEST_F(Database, EmptyFileLeftByTheDesktopProgramGetsTablesAndRow) {
    // SQLite opens a file of zero bytes as a database without tables. init must therefore not take
    // an existing file as proof that its tables exist.
    fun_WriteBytes(met_DbPath(), "");
    const InitRun u_Run = met_Run({"--init-db", "https://quorvel.test/app"});
    ASSERT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    EXPECT_EQ(met_StoredUrls(), Urls{"https://quorvel.test"});
}

// The program is copied two folders below the scratch folder, so the places it searches, up to two
// levels above it, stay inside the test's own empty tree.
TEST_F(Database, FreshDatabaseWithoutSchemaFails) {
    // Nothing named schema.sql in the three places around the copied program.
    const std::string s_Init = met_CopyInit(met_Scratch("a/b"));
    HealthServer u_Server;
    // The probe gets a good answer, so exit code 1 can only come from the database step after it.
    u_Server.met_Route("/api/health", Reply{200, fun_GoodHealthBody()});
    const InitRun u_Run = met_Run({u_Server.met_Url()}, s_Init);
    EXPECT_EQ(u_Run.i_Exit, 1) << u_Run.met_Transcript();
    EXPECT_TRUE(u_Run.met_HasLine("Failed to write config database: no such table: tbl_Settings"))
        << u_Run.met_Transcript();
    // No line names a candidate script. Without one the new database has no tables, which is why
    // the message above reports tbl_Settings as missing.
    for (const std::string& s_Line : u_Run.met_Lines()) EXPECT_EQ(s_Line.find("sql_file"), std::string::npos);
}

TEST_F(Database, BlockedDataFolderPutsTheDatabaseNextToTheProgram) {
    const std::string s_ExeDir = met_Scratch("bin");
    const std::string s_Init = met_CopyInit(s_ExeDir);
    fs::create_directories(s_ExeDir + "/database");
    // The copied program looks for the schema around its own location, so it needs a copy of the
    // script beside it to create the tables.
    fs::copy_file(met_BuiltExeDir() + "/database/schema.sql", s_ExeDir + "/database/schema.sql");
    // A regular file at this path makes it impossible to create the folder, which forces the
    // fallback.
    fun_WriteBytes(met_DataDir(), "a file where the data folder belongs");

    const InitRun u_Run = met_Run({"--init-db", "http://127.0.0.1:9"}, s_Init);
    ASSERT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    const std::string s_DbPath = s_ExeDir + "/quorvel.db";
    EXPECT_TRUE(u_Run.met_HasLine("DEBUG: appdata_dir=" + s_ExeDir + ", db_path=" + s_DbPath))
        << u_Run.met_Transcript();
    // The path is passed explicitly because the database is not at met_DbPath() in this case.
    EXPECT_EQ(met_StoredUrls(s_DbPath), Urls{"http://127.0.0.1:9"});
    // The fallback must leave the blocking file as it was, neither removed nor overwritten.
    EXPECT_EQ(fun_ReadBytes(met_DataDir()), "a file where the data folder belongs");
}

TEST_F(Database, AHomeFolderWhoseNameIsNotUtf8HoldsADatabaseTheProgramReads) {
    // Bytes 0xFF and 0xFE never occur in UTF-8; "caf\xc3\xa9" is a real UTF-8 name beside them.
    const std::string s_Home = met_Scratch("home-\xff\xfe-caf\xc3\xa9");
    fs::create_directories(s_Home);
    // The binary is run through fun_RunInit, which takes the home folder as an argument, so that
    // the odd name becomes the child's HOME.
    const InitRun u_Run = fun_RunInit(C_s_InitBinary, {"--init-db", "http://127.0.0.1:9"}, s_Home);
    ASSERT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    const std::string s_DbPath = s_Home + "/.config/Quorvel/quorvel.db";
    ASSERT_TRUE(fs::is_regular_file(s_DbPath)) << u_Run.met_Transcript();

    // The desktop program, under the same HOME, computes that path and reads what init stored.
    const std::optional<std::string> s_OldHome =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    // The old value was copied into a string first, because setenv may invalidate the pointer that
    // getenv returned. Settings has to be built after this line, as it derives its path from HOME.
    setenv("HOME", s_Home.c_str(), 1);
    const Settings u_Settings;
    const std::optional<QString> s_Url = u_Settings.met_GetHostingUrl();
    // HOME belongs to the whole test process, so it is put back before any expectation. An unset
    // variable is unset again instead of being left empty.
    if (s_OldHome)
        setenv("HOME", s_OldHome->c_str(), 1);
    else
        unsetenv("HOME");
    // The path is turned back into raw bytes for the comparison; a replaced 0xFF or 0xFE would
    // show here as a different name.
    EXPECT_EQ(fun_EncodeFileName(u_Settings.s_DbPath).toStdString(), s_DbPath);
    EXPECT_EQ(s_Url, QStringLiteral("http://127.0.0.1:9"));
    // Nothing was made under a look-alike name.
    std::size_t i_Entries = 0;
    for ([[maybe_unused]] const auto& u_Entry : fs::directory_iterator(met_Scratch())) ++i_Entries;
    // The one entry is the home folder itself. A path converted with losses would have created a
    // second folder beside it.
    EXPECT_EQ(i_Entries, 1u);
}

TEST_F(Database, DatabaseThatCannotBeOpenedFails) {
    // This call also creates the data folder, so the fallback next to the program is not taken and
    // the failure comes from opening the database itself.
    fs::create_directories(met_DbPath());  // a folder where the file belongs
    const InitRun u_Run = met_Run({"--init-db", "http://127.0.0.1:9"});
    EXPECT_EQ(u_Run.i_Exit, 1) << u_Run.met_Transcript();
    EXPECT_TRUE(u_Run.met_HasLine("Failed to write config database: unable to open database file"))
        << u_Run.met_Transcript();
}

// ------------------------------------------------------------------------
// Where schema.sql is looked for, and what a bad one does.

struct SchemaCase {
    const char* s_Name;
    std::vector<std::pair<std::string, std::string>>
        a_Files;  // relative to the scratch folder; "/" ending: a folder
    // Decides whether a failing script is fatal: with the tables already present init can still
    // store the URL, on a fresh database it cannot.
    bool b_ExistingDatabase;
    int i_Exit;
    // Each entry must equal a whole output line, or its beginning if the entry ends in "*".
    std::vector<std::string> a_Lines;  // {scratch} and {exe} are filled in
    // Texts that must not occur anywhere in the output, not even as part of a line.
    std::vector<std::string> a_Absent;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const SchemaCase& c, std::ostream* p_Os) {
    *p_Os << c.s_Name;
}

class SchemaFile : public InitFixture, public ::testing::WithParamInterface<SchemaCase> {};

TEST_P(SchemaFile, SearchedNextToTheProgramAndOnlyWarnsOnFailure) {
    const SchemaCase& c = GetParam();
    // With the program in x/y, two levels up is the scratch folder itself, so a case can place a
    // script there as database/schema.sql.
    const std::string s_ExeDir = met_Scratch("x/y");
    const std::string s_Init = met_CopyInit(s_ExeDir);
    const std::vector<std::pair<std::string, std::string>> a_Values = {{"{exe}", s_ExeDir},
                                                                       {"{scratch}", met_Scratch()}};
    const std::string s_Schema = test_support::fun_SchemaText().toStdString();
    for (const auto& [s_Relative, s_Content] : c.a_Files) {
        const fs::path u_Path = met_Scratch(s_Relative);
        // A trailing slash makes a folder where a script is expected, which gives the unreadable
        // case. Other entries are files, and "{schema}" as the entire content stands for the real
        // schema text.
        if (s_Relative.back() == '/')
            fs::create_directories(u_Path);
        else
            fun_WriteBytes(u_Path, s_Content == "{schema}" ? s_Schema : s_Content);
    }
    if (c.b_ExistingDatabase) test_support::fun_CreateDatabase(QString::fromStdString(met_DbPath()));

    const InitRun u_Run = met_Run({"--init-db", "http://127.0.0.1:9"}, s_Init);
    EXPECT_EQ(u_Run.i_Exit, c.i_Exit) << u_Run.met_Transcript();
    for (const std::string& s_Line : c.a_Lines) {
        const std::string s_Want = fun_Expand(s_Line, a_Values);
        const auto a_Lines = u_Run.met_Lines();
        const bool b_Found = std::any_of(a_Lines.begin(), a_Lines.end(), [&](const std::string& s) {
            // rfind with start position 0 can match only at the beginning of the line, so it works
            // as a prefix test: "WARN*" would accept "WARNING: x" but not "a WARNING".
            return s_Want.back() == '*' ? s.rfind(s_Want.substr(0, s_Want.size() - 1), 0) == 0 : s == s_Want;
        });
        EXPECT_TRUE(b_Found) << "missing line: " << s_Want << "\n" << u_Run.met_Transcript();
    }
    for (const std::string& s_Text : c.a_Absent)
        EXPECT_EQ(u_Run.s_Out.find(s_Text), std::string::npos) << s_Text;
    // A failed run has stored no URL, so the table is read only where success is expected.
    if (c.i_Exit == 0) {
        EXPECT_EQ(met_StoredUrls(), Urls{"http://127.0.0.1:9"});
    }
}

// Shared by the cases that require this line and those that forbid it, so both sides test the same
// text.
const char* const C_s_Executed = "DEBUG: executed schema.sql successfully";

// The first two cases also put a script in a later place, so the reported path shows the order:
// the program's database folder, the program's folder, then the database folder two levels up.
// That last path must be printed without "..". The same broken script gives exit 0 with an
// existing database and 1 with a fresh one, because only the missing tables are fatal. A blank
// script is found but neither run nor warned about.
INSTANTIATE_TEST_SUITE_P(
    Init, SchemaFile,
    ::testing::Values(
        SchemaCase{"InDatabaseFolder",
                   {{"x/y/database/schema.sql", "{schema}"}, {"x/y/schema.sql", "{schema}"}},
                   false,
                   0,
                   {"DEBUG: found candidate sql_file={exe}/database/schema.sql", C_s_Executed},
                   {}},
        SchemaCase{"NextToProgram",
                   {{"x/y/schema.sql", "{schema}"}, {"database/schema.sql", "{schema}"}},
                   false,
                   0,
                   {"DEBUG: found candidate sql_file={exe}/schema.sql", C_s_Executed},
                   {}},
        SchemaCase{"TwoLevelsUpNormalised",
                   {{"database/schema.sql", "{schema}"}},
                   false,
                   0,
                   {"DEBUG: found candidate sql_file={scratch}/database/schema.sql", C_s_Executed},
                   {}},
        SchemaCase{
            "BrokenScriptOnlyWarns",
            {{"x/y/database/schema.sql", "CREATE TABLE ("}},
            true,
            0,
            {"WARNING: Failed to execute schema file ({exe}/database/schema.sql): near \"(\": syntax error;"},
            {C_s_Executed}},
        SchemaCase{"BrokenScriptOnFreshDatabase",
                   {{"x/y/database/schema.sql", "CREATE TABLE ("}},
                   false,
                   1,
                   {"Failed to write config database: no such table: tbl_Settings"},
                   {}},
        SchemaCase{"BlankScriptIsNotRun",
                   {{"x/y/database/schema.sql", " \n\t\n"}},
                   true,
                   0,
                   {"DEBUG: found candidate sql_file={exe}/database/schema.sql"},
                   {C_s_Executed, "WARNING"}},
        SchemaCase{
            "UnreadableScript",
            {{"x/y/database/schema.sql/", ""}},
            true,
            0,
            {"WARNING: Cannot read schema file: [Errno 21] Is a directory: '{exe}/database/schema.sql'"},
            {C_s_Executed}},
        SchemaCase{"ScriptNotUtf8",
                   {{"x/y/database/schema.sql", "CREATE TABLE t (\xFF);"}},
                   true,
                   0,
                   {"WARNING: Failed to execute schema file ({exe}/database/schema.sql): the script is not "
                    "valid UTF-8 "
                    "text;"},
                   {C_s_Executed}}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

// ------------------------------------------------------------------------
// --init-db: which base URL is stored.

struct StoredBaseCase {
    const char* s_Name;
    std::vector<std::string> a_Args;           // after --init-db; {file} is the base file's path
    std::optional<std::string> s_FileContent;  // none: no file is written
    // The URL that must be the single row's value in tbl_Settings after the run.
    std::string s_Stored;
};

void PrintTo(const StoredBaseCase& c, std::ostream* p_Os) {
    *p_Os << c.s_Name;
}

class InitDbBase : public InitFixture, public ::testing::WithParamInterface<StoredBaseCase> {};

TEST_P(InitDbBase, StoresTheFileOrTheHostRoot) {
    const StoredBaseCase& c = GetParam();
    const std::string s_File = met_Scratch("used_base.txt");
    // Without content no file is made, yet {file} still expands to its path; that is how a missing
    // file is tested. A blank string does create a file.
    if (c.s_FileContent) fun_WriteBytes(s_File, *c.s_FileContent);
    std::vector<std::string> a_Args = {"--init-db"};
    // The file's path is known only at run time, so the case tables carry a placeholder that is
    // replaced here.
    for (const std::string& s_Arg : c.a_Args) a_Args.push_back(fun_Expand(s_Arg, {{"{file}", s_File}}));
    const InitRun u_Run = met_Run(a_Args);
    ASSERT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    // The full list is compared, so a second settings row would fail the case as well as a wrong
    // URL.
    EXPECT_EQ(met_StoredUrls(), Urls{c.s_Stored}) << u_Run.met_Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Init, InitDbBase,
    ::testing::Values(
        StoredBaseCase{
            "PathDroppedWithoutFile", {"http://127.0.0.1:8080/app/"}, std::nullopt, "http://127.0.0.1:8080"},
        StoredBaseCase{"AuthorityKeptVerbatim",
                       {"HTTPS://User:Pw@Quorvel.Test:8443/app"},
                       std::nullopt,
                       "https://User:Pw@Quorvel.Test:8443"},
        StoredBaseCase{"BracketedHost", {"http://[::1]:8080/app"}, std::nullopt, "http://[::1]:8080"},
        StoredBaseCase{"ControlCharactersRemoved",
                       {"\t http://quor\nvel.test/app"},
                       std::nullopt,
                       "http://quorvel.test"},
        StoredBaseCase{
            "UnparsableKeptWithoutSlashes", {"http://[::1/app//"}, std::nullopt, "http://[::1/app"},
        StoredBaseCase{"NoSchemeKeptWithoutSlashes", {"quorvel.test/app/"}, std::nullopt, "quorvel.test/app"},
        StoredBaseCase{"FileWithLineEnd",
                       {"http://127.0.0.1:8080/app", "--used-base-file", "{file}"},
                       "http://127.0.0.1:8080/app\n",
                       "http://127.0.0.1:8080/app"},
        StoredBaseCase{"FileTrimmedAndSlashesDropped",
                       {"http://127.0.0.1:8080", "--used-base-file", "{file}"},
                       "\xC2\xA0 https://quorvel.test/app/ \r\n",
                       "https://quorvel.test/app"},
        StoredBaseCase{"BlankFileFallsBack",
                       {"http://127.0.0.1:8080/app", "--used-base-file", "{file}"},
                       " \n\t",
                       "http://127.0.0.1:8080"},
        StoredBaseCase{"MissingFileFallsBack",
                       {"http://127.0.0.1:8080/app", "--used-base-file", "{file}"},
                       std::nullopt,
                       "http://127.0.0.1:8080"},
        StoredBaseCase{"UnreadableTextFallsBack",
                       {"http://127.0.0.1:8080/app", "--used-base-file", "{file}"},
                       "http://x/\xFF",
                       "http://127.0.0.1:8080"},
        StoredBaseCase{"OptionWithoutValue",
                       {"http://127.0.0.1:8080/app", "--used-base-file"},
                       "http://x/y",
                       "http://127.0.0.1:8080"},
        StoredBaseCase{"OptionInTheUrlsPlace",
                       {"--used-base-file", "{file}"},
                       "http://127.0.0.1:8080/app",
                       "http://127.0.0.1:8080/app"}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

// ------------------------------------------------------------------------
// --probe-only --out-file, then --init-db --used-base-file: the installer's two steps.

class BaseFile : public InitFixture {};

TEST_F(BaseFile, ProbeWritesTheAnsweringBaseAndInitDbStoresIt) {
    HealthServer u_Server;
    // The route exists under /app alone and the host root answers 404, so the probe can succeed
    // only if it keeps the path it was given.
    u_Server.met_Route("/app/api/health", Reply{200, fun_GoodHealthBody()});
    const std::string s_File = met_Scratch("base.txt");
    // The old content is longer than the new URL, so a write that did not truncate the file would
    // leave a visible tail.
    fun_WriteBytes(s_File, "an older and much longer base URL that must go\n");

    const InitRun u_Probe = met_Run({"--probe-only", u_Server.met_Url("/app/"), "--out-file", s_File});
    ASSERT_EQ(u_Probe.i_Exit, 0) << u_Probe.met_Transcript();
    EXPECT_EQ(fun_ReadBytes(s_File), u_Server.met_Url("/app"));  // exactly the base, no line end
    EXPECT_FALSE(met_StoredUrls()) << "the probe alone writes no database";

    const InitRun u_Init = met_Run({"--init-db", u_Server.met_Url("/app/"), "--used-base-file", s_File});
    ASSERT_EQ(u_Init.i_Exit, 0) << u_Init.met_Transcript();
    // The path survives because it comes from the file. The same argument without the file would
    // be stored as the bare host root, as the PathDroppedWithoutFile case shows.
    EXPECT_EQ(met_StoredUrls(), Urls{u_Server.met_Url("/app")});
}

TEST_F(BaseFile, FailedProbeWritesNoFile) {
    HealthServer u_Server;  // every path answers 404
    const std::string s_File = met_Scratch("base.txt");
    const InitRun u_Run = met_Run({"--probe-only", u_Server.met_Url("/app"), "--out-file", s_File});
    // Exit code 4 reports the failed probe and differs from the 1 of a failed database step, so a
    // caller can tell the two apart.
    EXPECT_EQ(u_Run.i_Exit, 4) << u_Run.met_Transcript();
    // Not even an empty file may be left; the next step then finds none and falls back to the host
    // root of its URL argument.
    EXPECT_FALSE(fs::exists(s_File));
}

TEST_F(BaseFile, FileThatCannotBeWrittenIsIgnored) {
    HealthServer u_Server;
    u_Server.met_Route("/api/health", Reply{200, fun_GoodHealthBody()});
    // The parent folders do not exist, so the file cannot be opened. The exit code still tells the
    // result of the probe, which was good.
    const InitRun u_Run =
        met_Run({"--probe-only", u_Server.met_Url(), "--out-file", met_Scratch("missing/folder/base.txt")});
    EXPECT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
}

}  // namespace
