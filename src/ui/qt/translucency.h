#pragma once

class QWidget;

// Whether the display can show a window's transparent parts as transparent. On X11 that
// takes a running compositing manager; without one, the transparent margin around a
// frameless dialog shows as a solid black band, so the dialogs leave it out there.
bool fun_CanDrawTranslucency();

// Gives a top-level window the outline of a rounded rectangle of the radius, kept as it
// resizes, so that its corners show whatever lies behind it without any translucency.
void fun_KeepRoundedWindowMask(QWidget* u_Window, int i_Radius);
