#pragma once

// The set-up every page window shares: its icon, its style sheet and, as a
// top-level window, its place on the screen.

#include <QString>

class QWidget;

// The window icon when its file exists.
void fun_ApplyWindowIcon(QWidget* u_Window);
// The page's sheet when it is not empty; a sheet that cannot be read leaves the page unstyled.
void fun_ApplyPageStylesheet(QWidget* u_Page, const QString& s_SheetName);
// A top-level page covers the primary screen's available area, maximised.
void fun_ShowMaximisedOnPrimaryScreen(QWidget* u_Window);
