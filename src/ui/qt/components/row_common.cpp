#include "ui/qt/components/row_common.h"

#include <QFont>
#include <QLabel>
#include <QTextDocument>

#include "utils/resources.h"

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
    u_Font.setFamilies(
        {QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"), u_Font.family()});
    u_Font.setPixelSize(16);
    u_Label->setFont(u_Font);
    return u_Label;
}

QString fun_PlainToolTip(const QString& s_Text) {
    return Qt::convertFromPlainText(s_Text, Qt::WhiteSpaceNoWrap);
}

void fun_SetColumnWidth(QWidget* u_Widget, int i_Min, int i_Max) {
    u_Widget->setMinimumWidth(i_Min);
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
