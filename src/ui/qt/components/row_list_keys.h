#pragma once

// Keyboard use of a list of row widgets stacked in a scroll area (the log page's table): the
// list is one tab stop while it has rows; Up, Down, Page Up, Page Down, Home and End move
// between the rows and scroll the row into view. The row the keyboard is on carries the
// property keyboardCurrent while the list has the focus (after a mouse click, once a key
// moves it), as in the file list.

#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <vector>

// The scroll area of a list of rows that keeps the keyboard's row in view itself. It is no tab
// stop of its own, and Tab into or out of the list leaves its scroll position alone (a plain
// scroll area scrolls the focused list, taller than its view, to the list's middle).
class RowScrollArea : public QScrollArea {
public:
    explicit RowScrollArea(QWidget* u_Parent = nullptr);

protected:
    bool focusNextPrevChild(bool b_Next) override;
};

class RowListKeys : public QObject {
public:
    // f_Rows: the list's rows, top to bottom, as they are now.
    RowListKeys(QWidget* u_List, QScrollArea* u_Area, std::function<std::vector<QWidget*>()> f_Rows);

    // After the rows were rebuilt: the keyboard's row is held within the new rows and marked.
    void met_RowsChanged();
    // The row the keyboard is on; -1 before the list first had the focus.
    int met_CurrentRow() const { return i_Current; }

protected:
    bool eventFilter(QObject* u_Watched, QEvent* u_Event) override;

private:
    void met_SetCurrent(int i_Row, const std::vector<QWidget*>& a_Rows);
    void met_Mark(const std::vector<QWidget*>& a_Rows);
    int met_RowUnderPointer(const std::vector<QWidget*>& a_Rows) const;

    QPointer<QWidget> u_List;
    QPointer<QScrollArea> u_Area;
    std::function<std::vector<QWidget*>()> f_Rows;
    int i_Current = -1;
    bool b_ShowMark = false;
    QPointer<QWidget> u_Marked;
};
