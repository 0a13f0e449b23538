/*
 * Finds, measures, resizes and closes windows of an X server through one Xlib connection. The
 * caller has to check isOpen() first, since the other methods use the display without testing it.
 * A window id comes from findWindow(), which searches the tree below the default root window, and
 * goes into the other calls; 0 means none was found.
 */
#include "x11_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ternova::x11 {
namespace {

Display* asDisplay(void* d) {
  return static_cast<Display*>(d);
}

// Searches depth first: a child is tested before its own descendants, and those before the next
// sibling. Window managers often put client windows inside frames, so looking at the top level
// alone would not do.
Window search(Display* display, Window parent, const std::string& title) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      XWindowAttributes attributes;
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
    if (found == 0) found = search(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

Connection::Connection() : display_(XOpenDisplay(nullptr)) {}

Connection::~Connection() {
  if (display_ != nullptr) XCloseDisplay(asDisplay(display_));
}

unsigned long Connection::findWindow(const std::string& title) {
  Display* d = asDisplay(display_);
  return search(d, DefaultRootWindow(d), title);
}

WindowGeometry Connection::geometry(unsigned long window) {
  Display* d = asDisplay(display_);
  WindowGeometry g;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, window, &attributes)) return g;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // corner is translated to root coordinates.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  return g;
}

void Connection::moveResize(unsigned long window, const WindowGeometry& geometry) {
  Display* d = asDisplay(display_);
  XMoveResizeWindow(d, window, geometry.x, geometry.y, static_cast<unsigned>(geometry.width),
                    static_cast<unsigned>(geometry.height));
  // Xlib buffers requests, and no reply is awaited here that would send them out.
  XFlush(d);
}

void Connection::requestClose(unsigned long window) {
  Display* d = asDisplay(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window, which then
  // decides itself whether to close.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

}  // namespace ternova::x11
