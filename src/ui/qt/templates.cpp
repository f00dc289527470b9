/*
 * Builds the header, footer and sidebar that frame a page. Each builder creates a container under
 * the caller's parent, names it, applies the shared style sheet and then fills a layout. Nothing
 * is kept between calls: clicks run copies of the caller's callbacks, held by the buttons'
 * connections. A missing sheet, logo or usable link address leaves a plainer widget and does not
 * stop the build.
 */
#include "ui/qt/templates.h"

#include <QCursor>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

#include "ui/resources.h"

namespace {

// The chrome never fails a page: a sheet that cannot be read leaves it unstyled.
QString fun_TemplatesSheet() {
    try {
        return fun_LoadStylesheet(QStringLiteral("templates.qss"));
    } catch (const std::exception&) {
        return QString();
    }
}

// A sheet set on a container also reaches its children, including those added later, so the
// builders call this once per container.
void fun_ApplySheet(QWidget* u_Widget) {
    const QString s_Sheet = fun_TemplatesSheet();
    if (!s_Sheet.isEmpty()) u_Widget->setStyleSheet(s_Sheet);
}

// The logo drawn sharp at the label's pixel density.
void fun_SetLogo(QLabel* u_Logo, int i_Square) {
    const QString s_Path = fun_GetImagePath(QStringLiteral("quorvel_white.png"));
    if (!QFileInfo(s_Path).isFile()) return;
    QPixmap u_Pixmap(s_Path);
    if (u_Pixmap.isNull()) return;
    const qreal d_Ratio = u_Logo->devicePixelRatioF();
    // Scaling works in physical pixels, and the ratio set afterwards makes the label lay the
    // picture out in logical ones. With i_Square 115 and a ratio of 2, the picture fits a box of
    // 230 by 230 pixels but takes at most 115 by 115 in the layout.
    QPixmap u_Scaled =
        u_Pixmap.scaled(QSize(i_Square, i_Square) * d_Ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    u_Scaled.setDevicePixelRatio(d_Ratio);
    u_Logo->setPixmap(u_Scaled);
}

// Only web addresses go to the browser; the link comes from a deployment setting.
QString fun_FooterLinkHtml() {
    const QUrl u_Url(QString::fromLatin1(C_s_FooterLinkUrl), QUrl::StrictMode);
    const QString s_Text = QString::fromLatin1(C_s_FooterLinkText).toHtmlEscaped();
    // QUrl keeps the scheme in lower case, so an address typed with "HTTPS" passes too. An address
    // that fails a test still yields the name, without a link.
    if (!u_Url.isValid() || u_Url.host().isEmpty() ||
        (u_Url.scheme() != QLatin1String("https") && u_Url.scheme() != QLatin1String("http"))) {
        return s_Text;
    }
    // Both values go into one arg() call: an encoded address may hold sequences such as %20, which
    // a second, chained arg() would take for a place marker.
    return QStringLiteral("<a href=\"%1\" style=\"color:white;text-decoration:none;\">%2</a>")
        .arg(u_Url.toString(QUrl::FullyEncoded).toHtmlEscaped(), s_Text);
}

}  // namespace

HeaderParts fun_CreateHeader(QWidget* u_Parent, const QString& s_Title,
                             const std::optional<HeaderButtonConfig>& u_RightButtonConfig, bool b_ShowLogo,
                             const QString& s_Variant, int i_Height, const QMargins& a_Margins,
                             const QString& s_ObjectName, std::optional<int> i_LeftWidth) {
    HeaderParts u_Parts;
    auto* u_Header = new QWidget(u_Parent);
    u_Parts.u_Header = u_Header;
    u_Header->setObjectName(s_ObjectName);
    u_Header->setProperty("variant", s_Variant);
    u_Header->setAttribute(Qt::WA_StyledBackground, true);
    u_Header->setFixedHeight(i_Height);
    // The object name and variant are set before this, so selectors on them match when the sheet
    // is applied; Qt does not restyle a polished widget when a dynamic property changes later.
    fun_ApplySheet(u_Header);

    auto* u_Layout = new QHBoxLayout(u_Header);
    u_Layout->setContentsMargins(a_Margins);
    u_Layout->setSpacing(15);

    // A positive i_LeftWidth puts logo and button into cells of that same width, so with 200 the
    // title loses 200 on each side. None, zero or a negative value places both directly in the row
    // at their own widths.
    const bool b_SideWidth = i_LeftWidth.has_value() && *i_LeftWidth > 0;
    auto* u_Logo = new QLabel(u_Header);
    u_Logo->setObjectName(QStringLiteral("logo"));
    if (b_ShowLogo) fun_SetLogo(u_Logo, b_SideWidth ? *i_LeftWidth : 115);
    if (b_SideWidth) {
        auto* u_Left = new QWidget(u_Header);
        u_Left->setObjectName(QStringLiteral("headerLeft"));
        auto* u_LeftLayout = new QHBoxLayout(u_Left);
        u_LeftLayout->setContentsMargins(0, 0, 0, 0);
        u_LeftLayout->setSpacing(0);
        u_LeftLayout->addWidget(u_Logo);
        u_LeftLayout->addStretch();
        u_Left->setFixedWidth(*i_LeftWidth);
        u_Layout->addWidget(u_Left);
    } else {
        u_Layout->addWidget(u_Logo);
    }

    auto* u_Title = new QLabel(s_Title, u_Header);
    u_Title->setObjectName(QStringLiteral("appTitle"));
    u_Title->setAlignment(Qt::AlignCenter);
    u_Layout->addWidget(u_Title, 1);
    u_Parts.u_TitleLabel = u_Title;

    // A config left at its defaults counts as no button; one changed field is enough to ask for
    // one. A width of 0 is such a change: it yields a button, which then keeps its natural width
    // because the fixed width is set only for a non-zero value.
    const bool b_WantButton = u_RightButtonConfig.has_value() &&
                              (u_RightButtonConfig->toolButton || !u_RightButtonConfig->text.isEmpty() ||
                               u_RightButtonConfig->objectName != QLatin1String("rightButton") ||
                               u_RightButtonConfig->callback || u_RightButtonConfig->width.has_value());
    if (b_WantButton) {
        const HeaderButtonConfig& u_Config = *u_RightButtonConfig;
        QAbstractButton* u_Button = nullptr;
        if (u_Config.toolButton) {
            auto* u_Tool = new QToolButton(u_Header);
            u_Tool->setText(u_Config.text);
            u_Button = u_Tool;
        } else {
            u_Button = new QPushButton(u_Config.text, u_Header);
        }
        u_Button->setObjectName(u_Config.objectName);
        u_Button->setCursor(Qt::PointingHandCursor);
        if (u_Config.width.has_value() && *u_Config.width != 0) u_Button->setFixedWidth(*u_Config.width);
        if (u_Config.callback) {
            // The callback is copied because u_Config refers to the caller's object, which may be
            // gone by the time of the click.
            QObject::connect(u_Button, &QAbstractButton::clicked, u_Button,
                             [f_Callback = u_Config.callback]() { f_Callback(); });
        }
        if (b_SideWidth) {
            auto* u_Right = new QWidget(u_Header);
            u_Right->setObjectName(QStringLiteral("headerRight"));
            auto* u_RightLayout = new QHBoxLayout(u_Right);
            u_RightLayout->setContentsMargins(0, 0, 0, 0);
            u_RightLayout->setSpacing(0);
            u_RightLayout->addStretch();
            u_RightLayout->addWidget(u_Button);
            u_Right->setFixedWidth(*i_LeftWidth);
            u_Layout->addWidget(u_Right);
        } else {
            u_Layout->addWidget(u_Button);
        }
        u_Parts.u_RightButton = u_Button;
    }
    return u_Parts;
}

QWidget* fun_CreateFooter(QWidget* u_Parent) {
    auto* u_Footer = new QWidget(u_Parent);
    u_Footer->setObjectName(QStringLiteral("footer"));
    u_Footer->setAttribute(Qt::WA_StyledBackground, true);
    u_Footer->setFixedHeight(45);
    fun_ApplySheet(u_Footer);
    auto* u_Layout = new QHBoxLayout(u_Footer);
    u_Layout->setContentsMargins(20, 0, 20, 0);
    u_Layout->addStretch();
    auto* u_Text = new QLabel(u_Footer);
    u_Text->setObjectName(QStringLiteral("footerText"));
    u_Text->setTextFormat(Qt::RichText);
    u_Text->setText(QStringLiteral("Powered by \u2764\uFE0F ") + fun_FooterLinkHtml());
    u_Text->setOpenExternalLinks(true);
    u_Text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    u_Layout->addWidget(u_Text);
    return u_Footer;
}

QWidget* fun_CreateSidebar(QWidget* u_Parent, int i_Width, const std::optional<QString>& s_Selected,
                           const QString& s_ObjectName,
                           const QMap<QString, std::function<void()>>& a_Callbacks) {
    auto* u_Sidebar = new QWidget(u_Parent);
    u_Sidebar->setObjectName(s_ObjectName);
    u_Sidebar->setAttribute(Qt::WA_StyledBackground, true);
    u_Sidebar->setFixedWidth(i_Width);
    fun_ApplySheet(u_Sidebar);
    auto* u_Layout = new QVBoxLayout(u_Sidebar);
    u_Layout->setContentsMargins(0, 0, 0, 0);
    u_Layout->setSpacing(0);
    for (const char* s_Entry : {C_s_SidebarBackedUpFiles, C_s_SidebarStorageState, C_s_SidebarSyncLog}) {
        const QString s_Text = QString::fromLatin1(s_Entry);
        auto* u_Button = new QPushButton(s_Text, u_Sidebar);
        u_Button->setCursor(Qt::PointingHandCursor);
        // The match is exact and case-sensitive. The selected entry is disabled and cannot be
        // clicked; a text that matches no entry leaves them all enabled.
        if (s_Selected.has_value() && *s_Selected == s_Text) {
            u_Button->setObjectName(QStringLiteral("sidebarActiveBtn"));
            u_Button->setEnabled(false);
        } else {
            u_Button->setObjectName(QStringLiteral("sidebarBtn"));
        }
        // A missing key gives an empty function, and calling that would throw, so such an entry
        // gets no connection and a click on it does nothing.
        const auto f_Action = a_Callbacks.value(s_Text);
        if (f_Action) {
            QObject::connect(u_Button, &QPushButton::clicked, u_Button, [f_Action]() { f_Action(); });
        }
        u_Layout->addWidget(u_Button);
    }
    u_Layout->addStretch();
    return u_Sidebar;
}
