#pragma once

// Finding the program's data files (style sheets and images under "assets"),
// loading a style sheet or one named block of it, and keeping a window's
// minimum size within the screen.

#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// The resource root joined with the relative path. The root is the first of these
// that holds "assets": the program's own folder, the installed data folder beside
// it (../share/quorvel), the build tree's program folder, the source tree.
QString fun_GetResourcePath(const QString& s_RelativePath);

// The whole sheet "assets/<name>" as UTF-8 text; "" with a warning when the file is
// missing. Any other read failure (no permission, text that is not UTF-8) throws
// std::runtime_error. Each file is read once per run.
QString fun_LoadStylesheet(const QString& s_StylesheetName);

// The text between "/* BEGIN_BLOCK:<name> */" and "/* END_BLOCK:<name> */" of the sheet,
// trimmed; "" (with a warning when a marker is missing or out of order).
QString fun_LoadStylesheetBlock(const QString& s_StylesheetName, const QString& s_BlockName);
// The same rule over a sheet's text already in hand.
QString fun_ExtractStylesheetBlock(const QString& s_SheetText, const QString& s_StylesheetName,
                                   const QString& s_BlockName);

// "assets/images/<name>" under the resource root, whether or not the file exists.
QString fun_GetImagePath(const QString& s_ImageName);
// The window icon.
QString fun_GetIconPath();

// The available geometry of the primary screen, or none when there is no screen.
std::optional<QRect> fun_PrimaryAvailableGeometry();

// A minimum window size that fits the primary screen's available area.
QSize fun_GetSafeMinimumSize(int i_DesiredWidth, int i_DesiredHeight, int i_Padding = 16);
// The same over a given available area (none: the desired size unchanged).
QSize fun_GetSafeMinimumSizeFor(const std::optional<QRect>& u_Available, int i_DesiredWidth,
                                int i_DesiredHeight, int i_Padding = 16);

// Tests point the resource root at a folder of their own; an empty text restores the rule.
// Clears the style-sheet cache either way.
void fun_SetResourceRootForTesting(const QString& s_Root);
