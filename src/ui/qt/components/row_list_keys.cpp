/*
 * Filters the list widget's focus and key events and turns them into a current row, a mark on it
 * and a scroll position. Rows are fetched anew through f_Rows on each event rather than stored,
 * since the list may be rebuilt. After a rebuild met_RowsChanged has to be called, so that the
 * index, the tab stop and the mark match the new rows.
 */
#include "ui/qt/components/row_list_keys.h"

#include <QCursor>
#include <QFocusEvent>
#include <QKeyEvent>

#include <algorithm>

#include "ui/qt/components/row_common.h"

RowScrollArea::RowScrollArea(QWidget* u_Parent) : QScrollArea(u_Parent) {
    setFocusPolicy(Qt::NoFocus);
}

bool RowScrollArea::focusNextPrevChild(bool b_Next) {
    // Names QWidget's version explicitly to step over QScrollArea's, which would scroll.
    return QWidget::focusNextPrevChild(b_Next);
}

RowListKeys::RowListKeys(QWidget* u_ListWidget, QScrollArea* u_ScrollArea,
                         std::function<std::vector<QWidget*>()> f_ListRows)
    : QObject(u_ListWidget), u_List(u_ListWidget), u_Area(u_ScrollArea), f_Rows(std::move(f_ListRows)) {
    u_List->installEventFilter(this);
    // This calls f_Rows at once, so the function must already be usable during construction.
    met_RowsChanged();
}

void RowListKeys::met_RowsChanged() {
    if (!u_List) return;
    const std::vector<QWidget*> a_Rows = f_Rows();
    // An empty list is no tab stop: there is nothing in it to show the focus on.
    u_List->setFocusPolicy(a_Rows.empty() ? Qt::NoFocus : Qt::StrongFocus);
    // Row 7 becomes row 4 when five rows remain, and -1 when none do; a list that never had a
    // current row stays at -1.
    if (i_Current >= 0) i_Current = a_Rows.empty() ? -1 : std::min(i_Current, int(a_Rows.size()) - 1);
    u_Marked.clear();  // the marked row, if any, is gone with the old rows
    met_Mark(a_Rows);
}

void RowListKeys::met_SetCurrent(int i_Row, const std::vector<QWidget*>& a_Rows) {
    if (a_Rows.empty()) return;
    i_Current = std::clamp(i_Row, 0, int(a_Rows.size()) - 1);
    if (u_Area) u_Area->ensureWidgetVisible(a_Rows[std::size_t(i_Current)], 0, 0);
    met_Mark(a_Rows);
}

void RowListKeys::met_Mark(const std::vector<QWidget*>& a_Rows) {
    QWidget* u_Want = nullptr;
    // A mark needs the focus, the permission of b_ShowMark and a valid index; failing one of them,
    // u_Want stays null and the old mark is removed.
    if (u_List && u_List->hasFocus() && b_ShowMark && i_Current >= 0 && i_Current < int(a_Rows.size()))
        u_Want = a_Rows[std::size_t(i_Current)];
    if (u_Want == u_Marked) return;
    fun_MarkKeyboardRow(u_Marked, false);
    fun_MarkKeyboardRow(u_Want, true);
    u_Marked = u_Want;
}

int RowListKeys::met_RowUnderPointer(const std::vector<QWidget*>& a_Rows) const {
    const QPoint u_At = u_List->mapFromGlobal(QCursor::pos());
    for (std::size_t i = 0; i < a_Rows.size(); ++i) {
        // A row's geometry is relative to its parent, so the rows must be direct children of the
        // list for this comparison to hold.
        if (a_Rows[i]->geometry().contains(u_At)) return int(i);
    }
    return std::max(i_Current, 0);
}

bool RowListKeys::eventFilter(QObject* u_Watched, QEvent* u_Event) {
    if (u_Watched != u_List) return false;
    switch (u_Event->type()) {
        case QEvent::FocusIn: {
            const std::vector<QWidget*> a_Rows = f_Rows();
            // A click gives the focus without the mark, until a key moves it.
            const bool b_Mouse = static_cast<QFocusEvent*>(u_Event)->reason() == Qt::MouseFocusReason;
            b_ShowMark = !b_Mouse;
            met_SetCurrent(b_Mouse ? met_RowUnderPointer(a_Rows) : std::max(i_Current, 0), a_Rows);
            break;
        }
        case QEvent::FocusOut:
            // The list no longer has the focus when this event arrives, so met_Mark clears the
            // mark while i_Current is kept for the next visit.
            met_Mark(f_Rows());
            break;
        case QEvent::KeyPress: {
            const std::vector<QWidget*> a_Rows = f_Rows();
            if (a_Rows.empty()) return false;
            const int i_RowHeight = std::max(1, a_Rows.front()->height());
            // A view 400 high with rows of 30 pages by 13; the height is held to at least 1 to
            // avoid dividing by zero.
            const int i_Page = (u_Area ? u_Area->viewport()->height() : u_List->height()) / i_RowHeight;
            const auto i_To =
                fun_RowForKey(static_cast<QKeyEvent*>(u_Event)->key(), i_Current, int(a_Rows.size()), i_Page);
            if (!i_To) return false;
            b_ShowMark = true;
            met_SetCurrent(*i_To, a_Rows);
            // The key is consumed here, so the scroll area does not scroll for it a second time.
            return true;
        }
        default:
            break;
    }
    return false;
}
