#pragma once

// Keyboard use the pages share, installed once for the whole application:
// - Enter (or the keypad's Enter) on a focused button clicks it, as Space does;
// - when a dialog closes, the control that had the focus when it opened gets it back.
void fun_InstallKeyboardHelpers();
