#pragma once

// Start-up of the desktop program: Qt's process-wide settings, the root window and
// the event loop.

#include <QByteArray>
#include <QWidget>

#include <memory>
#include <optional>

// Exactly "1" selects the legacy window flow; anything else (or unset) the shell.
bool fun_IsLegacyWindowFlowValue(const std::optional<QByteArray>& s_Value);
bool fun_IsLegacyWindowFlow();

// Everything that must happen before the application object exists: the scale-factor
// variable, the English (United States) locale, pass-through high-DPI rounding.
void fun_PrepareQt();

// The root window: the shell, or a stand-alone login window in the legacy flow.
std::unique_ptr<QWidget> fun_CreateRootWindow();

// Sets up libcurl before any thread exists, prepares Qt, creates the application from the arguments as they
// are, shows the root window and runs the event loop; answers the loop's code.
int fun_Main(int argc, char** argv);
