/*
 * Builds a row of buttons, one for the base folder and one per path level, and turns a click on
 * any of them into folderClicked with that level's relative path. The row is laid out once in the
 * constructor, so another path needs a new widget.
 */
#include "ui/qt/components/breadcrumb_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

QString fun_ButtonText(const QString& s_Text) {
    QString s_Shown = s_Text;
    // "A&B" becomes "A&&B", which Qt draws as "A&B".
    s_Shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return s_Shown;
}

BreadcrumbWidget::BreadcrumbWidget(const QString& s_BasePath, const QStringList& a_Parts, QWidget* u_Parent)
    : QWidget(u_Parent) {
    auto* u_Layout = new QHBoxLayout(this);
    u_Layout->setContentsMargins(0, 0, 0, 0);
    u_Layout->setSpacing(5);

    auto* u_Title = new QLabel(QStringLiteral("Current path:"), this);
    u_Title->setObjectName(QStringLiteral("pathTitle"));
    u_Layout->addWidget(u_Title);
    u_Layout->addSpacing(8);

    auto fun_AddButton = [this, u_Layout](const QString& s_Text, const QString& s_Target) {
        auto* u_Button = new QPushButton(fun_ButtonText(s_Text), this);
        u_Button->setObjectName(QStringLiteral("breadcrumbBtn"));
        u_Button->setCursor(Qt::PointingHandCursor);
        // s_Target is captured by value because the click comes long after the loop has moved on.
        connect(u_Button, &QPushButton::clicked, this, [this, s_Target] { emit folderClicked(s_Target); });
        u_Layout->addWidget(u_Button);
    };

    fun_AddButton(s_BasePath, QString());
    QStringList a_Prefix;
    for (const QString& s_Part : a_Parts) {
        auto* u_Separator = new QLabel(QStringLiteral(" > "), this);
        u_Separator->setObjectName(QStringLiteral("breadcrumbSeparator"));
        u_Layout->addWidget(u_Separator);
        a_Prefix.append(s_Part);
        // The prefix grows by one part per turn: "docs" and "2024" give the targets "docs" and
        // "docs/2024".
        fun_AddButton(s_Part, a_Prefix.join(QLatin1Char('/')));
    }
    u_Layout->addStretch();
}
