// The list definitions of the client (TAB_DEFS), the column headings
// (COL_LABELS) and the relation choice list, as constant data free of widgets.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace velso::client {

struct Field {
  std::string_view key, label;
};

// One list kind. Base rows have mode, special rows pick and extra_fields,
// the four roster rows team_type.
struct TabDef {
  std::string_view kind, title, group, add_label, hint;
  std::string_view mode;       // "resident", "household", "house", "group" or empty
  std::string_view pick;       // "resident", "household" or empty
  std::string_view team_type;  // roster rows only
  std::span<const std::string_view> columns;
  std::span<const Field> extra_fields;
  std::span<const Field> headings;  // list headings of this kind that COL_LABELS gives otherwise
};

inline constexpr std::size_t kTabDefCount = 18;
inline constexpr std::size_t kColLabelCount = 83;
inline constexpr std::size_t kHeadRelationCount = 54;

// Constant-initialised: safe to read from other static initialisers.
extern const std::array<TabDef, kTabDefCount> TAB_DEFS;
extern const std::array<Field, kColLabelCount> COL_LABELS;
extern const std::array<std::string_view, kHeadRelationCount> HEAD_RELATION_OPTIONS;

// The 14 special rows (from committee_members on).
std::span<const TabDef> special_tabs();

// The row of a kind, nullptr for a kind without one.
const TabDef* find_tab_def(std::string_view kind);
// COL_LABELS of a key; empty when it has none.
std::string_view col_label(std::string_view key);
// The heading of a column of the row: its extra-field label, else its own
// heading, else COL_LABELS, else the key itself.
std::string_view column_heading(const TabDef& def, std::string_view key);

}  // namespace velso::client
