/*
 * Connects the init tests with the built program and with what a run leaves on disk. Runs get
 * met_Home() as their home folder, and the database helpers look under that same folder unless
 * given another path, so a test runs init first and then inspects the result. The free functions
 * handle raw bytes and placeholder text and need no fixture.
 */
#include "init_fixture.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace init_test {

std::string fun_Expand(std::string s_Text, const std::vector<std::pair<std::string, std::string>>& a_Values) {
    for (const auto& [s_Key, s_Value] : a_Values) {
        // The search resumes after the inserted value, so a value that contains its own key is not
        // expanded again. Pairs apply in order, so a later key is also replaced inside earlier
        // values.
        for (std::size_t i = s_Text.find(s_Key); i != std::string::npos;
             i = s_Text.find(s_Key, i + s_Value.size()))
            s_Text.replace(i, s_Key.size(), s_Value);
    }
    return s_Text;
}

void fun_WriteBytes(const fs::path& u_Path, const std::string& s_Bytes) {
    fs::create_directories(u_Path.parent_path());
    std::ofstream u_Out(u_Path, std::ios::binary | std::ios::trunc);
    u_Out << s_Bytes;
    // Also catches a failed open, since writing to an unopened stream leaves it in a failed state.
    if (!u_Out) throw std::runtime_error("cannot write " + u_Path.string());
}

std::optional<std::string> fun_ReadBytes(const fs::path& u_Path) {
    std::ifstream u_In(u_Path, std::ios::binary);
    // Nullopt means the file could not be opened; an empty file gives an empty string.
    if (!u_In) return std::nullopt;
    std::ostringstream u_Buf;
    u_Buf << u_In.rdbuf();
    return u_Buf.str();
}

std::string InitFixture::met_Scratch(const std::string& s_Relative) const {
    const std::string s_Root = u_Scratch.met_Path().toStdString();
    return s_Relative.empty() ? s_Root : s_Root + "/" + s_Relative;
}

std::string InitFixture::met_BuiltExeDir() {
    return fs::canonical(C_s_InitBinary).parent_path().string();
}

std::string InitFixture::met_CopyInit(const std::string& s_Dir) {
    fs::create_directories(s_Dir);
    const fs::path u_Target = fs::path(s_Dir) / "init";
    // Overwriting lets a test copy into the same folder twice.
    fs::copy_file(C_s_InitBinary, u_Target, fs::copy_options::overwrite_existing);
    return u_Target.string();
}

std::optional<std::vector<std::optional<std::string>>> InitFixture::met_StoredUrls(
    const std::string& s_DbPath) const {
    const std::string s_Path = s_DbPath.empty() ? met_DbPath() : s_DbPath;
    // Checked before connecting, so "no database" stays distinct from a database without rows. The
    // inner optional marks a row whose URL has no text value.
    if (!fs::exists(s_Path)) return std::nullopt;
    Connection u_Conn(QString::fromStdString(s_Path));
    std::vector<std::optional<std::string>> a_Urls;
    for (const DbRow& a_Row :
         u_Conn.met_Query(QStringLiteral("SELECT s_HostingUrl FROM tbl_Settings ORDER BY i_Id"))) {
        const auto s_Url = a_Row[0].met_ToText();
        a_Urls.push_back(s_Url ? std::optional<std::string>(s_Url->toStdString()) : std::nullopt);
    }
    return a_Urls;
}

std::vector<DbRow> InitFixture::met_Dump(const std::string& s_Table, const std::string& s_DbPath) const {
    Connection u_Conn(QString::fromStdString(s_DbPath.empty() ? met_DbPath() : s_DbPath));
    // The name goes into the SQL text as it is, so it must be a plain table name whose table has
    // an i_Id column.
    return u_Conn.met_Query(QString::fromStdString("SELECT * FROM " + s_Table + " ORDER BY i_Id"));
}

}  // namespace init_test
