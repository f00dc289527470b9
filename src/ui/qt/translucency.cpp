/*
 * Tells whether the desktop can show see-through windows, and cuts a window to a rounded outline
 * by a mask, which needs no compositing. The two entry points do not call each other; the caller
 * combines them. Only the xcb platform needs a question to the X server, asked afresh on each
 * call.
 */
#include "ui/qt/translucency.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>

#if defined(QUORVEL_HAVE_XCB)
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace {

class RoundedWindowMask : public QObject {
public:
    RoundedWindowMask(QWidget* u_Window, int i_TheRadius) : QObject(u_Window), i_Radius(i_TheRadius) {
        u_Window->installEventFilter(this);
    }

    // A mask does not follow the window's size, so it is rebuilt on each resize and show.
    // Returning false passes the event on to the window. The cast holds because the constructor
    // installs the filter on a QWidget only.
    bool eventFilter(QObject* u_Watched, QEvent* u_Event) override {
        if (u_Event->type() == QEvent::Resize || u_Event->type() == QEvent::Show) {
            auto* u_Window = static_cast<QWidget*>(u_Watched);
            QPainterPath u_Outline;
            u_Outline.addRoundedRect(QRectF(u_Window->rect()), i_Radius, i_Radius);
            u_Window->setMask(QRegion(u_Outline.toFillPolygon().toPolygon()));
        }
        return false;
    }

private:
    int i_Radius;
};

#if defined(QUORVEL_HAVE_XCB)
// A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
bool fun_X11HasCompositor() {
    auto* u_X11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* u_Connection = u_X11 ? u_X11->connection() : nullptr;
    if (!u_Connection) return false;
    const char* s_Atom = "_NET_WM_CM_S0";
    // The 0 asks the server to create the atom if it does not exist, so without a compositor the
    // owner query still runs and reports XCB_NONE. Both replies are allocated by xcb and freed
    // here.
    xcb_intern_atom_reply_t* u_Atom = xcb_intern_atom_reply(
        u_Connection, xcb_intern_atom(u_Connection, 0, static_cast<uint16_t>(std::strlen(s_Atom)), s_Atom),
        nullptr);
    if (!u_Atom) return false;
    const xcb_atom_t i_Atom = u_Atom->atom;
    std::free(u_Atom);
    xcb_get_selection_owner_reply_t* u_Owner =
        xcb_get_selection_owner_reply(u_Connection, xcb_get_selection_owner(u_Connection, i_Atom), nullptr);
    if (!u_Owner) return false;
    const bool b_Owned = u_Owner->owner != XCB_NONE;
    std::free(u_Owner);
    return b_Owned;
}
#endif

}  // namespace

// The window owns the filter as its child, so the pointer is not kept.
void fun_KeepRoundedWindowMask(QWidget* u_Window, int i_Radius) {
    if (u_Window) new RoundedWindowMask(u_Window, i_Radius);
}

bool fun_CanDrawTranslucency() {
    // Wayland, Windows, macOS and the offscreen renderer always compose windows.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
#if defined(QUORVEL_HAVE_XCB)
    return fun_X11HasCompositor();
#else
    return false;  // X11 without the means to ask: draw what shows everywhere
#endif
}
