#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

// The path of the folder shown: the synchronised folder, then one button per level.
class BreadcrumbWidget : public QWidget {
    Q_OBJECT
public:
    BreadcrumbWidget(const QString& s_BasePath, const QStringList& a_Parts, QWidget* u_Parent = nullptr);

signals:
    // The relative folder of the clicked level; the empty text is the synchronised folder.
    void folderClicked(const QString& s_RelativePath);
};

// A text shown on a button as it is: "&" would otherwise mark a shortcut.
QString fun_ButtonText(const QString& s_Text);
