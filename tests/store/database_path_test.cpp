// Where quorvel.db lies: the roaming data folder on Windows (APPDATA, else the
// profile's AppData\Roaming), ~/.config elsewhere, the program's own folder
// when the data folder cannot be made; the rule makes the folder, never the file.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "config/database_path.h"
#include "config/settings.h"
#include "store_test_util.h"
#include "support/test_support.h"

using namespace test_support;
using namespace store_test;

namespace {

// toStdString encodes as UTF-8, which is the encoding the path rule's std::string fields carry
// here. The Unicode home folder test depends on that.
std::string utf8(const QString& s) {
    return s.toStdString();
}

// The sources of a profile folder are filled at once with different values, drive C: in one and D:
// in another, so an expected path shows which source won. s_AppData stays unset for the cases to
// fill, and s_Home must never show up in a Windows result.
PathRuleEnvironment windowsEnv() {
    PathRuleEnvironment u_Env;
    u_Env.b_IsWindows = true;
    u_Env.s_UserProfile = "C:\\Users\\ana";
    u_Env.s_HomeDrive = "D:";
    u_Env.s_HomePath = "\\home\\ana";
    u_Env.s_Home = "/ignored/on/windows";
    return u_Env;
}

}  // namespace

// The order of choice is a non-empty APPDATA, then USERPROFILE, then HOMEDRIVE joined to HOMEPATH.
// Without USERPROFILE, "D:" and "\home\ana" join to "D:\home\ana", and "\AppData\Roaming" follows.
// The platform is a field of the environment, so this branch can be tested on any system.
TEST(DataRoot, WindowsUsesAppDataThenTheProfilesRoamingFolder) {
    struct Case {
        const char* s_Label;
        // Edits a fresh windowsEnv() in place, so a change made for one case cannot reach the
        // next.
        std::function<void(PathRuleEnvironment&)> u_Change;
        const char* s_Expected;
    };
    const Case a_Cases[] = {
        {"APPDATA set", [](auto& e) { e.s_AppData = "E:\\Roam"; }, "E:\\Roam"},
        {"APPDATA empty", [](auto& e) { e.s_AppData = ""; }, "C:\\Users\\ana\\AppData\\Roaming"},
        {"APPDATA unset", [](auto&) {}, "C:\\Users\\ana\\AppData\\Roaming"},
        {"profile with trailing separator", [](auto& e) { e.s_UserProfile = "C:\\Users\\ana\\"; },
         "C:\\Users\\ana\\AppData\\Roaming"},
        {"no USERPROFILE", [](auto& e) { e.s_UserProfile.reset(); }, "D:\\home\\ana\\AppData\\Roaming"},
        {"HOMEPATH without HOMEDRIVE",
         [](auto& e) {
             // With both gone, HOMEPATH stands alone. The missing drive adds nothing to the text,
             // and the result is a path without a drive letter rather than a failure.
             e.s_UserProfile.reset();
             e.s_HomeDrive.reset();
         },
         "\\home\\ana\\AppData\\Roaming"},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Label);
        PathRuleEnvironment u_Env = windowsEnv();
        c.u_Change(u_Env);
        EXPECT_EQ(fun_DataRoot(u_Env), c.s_Expected);
    }
}

// The environment is default-built, so the test also relies on b_IsWindows being false unless it
// is set.
TEST(DataRoot, PosixUsesDotConfigUnderHomeAndIgnoresAppData) {
    PathRuleEnvironment u_Env;
    u_Env.s_AppData = "/appdata";
    u_Env.s_Home = "/home/ana";
    EXPECT_EQ(fun_DataRoot(u_Env), "/home/ana/.config");
    u_Env.s_Home = "/home/ana/";
    EXPECT_EQ(fun_DataRoot(u_Env), "/home/ana/.config");
    // A home that is already the root must not double the separator: "/" gives "/.config", not
    // "//.config".
    u_Env.s_Home = "/";
    EXPECT_EQ(fun_DataRoot(u_Env), "/.config");
    // An empty HOME is the file-system root, never a folder relative to where the program starts.
    u_Env.s_Home = "";
    EXPECT_EQ(fun_DataRoot(u_Env), "/.config");
}

