/*
 * Logs a user in against the server named in the settings and keeps the resulting token and user
 * record in memory until logout. Storing the username is a separate call, met_StoreUsername; a
 * successful login does not bind the name by itself. The token and the record share u_LoginLock,
 * which is held only while they are copied or changed, not during a request. Standard exceptions
 * thrown during login, name storing or the logout notice end here as a console line or a general
 * error text.
 */
#include "services/auth.h"

#include "utils/console.h"

namespace {

LoginResult failure(const QString& s_Error) {
    LoginResult u_Result;
    u_Result.success = false;
    u_Result.error = s_Error;
    return u_Result;
}

const QString C_s_SystemError = QStringLiteral("System error. Please try again later");

}  // namespace

AuthService::AuthService(ApiClientOptions u_ClientOptions)
    : u_Settings(), u_ApiClient(std::move(u_ClientOptions)) {}

LoginResult AuthService::met_Authenticate(const QString& s_Username, const QString& s_Password) {
    try {
        // With no stored name any username goes on to the server. The comparison is exact: with
        // "anna" stored, "Anna" is rejected before a request is made.
        const auto s_Bound = u_Settings.u_Repo.met_GetUsername();
        if (s_Bound && *s_Bound != s_Username)
            return failure(QStringLiteral("Invalid username. Login attempt rejected."));

        const auto s_LoginUrl = u_Settings.met_GetApiUrl();
        if (!s_LoginUrl) return failure(C_s_SystemError);

        std::optional<QString> s_DeviceId;
        // A try of its own, because an unreadable identifier must not cost the user the login; the
        // request then goes out without one.
        try {
            s_DeviceId = u_Settings.u_Repo.met_GetDeviceId();
        } catch (const std::exception&) {
            s_DeviceId.reset();
        }

        const ServerCallResult u_Reply =
            u_ApiClient.met_Authenticate(*s_LoginUrl, s_Username, s_Password, s_DeviceId);
        if (u_Reply.success) {
            {
                // Both fields change under one hold of the lock. A failed login does not come
                // here, so an earlier token and record stay in place.
                std::lock_guard<std::mutex> u_Lock(u_LoginLock);
                s_Token = u_Reply.token;
                a_UserData = u_Reply.user;
            }
            if (u_Reply.device_id && !u_Reply.device_id->isEmpty()) {
                try {
                    u_Settings.u_Repo.met_SetDeviceId(*u_Reply.device_id);
                } catch (const std::exception&) {
                    // The first stored identifier wins anyway; a failed write only delays it.
                }
            }
            LoginResult u_Result;
            u_Result.success = true;
            u_Result.token = u_Reply.token;
            u_Result.user = u_Reply.user;
            u_Result.message = QStringLiteral("Authentication successful");
            return u_Result;
        }
        // An absent error and an empty one both end up as the fallback text.
        QString s_Error = u_Reply.error.value_or(QString());
        if (s_Error.isEmpty()) s_Error = QStringLiteral("Unknown authentication error");
        // Matches the server's exact wording. Only with a stored name is the message changed;
        // without one the server's text is passed on.
        if (s_Error == QLatin1String("Username does not exist") && s_Bound && *s_Bound == s_Username)
            s_Error = QStringLiteral("User account has been deleted");
        return failure(s_Error);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Authentication error: %1").arg(QString::fromUtf8(e.what())));
        return failure(C_s_SystemError);
    }
}

void AuthService::met_StoreUsername(const QString& s_Username) {
    try {
        u_Settings.u_Repo.met_StoreUsername(s_Username);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error storing username: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Looks only at memory and does not ask the server. A successful reply with an empty token still
// leaves this false.
bool AuthService::met_IsAuthenticated() const {
    std::lock_guard<std::mutex> u_Lock(u_LoginLock);
    return s_Token && !s_Token->isEmpty() && a_UserData && fun_JsonTruthy(*a_UserData);
}

std::optional<QString> AuthService::met_GetToken() const {
    std::lock_guard<std::mutex> u_Lock(u_LoginLock);
    return s_Token;
}

std::optional<Json> AuthService::met_GetUserData() const {
    std::lock_guard<std::mutex> u_Lock(u_LoginLock);
    return a_UserData;
}

void AuthService::met_Logout() {
    try {
        // The lock must not be held here: met_GetToken takes it itself, and the mutex is not
        // recursive. The token is cleared only after the server call that needs it.
        const auto s_CurrentToken = met_GetToken();
        const auto s_HostingUrl = u_Settings.met_GetHostingUrl();
        if (s_CurrentToken && !s_CurrentToken->isEmpty() && s_HostingUrl && !s_HostingUrl->isEmpty())
            u_ApiClient.met_Logout(*s_HostingUrl, *s_CurrentToken);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Warning: failed to notify server about logout: %1")
                      .arg(QString::fromUtf8(e.what())));
    }
    std::lock_guard<std::mutex> u_Lock(u_LoginLock);
    s_Token.reset();
    a_UserData.reset();
}

std::optional<QString> AuthService::met_GetFolderPath() const {
    return u_Settings.met_GetFolderPath();
}

bool AuthService::met_SetFolderPath(const QString& s_FolderPath) const {
    return u_Settings.met_SetFolderPath(s_FolderPath);
}
