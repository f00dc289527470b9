#pragma once

// The frame every page builds itself with: a header bar (logo, centred title, at
// most one right button), a footer bar ("Powered by" link) and the session sidebar.
// The functions keep no state; the widgets belong to the parent from then on.

#include <QAbstractButton>
#include <QLabel>
#include <QMap>
#include <QMargins>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <tuple>

// The optional right button of a header.
struct HeaderButtonConfig {
    bool toolButton = false;  // a QToolButton instead of a QPushButton
    QString text;
    QString objectName = QStringLiteral("rightButton");
    std::function<void()> callback;
    std::optional<int> width;  // none or 0: natural width
};

// The address and name of the maker's web site that the footer links to.
inline constexpr const char* C_s_FooterLinkUrl = "https://www.tavrix.com";
inline constexpr const char* C_s_FooterLinkText = "Tavrix";

struct HeaderParts {
    QWidget* u_Header = nullptr;
    QLabel* u_TitleLabel = nullptr;
    QAbstractButton* u_RightButton = nullptr;  // none when no button was asked for
};

HeaderParts fun_CreateHeader(QWidget* u_Parent, const QString& s_Title,
                             const std::optional<HeaderButtonConfig>& u_RightButtonConfig = std::nullopt,
                             bool b_ShowLogo = true, const QString& s_Variant = QStringLiteral("default"),
                             int i_Height = 60, const QMargins& a_Margins = QMargins(20, 10, 20, 10),
                             const QString& s_ObjectName = QStringLiteral("header"),
                             std::optional<int> i_LeftWidth = std::nullopt);

QWidget* fun_CreateFooter(QWidget* u_Parent = nullptr);

// The sidebar's entries, top to bottom; each text is also the key of its action.
inline constexpr const char* C_s_SidebarBackedUpFiles = "Backed up files";
inline constexpr const char* C_s_SidebarStorageState = "Storage state";
inline constexpr const char* C_s_SidebarSyncLog = "Synchronization log";

QWidget* fun_CreateSidebar(QWidget* u_Parent = nullptr, int i_Width = 200,
                           const std::optional<QString>& s_Selected = std::nullopt,
                           const QString& s_ObjectName = QStringLiteral("sidebar"),
                           const QMap<QString, std::function<void()>>& a_Callbacks = {});
