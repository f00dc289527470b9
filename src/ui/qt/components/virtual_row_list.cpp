#include "ui/qt/components/virtual_row_list.h"

#include <QCursor>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

#include "ui/qt/components/folder_item.h"
#include "ui/qt/components/row_common.h"
#include "ui/qt/components/sync_file_item.h"

VirtualRowList::VirtualRowList(std::vector<int> a_RowHeights, RowFactory f_Make, QScrollArea* u_ScrollArea)
    : QWidget(nullptr),
      a_Heights(std::move(a_RowHeights)),
      f_MakeRow(std::move(f_Make)),
      u_Area(u_ScrollArea) {
    // Heights 40, 40 and 60 give the tops 0, 40, 80 and the closing entry 140, which becomes the
    // minimum height and so the scroll range.
    a_Tops.reserve(a_Heights.size() + 1);
    int i_Top = 0;
    for (const int i_Height : a_Heights) {
        a_Tops.push_back(i_Top);
        i_Top += i_Height;
    }
    a_Tops.push_back(i_Top);
    setMinimumHeight(i_Top);
    setFocusPolicy(Qt::StrongFocus);
    u_Area->setWidget(this);
    connect(u_Area->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { met_UpdateVisibleRows(); });
}

void VirtualRowList::resizeEvent(QResizeEvent* u_Event) {
    QWidget::resizeEvent(u_Event);
    // No layout manages the rows, so a new width has to be handed to each live row here.
    for (auto& [i_Index, u_Row] : a_Live) {
        if (u_Row) u_Row->setGeometry(0, a_Tops[i_Index], width(), a_Heights[i_Index]);
    }
    met_UpdateVisibleRows();
}

void VirtualRowList::showEvent(QShowEvent* u_Event) {
    QWidget::showEvent(u_Event);
    met_UpdateVisibleRows();
}

void VirtualRowList::met_UpdateVisibleRows() {
    if (a_Heights.empty() || !u_Area) return;
    const int i_View = std::max(u_Area->viewport()->height(), 1);
    const int i_Scroll = u_Area->verticalScrollBar()->value();
    // A screenful above and below, so that scrolling shows rows at once.
    const int i_From = std::max(0, i_Scroll - i_View);
    const int i_To = i_Scroll + 2 * i_View;
    // With a view of 300, a scroll value of 1000 and rows of 50, the range is 700 to 1600 and the
    // rows are 14 to 32. The search stops before the last table entry, since that is the total
    // height and not a row.
    const auto it_First = std::upper_bound(a_Tops.begin(), a_Tops.end() - 1, i_From);
    const int i_First = std::max(0, static_cast<int>(it_First - a_Tops.begin()) - 1);
    const auto it_Last = std::lower_bound(a_Tops.begin(), a_Tops.end() - 1, i_To);
    const int i_Last = std::min(met_RowCount() - 1, static_cast<int>(it_Last - a_Tops.begin()));

    for (auto it = a_Live.begin(); it != a_Live.end();) {
        // An entry whose widget was deleted elsewhere is dropped too, so that the loop below makes
        // the row again.
        if (it->first < i_First || it->first > i_Last || !it->second) {
            if (it->second) {
                it->second->hide();
                // Deletion waits for the event loop, because the row may be in the middle of
                // handling an event of its own.
                it->second->deleteLater();
            }
            it = a_Live.erase(it);
        } else {
            ++it;
        }
    }
    for (int i_Index = i_First; i_Index <= i_Last; ++i_Index) {
        if (a_Live.count(i_Index)) continue;
        QWidget* u_Row = f_MakeRow(i_Index, this);
        // A row the factory declines is not recorded, so the next update asks for it again.
        if (!u_Row) continue;
        u_Row->setGeometry(0, a_Tops[i_Index], width(), a_Heights[i_Index]);
        u_Row->show();
        a_Live[i_Index] = u_Row;
    }
    // The current row's widget may have just been made or dropped, so the mark has to be matched
    // to it again.
    met_MarkCurrent();
}

QWidget* VirtualRowList::met_LiveRow(int i_Row) const {
    const auto it = a_Live.find(i_Row);
    return it == a_Live.end() ? nullptr : it->second.data();
}

int VirtualRowList::met_RowAt(int i_Y) const {
    if (a_Heights.empty()) return -1;
    // A position on a border belongs to the lower row: with tops 0, 40, 80, y 40 gives row 1.
    // Positions outside the list give the first or last row.
    const auto it = std::upper_bound(a_Tops.begin(), a_Tops.end() - 1, i_Y);
    return std::clamp(static_cast<int>(it - a_Tops.begin()) - 1, 0, met_RowCount() - 1);
}

