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
inline constexpr int kMinColumnWidth = 48;
// Widths of the columns for an available width: the initial widths, with
// spare width shared among the stretching columns in proportion to their
// initial widths.
std::vector<int> fit_column_widths(const std::vector<std::string_view>& keys, int available);

// One column of a table fitted to its width: its initial width, whether it
// takes spare width, and the width its heading and cells need (0: unknown).
struct ColumnFit {
  int width = 100;
  bool stretch = false;
  int need = 0;
};
// The widths for an available width: no column narrower than its initial
// width or kMinColumnWidth; a column that does not stretch as wide as its
// content needs; spare width first to the stretching columns whose content
// needs it, then to all stretching ones in proportion to their initial
// widths (the last column when none stretches), so that the columns fill the
// width exactly whenever they fit in it.
std::vector<int> fit_columns(const std::vector<ColumnFit>& columns, int available);

}  // namespace velso::client
