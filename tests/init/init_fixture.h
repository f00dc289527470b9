#pragma once

// What every init test needs: the built binary, a fresh HOME, and a look into
// the database the run left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "init_process.h"
#include "storage/connection.h"
#include "support/test_support.h"

namespace init_test {

inline const std::string C_s_InitBinary = QUORVEL_INIT_BINARY;

// "{A}"-style placeholders replaced by their values.
std::string fun_Expand(std::string s_Text, const std::vector<std::pair<std::string, std::string>>& a_Values);

// Writes bytes to a file (creating its folder); a std-only twin of the shared helper.
void fun_WriteBytes(const std::filesystem::path& u_Path, const std::string& s_Bytes);
std::optional<std::string> fun_ReadBytes(const std::filesystem::path& u_Path);

class InitFixture : public ::testing::Test {
protected:
    std::string met_Home() const { return u_Home.met_Path().toStdString(); }
    std::string met_DataDir() const { return met_Home() + "/.config/Quorvel"; }
    std::string met_DbPath() const { return met_DataDir() + "/quorvel.db"; }
    std::string met_Scratch(const std::string& s_Relative = "") const;  // a second temporary folder

    InitRun met_Run(const std::vector<std::string>& a_Args,
                    const std::string& s_Binary = C_s_InitBinary) const {
        return fun_RunInit(s_Binary, a_Args, met_Home());
    }

    // The folder of the built program, as the program itself sees it.
    static std::string met_BuiltExeDir();
    // A copy of the program at s_Dir/init, with nothing else next to it.
    static std::string met_CopyInit(const std::string& s_Dir);

    // Every s_HostingUrl of tbl_Settings in key order; none when no database file exists.
    std::optional<std::vector<std::optional<std::string>>> met_StoredUrls(
        const std::string& s_DbPath = "") const;
    // Every row of a table in key order.
    std::vector<DbRow> met_Dump(const std::string& s_Table, const std::string& s_DbPath = "") const;

    test_support::TempDir u_Home;
    test_support::TempDir u_Scratch;
};

}  // namespace init_test
