#pragma once

// Small helpers shared by the store tests: raw SQL against a test database
// (rows with chosen time stamps, counts), and scoped environment and time-zone
// changes that are undone when the test ends.

#include <QString>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "storage/connection.h"

// Readable QString values in assertion messages.
inline void PrintTo(const QString& s_Value, std::ostream* u_Out) {
    *u_Out << '"' << s_Value.toStdString() << '"';
}

namespace store_test {

// Runs one statement on its own connection and commits it.
inline void fun_Exec(const QString& s_DbPath, const QString& s_Sql, const DbParams& a_Params = {}) {
    Connection u_Conn(s_DbPath);
    u_Conn.met_Execute(s_Sql, a_Params);
    u_Conn.met_Commit();
}

inline std::vector<DbRow> fun_Query(const QString& s_DbPath, const QString& s_Sql,
                                    const DbParams& a_Params = {}) {
    Connection u_Conn(s_DbPath);
    return u_Conn.met_Query(s_Sql, a_Params);
}

inline long long fun_Count(const QString& s_DbPath, const QString& s_Table) {
    return fun_Query(s_DbPath, QStringLiteral("SELECT COUNT(*) FROM %1").arg(s_Table))
        .at(0)
        .at(0)
        .met_ToInt()
        .value();
}

// A log row with a chosen stamp, as if written at that time; answers its id.
inline long long fun_InsertLogRow(const QString& s_DbPath, long long i_FileId, const QString& s_Timestamp,
                                  const QString& s_Action,
                                  const std::optional<QString>& s_Message = std::nullopt) {
    Connection u_Conn(s_DbPath);
    u_Conn.met_Execute(
        QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action, s_Message) "
                       "VALUES (?, ?, ?, ?)"),
        {i_FileId, s_Timestamp, s_Action, s_Message});
    const long long i_Id = u_Conn.met_LastInsertId();
    u_Conn.met_Commit();
    return i_Id;
}

// Sets (or, with none, unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* s_Name, const std::optional<std::string>& s_Value) : s_Name(s_Name) {
        if (const char* s_Old = std::getenv(s_Name)) s_Old_ = std::string(s_Old);
        met_Apply(s_Value);
    }
    ~ScopedEnv() { met_Apply(s_Old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void met_Apply(const std::optional<std::string>& s_Value) {
        if (s_Value)
            setenv(s_Name.c_str(), s_Value->c_str(), 1);
        else
            unsetenv(s_Name.c_str());
    }
    std::string s_Name;
    std::optional<std::string> s_Old_;
};

}  // namespace store_test
