/*
 * Asks a server's health endpoint at two addresses in parallel and stores the base URL that
 * answered in an SQLite settings table, reporting the outcome as an exit code. fun_RunInit picks
 * the form of the command line: probe alone, store alone, or both in a row. Each request thread
 * pushes one result into a locked queue, and the calling thread judges them in order of arrival.
 * When probing and storing are separate runs, a small text file can carry the chosen base between
 * them. The schema script runs before the write, which needs tbl_Settings to exist.
 */
#include "init_tool.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/database_path.h"
#include "health_answer.h"
#include "http_request.h"
#include "url_split.h"
#include "utf8_text.h"
#include "utils/console.h"
#include "utils/native_files.h"

namespace fs = std::filesystem;

namespace {

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// ---------------------------------------------------------------- probe -----

struct Completion {
    std::size_t i_Candidate = 0;
    // Set when the request returned an answer; when it is empty, s_Error holds the reason.
    std::optional<HttpAnswer> u_Answer;
    std::string s_Error;
};

// Answers in the order the requests finish.
class CompletionQueue {
public:
    // The mutex is released before the notify, so the woken thread need not wait for it. The
    // reader may take the answer while this call is still running, which is why the queue has to
    // outlive the pushing threads.
    void met_Push(Completion u_Done) {
        {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            a_Done.push_back(std::move(u_Done));
        }
        u_Cond.notify_one();
    }
    // Blocks without a time limit, so it must not be called more often than answers are pushed.
    // The wait condition covers wake-ups without a push as well as answers that came before the
    // wait began.
    Completion met_Pop() {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        u_Cond.wait(u_Lock, [this] { return !a_Done.empty(); });
        Completion u_Done = std::move(a_Done.front());
        a_Done.pop_front();
        return u_Done;
    }

private:
    std::mutex u_Mutex;
    std::condition_variable u_Cond;
    std::deque<Completion> a_Done;
};

// The pool of request threads; every path out of the probe waits for all of them.
class Workers {
public:
    // Destroying a std::thread that is still joinable ends the program, so the join also has to
    // happen when an exception leaves fun_Probe.
    ~Workers() { met_JoinAll(); }
    void met_Start(std::thread u_Thread) { a_Threads.push_back(std::move(u_Thread)); }
    // A joined thread is no longer joinable, so the destructor's second call after fun_Probe's own
    // does nothing.
    void met_JoinAll() {
        for (auto& u_Thread : a_Threads)
            if (u_Thread.joinable()) u_Thread.join();
    }

private:
    std::vector<std::thread> a_Threads;
};

struct Candidate {
    std::string s_Url;   // the health address asked
    std::string s_Base;  // what is stored when it answers
};

// ------------------------------------------------------------- database -----

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one SQLite connection and turns failed calls into SqliteError. It cannot be copied, because
// two owners would close the same handle twice.
class Database {
public:
    explicit Database(const std::string& s_Path) {
        const int i_Rc =
            sqlite3_open_v2(s_Path.c_str(), &u_Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // SQLite usually hands back a handle even when opening fails, and it still has to be
        // closed. The destructor does not run when the constructor throws, so that happens here,
        // after the message has been copied out of the connection.
        if (i_Rc != SQLITE_OK) {
            const std::string s_Message = u_Db ? sqlite3_errmsg(u_Db) : sqlite3_errstr(i_Rc);
            sqlite3_close_v2(u_Db);
            u_Db = nullptr;
            throw SqliteError(s_Message);
        }
        // A call waits up to about 5000 ms for a lock held by another connection before it fails
        // as busy.
        sqlite3_busy_timeout(u_Db, 5000);
    }
    // Closing without a commit discards what is still open.
    ~Database() { sqlite3_close_v2(u_Db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* met_Handle() const { return u_Db; }
    void met_Exec(const char* s_Sql) {
        if (sqlite3_exec(u_Db, s_Sql, nullptr, nullptr, nullptr) != SQLITE_OK) met_Throw();
    }
    // Reports the connection's latest error, so it has to run before another SQLite call on this
    // handle replaces the message.
    [[noreturn]] void met_Throw() const { throw SqliteError(sqlite3_errmsg(u_Db)); }

private:
    sqlite3* u_Db = nullptr;
};

// One prepared statement, finalised on destruction. It keeps a reference to its Database for error
// reports and must not outlive it.
class Statement {
public:
    Statement(Database& u_Db, const char* s_Sql) : u_Db(u_Db) {
        if (sqlite3_prepare_v2(u_Db.met_Handle(), s_Sql, -1, &u_Stmt, nullptr) != SQLITE_OK) u_Db.met_Throw();
    }
    ~Statement() { sqlite3_finalize(u_Stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns of met_Int count from 0. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so s_Value may go away before the statement runs.
    void met_Bind(int i_Index, const std::string& s_Value) {
        if (sqlite3_bind_text(u_Stmt, i_Index, s_Value.data(), static_cast<int>(s_Value.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK)
            u_Db.met_Throw();
    }
    void met_Bind(int i_Index, sqlite3_int64 i_Value) {
        if (sqlite3_bind_int64(u_Stmt, i_Index, i_Value) != SQLITE_OK) u_Db.met_Throw();
    }
    // True while a row is there.
    bool met_Step() {
        // This also carries out an UPDATE or INSERT; those yield no row here, so false means they
        // finished.
        const int i_Rc = sqlite3_step(u_Stmt);
        if (i_Rc == SQLITE_ROW) return true;
        if (i_Rc == SQLITE_DONE) return false;
        u_Db.met_Throw();
    }
    sqlite3_int64 met_Int(int i_Column) const { return sqlite3_column_int64(u_Stmt, i_Column); }

private:
    Database& u_Db;
    sqlite3_stmt* u_Stmt = nullptr;
};

// A write begins a deferred transaction when none is open, as the store's readers expect.
void beginWrite(Database& u_Db) {
    // Autocommit is off while a transaction is open, for example one the schema script began and
    // did not end. A second BEGIN would fail there, so the write joins that transaction and the
    // later COMMIT ends both.
    if (sqlite3_get_autocommit(u_Db.met_Handle())) u_Db.met_Exec("BEGIN");
}

// Updates an existing row when there is one and inserts only into an empty table, so repeated runs
// do not pile up rows.
void storeHostingUrl(Database& u_Db, const std::string& s_Url) {
    std::optional<sqlite3_int64> i_FirstId;
    {
        // The enclosing block finalises this SELECT before the write begins, so no read is still
        // open at the COMMIT.
        Statement u_Select(u_Db, "SELECT i_Id FROM tbl_Settings LIMIT 1");
        if (u_Select.met_Step()) i_FirstId = u_Select.met_Int(0);
    }
    beginWrite(u_Db);
    if (i_FirstId) {
        Statement u_Update(u_Db, "UPDATE tbl_Settings SET s_HostingUrl = ? WHERE i_Id = ?");
        u_Update.met_Bind(1, s_Url);
        u_Update.met_Bind(2, *i_FirstId);
        u_Update.met_Step();
    } else {
        Statement u_Insert(u_Db, "INSERT INTO tbl_Settings (s_HostingUrl) VALUES (?)");
        u_Insert.met_Bind(1, s_Url);
        u_Insert.met_Step();
    }
    u_Db.met_Exec("COMMIT");
}

// Reads a whole file; on failure answers false with a description like "[Errno 2] ...: 'path'".
bool readFileBytes(const fs::path& u_Path, std::string& s_Bytes, std::string& s_Error) {
#ifdef _WIN32
    FILE* p_File = _wfopen(u_Path.c_str(), L"rb");
#else
    FILE* p_File = std::fopen(u_Path.c_str(), "rb");
#endif
    auto describe = [&](int i_Errno) {
        s_Error = "[Errno " + std::to_string(i_Errno) + "] " + std::strerror(i_Errno) + ": '" +
                  fun_PathToUtf8(u_Path) + "'";
        return false;
    };
    if (!p_File) return describe(errno);
    s_Bytes.clear();
    char a_Buf[8192];
    while (true) {
        const std::size_t i_Read = std::fread(a_Buf, 1, sizeof a_Buf, p_File);
        s_Bytes.append(a_Buf, i_Read);
        // A short read means the end of the file or an error, told apart by ferror below. A file
        // of exactly 8192 bytes takes a second read, which returns 0.
        if (i_Read < sizeof a_Buf) break;
    }
    const bool b_Failed = std::ferror(p_File) != 0;
    // Saved before fclose, which may change errno; if it is 0 after a failed read, EIO is reported
    // instead.
    const int i_Errno = errno;
    std::fclose(p_File);
    if (b_Failed) return describe(i_Errno ? i_Errno : EIO);
    return true;
}

// The schema script ships next to the program; a source tree keeps it two levels up.
std::optional<fs::path> findSchema(const fs::path& u_DataFilesDir) {
    // The first existing path wins. For a data folder "/src/build/bin" the last one becomes
    // "/src/database/schema.sql", worked out from the text alone.
    const std::array<fs::path, 3> a_Candidates = {
        u_DataFilesDir / "database" / "schema.sql",
        u_DataFilesDir / "schema.sql",
        (u_DataFilesDir / ".." / ".." / "database" / "schema.sql").lexically_normal(),
    };
    for (const fs::path& u_Candidate : a_Candidates) {
        std::error_code u_Err;
        if (fs::exists(u_Candidate, u_Err)) return u_Candidate;
    }
    return std::nullopt;
}

// Runs the script; any failure only warns, since an existing database may still take the URL.
void runSchema(Database& u_Db, const fs::path& u_SqlFile) {
    const std::string s_SqlFile = fun_PathToUtf8(u_SqlFile);
    fun_Print("DEBUG: found candidate sql_file=" + s_SqlFile);
    std::string s_Script;
    std::string s_Error;
    if (!readFileBytes(u_SqlFile, s_Script, s_Error)) {
        fun_Print("WARNING: Cannot read schema file: " + s_Error);
        return;
    }
    auto warn = [&](const std::string& s_Why) {
        fun_Print("WARNING: Failed to execute schema file (" + s_SqlFile + "): " + s_Why + ";");
    };
    if (!fun_IsValidUtf8(s_Script)) return warn("the script is not valid UTF-8 text");
    if (fun_StripWhiteSpace(s_Script).empty()) return;
    // sqlite3_exec stops at the first null character, so it would run only the front part of such
    // a script.
    if (s_Script.find('\0') != std::string::npos) return warn("the script contains a null character");
    // Execution stops at the first failing statement, and what was already committed before it
    // stays in the database.
    if (sqlite3_exec(u_Db.met_Handle(), s_Script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return warn(sqlite3_errmsg(u_Db.met_Handle()));
    fun_Print("DEBUG: executed schema.sql successfully");
}

// The folder the database ended up in: the data folder, or the program's own.
std::string folderOfDatabase(const std::string& s_DbPath) {
    // The path must end in C_s_DatabaseFileName, since exactly that many characters are cut off.
    std::string s_Dir = s_DbPath.substr(0, s_DbPath.size() - std::strlen(C_s_DatabaseFileName));
    // Drops the separator from "C:\Data\" but keeps it in "C:\" and "/", where it is part of the
    // root's name.
    if (s_Dir.size() > 1 && (s_Dir.back() == '/' || s_Dir.back() == '\\') && s_Dir[s_Dir.size() - 2] != ':')
        s_Dir.pop_back();
    return s_Dir;
}

// ------------------------------------------------------------- base file ----

void writeBaseFile(const std::string& s_File, const std::string& s_Base) {
    std::ofstream u_Out(fun_PathFromUtf8(s_File), std::ios::binary | std::ios::trunc);
    if (u_Out) u_Out << s_Base;  // a failed write is not the probe's failure
}

// Gives nothing for a file that is missing, unreadable, not UTF-8 or blank, and runInitDb then
// falls back on its URL argument.
std::optional<std::string> readBaseFile(const std::string& s_File) {
    const fs::path u_Path = fun_PathFromUtf8(s_File);
    std::error_code u_Err;
    if (!fs::exists(u_Path, u_Err)) return std::nullopt;
    std::string s_Bytes, s_Error;
    if (!readFileBytes(u_Path, s_Bytes, s_Error) || !fun_IsValidUtf8(s_Bytes)) return std::nullopt;
    std::string s_Base = fun_StripWhiteSpace(s_Bytes);
    if (s_Base.empty()) return std::nullopt;
    return s_Base;
}

// The value after the option's first occurrence; none when it is the last argument.
std::optional<std::string> optionValue(const std::vector<std::string>& a_Args, std::string_view s_Option) {
    // Index 0 is the program name. The first match decides even when its value is missing or
    // empty; a later repetition is not looked at.
    for (std::size_t i = 1; i < a_Args.size(); ++i) {
        if (a_Args[i] != s_Option) continue;
        if (i + 1 < a_Args.size() && !a_Args[i + 1].empty()) return a_Args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

// Needs a_Args[2], which dispatch has checked. The base is written only for exit code 0, and a
// failed write does not change that code.
int runProbeOnly(const std::vector<std::string>& a_Args, const InitTiming& u_Timing) {
    const ProbeResult u_Result = fun_Probe(a_Args[2], C_s_HealthPath, u_Timing.d_RequestTimeLimit);
    if (u_Result.i_Code == C_i_ExitOk && u_Result.s_UsedBase) {
        if (const auto s_File = optionValue(a_Args, "--out-file"))
            writeBaseFile(*s_File, *u_Result.s_UsedBase);
    }
    return u_Result.i_Code;
}

int runInitDb(const std::vector<std::string>& a_Args) {
    const std::string& s_Url = a_Args[2];
    if (const auto s_File = optionValue(a_Args, "--used-base-file")) {
        if (const auto s_Base = readBaseFile(*s_File)) return fun_InitDb(*s_Base);
    }
    const UrlSplitResult u_Split = fun_SplitUrl(s_Url);
    if (u_Split.b_Ok && !u_Split.s_Scheme.empty() && !u_Split.s_Netloc.empty())
        return fun_InitDb(u_Split.s_Scheme + "://" + u_Split.s_Netloc);
    return fun_InitDb(withoutTrailingSlashes(s_Url));
}

// A flag with nothing after it falls through to the plain form and is taken as the URL, so
// "--probe-only" alone ends with exit code 3.
int dispatch(const std::vector<std::string>& a_Args, const InitTiming& u_Timing) {
    if (a_Args.size() > 2 && a_Args[1] == "--probe-only") return runProbeOnly(a_Args, u_Timing);
    if (a_Args.size() > 2 && a_Args[1] == "--init-db") return runInitDb(a_Args);
    return fun_Main(a_Args, u_Timing);
}

}  // namespace

ProbeResult fun_Probe(const std::string& s_BaseUrl, std::string s_Path,
                      std::chrono::milliseconds d_TimeLimit) {
    if (!fun_IsHttpUrl(s_BaseUrl)) {
        fun_Print("ERROR: invalid URL");
        return {C_i_ExitInvalidUrl, std::nullopt};
    }
    if (s_Path.empty() || s_Path[0] != '/') s_Path.insert(0, "/");
    const std::string s_Trimmed = withoutTrailingSlashes(s_BaseUrl);
    const UrlSplitResult u_Split = fun_SplitUrl(s_BaseUrl);
    if (!u_Split.b_Ok) {
        fun_Print("ERROR: invalid URL parse: " + u_Split.s_Error);
        return {C_i_ExitInvalidUrl, std::nullopt};
    }
    if (u_Split.s_Scheme.empty() || u_Split.s_Netloc.empty()) {
        fun_Print("ERROR: invalid URL");
        return {C_i_ExitInvalidUrl, std::nullopt};
    }
    const std::string s_Root = u_Split.s_Scheme + "://" + u_Split.s_Netloc;
    // Both are asked even when they are the same address.
    const std::array<Candidate, 2> a_Candidates = {Candidate{s_Trimmed + s_Path, s_Trimmed},
                                                   Candidate{s_Root + s_Path, s_Root}};

    CompletionQueue u_Queue;
    Workers u_Workers;  // declared after the queue: joined before it goes
    for (std::size_t i = 0; i < a_Candidates.size(); ++i) {
        // The queue and the candidates are shared by reference and stay alive until the join; i is
        // copied because the loop goes on changing it.
        u_Workers.met_Start(std::thread([&u_Queue, &a_Candidates, i, d_TimeLimit] {
            Completion u_Done;
            u_Done.i_Candidate = i;
            // Nothing may escape: an exception leaving a thread ends the program, and a missing
            // push would leave met_Pop waiting forever.
            try {
                u_Done.u_Answer = fun_PerformRequest(a_Candidates[i].s_Url, d_TimeLimit);
            } catch (const std::exception& e) {
                u_Done.s_Error = e.what();
            } catch (...) {
                u_Done.s_Error = "unknown failure";
            }
            u_Queue.met_Push(std::move(u_Done));
        }));
    }

    std::optional<ProbeResult> u_Decision;
    std::string s_LastError;
    for (std::size_t n = 0; n < a_Candidates.size() && !u_Decision; ++n) {
        const Completion u_Done = u_Queue.met_Pop();
        const Candidate& u_Candidate = a_Candidates[u_Done.i_Candidate];
        if (!u_Done.u_Answer) {
            fun_Print("ERROR: HTTP request failed for " + u_Candidate.s_Url + ": " + u_Done.s_Error);
            s_LastError = u_Done.s_Error;
            continue;
        }
        // fun_PerformRequest accepts 200 to 299, but only 200 is usable here; a 204, for example,
        // counts as a failure of this address.
        if (u_Done.u_Answer->i_Status != 200) {
            const std::string s_Status = std::to_string(u_Done.u_Answer->i_Status);
            fun_Print("ERROR: HTTP status " + s_Status + " for " + u_Candidate.s_Url);
            s_LastError = "status " + s_Status;
            continue;
        }
        HealthAnswer u_Health;
        try {
            u_Health = fun_ParseHealthAnswer(u_Done.u_Answer->s_Body);
        } catch (const HealthAnswerError& e) {
            fun_Print("ERROR: invalid JSON from " + u_Candidate.s_Url + ": " + e.what());
            s_LastError = e.what();
            continue;
        }
        // This answer decides, whatever the other one says.
        const bool b_PhpOk = fun_MemberIsTruthy(u_Health, "php_ok");
        const bool b_MariaDbOk = fun_MemberIsTruthy(u_Health, "mariadb_ok");
        fun_Print("PHP " + fun_MemberText(u_Health, "php_version") + " ok=" + fun_BoolText(b_PhpOk));
        fun_Print("MariaDB " + fun_MemberText(u_Health, "mariadb_version") +
                  " ok=" + fun_BoolText(b_MariaDbOk));
        // The order sets the exit code when several checks fail: not configured and php_ok false
        // gives 7, not 5. A negative verdict also ends the loop, so the other address is not
        // consulted.
        if (!fun_MemberIsTruthy(u_Health, "configured")) {
            fun_Print("ERROR: Web application not configured");
            u_Decision = ProbeResult{C_i_ExitNotConfigured, std::nullopt};
        } else if (!b_PhpOk) {
            fun_Print("ERROR: PHP requirements not met");
            u_Decision = ProbeResult{C_i_ExitPhp, std::nullopt};
        } else if (!b_MariaDbOk) {
            fun_Print("ERROR: MariaDB requirements not met");
            u_Decision = ProbeResult{C_i_ExitMariaDb, std::nullopt};
        } else {
            fun_Print("DEBUG: probe successful, using base URL " + u_Candidate.s_Base);
            u_Decision = ProbeResult{C_i_ExitOk, u_Candidate.s_Base};
        }
    }
    // Reached only when neither address gave a parsable answer with status 200; the printed reason
    // is that of the request that finished last.
    if (!u_Decision) {
        fun_Print("ERROR: both probes failed; last error: " + s_LastError);
        u_Decision = ProbeResult{C_i_ExitNoAnswer, std::nullopt};
    }
    // Even after an early decision the function returns only when the slower request has ended.
    u_Workers.met_JoinAll();  // the other request ends by itself within its limits
    return *u_Decision;
}

int fun_InitDb(const std::string& s_BaseUrl) {
    // A compiled program is always the packaged one; its data files lie next to it.
    const std::string s_ExeDir = fun_ExecutableDir();
    const std::string s_DbPath = fun_ComputeDatabasePath(fun_CurrentPathRuleEnvironment(s_ExeDir));
    const std::string s_Url = withoutTrailingSlashes(s_BaseUrl);
    const std::optional<fs::path> u_SqlFile = findSchema(fun_PathFromUtf8(s_ExeDir));

    fun_Print(std::string("DEBUG: running frozen=") + fun_BoolText(true) + ", base_path=" + s_ExeDir);
    fun_Print("DEBUG: appdata_dir=" + folderOfDatabase(s_DbPath) + ", db_path=" + s_DbPath);
    try {
        Database u_Db(s_DbPath);
        // A missing or failed script does not stop the run. If tbl_Settings is absent as a result,
        // preparing the SELECT in storeHostingUrl throws and the exit code is 1.
        if (u_SqlFile) runSchema(u_Db, *u_SqlFile);
        storeHostingUrl(u_Db, s_Url);
    } catch (const std::exception& e) {
        // Whatever stops the write, the installer learns it by this line and exit code.
        fun_Print(std::string("Failed to write config database: ") + e.what());
        return C_i_ExitDatabase;
    }
    return C_i_ExitOk;
}

int fun_Main(const std::vector<std::string>& a_Args, const InitTiming& u_Timing) {
    if (a_Args.size() < 2) {
        fun_Print("Usage: init.exe <url>");
        return C_i_ExitUsage;
    }
    const std::string& s_Url = a_Args[1];
    if (!fun_IsHttpUrl(s_Url)) {
        fun_Print("ERROR: invalid URL");
        return C_i_ExitInvalidUrl;
    }
    const ProbeResult u_Result = fun_Probe(s_Url, C_s_HealthPath, u_Timing.d_RequestTimeLimit);
    // The database is touched only after a successful probe; otherwise the probe's own code is
    // passed on.
    if (u_Result.i_Code != C_i_ExitOk || !u_Result.s_UsedBase) return u_Result.i_Code;
    return fun_InitDb(*u_Result.s_UsedBase);
}

int fun_RunInit(const std::vector<std::string>& a_Args, const InitTiming& u_Timing) {
    // An unexpected failure falls back to the plain form once; with a flag
    // in the URL's place that ends as an invalid URL.
    try {
        return dispatch(a_Args, u_Timing);
    } catch (...) {
    }
    try {
        // If the plain form itself threw the first time, this repeats the probe and the write from
        // the start. A second exception ends in exit code 1, the same as a database failure.
        return fun_Main(a_Args, u_Timing);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "init: unexpected failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "init: unexpected failure\n");
    }
    std::fflush(stderr);
    return C_i_ExitDatabase;
}
