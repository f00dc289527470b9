#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QScrollArea;

// The rows of a scroll area of which only those in view (and a screenful either side)
// exist as widgets; the others are made as they scroll into view and dropped as they
// leave it. A folder level of many thousand files then costs the rows on screen, not
// a widget tree per file.
//
// The list is one tab stop. From the keyboard the arrow keys (and Home, End, Page Up,
// Page Down) move between rows, Enter opens a folder row, and the menu key or Shift+F10
// opens a file row's options menu. The row the keyboard is on carries the property
// keyboardCurrent while the list has the focus from the keyboard (a mouse click gives the
// focus without the mark, until a key moves it).
class VirtualRowList : public QWidget {
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget*(int i_Index, QWidget* u_Parent)>;

    // a_Heights: each row's height in order. The list becomes the scroll area's widget.
    VirtualRowList(std::vector<int> a_Heights, RowFactory f_MakeRow, QScrollArea* u_Area);

    int met_RowCount() const { return static_cast<int>(a_Heights.size()); }
    // Makes the rows now in view (and drops those far from it).
    void met_UpdateVisibleRows();
    // The row the keyboard is on; -1 before the list first had the focus.
    int met_CurrentRow() const { return i_Current; }
    // Moves the keyboard to the row (held within the list) and scrolls it into view.
    void met_SetCurrentRow(int i_Row);
    // Whether the keyboard's row is marked while the list has the focus.
    bool met_ShowsKeyboardPlace() const { return b_ShowMark; }
    void met_SetShowsKeyboardPlace(bool b_Show);
    // The row's widget while it exists.
    QWidget* met_LiveRow(int i_Row) const;

protected:
    void resizeEvent(QResizeEvent* u_Event) override;
    void showEvent(QShowEvent* u_Event) override;
    void keyPressEvent(QKeyEvent* u_Event) override;
    void focusInEvent(QFocusEvent* u_Event) override;
    void focusOutEvent(QFocusEvent* u_Event) override;

private:
    std::vector<int> a_Heights;
    std::vector<int> a_Tops;  // each row's top; one more entry: the total height
    RowFactory f_MakeRow;
    QPointer<QScrollArea> u_Area;
    std::map<int, QPointer<QWidget>> a_Live;
    int i_Current = -1;
    bool b_ShowMark = false;
    QPointer<QWidget> u_Marked;  // the row that shows the keyboard's place

    int met_RowAt(int i_Y) const;
    void met_MarkCurrent();
};
