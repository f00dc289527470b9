/*
 * Keeps the whole text apart from the shortened one and elides it afresh whenever the text or the
 * label's width changes.
 */
#include "ui/qt/components/elided_label.h"

#include <QFontMetrics>
#include <QResizeEvent>

#include <algorithm>

ElidedLabel::ElidedLabel(const QString& s_Text, QWidget* u_Parent) : QLabel(u_Parent) {
    // File names and server texts are data, never markup.
    setTextFormat(Qt::PlainText);
    met_SetFullText(s_Text);
}

void ElidedLabel::met_SetFullText(const QString& s_Text) {
    s_FullText = s_Text;
    met_UpdateDisplay();
}

QSize ElidedLabel::sizeHint() const {
    const QSize u_Base = QLabel::sizeHint();
    // The hint is at least 150 wide, or the minimum width when that is larger; only the height
    // comes from QLabel.
    return {std::max(minimumWidth(), 150), u_Base.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize u_Base = QLabel::minimumSizeHint();
    return {minimumWidth(), u_Base.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* u_Event) {
    QLabel::resizeEvent(u_Event);
    met_UpdateDisplay();
}

void ElidedLabel::met_UpdateDisplay() {
    const int i_Width = std::max(0, contentsRect().width());
    if (i_Width == 0) {
        // Without any width yet there is nothing to fit to, so the whole text is set until a
        // resize elides it.
        QLabel::setText(s_FullText);
        return;
    }
    QLabel::setText(fontMetrics().elidedText(s_FullText, Qt::ElideRight, i_Width));
}
