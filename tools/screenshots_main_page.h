#pragma once

// The backed-up files page in its several states: a paused file with its remaining time,
// a sub-folder with its breadcrumb, search results, the date picker open, the storage pop-up.

#include <QDialog>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>

class MainWindow;

struct ScreenshotSavers {
    std::function<void(const QString&, QWidget*)> f_SaveWidget;
    std::function<void(const QString&, QDialog*)> f_SaveDialog;
    std::function<void(const QString&, const QImage&)> f_SaveImage;
};

void fun_ShootMainPage(MainWindow* u_Main, QWidget* u_Shell, const ScreenshotSavers& u_Savers);
