#pragma once

// The reference the upload figures are measured against: curl posting small files to the upload
// endpoint one after another, one process, a fresh connection for each ('Connection: close'),
// after md5sum has read and hashed the same files, as the program reads and hashes each file it
// sends. The files and the request bodies (each with its file's bytes, read by curl) are written
// beforehand, outside the watched folder, and not timed.

#include <QByteArray>
#include <QDir>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace bench {

inline std::string multipartField(const std::string& b, const std::string& k, const std::string& v) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
}

// i_Files files, the i-th holding the decimal i repeated i_Repeat times. Seconds, or -1 when a
// tool failed.
inline double fun_CurlPosting(const std::string& s_BaseUrl, const std::string& s_Token, int i_Files,
                              int i_Repeat) {
    test_support::TempDir u_Dir;
    const std::string s_Dir = QDir(u_Dir.met_Path()).absolutePath().toStdString();
    const std::string b = "0123456789abcdef0123456789abcdef";
    const std::string s_Config = s_Dir + "/posts.cfg";
    const std::string s_Files = s_Dir + "/files";
    QDir().mkpath(QString::fromStdString(s_Files));
    {
        std::ofstream u_Cfg(s_Config);
        for (int i = 0; i < i_Files; ++i) {
            const std::string s_Name = "curl_" + std::to_string(i) + ".txt";
            const std::string a_Content = QByteArray::number(i).repeated(i_Repeat).toStdString();
            std::ofstream(s_Files + "/" + s_Name, std::ios::binary) << a_Content;
            const std::string s_Body = s_Dir + "/" + std::to_string(i) + ".body";
            std::ofstream u_Out(s_Body, std::ios::binary);
            u_Out << multipartField(b, "name", s_Name)
                  << multipartField(b, "hash", "00000000000000000000000000000000")
                  << multipartField(b, "type", "txt") << multipartField(b, "relative_path", "curl")
                  << multipartField(b, "size", std::to_string(a_Content.size()))
                  << multipartField(b, "last_modified", "2024-05-01 10:00:00") << "--" << b
                  << "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" << s_Name
                  << "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                  << a_Content << "\r\n--" << b << "--";
            u_Cfg << "upload-file = \"" << s_Body << "\"\nurl = \"" << s_BaseUrl
                  << "/api/files/upload\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string s_Command =
        "curl -sS --http1.1 -X POST -H 'Connection: close' -H 'Expect:' -H "
        "'Content-Type: multipart/form-data; boundary=" +
        b + "' -H 'Authorization: Bearer " + s_Token + "' -K '" + s_Config + "'";
    const auto d_Start = std::chrono::steady_clock::now();
    const int i_Status =
        std::system(
            ("cd '" + s_Files + "' && find . -type f -print0 | xargs -0 md5sum > /dev/null").c_str()) |
        std::system(s_Command.c_str());
    const double d_Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
    return i_Status == 0 ? d_Seconds : -1;
}

}  // namespace bench
