// The sizing rules of the client's dialogs, as pure functions of the
// preferred size, the main page's size and the screen.
#pragma once
#include <string_view>

namespace velso::client {

struct Size2 {
  int w = 0, h = 0;
  bool operator==(const Size2&) const = default;
};

// "WxH" (blanks ignored, any letter case); 520 x 680 when it does not parse.
Size2 parse_dialog_size(std::string_view text);
// Minimums of a dialog shell of preferred size W x H.
Size2 shell_minimums(Size2 preferred);

struct DialogFit {
  Size2 size;     // applied width and height
  int left = 0, top = 0;
  Size2 minimum;  // the window's minimum size
  bool operator==(const DialogFit&) const = default;
};

// screen: 0 x 0 when unknown (1366 x 768 is assumed); main_page: the main
// page's current size (ignored below 600 x 400).
DialogFit fit_dialog_geometry(Size2 screen, Size2 main_page, Size2 preferred, int min_w = 420, int min_h = 320);

// The size asked for by the person card and the household dossier: 92 % of
// the main window's width and 90 % of its height, the window counted as at
// least 1100 x 700 (1280 x 780 when unreadable, 0 or less).
Size2 record_window_size(Size2 main_window);

}  // namespace velso::client
