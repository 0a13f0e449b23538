// A little of Xlib for the host test, kept apart because X11's macros clash
// with Qt's and GoogleTest's names.
#pragma once

#include <memory>
#include <string>

namespace ternova::x11 {

/// Geometry of a window in root coordinates.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

/// A connection to the X server named by DISPLAY.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool isOpen() const noexcept { return display_ != nullptr; }
  /// A viewable window named `title` anywhere in the tree, or 0.
  unsigned long findWindow(const std::string& title);
  WindowGeometry geometry(unsigned long window);
  /// Moves and resizes the window as a user dragging it would have it.
  void moveResize(unsigned long window, const WindowGeometry& geometry);
  /// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
  void requestClose(unsigned long window);

 private:
  void* display_;
};

}  // namespace ternova::x11
