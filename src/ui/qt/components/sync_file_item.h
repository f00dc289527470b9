#pragma once

#include <QFrame>
#include <QString>

#include <optional>

class QPushButton;

// One file row of the "Backed up files" list: glyph, name, date, size, status badge with
// the remaining pause time, and an options menu that asks to pause or resume the file.
class SyncFileItem : public QFrame {
    Q_OBJECT
public:
    SyncFileItem(const QString& s_Name, const QString& s_Date, const QString& s_Status, const QString& s_Size,
                 const std::optional<QString>& s_RemainingTime = std::nullopt, QWidget* u_Parent = nullptr);

    void met_ShowOptionsMenu();
    void met_ForceHoverUpdate();

    QString s_Name;
    QString s_Date;
    QString s_Status;
    QString s_Size;
    std::optional<QString> s_RemainingTime;
    QString s_Icon;
    QPushButton* u_MenuButton = nullptr;

signals:
    void C_u_PauseRequested(const QString& s_FileName);
    void C_u_ResumeRequested(const QString& s_FileName);
};

// The options menu's own look (it is a pop-up and does not take the row's sheet).
inline constexpr const char* C_s_SyncFileMenuStyleSheet =
    "QMenu#syncFileMenu { background: white; border: 1px solid #ddd; border-radius: 6px; padding: 2px;"
    " font-family: 'Segoe UI', Arial, sans-serif; }";
