// Dialog sizing rules.
#include "client/core/dialog_geometry.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace velso::client {

namespace {

// A whole number with an optional sign, as the whole text.
bool parse_int(std::string_view s, int* out) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Both tests are needed: ec catches overflow and text without digits, while the pointer test
  // refuses trailing characters such as "12px".
  return ec == std::errc() && p == s.data() + s.size();
}

// Rounds down for negative values too: -3 gives -2, where plain division would give -1.
int floor_div2(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

Size2 parse_dialog_size(std::string_view text) {
  std::string t;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') continue;
    t.push_back(ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch);
  }
  auto x = t.find('x');
  Size2 s;
  if (x == std::string::npos || !parse_int(std::string_view(t).substr(0, x), &s.w) ||
      !parse_int(std::string_view(t).substr(x + 1), &s.h))
    return {520, 680};
  return s;
}

// The minimum width never exceeds the preferred one, but the minimum height is at least 360: 500 x
// 400 gives 360 x 400, and 800 x 700 gives 640 x 480.
Size2 shell_minimums(Size2 p) {
  int min_w = std::min(p.w < 560 ? 360 : 640, p.w);
  int min_h = p.h < 480 ? std::max(p.h, 360) : 480;
  return {min_w, min_h};
}

// With a 1366 x 768 screen, a 1280 x 780 main page and 1200 x 900 preferred, the page limits
// height to 717, the screen then to 696, and the dialog lands at left 83, top 26.
DialogFit fit_dialog_geometry(Size2 screen, Size2 main_page, Size2 preferred, int min_w, int min_h) {
  if (screen.w <= 0 || screen.h <= 0) screen = {1366, 768};
  int pw = preferred.w, ph = preferred.h;
  if (main_page.w >= 600 && main_page.h >= 400) {
    pw = std::min(pw, main_page.w * 94 / 100);
    ph = std::min(ph, main_page.h * 92 / 100);
  }
  // The screen margins yield to the caller's minimum, so on a very small screen the dialog may be
  // larger than the screen.
  int max_w = std::max(screen.w - 48, min_w);
  int max_h = std::max(screen.h - 72, min_h);
  DialogFit f;
  f.size.w = std::max(min_w, std::min(pw, max_w));
  f.size.h = std::max(min_h, std::min(ph, max_h));
  f.left = std::max(0, floor_div2(screen.w - f.size.w));
  f.top = std::max(0, floor_div2(screen.h - f.size.h) - 10);
  f.minimum = {std::min(min_w, f.size.w), std::min(min_h, f.size.h)};
  return f;
}

Size2 record_window_size(Size2 main_window) {
  Size2 m = main_window;
  // One unusable side replaces both, so the two figures always belong to the same window size.
  if (m.w <= 0 || m.h <= 0) m = {1280, 780};
  m.w = std::max(m.w, 1100);
  m.h = std::max(m.h, 700);
  return {m.w * 92 / 100, m.h * 90 / 100};
}

}  // namespace velso::client