void VirtualRowList::met_SetCurrentRow(int i_Row) {
    if (a_Heights.empty()) return;
    i_Current = std::clamp(i_Row, 0, met_RowCount() - 1);
    if (u_Area) {
        const int i_Half = a_Heights[i_Current] / 2;
        // Asks for the row's centre with half its height around it, which brings the whole row
        // into view; the extra pixel covers the rounding of odd heights.
        u_Area->ensureVisible(0, a_Tops[i_Current] + i_Half, 0, i_Half + 1);
    }
    // Needed even when nothing scrolled: it moves the mark, and callers look up the row's widget
    // right after this.
    met_UpdateVisibleRows();
}

void VirtualRowList::met_MarkCurrent() {
    QWidget* u_Want = hasFocus() && b_ShowMark ? met_LiveRow(i_Current) : nullptr;
    if (u_Want == u_Marked) return;
    for (QWidget* u_Row : {u_Marked.data(), u_Want}) fun_MarkKeyboardRow(u_Row, u_Row == u_Want);
    u_Marked = u_Want;
}

void VirtualRowList::met_SetShowsKeyboardPlace(bool b_Show) {
    b_ShowMark = b_Show;
    met_MarkCurrent();
}

void VirtualRowList::focusInEvent(QFocusEvent* u_Event) {
    QWidget::focusInEvent(u_Event);
    const Qt::FocusReason e_Reason = u_Event->reason();
    // Other reasons, such as a closed pop-up or a window becoming active, leave the mark as it
    // was.
    if (e_Reason == Qt::TabFocusReason || e_Reason == Qt::BacktabFocusReason ||
        e_Reason == Qt::ShortcutFocusReason) {
        b_ShowMark = true;
    } else if (e_Reason == Qt::MouseFocusReason) {
        b_ShowMark = false;
    }
    if (a_Heights.empty()) return;
    if (e_Reason == Qt::MouseFocusReason) {
        // A focus event carries no position, so the clicked row is found from the cursor.
        met_SetCurrentRow(met_RowAt(mapFromGlobal(QCursor::pos()).y()));
    } else {
        met_SetCurrentRow(i_Current < 0 ? 0 : i_Current);
    }
}

void VirtualRowList::focusOutEvent(QFocusEvent* u_Event) {
    QWidget::focusOutEvent(u_Event);
    met_MarkCurrent();
}

void VirtualRowList::keyPressEvent(QKeyEvent* u_Event) {
    if (a_Heights.empty()) {
        QWidget::keyPressEvent(u_Event);
        return;
    }
    const int i_Page =
        std::max(1, (u_Area ? u_Area->viewport()->height() : height()) / std::max(1, a_Heights.front()));
    const int i_From = std::max(i_Current, 0);
    const bool b_MenuKey = u_Event->key() == Qt::Key_Menu ||
                           (u_Event->key() == Qt::Key_F10 && u_Event->modifiers() == Qt::ShiftModifier);
    const std::optional<int> i_Moved = fun_RowForKey(u_Event->key(), i_Current, met_RowCount(), i_Page);
    const bool b_Enter = u_Event->key() == Qt::Key_Return || u_Event->key() == Qt::Key_Enter;
    if (b_MenuKey || i_Moved || b_Enter) b_ShowMark = true;
    if (i_Moved) {
        met_SetCurrentRow(*i_Moved);
        u_Event->accept();
        return;
    }
    switch (u_Event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            met_SetCurrentRow(i_From);
            if (auto* u_Folder = qobject_cast<FolderItem*>(met_LiveRow(i_Current))) {
                u_Folder->met_Open();
            }
            break;
        default:
            if (!b_MenuKey) {
                QWidget::keyPressEvent(u_Event);
                return;
            }
            met_SetCurrentRow(i_From);
            if (auto* u_File = qobject_cast<SyncFileItem*>(met_LiveRow(i_Current))) {
                const QPointer<VirtualRowList> u_Self(this);
                u_File->met_ShowOptionsMenu();
                // The keyboard stays on the list once the menu is gone (a closed pop-up may
                // leave the focus nowhere).
                if (u_Self && isVisible() && !hasFocus()) {
                    if (!window()->isActiveWindow()) window()->activateWindow();
                    setFocus(Qt::PopupFocusReason);
                }
            }
            break;
    }
    u_Event->accept();
}
