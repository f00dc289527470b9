#pragma once

// Keyboard use the pages share, installed once for the whole application:
// - Enter (or the keypad's Enter) on a focused button clicks it, as Space does;
// - when a dialog closes, the control that had the focus when it opened gets it back.
void fun_InstallKeyboardHelpers();

class QWidget;

// Where the keyboard starts on a page that is shown: its list when the list has rows (u_List
// none when it has none), else its search field; never the header's buttons.
void fun_FocusPageWork(QWidget* u_List, QWidget* u_SearchField);
