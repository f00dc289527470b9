#pragma once

#include <QFrame>
#include <QString>

// One folder row of the "Backed up files" list; a left click opens the folder.
class FolderItem : public QFrame {
    Q_OBJECT
public:
    FolderItem(const QString& s_FolderName, const QString& s_FolderPath, const QString& s_Size = QString(),
               const QString& s_LastModified = QString(), QWidget* u_Parent = nullptr);

    QString s_FolderName;
    QString s_FolderPath;
    QString s_Size;
    QString s_LastModified;

    // Opens the folder, as a left click does.
    void met_Open();

signals:
    void clicked(const QString& s_FolderPath);

protected:
    void mousePressEvent(QMouseEvent* u_Event) override;
};
