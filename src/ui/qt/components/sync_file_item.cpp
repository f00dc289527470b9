/*
 * Builds one fixed-height row of a file list and lets the user pause or resume that file from a
 * pop-up menu. The constructor turns the given strings into labels once, so a later change to the
 * fields does not reach the labels, while the menu reads the name and status fields afresh when it
 * opens. A choice in the menu travels as a queued call and leaves the row as a signal carrying the
 * file name. When the menu hides, a short timer refreshes the row's look if the pointer is no
 * longer over it.
 */
#include "ui/qt/components/sync_file_item.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "ui/qt/components/elided_label.h"
#include "ui/qt/components/row_common.h"
#include "ui/ui_helpers.h"

SyncFileItem::SyncFileItem(const QString& s_Name, const QString& s_Date, const QString& s_Status,
                           const QString& s_Size, const std::optional<QString>& s_RemainingTime,
                           QWidget* u_Parent)
    : QFrame(u_Parent),
      s_Name(s_Name),
      s_Date(s_Date),
      s_Status(s_Status),
      s_Size(s_Size),
      s_RemainingTime(s_RemainingTime),
      s_Icon(fun_GetFileIconForExtension(s_Name)) {
    setFixedHeight(C_i_ListRowHeight);
    setObjectName(QStringLiteral("syncFileItem"));
    fun_ApplyComponentsStyleSheet(this);

    auto* u_Layout = new QHBoxLayout(this);
    u_Layout->setContentsMargins(20, 8, 20, 8);
    u_Layout->setSpacing(15);

    u_Layout->addWidget(fun_MakeGlyphLabel(s_Icon, this));

    // The name has stretch 3 against 1 for each of the date, size and status columns, so it gets
    // the larger share of a wide row.
    auto* u_NameLabel = new ElidedLabel(s_Name, this);
    u_NameLabel->setObjectName(QStringLiteral("fileName"));
    u_NameLabel->setMinimumWidth(150);
    if (!s_Name.isEmpty()) u_NameLabel->setToolTip(fun_PlainToolTip(s_Name));
    u_Layout->addWidget(u_NameLabel, 3);

    u_Layout->addWidget(fun_MakeColumnLabel(s_Date, QStringLiteral("fileDate"), 130, 180, this), 1);
    u_Layout->addWidget(fun_MakeColumnLabel(s_Size, QStringLiteral("fileSize"), 50, 80, this), 1);

    auto* u_StatusWidget = new QWidget(this);
    fun_SetColumnWidth(u_StatusWidget, 110, 160);
    auto* u_StatusLayout = new QHBoxLayout(u_StatusWidget);
    u_StatusLayout->setContentsMargins(0, 0, 0, 0);
    u_StatusLayout->setSpacing(8);
    auto* u_Badge = new QLabel(u_StatusWidget);
    u_Badge->setTextFormat(Qt::PlainText);
    // The badge prints whatever status came in, but its look has two states: exactly "active", in
    // lower case, or else paused.
    u_Badge->setText(s_Status.toUpper());
    u_Badge->setAlignment(Qt::AlignCenter);
    u_Badge->setFixedSize(56, 22);
    u_Badge->setObjectName(QStringLiteral("statusBadge"));
    // Set before the first polish, so that the sheet's rule for the state applies.
    u_Badge->setProperty("state", s_Status == QLatin1String("active") ? "active" : "paused");
    u_StatusLayout->addWidget(u_Badge);
    // An absent time and an empty one are treated alike, so no bare " left" appears; "12 min"
    // becomes "12 min left".
    if (s_RemainingTime && !s_RemainingTime->isEmpty()) {
        auto* u_Remaining = new QLabel(u_StatusWidget);
        u_Remaining->setTextFormat(Qt::PlainText);
        u_Remaining->setText(*s_RemainingTime + QStringLiteral(" left"));
        u_Remaining->setObjectName(QStringLiteral("remainingTimeLabel"));
        u_Remaining->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        u_Remaining->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        u_StatusLayout->addWidget(u_Remaining);
    }
    u_StatusLayout->addStretch();
    u_Layout->addWidget(u_StatusWidget, 1);

    u_MenuButton = new QPushButton(QStringLiteral(u"\u22EF"), this);
    u_MenuButton->setObjectName(QStringLiteral("menuButton"));
    u_MenuButton->setFixedSize(30, 30);
    u_MenuButton->setCursor(Qt::PointingHandCursor);
    // The list is one tab stop; from the keyboard the menu opens with the menu key or Shift+F10.
    u_MenuButton->setFocusPolicy(Qt::NoFocus);
    connect(u_MenuButton, &QPushButton::clicked, this, [this] { met_ShowOptionsMenu(); });
    u_Layout->addWidget(u_MenuButton);
}

// Blocks in the menu's nested event loop until the menu closes. Both guards are needed because the
// menu is a child of the row and dies with it.
void SyncFileItem::met_ShowOptionsMenu() {
    QPointer<SyncFileItem> u_Self(this);
    auto* u_Menu = new QMenu(this);
    QPointer<QMenu> u_MenuGuard(u_Menu);
    u_Menu->setObjectName(QStringLiteral("syncFileMenu"));
    u_Menu->setStyleSheet(QString::fromLatin1(C_s_SyncFileMenuStyleSheet));

    // The request is delivered after the menu's own loop has returned: a list refresh
    // inside that loop may replace this row, and the page acts by name, not through the row.
    const QString s_FileName = s_Name;
    // Read once, so that the signal sent later matches the action text the user saw, even if the
    // status changes meanwhile.
    const bool b_Active = s_Status == QLatin1String("active");
    QAction* u_Action =
        u_Menu->addAction(b_Active ? QStringLiteral("Pause Sync") : QStringLiteral("Resume Sync"));
    connect(u_Action, &QAction::triggered, this, [this, s_FileName, b_Active] {
        QMetaObject::invokeMethod(
            this,
            [this, s_FileName, b_Active] {
                if (b_Active) {
                    emit C_u_PauseRequested(s_FileName);
                } else {
                    emit C_u_ResumeRequested(s_FileName);
                }
            },
            Qt::QueuedConnection);
    });
    connect(u_Menu, &QMenu::aboutToHide, this, [this] { met_ForceHoverUpdate(); });

    // The style sheet's padding and font must be applied first, or the size hint used for placing
    // the menu would be that of an unstyled one.
    u_Menu->ensurePolished();
    const QPoint u_Corner = u_MenuButton->mapToGlobal(u_MenuButton->rect().bottomRight());
    // Lines up the menu's right edge with the button: a corner at x 900 and a menu 120 wide open
    // it at 780.
    u_Menu->exec(QPoint(u_Corner.x() - u_Menu->sizeHint().width(), u_Corner.y()));
    // The row (and the menu with it) may have gone while the menu was open.
    if (u_Self && u_MenuGuard) u_MenuGuard->deleteLater();
}

void SyncFileItem::met_ForceHoverUpdate() {
    // The row is the timer's context, so the call is dropped if the row is deleted within the 10
    // ms.
    QTimer::singleShot(10, this, [this] {
        try {
            const QRect u_Area(mapToGlobal(QPoint(0, 0)), size());
            // With the pointer still over the row the hover look is right and stays; otherwise
            // setting the sheet again makes the style be worked out anew.
            if (u_Area.contains(QCursor::pos())) return;
            fun_ApplyComponentsStyleSheet(this);
            update();
        } catch (...) {
        }
    });
}
