/*
 * Replaces process-wide state for a test and puts it back: environment variables, the standard
 * output descriptor, the print sink and the clock. The scoped types change that state in their
 * constructors and undo it in their destructors, so nested objects of one type must end in reverse
 * order. Where other threads may still call an installed hook, its data is held by shared pointer.
 * The database helpers each open their own short-lived connection, and the schema must be in place
 * before a settings row is written or log rows are counted.
 */
#include "support/test_support.h"

#include "storage/connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "utils/console.h"

#include "storage/connection.h"

namespace test_support {

// Sleeps on the calling thread between checks, so a condition that needs this thread's Qt event
// loop makes no progress here.
bool fun_WaitFor(const std::function<bool()>& f_Condition, std::chrono::milliseconds u_Limit) {
    const auto d_End = std::chrono::steady_clock::now() + u_Limit;
    while (std::chrono::steady_clock::now() < d_End) {
        if (f_Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more check after the deadline catches a condition that came true during the last sleep.
    // With a limit of 50 ms the checks fall at about 0, 20 and 40 ms, then here at about 60; with
    // a limit of 0 this is the sole check.
    return f_Condition();
}

// Parents of the given paths keep their owner and mode, so the new user must already be able to
// pass through them.
bool fun_DropRootInChild(const std::vector<QString>& a_HandedOver) {
    if (geteuid() != 0) return true;
    const passwd* p_Nobody = getpwnam("nobody");
    if (!p_Nobody) {
        std::fprintf(stderr, "no user nobody to become\n");
        return false;
    }
    const uid_t i_Uid = p_Nobody->pw_uid;
    const gid_t i_Gid = p_Nobody->pw_gid;
    for (const QString& s_Path : a_HandedOver) {
        const std::filesystem::path u_Top(QFile::encodeName(s_Path).toStdString());
        std::error_code u_Err;
        // lchown changes a symbolic link itself, never its target, so a link inside a test folder
        // cannot give away a file outside it.
        if (lchown(u_Top.c_str(), i_Uid, i_Gid) != 0) {
            std::fprintf(stderr, "cannot hand over %s\n", u_Top.c_str());
            return false;
        }
        // symlink_status does not follow links: a link to a folder is handed over but not walked.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(u_Top, u_Err))) continue;
        for (std::filesystem::recursive_directory_iterator u_It(u_Top, u_Err), u_End; !u_Err && u_It != u_End;
             u_It.increment(u_Err)) {
            if (lchown(u_It->path().c_str(), i_Uid, i_Gid) != 0) {
                std::fprintf(stderr, "cannot hand over %s\n", u_It->path().c_str());
                return false;
            }
        }
        // A failed listing also ends the loop above, so the error code is what tells it from a
        // finished walk.
        if (u_Err) {
            std::fprintf(stderr, "cannot list %s: %s\n", u_Top.c_str(), u_Err.message().c_str());
            return false;
        }
    }
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(i_Gid) != 0 || setuid(i_Uid) != 0) {
        std::fprintf(stderr, "cannot give up root\n");
        return false;
    }
    return true;
}

// _Exit skips exit handlers and static destructors, which in a forked child would act on state
// copied from the parent.
void fun_ChildFails(const std::string& s_Why) {
    std::fprintf(stderr, "%s\n", s_Why.c_str());
    std::_Exit(1);
}

// Tries the access instead of comparing user ids, so privileges other than root count too. A
// missing path also answers false.
bool fun_PermissionsIgnored(const QString& s_Path, bool b_Folder) {
    if (b_Folder) {
        DIR* u_Dir = opendir(QFile::encodeName(s_Path).constData());
        if (u_Dir) closedir(u_Dir);
        return u_Dir != nullptr;
    }
    QFile u_File(s_Path);
    return u_File.open(QIODevice::ReadOnly);
}

ScopedTimeZone::ScopedTimeZone(const char* s_Zone) {
    // Copied at once, because setenv may invalidate the pointer getenv returned. An empty optional
    // means TZ was unset, which differs from set but empty.
    if (const char* s_Was = std::getenv("TZ")) s_Old = std::string(s_Was);
    setenv("TZ", s_Zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (s_Old)
        setenv("TZ", s_Old->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

SilenceStdout::SilenceStdout() {
    // Text buffered before the switch must still reach the real output.
    std::fflush(stdout);
    i_Saved = dup(1);
    const int i_Null = open("/dev/null", O_WRONLY);
    dup2(i_Null, 1);
    close(i_Null);
}

SilenceStdout::~SilenceStdout() {
    // Flushed while descriptor 1 still points at /dev/null; otherwise buffered text would appear
    // after the restore.
    std::fflush(stdout);
    dup2(i_Saved, 1);
    close(i_Saved);
}

struct PrintCapture::State {
    mutable std::mutex u_Mutex;
    std::string s_Text;
};

PrintCapture::PrintCapture() : u_State(std::make_shared<State>()) {
    // The sink holds the state by shared pointer: a line printed by a thread that outlives the
    // capture never reaches freed memory.
    fun_SetPrintSink([u_State = u_State](std::string_view s_Line) {
        std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
        u_State->s_Text.append(s_Line);
        u_State->s_Text.push_back('\n');
    });
}

PrintCapture::~PrintCapture() {
    // Clears the sink rather than reinstating an earlier one, so an outer capture collects nothing
    // after an inner one ends.
    fun_SetPrintSink({});
}

std::string PrintCapture::met_Text() const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    return u_State->s_Text;
}

std::vector<std::string> PrintCapture::met_Lines() const {
    std::vector<std::string> a_Lines;
    const std::string s_Text = met_Text();
    size_t i_Start = 0;
    while (i_Start < s_Text.size()) {
        // The sink ends every line with a newline, so find always succeeds. "a\n\nb\n" gives "a",
        // "" and "b": empty lines are kept.
        const size_t i_End = s_Text.find('\n', i_Start);
        a_Lines.push_back(s_Text.substr(i_Start, i_End - i_Start));
        i_Start = i_End + 1;
    }
    return a_Lines;
}

namespace {
std::optional<std::string> getEnv(const char* s_Name) {
    const char* s = std::getenv(s_Name);
    return s ? std::optional<std::string>(s) : std::nullopt;
}
void restoreEnv(const char* s_Name, const std::optional<std::string>& s_Value) {
    if (s_Value)
        setenv(s_Name, s_Value->c_str(), 1);
    else
        unsetenv(s_Name);
}
}  // namespace

QString fun_SchemaText() {
    QFile u_File(QStringLiteral(QUORVEL_SCHEMA_PATH));
    if (!u_File.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " QUORVEL_SCHEMA_PATH);
    return QString::fromUtf8(u_File.readAll());
}

void fun_CreateDatabase(const QString& s_DbPath) {
    QDir().mkpath(QFileInfo(s_DbPath).absolutePath());
    Connection u_Conn(s_DbPath);
    u_Conn.met_ExecuteScript(fun_SchemaText());
}

void fun_WriteSettingsRow(const QString& s_DbPath, const std::optional<QString>& s_HostingUrl,
                          const std::optional<QString>& s_FolderPath) {
    Connection u_Conn(s_DbPath);
    // The fixed id 1 keeps a single settings row; a second call replaces the whole row, so columns
    // not named here return to their defaults.
    u_Conn.met_Execute(
        QStringLiteral(
            "INSERT OR REPLACE INTO tbl_Settings (i_Id, s_HostingUrl, s_FolderPath) VALUES (1, ?, ?)"),
        {s_HostingUrl, s_FolderPath});
    u_Conn.met_Commit();
}

void fun_WriteFile(const QString& s_Path, const QByteArray& a_Bytes) {
    QDir().mkpath(QFileInfo(s_Path).absolutePath());
    QFile u_File(s_Path);
    if (!u_File.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write test file");
    u_File.write(a_Bytes);
}

TempDir::TempDir() {
    if (!u_Dir.isValid()) throw std::runtime_error("cannot create a temporary folder");
}

TempHome::TempHome()
    : s_OldHome(getEnv("HOME")), s_OldAppData(getEnv("APPDATA")), s_OldDataHome(getEnv("XDG_DATA_HOME")) {
    setenv("HOME", u_Dir.met_Path().toUtf8().constData(), 1);
    unsetenv("APPDATA");
    // The trash follows the data folder: here under the temporary home, never the user's own.
    unsetenv("XDG_DATA_HOME");
}

// Runs before the members are destroyed, so HOME stops naming the temporary folder before that
// folder is removed.
TempHome::~TempHome() {
    restoreEnv("HOME", s_OldHome);
    restoreEnv("APPDATA", s_OldAppData);
    restoreEnv("XDG_DATA_HOME", s_OldDataHome);
}

QString TempHome::met_TrashFiles() const {
    return u_Dir.met_File(QStringLiteral(".local/share/Trash/files"));
}

// Spelled out here rather than asked of the path rule, so the two must agree.
QString TempHome::met_DbPath() const {
    return u_Dir.met_File(QStringLiteral(".config/Quorvel/quorvel.db"));
}

QString TempHome::met_CreateDatabase() const {
    fun_CreateDatabase(met_DbPath());
    return met_DbPath();
}

FixedClock::FixedClock(TimePoint d_Now) : u_Micros(std::make_shared<std::atomic<long long>>(0)) {
    // Stored before the clock is installed, so no reader sees the initial 0.
    met_Set(d_Now);
    auto u_Shared = u_Micros;
    fun_SetClockForTesting([u_Shared] { return TimePoint(std::chrono::microseconds(u_Shared->load())); });
}

TimePoint FixedClock::met_Local(int i_Year, int i_Month, int i_Day, int i_Hour, int i_Minute, int i_Second,
                                int i_Microsecond) {
    return fun_LocalToTimePoint(
        NaiveDateTime::met_Of(i_Year, i_Month, i_Day, i_Hour, i_Minute, i_Second, i_Microsecond));
}

void FixedClock::met_Set(TimePoint d_Now) {
    u_Micros->store(std::chrono::duration_cast<std::chrono::microseconds>(d_Now.time_since_epoch()).count());
}

// Atomic, so concurrent advances add up: 1500 ms adds 1,500,000 to the count. A negative step
// moves the clock back.
void FixedClock::met_Advance(std::chrono::microseconds d_By) {
    u_Micros->fetch_add(d_By.count());
}

FixedClock::~FixedClock() {
    fun_SetClockForTesting({});
}

int fun_LogRowCount(const QString& s_DbPath, std::optional<long long> i_FileId, const QString& s_Action,
                    const std::optional<QString>& s_Message) {
    // A filter that is not given binds NULL and lets every row through.
    Connection u_Conn(s_DbPath);
    // Each optional filter has two placeholders, so its value is bound twice: file 7 without a
    // message binds the action, 7, 7, NULL, NULL. Leaving out the message therefore cannot select
    // the rows whose message is NULL.
    const auto a_Rows = u_Conn.met_Query(
        QStringLiteral(
            "SELECT COUNT(*) FROM tbl_FileLogs WHERE s_Action = ? AND (? IS NULL OR i_FileMetadataId = ?) "
            "AND (? IS NULL OR s_Message = ?)"),
        {s_Action, i_FileId, i_FileId, s_Message, s_Message});
    return static_cast<int>(a_Rows[0][0].met_ToInt().value_or(0));
}

}  // namespace test_support
