#pragma once

// Pieces the file and folder rows (and the log rows) share.

#include <QString>

#include <optional>

class QLabel;
class QScrollArea;
class QWidget;

// The height of every row of the backed-up files list, folders and files alike.
inline constexpr int C_i_ListRowHeight = 50;

// The text of components.qss; empty when it is missing or unreadable.
QString fun_ComponentsStyleSheet();
// Sets components.qss on a row; a failure to load or set it is ignored.
void fun_ApplyComponentsStyleSheet(QWidget* u_Row);
// A glyph label of the fixed 24 px column, drawn from a colour emoji font when there is one.
QLabel* fun_MakeGlyphLabel(const QString& s_Glyph, QWidget* u_Parent);
// A tooltip that shows the text as it is, never as markup.
QString fun_PlainToolTip(const QString& s_Text);
// A widget's column widths shared by the list header and the rows.
void fun_SetColumnWidth(QWidget* u_Widget, int i_Min, int i_Max);
// A plain-text label of a row's column.
QLabel* fun_MakeColumnLabel(const QString& s_Text, const QString& s_ObjectName, int i_Min, int i_Max,
                            QWidget* u_Parent);
// Keeps the header's columns over the rows' columns: while the list's vertical scroll bar
// shows, the rows are narrower by its width, so the header's right margin grows by as much.
void fun_AlignHeaderWithScrollBar(QWidget* u_Header, QScrollArea* u_Scroll);

// The row a list's keyboard goes to for a key: Up, Down, Page Up (i_PageRows rows), Page Down,
// Home or End, held within the list's i_RowCount rows (i_Current -1: the keyboard is on none
// yet, and Down goes to the first). None for any other key, or for a list without rows.
std::optional<int> fun_RowForKey(int i_Key, int i_Current, int i_RowCount, int i_PageRows);
// Marks the row the keyboard is on, or takes the mark away; the sheets read the property
// keyboardCurrent when the row is polished again.
void fun_MarkKeyboardRow(QWidget* u_Row, bool b_Current);
