#pragma once

// The navigation operations the shell offers its pages. Every change of page, every
// start of a session and every session reset passes through them. A page without a
// navigator is a top-level window of its own (the legacy window flow).

#include <QString>

#include <memory>
#include <optional>

class AuthService;

class PageNavigator {
public:
    virtual ~PageNavigator() = default;

    // With b_ResetSession the session's pages are dropped and a new AuthService is made first.
    virtual void met_ShowLogin(const std::optional<QString>& s_InitialError = std::nullopt,
                               bool b_ResetSession = false) = 0;
    // A given service replaces the shell's.
    virtual void met_ShowSelectFolder(std::shared_ptr<AuthService> u_AuthService = nullptr) = 0;
    virtual void met_ShowMain(std::shared_ptr<AuthService> u_AuthService = nullptr,
                              bool b_ShowInitialLoadingNotification = false,
                              bool b_RunPostLoginReconciliation = false) = 0;
    virtual void met_ShowSyncLog() = 0;
    virtual void met_ShowMainPage() = 0;
    virtual void met_OnFolderSelected(const QString& s_FolderPath) = 0;
    virtual void met_CloseSyncLogPage() = 0;
};
