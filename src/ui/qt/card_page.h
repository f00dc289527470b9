#pragma once

// What the login page and the folder choice page share: one centred card on a
// page whose sizes follow the primary screen, with the product logo in it.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "ui/qt/page_setup.h"

class QAbstractButton;
class QLabel;
class QMainWindow;
class QWidget;

// Sizes derived once from the primary screen's available area (W x H), each
// product cut to whole pixels.
struct PageMetrics {
    int i_MarginX = 40;        // left and right margins of the body: min(40, 0.04 W)
    int i_MarginY = 60;        // top and bottom margins of the body: min(60, 0.06 H)
    int i_CardMaxWidth = 420;  // min(420, 0.35 W)
    int i_CardMinWidth = 350;  // min(350, 0.25 W)
    int i_Spacing = 20;        // min(20, 0.02 H)
    int i_Padding = 40;        // min(40, 0.03 W)
    int i_LogoSize = 150;      // min(150, 0.1 W)
};

PageMetrics fun_PageMetricsFor(int i_Width, int i_Height);
// From the primary screen; the full sizes when there is none.
PageMetrics fun_PageMetrics();

// The card's widths and size policy (preferred across, minimum down).
void fun_ApplyCardWidths(QWidget* u_Card, const PageMetrics& u_Metrics);

// The body around the card: the screen-derived margins, the card in the middle.
// Stretches rather than an alignment centre it, so that its word-wrapped labels
// get the height they need at the card's real width.
QWidget* fun_CreateCardBody(QWidget* u_Parent, const PageMetrics& u_Metrics, QWidget* u_Card);

// The page's header bar and its one button.
struct CardPageHeader {
    QString s_Title;
    QString s_Variant;
    QString s_ObjectName;
    int i_SideWidth = 0;
    QString s_ButtonText;
    QString s_ButtonName;
    std::optional<int> i_ButtonWidth;
    std::function<void()> f_OnClick;
};

// Builds the page's column as the central widget: the header, the body that
// f_MakeBody builds (with stretch 1), the footer. Answers the header's button.
QAbstractButton* fun_BuildCardPage(QMainWindow* u_Page, const CardPageHeader& u_Header,
                                   const std::function<QWidget*(QWidget* u_Central)>& f_MakeBody);

// A centred label with the first existing image of the candidates scaled into a
// square of the given side, or the text "Quorvel" when none exists.
QLabel* fun_CreateBodyLogo(QWidget* u_Parent, const QString& s_ObjectName, const QStringList& a_Candidates,
                           int i_Size);
