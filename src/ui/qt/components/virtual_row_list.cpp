#include "ui/qt/components/virtual_row_list.h"

#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

VirtualRowList::VirtualRowList(std::vector<int> a_RowHeights, RowFactory f_Make, QScrollArea* u_ScrollArea)
    : QWidget(nullptr),
      a_Heights(std::move(a_RowHeights)),
      f_MakeRow(std::move(f_Make)),
      u_Area(u_ScrollArea) {
    a_Tops.reserve(a_Heights.size() + 1);
    int i_Top = 0;
    for (const int i_Height : a_Heights) {
        a_Tops.push_back(i_Top);
        i_Top += i_Height;
    }
    a_Tops.push_back(i_Top);
    setMinimumHeight(i_Top);
    u_Area->setWidget(this);
    connect(u_Area->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { met_UpdateVisibleRows(); });
}

void VirtualRowList::resizeEvent(QResizeEvent* u_Event) {
    QWidget::resizeEvent(u_Event);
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
    const auto it_First = std::upper_bound(a_Tops.begin(), a_Tops.end() - 1, i_From);
    const int i_First = std::max(0, static_cast<int>(it_First - a_Tops.begin()) - 1);
    const auto it_Last = std::lower_bound(a_Tops.begin(), a_Tops.end() - 1, i_To);
    const int i_Last = std::min(met_RowCount() - 1, static_cast<int>(it_Last - a_Tops.begin()));

    for (auto it = a_Live.begin(); it != a_Live.end();) {
        if (it->first < i_First || it->first > i_Last || !it->second) {
            if (it->second) {
                it->second->hide();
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
        if (!u_Row) continue;
        u_Row->setGeometry(0, a_Tops[i_Index], width(), a_Heights[i_Index]);
        u_Row->show();
        a_Live[i_Index] = u_Row;
    }
}
