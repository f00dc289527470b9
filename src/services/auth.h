#pragma once

// One user's login, held in memory only: the token and the user record the
// server issued, the binding to one username and the device identifier.

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

#include "config/settings.h"
#include "services/api_client.h"

struct LoginResult {
    bool success = false;
    std::optional<QString> token;  // success: as the reply carried it, none when absent
    std::optional<Json> user;      // success: the server's user record as sent
    std::optional<QString> message;
    std::optional<QString> error;  // failure
};

class FilesChangedSignal;
class RemoteSyncService;
class SyncService;

// Held by shared pointer: the post-login thread keeps the session it was started for.
class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    explicit AuthService(ApiClientOptions u_ClientOptions = {});

    LoginResult met_Authenticate(const QString& s_Username, const QString& s_Password);
    void met_StoreUsername(const QString& s_Username);
    bool met_IsAuthenticated() const;
    std::optional<QString> met_GetToken() const;
    std::optional<Json> met_GetUserData() const;
    void met_Logout();
    std::optional<QString> met_GetFolderPath() const;
    bool met_SetFolderPath(const QString& s_FolderPath) const;
    // Starts the post-login reconciliation on a background thread and answers at once.
    // f_WaitRound: how long each wait for the poller's first snapshot pass lasts.
    bool met_PerformPostLoginReconciliation(
        std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal = nullptr,
        std::shared_ptr<SyncService> u_SyncService = nullptr,
        std::shared_ptr<RemoteSyncService> u_RemoteSyncService = nullptr, double f_WaitRound = 5.0);

    Settings u_Settings;
    ApiClient u_ApiClient;

private:
    // One lock over the token and the user record: a reader sees the whole login or none.
    mutable std::mutex u_LoginLock;
    std::optional<QString> s_Token;
    std::optional<Json> a_UserData;
};
