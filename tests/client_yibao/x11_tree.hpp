// The X server's own view of the windows, read over a connection of the
// test's own: a process's windows by _NET_WM_PID and name, parents, the
// rectangle on the root window and the map state; and real pointer and key
// input through the server's XTEST extension, as a clerk's hands give it.
#pragma once
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <QRect>

namespace velso::testing {

class XTree {
 public:
  XTree() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    pid_ = atom("_NET_WM_PID");
    name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~XTree() { xcb_disconnect(c_); }
  XTree(const XTree&) = delete;
  XTree& operator=(const XTree&) = delete;

  bool ok() const { return root_ != 0; }
  xcb_window_t root() const { return root_; }

  std::vector<xcb_window_t> children(xcb_window_t w) const {
    std::vector<xcb_window_t> out;
    if (auto* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)) {
      xcb_window_t* kids = xcb_query_tree_children(r);
      out.assign(kids, kids + xcb_query_tree_children_length(r));
      std::free(r);
    }
    return out;
  }
  xcb_window_t parent(xcb_window_t w) const {
    xcb_window_t p = 0;
    if (auto* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)) {
      p = r->parent;
      std::free(r);
    }
    return p;
  }
  bool is_descendant(xcb_window_t w, xcb_window_t ancestor) const {
    for (xcb_window_t p = parent(w); p; p = parent(p))
      if (p == ancestor) return true;
    return false;
  }
  // The windows of a process whose name is the one given, anywhere in the tree.
  std::vector<xcb_window_t> windows_of(long long pid, const std::string& name) const {
    std::vector<xcb_window_t> out;
    walk(root_, [&](xcb_window_t w) {
      if (cardinal(w, pid_) == pid && text(w, name_) == name) out.push_back(w);
    });
    return out;
  }
  // The window's rectangle in root coordinates.
  std::optional<QRect> rect_on_root(xcb_window_t w) const {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (!g) return std::nullopt;
    QRect r(0, 0, g->width, g->height);
    std::free(g);
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    if (!t) return std::nullopt;
    r.moveTo(t->dst_x, t->dst_y);
    std::free(t);
    return r;
  }
  // XCB_MAP_STATE_UNMAPPED, _UNVIEWABLE or _VIEWABLE; -1 for a window that is gone.
  int map_state(xcb_window_t w) const {
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    if (!a) return -1;
    int s = a->map_state;
    std::free(a);
    return s;
  }

 private:
  xcb_atom_t atom(const char* name) const {
    xcb_atom_t a = 0;
    if (auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, uint16_t(std::strlen(name)), name), nullptr)) {
      a = r->atom;
      std::free(r);
    }
    return a;
  }
  long long cardinal(xcb_window_t w, xcb_atom_t prop) const {
    long long v = -1;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (r && xcb_get_property_value_length(r) == 4) v = *static_cast<uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return v;
  }
  std::string text(xcb_window_t w, xcb_atom_t prop) const {
    std::string v;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, utf8_, 0, 256), nullptr);
    if (r) v.assign(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
    std::free(r);
    return v;
  }
  template <class F>
  void walk(xcb_window_t w, const F& visit) const {
    for (xcb_window_t k : children(w)) {
      visit(k);
      walk(k, visit);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t pid_ = 0, name_ = 0, utf8_ = 0;
};

// Pointer clicks and key strokes made by the X server itself (XTEST), so
// that they reach whichever window the server routes them to. Xlib and
// its XTEST library are loaded at run time: the browser needs both, and
// their headers are not at hand.
class XInput {
 public:
  XInput() {
    x11_ = dlopen("libX11.so.6", RTLD_NOW);
    xtst_ = dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11_ || !xtst_) return;
    load(x11_, "XOpenDisplay", open_);
    load(x11_, "XCloseDisplay", close_);
    load(x11_, "XFlush", flush_);
    load(x11_, "XWarpPointer", warp_);
    load(x11_, "XStringToKeysym", keysym_);
    load(x11_, "XKeysymToKeycode", keycode_);
    load(xtst_, "XTestFakeButtonEvent", button_);
    load(xtst_, "XTestFakeKeyEvent", key_);
    if (open_ && close_ && flush_ && warp_ && keysym_ && keycode_ && button_ && key_) display_ = open_(nullptr);
  }
  ~XInput() {
    if (display_) close_(display_);
    if (xtst_) dlclose(xtst_);
    if (x11_) dlclose(x11_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The pointer to a point of the root window.
  void move_to(xcb_window_t root, int x, int y) {
    warp_(display_, 0, root, 0, 0, 0, 0, x, y);
    flush_(display_);
  }
  void click() {
    button_(display_, 1, 1, 0);
    button_(display_, 1, 0, 0);
    flush_(display_);
  }
  // Keys named as keysyms ("4", "Return").
  void type(const std::vector<const char*>& keys) {
    for (const char* k : keys) {
      const unsigned code = keycode_(display_, keysym_(k));
      key_(display_, code, 1, 0);
      key_(display_, code, 0, 0);
    }
    flush_(display_);
  }

 private:
  using Display = void;
  template <class F>
  static void load(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
  }
  void* x11_ = nullptr;
  void* xtst_ = nullptr;
  Display* display_ = nullptr;
  Display* (*open_)(const char*) = nullptr;
  int (*close_)(Display*) = nullptr;
  int (*flush_)(Display*) = nullptr;
  int (*warp_)(Display*, unsigned long, unsigned long, int, int, unsigned, unsigned, int, int) = nullptr;
  unsigned long (*keysym_)(const char*) = nullptr;
  unsigned char (*keycode_)(Display*, unsigned long) = nullptr;
  int (*button_)(Display*, unsigned, int, unsigned long) = nullptr;
  int (*key_)(Display*, unsigned, int, unsigned long) = nullptr;
};

}  // namespace velso::testing
