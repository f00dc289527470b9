/*
 * Supplies what list rows have in common: styling, labels, column widths, header alignment and the
 * arithmetic of keyboard movement. Styling problems are swallowed, so a row still appears without
 * its sheet. fun_RowForKey only computes a target row and fun_MarkKeyboardRow only changes a row's
 * look; keeping track of the current row is left to the caller.
 */
#include "ui/qt/components/row_common.h"

#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>

#include "ui/resources.h"

QString fun_ComponentsStyleSheet() {
    try {
        return fun_LoadStylesheet(QStringLiteral("components.qss"));
    } catch (...) {
        return QString();
    }
}

void fun_ApplyComponentsStyleSheet(QWidget* u_Row) {
    try {
        const QString s_Sheet = fun_ComponentsStyleSheet();
        if (!s_Sheet.isEmpty()) u_Row->setStyleSheet(s_Sheet);
    } catch (...) {
    }
}

QLabel* fun_MakeGlyphLabel(const QString& s_Glyph, QWidget* u_Parent) {
    auto* u_Label = new QLabel(u_Parent);
    u_Label->setTextFormat(Qt::PlainText);
    u_Label->setText(s_Glyph);
    u_Label->setAlignment(Qt::AlignCenter);
    u_Label->setFixedWidth(24);
    QFont u_Font = u_Label->font();
    // Families are tried in order, with the label's own font last as the fallback.
    u_Font.setFamilies(
        {QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"), u_Font.family()});
    u_Font.setPixelSize(16);
    u_Label->setFont(u_Font);
    return u_Label;
}

QString fun_PlainToolTip(const QString& s_Text) {
    // Qt guesses whether a tooltip is rich text, so a name such as "<b>x</b>" would be drawn bold;
    // the conversion escapes it and keeps it on one line.
    return Qt::convertFromPlainText(s_Text, Qt::WhiteSpaceNoWrap);
}

void fun_SetColumnWidth(QWidget* u_Widget, int i_Min, int i_Max) {
    u_Widget->setMinimumWidth(i_Min);
    // A maximum of zero or less leaves the widget's upper limit as it was.
    if (i_Max > 0) u_Widget->setMaximumWidth(i_Max);
}

QLabel* fun_MakeColumnLabel(const QString& s_Text, const QString& s_ObjectName, int i_Min, int i_Max,
                            QWidget* u_Parent) {
    auto* u_Label = new QLabel(u_Parent);
    u_Label->setTextFormat(Qt::PlainText);
    u_Label->setText(s_Text);
    u_Label->setObjectName(s_ObjectName);
    fun_SetColumnWidth(u_Label, i_Min, i_Max);
    return u_Label;
}

namespace {
// Watches the scroll bar and rewrites the header's right margin when the bar shows, hides or
// changes size. It is a child of the header and lives as long as that does; the QPointers cover
// either widget going first.
class HeaderScrollBarFollower : public QObject {
public:
    HeaderScrollBarFollower(QWidget* u_TheHeader, QScrollBar* u_TheBar)
        : QObject(u_TheHeader), u_Header(u_TheHeader), u_Bar(u_TheBar) {
        const QMargins u_Margins =
            u_TheHeader->layout() ? u_TheHeader->layout()->contentsMargins() : QMargins();
        // The margin without the bar is read once and each later margin is computed from it, so
        // widths never add up: a base of 20 with a bar of 14 gives 34, and 20 again once the bar
        // hides. The header needs its layout and final margins before this point.
        i_BaseRight = u_Margins.right();
        u_TheBar->installEventFilter(this);
        met_Follow();
    }

    bool eventFilter(QObject* u_Watched, QEvent* u_Event) override {
        if (u_Watched == u_Bar && (u_Event->type() == QEvent::Show || u_Event->type() == QEvent::Hide ||
                                   u_Event->type() == QEvent::Resize)) {
            met_Follow();
        }
        // The filter only observes; the bar still gets the event.
        return false;
    }

private:
    void met_Follow() {
        if (!u_Header || !u_Bar || !u_Header->layout()) return;
        QMargins u_Margins = u_Header->layout()->contentsMargins();
        // Visibility is asked relative to the window, so the answer is also right while the window
        // itself is not yet shown.
        const int i_Right = i_BaseRight + (u_Bar->isVisibleTo(u_Bar->window()) ? u_Bar->width() : 0);
        if (u_Margins.right() == i_Right) return;
        u_Margins.setRight(i_Right);
        u_Header->layout()->setContentsMargins(u_Margins);
    }

    QPointer<QWidget> u_Header;
    QPointer<QScrollBar> u_Bar;
    int i_BaseRight = 0;
};
}  // namespace

void fun_AlignHeaderWithScrollBar(QWidget* u_Header, QScrollArea* u_Scroll) {
    if (!u_Header || !u_Scroll || !u_Scroll->verticalScrollBar()) return;
    new HeaderScrollBarFollower(u_Header, u_Scroll->verticalScrollBar());
}

// The switch may leave the list at either end and the final clamp brings it back: with 10 rows,
// Page Down by 5 from row 8 gives 13, held to 9. From -1, Up gives -1, held to 0.
std::optional<int> fun_RowForKey(int i_Key, int i_Current, int i_RowCount, int i_PageRows) {
    if (i_RowCount <= 0) return std::nullopt;
    const int i_From = std::max(i_Current, 0);
    int i_To = 0;
    switch (i_Key) {
        case Qt::Key_Up:
            i_To = i_From - 1;
            break;
        case Qt::Key_Down:
            i_To = i_Current < 0 ? 0 : i_From + 1;
            break;
        case Qt::Key_PageUp:
            // A page counts as at least one row, so the key still moves in a view lower than a
            // row.
            i_To = i_From - std::max(1, i_PageRows);
            break;
        case Qt::Key_PageDown:
            i_To = i_From + std::max(1, i_PageRows);
            break;
        case Qt::Key_Home:
            i_To = 0;
            break;
        case Qt::Key_End:
            i_To = i_RowCount - 1;
            break;
        default:
            return std::nullopt;
    }
    return std::clamp(i_To, 0, i_RowCount - 1);
}

void fun_MarkKeyboardRow(QWidget* u_Row, bool b_Current) {
    if (!u_Row) return;
    u_Row->setProperty("keyboardCurrent", b_Current);
    // Qt does not re-evaluate a sheet's property selectors when a property changes, so the style
    // has to be removed and applied again.
    u_Row->style()->unpolish(u_Row);
    u_Row->style()->polish(u_Row);
    u_Row->update();
}
