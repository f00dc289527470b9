#pragma once

// Shared fixtures: temporary folders, a temporary HOME, databases made from
// database/schema.sql, and a settable clock.

#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/date_time.h"

namespace test_support {

// Polls until the condition holds or the limit passes; answers the condition's last value. The
// default is patience for what must happen, not a bound on the product: generous, so that a
// loaded machine only makes a passing test slower, never a failing one.
bool fun_WaitFor(const std::function<bool()>& f_Condition,
                 std::chrono::milliseconds u_Limit = std::chrono::seconds(60));

// Sends standard output to /dev/null for its lifetime (benchmarks time the engine without its lines).
class SilenceStdout {
public:
    SilenceStdout();
    ~SilenceStdout();

private:
    int i_Saved;
};

// Collects every console line printed during its lifetime instead of writing it to standard output.
class PrintCapture {
public:
    PrintCapture();
    ~PrintCapture();
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;
    // Everything printed so far, each line ended by a newline (as standard output would hold it).
    std::string met_Text() const;
    std::vector<std::string> met_Lines() const;

private:
    struct State;
    std::shared_ptr<State> u_State;
};

// The schema script the installer ships; tests never keep a copy of their own.
QString fun_SchemaText();

// Creates (or completes) a database at the path by running the schema script.
void fun_CreateDatabase(const QString& s_DbPath);

// Writes the settings row an installed program has: hosting URL and sync folder (either may be none).
void fun_WriteSettingsRow(const QString& s_DbPath, const std::optional<QString>& s_HostingUrl,
                          const std::optional<QString>& s_FolderPath);

// The number of action-log rows with the action, of the file and with the message when given.
int fun_LogRowCount(const QString& s_DbPath, std::optional<long long> i_FileId, const QString& s_Action,
                    const std::optional<QString>& s_Message = std::nullopt);

// Writes bytes to a file, creating its folder.
void fun_WriteFile(const QString& s_Path, const QByteArray& a_Bytes);

// For the child process of a death test that must meet the file system's permission checks:
// when it runs as root (as CI does, and root reads anything), it hands the given files and
// folders, with everything below them, to the user "nobody" and becomes that user. Answers
// false with a line on standard error when that fails. Never call it in the test process.
bool fun_DropRootInChild(const std::vector<QString>& a_HandedOver);
// Ends the child process of a death test with its reason on standard error.
[[noreturn]] void fun_ChildFails(const std::string& s_Why);
// Whether this process can still read the file, or list the folder, that chmod 000 forbids
// (root can): then a test of that refusal proves nothing.
bool fun_PermissionsIgnored(const QString& s_Path, bool b_Folder);

// A temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    QString met_Path() const { return u_Dir.path(); }
    QString met_File(const QString& s_Relative) const { return u_Dir.filePath(s_Relative); }

private:
    QTemporaryDir u_Dir;
};

// Points HOME at a temporary folder (and clears APPDATA and XDG_DATA_HOME) for the test's
// lifetime, so that the path rule puts the database there and the system trash lies there.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString met_Home() const { return u_Dir.met_Path(); }
    QString met_DbPath() const;  // where the path rule puts quorvel.db
    // Creates the database there from the schema script.
    QString met_CreateDatabase() const;
    // Where the system trash (freedesktop) keeps the files moved into it.
    QString met_TrashFiles() const;

private:
    TempDir u_Dir;
    std::optional<std::string> s_OldHome;
    std::optional<std::string> s_OldAppData;
    std::optional<std::string> s_OldDataHome;
};

// Switches the process's local time zone (TZ) for its lifetime, for tests whose expectations
// are written for one zone; the zone a test happens to run in must not decide its outcome.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* s_Zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> s_Old;
};

// Sets the clock to a fixed local time for the test's lifetime.
class FixedClock {
public:
    explicit FixedClock(TimePoint d_Now);
    // Local wall-clock fields, e.g. FixedClock::met_Local(2024, 5, 1, 9, 5, 1, 900000).
    static TimePoint met_Local(int i_Year, int i_Month, int i_Day, int i_Hour, int i_Minute, int i_Second,
                               int i_Microsecond = 0);
    void met_Set(TimePoint d_Now);
    void met_Advance(std::chrono::microseconds d_By);
    ~FixedClock();

private:
    std::shared_ptr<std::atomic<long long>> u_Micros;
};

}  // namespace test_support
