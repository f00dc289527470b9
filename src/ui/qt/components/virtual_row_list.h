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
class VirtualRowList : public QWidget {
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget*(int i_Index, QWidget* u_Parent)>;

    // a_Heights: each row's height in order. The list becomes the scroll area's widget.
    VirtualRowList(std::vector<int> a_Heights, RowFactory f_MakeRow, QScrollArea* u_Area);

    int met_RowCount() const { return static_cast<int>(a_Heights.size()); }
    // Makes the rows now in view (and drops those far from it).
    void met_UpdateVisibleRows();

protected:
    void resizeEvent(QResizeEvent* u_Event) override;
    void showEvent(QShowEvent* u_Event) override;

private:
    std::vector<int> a_Heights;
    std::vector<int> a_Tops;  // each row's top; one more entry: the total height
    RowFactory f_MakeRow;
    QPointer<QScrollArea> u_Area;
    std::map<int, QPointer<QWidget>> a_Live;
};
