#pragma once

#include <QLabel>
#include <QString>

// A label that shortens its text with an ellipsis at the right so that it fits its width.
// The whole text is kept in s_FullText; text() answers what is shown. QLabel::setText is
// not virtual, so never hold this label as a QLabel* when setting its text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& s_Text = QString(), QWidget* u_Parent = nullptr);

    void met_SetFullText(const QString& s_Text);
    void setText(const QString& s_Text) { met_SetFullText(s_Text); }
    const QString& met_FullText() const { return s_FullText; }

    // Constant hints: the label's width comes from its layout, never from its text,
    // so a long name neither widens the window nor shifts the row's columns.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QString s_FullText;

protected:
    void resizeEvent(QResizeEvent* u_Event) override;

private:
    void met_UpdateDisplay();
};
