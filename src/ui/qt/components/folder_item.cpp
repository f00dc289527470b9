/*
 * Lays out one folder as a row of fixed columns and reports a left click as a signal carrying the
 * folder's path. The row does not open anything itself; whoever is connected to clicked does.
 */
#include "ui/qt/components/folder_item.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "ui/qt/components/elided_label.h"
#include "ui/qt/components/row_common.h"

FolderItem::FolderItem(const QString& s_FolderName, const QString& s_FolderPath, const QString& s_Size,
                       const QString& s_LastModified, QWidget* u_Parent)
    : QFrame(u_Parent),
      s_FolderName(s_FolderName),
      s_FolderPath(s_FolderPath),
      s_Size(s_Size),
      s_LastModified(s_LastModified) {
    setObjectName(QStringLiteral("folderItem"));
    // The same height as a file row, so that the list reads as one table.
    setFixedHeight(C_i_ListRowHeight);
    fun_ApplyComponentsStyleSheet(this);

    auto* u_Layout = new QHBoxLayout(this);
    u_Layout->setContentsMargins(20, 6, 20, 6);
    u_Layout->setSpacing(15);

    u_Layout->addWidget(fun_MakeGlyphLabel(QStringLiteral(u"\U0001F4C1"), this));

    auto* u_NameLabel = new ElidedLabel(s_FolderName, this);
    u_NameLabel->setObjectName(QStringLiteral("folderName"));
    u_NameLabel->setMinimumWidth(150);
    // The label may cut a long name short, so the tooltip carries all of it; an empty name gets no
    // tooltip.
    if (!s_FolderName.isEmpty()) u_NameLabel->setToolTip(fun_PlainToolTip(s_FolderName));
    // Stretch 3 against 1 for the other stretching columns gives the name most of the spare width.
    u_Layout->addWidget(u_NameLabel, 3);

    u_Layout->addWidget(fun_MakeColumnLabel(s_LastModified, QStringLiteral("folderDate"), 130, 180, this), 1);
    u_Layout->addWidget(fun_MakeColumnLabel(s_Size, QStringLiteral("folderSize"), 50, 80, this), 1);

    // A folder shows nothing in the last two columns, but empty labels hold their widths so that
    // the date and size stay in line with the other rows.
    auto* u_StatusSpace = new QLabel(this);
    fun_SetColumnWidth(u_StatusSpace, 110, 160);
    u_Layout->addWidget(u_StatusSpace, 1);

    auto* u_MenuSpace = new QLabel(this);
    u_MenuSpace->setFixedWidth(30);
    u_Layout->addWidget(u_MenuSpace);
}

void FolderItem::mousePressEvent(QMouseEvent* u_Event) {
    if (u_Event->button() == Qt::LeftButton) {
        // A left press ends here and is not passed to QFrame; other buttons get the default
        // handling.
        met_Open();
        return;
    }
    QFrame::mousePressEvent(u_Event);
}

void FolderItem::met_Open() {
    emit clicked(s_FolderPath);
}
