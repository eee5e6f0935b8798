/*
 * Empties the two X11 title properties of a top-level window by writing to the X server over Qt's
 * own XCB connection, so Qt still holds the empty title it was given. Without XCB support it
 * compiles to a no-op.
 */
#include "X11WindowTitle.h"

#include <QGuiApplication>
#include <QWidget>

#ifdef CORVELLIAN_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>
#endif

void x11::clearWindowTitle(QWidget *window)
{
#if defined(CORVELLIAN_HAVE_XCB) && QT_CONFIG(xcb)
    if (!window || !window->isWindow() || !window->windowTitle().isEmpty())
        return;
    auto *x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x || !x->connection())
        return;
    xcb_connection_t *c = x->connection();
    auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *reply
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    const auto id = xcb_window_t(window->winId());
    // Replacing with zero elements leaves the property present but empty, which is not the same as
    // deleting it.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    const xcb_atom_t netName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (netName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, netName, utf8, 8, 0, "");
    // XCB only queues requests; the flush sends them now.
    xcb_flush(c);
#else
    (void)window;
#endif
}