TEST(DatabasePath, PosixRuleCreatesTheFolderButNotTheFile) {
    TempDir u_Home;
    PathRuleEnvironment u_Env;
    u_Env.s_Home = utf8(u_Home.met_Path());
    // A folder that does not exist, so a wrong fall back to the program's folder would show up as
    // a different path.
    u_Env.s_ExecutableDir = "/nonexistent/bin";
    const QString s_Expected = u_Home.met_File(QStringLiteral(".config/Quorvel/quorvel.db"));
    EXPECT_EQ(QString::fromStdString(fun_ComputeDatabasePath(u_Env)), s_Expected);
    EXPECT_TRUE(QFileInfo(u_Home.met_File(QStringLiteral(".config/Quorvel"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(s_Expected));
    // An existing folder is no failure.
    EXPECT_EQ(QString::fromStdString(fun_ComputeDatabasePath(u_Env)), s_Expected);
}

TEST(DatabasePath, AFileNamedQuorvelSendsTheDatabaseToTheProgramsFolder) {
    TempDir u_Home, u_Exe;
    fun_WriteFile(u_Home.met_File(QStringLiteral(".config/Quorvel")), "in the way");
    PathRuleEnvironment u_Env;
    u_Env.s_Home = utf8(u_Home.met_Path());
    u_Env.s_ExecutableDir = utf8(u_Exe.met_Path());
    EXPECT_EQ(QString::fromStdString(fun_ComputeDatabasePath(u_Env)),
              u_Exe.met_File(QStringLiteral("quorvel.db")));
    // The file in the way must survive: the rule neither replaces it with a folder nor removes it.
    EXPECT_TRUE(QFileInfo(u_Home.met_File(QStringLiteral(".config/Quorvel"))).isFile());
    EXPECT_FALSE(QFileInfo::exists(u_Exe.met_File(QStringLiteral("quorvel.db"))));
}

// The obstacle sits one level higher than a file named Quorvel: .config itself is a file, so no
// folder can be made beneath it.
TEST(DatabasePath, AFileInPlaceOfTheRootAlsoFallsBack) {
    TempDir u_Home, u_Exe;
    fun_WriteFile(u_Home.met_File(QStringLiteral(".config")), "not a folder");
    PathRuleEnvironment u_Env;
    u_Env.s_Home = utf8(u_Home.met_Path());
    u_Env.s_ExecutableDir = utf8(u_Exe.met_Path());
    EXPECT_EQ(QString::fromStdString(fun_ComputeDatabasePath(u_Env)),
              u_Exe.met_File(QStringLiteral("quorvel.db")));
}

// The root already ends in a separator, so "Quorvel" follows it directly, while the file name is
// joined with a backslash. That gives the mixed "/Quorvel\quorvel.db". The result is compared as
// text, because a backslash is an ordinary file name character on POSIX.
TEST(DatabasePath, WindowsBranchCreatesTheFolderUnderAppData) {
    TempDir u_AppData;
    PathRuleEnvironment u_Env = windowsEnv();
    // A trailing "/" lets this POSIX folder stand in for a Windows one.
    u_Env.s_AppData = utf8(u_AppData.met_Path()) + "/";
    u_Env.s_ExecutableDir = "C:\\Program Files\\Quorvel";
    EXPECT_EQ(fun_ComputeDatabasePath(u_Env), utf8(u_AppData.met_Path()) + "/Quorvel\\quorvel.db");
    EXPECT_TRUE(QFileInfo(u_AppData.met_File(QStringLiteral("Quorvel"))).isDir());
}

TEST(DatabasePath, UnicodeHomeFolderWorks) {
    TempDir u_Base;
    // The name mixes an accented letter, a space and Chinese characters, so a conversion through a
    // narrower encoding than UTF-8 would create or report another folder.
    const QString s_Home = u_Base.met_File(QStringLiteral("Zoë 文件"));
    ASSERT_TRUE(QDir().mkpath(s_Home));
    PathRuleEnvironment u_Env;
    u_Env.s_Home = utf8(s_Home);
    EXPECT_EQ(QString::fromStdString(fun_ComputeDatabasePath(u_Env)),
              s_Home + QStringLiteral("/.config/Quorvel/quorvel.db"));
    EXPECT_TRUE(QFileInfo(s_Home + QStringLiteral("/.config/Quorvel")).isDir());
}

TEST(DatabasePath, TheProcessEnvironmentIsReadAsIs) {
    ScopedEnv u_AppData("APPDATA", std::string("C:\\Roam"));
    ScopedEnv u_Profile("USERPROFILE", std::nullopt);
    ScopedEnv u_Drive("HOMEDRIVE", std::string(""));
    ScopedEnv u_HomePath("HOMEPATH", std::string("\\p"));
    ScopedEnv u_Home("HOME", std::string("/home/x"));
    // The program's folder is passed in and handed through unchanged; the other texts come from
    // the process environment. The check on b_IsWindows ties this test to a build for a system
    // other than Windows.
    const PathRuleEnvironment u_Env = fun_CurrentPathRuleEnvironment("/opt/q");
    EXPECT_FALSE(u_Env.b_IsWindows);
    EXPECT_EQ(u_Env.s_AppData, "C:\\Roam");
    EXPECT_EQ(u_Env.s_UserProfile, std::nullopt);
    EXPECT_EQ(u_Env.s_HomeDrive, "");  // set but empty stays distinguishable from unset
    EXPECT_EQ(u_Env.s_HomePath, "\\p");
    EXPECT_EQ(u_Env.s_Home, "/home/x");
    EXPECT_EQ(u_Env.s_ExecutableDir, "/opt/q");
}

TEST(DatabasePath, SettingsFollowsHomeAndIgnoresAppDataHere) {
    TempHome u_Home;
    {
        // Set for the inner scope alone, so the path is asked for once with APPDATA pointing
        // elsewhere and once after the override has ended. Both answers must agree.
        ScopedEnv u_AppData("APPDATA", utf8(u_Home.met_Home()) + "/elsewhere");
        EXPECT_EQ(Settings::met_GetDatabasePath(), u_Home.met_DbPath());
    }
    EXPECT_EQ(Settings::met_GetDatabasePath(), u_Home.met_DbPath());
    EXPECT_FALSE(QFileInfo::exists(u_Home.met_DbPath()));
}

TEST(DatabasePath, ExecutableFolderIsThisTestsFolder) {
    const QString s_Dir = QString::fromStdString(fun_ExecutableDir());
    EXPECT_TRUE(QFileInfo(s_Dir).isDir());
    // The test program is looked up by its own file name without an extension, so renaming the
    // build target means changing this text too.
    EXPECT_TRUE(QFileInfo(s_Dir + QStringLiteral("/database_path_test")).isFile()) << s_Dir.toStdString();
}
