#pragma once

// A fake server with one account and a session, and a client pointed at it.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <string>

#include "services/api_client.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

namespace api_test {

inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every limit the same short value, so that time-outs cost a moment, not minutes.
inline ApiClientLimits uniformLimits(std::chrono::milliseconds u_Limit) {
    ApiClientLimits u;
    u.u_Login = u.u_Logout = u.u_StorageState = u.u_Upload = u.u_Chunk = u.u_LastChunk = u_Limit;
    u.u_Delete = u.u_Rename = u.u_Changes = u.u_Snapshot = u.u_Download = u.u_IpLookup = u_Limit;
    return u;
}

// Upload fields as the one-file operations build them.
inline UploadMetadata met_Metadata(const QString& s_Name, qint64 i_Size) {
    UploadMetadata u;
    u.name = s_Name;
    u.hash = QStringLiteral("0123456789abcdef0123456789abcdef");
    u.type = QStringLiteral("txt");
    u.relative_path = QStringLiteral("docs/2024");
    u.size = i_Size;
    u.last_modified = QStringLiteral("2024-05-01 10:00:00");
    return u;
}

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        u_Server.met_Start();
        u_Server.met_AddAccount(C_s_User, C_s_Password);
        s_Token = u_Server.met_IssueToken(C_s_User, "device-1");
    }

    ApiClient met_Client(ApiClientLimits u_Limits = {}) const {
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = q(u_Server.met_IpLookupUrl());
        u_Options.u_Limits = u_Limits;
        return ApiClient(u_Options);
    }
    QString met_Base() const { return q(u_Server.met_BaseUrl()); }
    QString met_Url(const char* s_Path) const { return met_Base() + QString::fromLatin1(s_Path); }
    QString met_Token() const { return q(s_Token); }

    QString met_WriteFile(const QString& s_Name, const QByteArray& a_Bytes) const {
        const QString s_Path = u_Dir.met_File(s_Name);
        test_support::fun_WriteFile(s_Path, a_Bytes);
        return s_Path;
    }
    // A file of that size without writing its bytes (a hole reads as zeros).
    QString met_SparseFile(const QString& s_Name, qint64 i_Size) const {
        const QString s_Path = u_Dir.met_File(s_Name);
        QFile u_File(s_Path);
        if (!u_File.open(QIODevice::WriteOnly | QIODevice::Truncate) || !u_File.resize(i_Size))
            throw std::runtime_error("cannot make a sparse file");
        return s_Path;
    }
    static constexpr const char* C_s_User = "alice";
    static constexpr const char* C_s_Password = "pa ss&w0rd\"secret";

    fake_quorvel::FakeQuorvelServer u_Server;
    std::string s_Token;
    test_support::TempDir u_Dir;
};

}  // namespace api_test
