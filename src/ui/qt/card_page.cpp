/*
 * Derives page sizes from the primary screen and assembles a page as a column of header, body and
 * footer around one card. The metrics come first, because the card's widths and the body's margins
 * are read from them. fun_BuildCardPage then calls back for the body, and that callback can wrap
 * its card with fun_CreateCardBody. Widgets are created with a parent, so Qt frees them along with
 * the page.
 */
#include "ui/qt/card_page.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QSizePolicy>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

#include "ui/qt/templates.h"
#include "ui/resources.h"

// Each size is a share of the screen, capped at its full value. A screen of 1366 x 768 gives
// margins of 40 and 46, card widths from 341 to 420, spacing 15, padding 40 and a logo of 136. The
// minimum width's share and cap are both below the maximum's, so the two widths cannot cross.
PageMetrics fun_PageMetricsFor(int i_Width, int i_Height) {
    PageMetrics u_Metrics;
    u_Metrics.i_MarginX = std::min(40, static_cast<int>(0.04 * i_Width));
    u_Metrics.i_MarginY = std::min(60, static_cast<int>(0.06 * i_Height));
    u_Metrics.i_CardMaxWidth = std::min(420, static_cast<int>(0.35 * i_Width));
    u_Metrics.i_CardMinWidth = std::min(350, static_cast<int>(0.25 * i_Width));
    u_Metrics.i_Spacing = std::min(20, static_cast<int>(0.02 * i_Height));
    u_Metrics.i_Padding = std::min(40, static_cast<int>(0.03 * i_Width));
    u_Metrics.i_LogoSize = std::min(150, static_cast<int>(0.1 * i_Width));
    return u_Metrics;
}

PageMetrics fun_PageMetrics() {
    const auto u_Available = fun_PrimaryAvailableGeometry();
    if (!u_Available) return PageMetrics{};
    return fun_PageMetricsFor(u_Available->width(), u_Available->height());
}

void fun_ApplyCardWidths(QWidget* u_Card, const PageMetrics& u_Metrics) {
    u_Card->setMaximumWidth(u_Metrics.i_CardMaxWidth);
    u_Card->setMinimumWidth(u_Metrics.i_CardMinWidth);
    // Minimum makes the size hint the least height, so a layout does not squeeze the card below
    // its content.
    u_Card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QWidget* fun_CreateCardBody(QWidget* u_Parent, const PageMetrics& u_Metrics, QWidget* u_Card) {
    auto* u_Body = new QWidget(u_Parent);
    auto* u_BodyLayout = new QVBoxLayout(u_Body);
    u_BodyLayout->setContentsMargins(u_Metrics.i_MarginX, u_Metrics.i_MarginY, u_Metrics.i_MarginX,
                                     u_Metrics.i_MarginY);
    // The card takes the width it may have; the margins take the rest.
    auto* u_Row = new QHBoxLayout();
    u_Row->setContentsMargins(0, 0, 0, 0);
    u_Row->addStretch(1);
    // The stretch of 1000 against 1 and 1 gives the card nearly the whole row until it meets its
    // maximum width. In a row of 1000 pixels a card capped at 420 leaves about 290 on either side.
    u_Row->addWidget(u_Card, 1000);
    u_Row->addStretch(1);
    u_BodyLayout->addStretch(1);
    u_BodyLayout->addLayout(u_Row);
    u_BodyLayout->addStretch(1);
    return u_Body;
}

QAbstractButton* fun_BuildCardPage(QMainWindow* u_Page, const CardPageHeader& u_Header,
                                   const std::function<QWidget*(QWidget* u_Central)>& f_MakeBody) {
    auto* u_Central = new QWidget(u_Page);
    auto* u_Layout = new QVBoxLayout(u_Central);
    u_Layout->setContentsMargins(0, 0, 0, 0);
    u_Layout->setSpacing(0);

    HeaderButtonConfig u_Button;
    u_Button.text = u_Header.s_ButtonText;
    u_Button.objectName = u_Header.s_ButtonName;
    u_Button.width = u_Header.i_ButtonWidth;
    u_Button.callback = u_Header.f_OnClick;
    const HeaderParts u_Parts =
        fun_CreateHeader(u_Central, u_Header.s_Title, u_Button, true, u_Header.s_Variant, 60,
                         QMargins(20, 10, 20, 10), u_Header.s_ObjectName, u_Header.i_SideWidth);
    u_Layout->addWidget(u_Parts.u_Header);
    // f_MakeBody runs during this call, after the header is built and before the footer, so its
    // captures need to live only until fun_BuildCardPage returns.
    u_Layout->addWidget(f_MakeBody(u_Central), 1);
    u_Layout->addWidget(fun_CreateFooter(u_Central));
    // The page takes ownership of the column here; a central widget set earlier is replaced.
    u_Page->setCentralWidget(u_Central);
    return u_Parts.u_RightButton;
}

QLabel* fun_CreateBodyLogo(QWidget* u_Parent, const QString& s_ObjectName, const QStringList& a_Candidates,
                           int i_Size) {
    auto* u_Label = new QLabel(u_Parent);
    u_Label->setObjectName(s_ObjectName);
    u_Label->setAlignment(Qt::AlignCenter);
    for (const QString& s_Name : a_Candidates) {
        const QString s_Path = fun_GetImagePath(s_Name);
        if (!QFileInfo::exists(s_Path)) continue;
        QPixmap u_Image(s_Path);
        // A file that exists but cannot be decoded is passed over too, so the next candidate gets
        // its turn.
        if (u_Image.isNull()) continue;
        // Scaled for the screen's pixel density, so the logo stays sharp at 150 % and 200 %.
        const qreal d_Ratio = u_Label->devicePixelRatioF();
        // A side of 150 at a ratio of 1.5 is scaled to 225 device pixels; setting the ratio on the
        // pixmap below brings it back to 150 logical pixels on the page.
        const int i_Device = static_cast<int>(i_Size * d_Ratio);
        QPixmap u_Scaled = u_Image.scaled(i_Device, i_Device, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        u_Scaled.setDevicePixelRatio(d_Ratio);
        u_Label->setPixmap(u_Scaled);
        return u_Label;
    }
    u_Label->setText(QStringLiteral("Quorvel"));
    return u_Label;
}
