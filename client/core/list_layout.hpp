// What a generic list page shows for its kind, as data: toolbar buttons,
// filters, selection mode and column widths. Widget-free.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "client/core/tab_defs.hpp"

namespace velso::client {

// Button colours: accent, soft (accent_soft), ink, danger (#8B3A3A) and the
// paging pair (accent_soft, text ink).
enum class Tone { accent, soft, ink, danger, paging };

struct ButtonDef {
  std::string text;
  std::string command;  // the operation it runs, by name
  int width = 70;
  Tone tone = Tone::soft;
  bool writers_only = false;
};

// An entry when choices is empty, else a read-only choice box whose first
// choice is the initial one.
struct FilterDef {
  std::string name;
  std::string placeholder;
  std::vector<std::string> choices;
  int width = 100;
};

struct ListLayout {
  bool paged = false;         // "上一页", "下一页" and the page label
  bool multi_select = false;  // Ctrl/Shift selection
  std::vector<ButtonDef> left;   // after "查询" (and the paging pair)
  std::vector<ButtonDef> right;  // from the right edge inward
  std::vector<FilterDef> filters;
  std::vector<ButtonDef> filter_buttons;  // after the filters
  std::string double_click;               // command of a double-click, empty for none
  std::string footer;                     // note under the table
};

// Commands the page runs itself.
inline constexpr std::string_view CMD_QUERY = "query";
inline constexpr std::string_view CMD_PREV = "prev_page";
inline constexpr std::string_view CMD_NEXT = "next_page";

ListLayout list_layout(const TabDef& def);

// Initial width of a column in px (100 unless listed), and whether it takes
// a share of spare width.
int column_width(std::string_view key);
bool column_stretches(std::string_view key, bool is_last);
// The same for a column of one list kind: the groups list keeps its short
// names to their width and gives the spare width to 备注.
bool column_stretches(std::string_view kind, std::string_view key, bool is_last);
inline constexpr int kMinColumnWidth = 48;
// Widths of the columns of keys for an available width, their content
// unknown (fit_columns with no needs).
std::vector<int> fit_column_widths(const std::vector<std::string_view>& keys, int available);

// One column of a table fitted to its width: its listed width, whether it
// holds free text that may give up width, and the width its heading and
// cells need (0: unknown, the listed width stands in for it).
struct ColumnFit {
  int width = 100;
  bool stretch = false;
  int need = 0;
};
// The width a column's content asks for: its need (its listed width while
// that is unknown), never below kMinColumnWidth.
int content_width(const ColumnFit& column);
// The widths for an available width. Content first: every column as wide as
// its content needs (never below kMinColumnWidth). When that leaves width
// over, the stretching columns share it in proportion to their widths (the
// last column when none stretches), so that the columns fill the width
// exactly. When it does not fit, the stretching columns give up width, the
// widest first, down to their listed width (their need when smaller); when
// even that does not fit, every column keeps its need and the table scrolls,
// so that no text is cut for nothing.
std::vector<int> fit_columns(const std::vector<ColumnFit>& columns, int available);

}  // namespace velso::client
