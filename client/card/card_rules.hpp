// The person card's rules, free of widgets: the age text, the relatives'
// role words and titles, the household and identity lines, the chip values,
// the copy toast, the frame colours, and the geometry of the column flow
// and of the card grid.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "client/core/json.hpp"
#include "client/core/theme.hpp"

namespace velso::client::card {

inline constexpr const char* IDEO_SPACE = "\u3000";

// "{age}岁" from the birth date's first 10 characters, else from the
// ID-card number; empty when neither gives an age or it would be negative.
std::string age_text(std::string_view birth_date, std::string_view id_card, const Date& today);

// Parts joined by sep, empty ones left out.
std::string join_parts(const std::vector<std::string>& parts, std::string_view sep = IDEO_SPACE);
// A record's flag: true, a non-zero number, or a text other than "", "0" and "false".
bool truthy_flag(const json& record, std::string_view key);
// A field as a number in its shortest form; "" when empty, the raw text when not a number.
std::string amount_text(const json& record, std::string_view key);

// A benefit's field: a served benefit names its type and label
// benefit_type and benefit_label, a short one type and label (trimmed).
std::string benefit_field(const json& benefit, const char* served, const char* short_key);

// A positive id of a record's field (a number or its text), else none.
std::optional<long long> record_id(const json& record, std::string_view key);

// A relation to head of "户主" (trimmed).
bool is_head(const json& member);
bool is_deceased(const json& member);
// Deleted into the recycle bin (deleted_at set).
bool is_recycled(const json& member);
// Party statuses that may be bound to a branch from the card.
bool is_full_or_probation(std::string_view party_status);

// The chips' values.
std::string chip_gender(const json& member);
// The land area as the card shows it: "{area} 亩".
std::string land_area_text(const json& value);

// The relatives of a family reply in the card's order (groups 父母, 配偶,
// 子女, 孙子女, 兄弟姐妹, 其他; parents father, mother, others), with their group.
std::vector<std::pair<std::string, json>> ordered_relatives(const json& family);
std::string role_word(const json& item, std::string_view group);
// The first line of a relative's block.
std::string relative_title(const json& item, std::string_view group);
// Inferred entries (through the relation to head or another relative) have
// no link to cancel.
bool can_unlink(const json& item);

// The household block's lines of a dossier reply.
std::vector<std::string> household_lines(const json& dossier);
// The lines of "身份与待遇"; extras as _make_person_card receives them.
std::vector<std::string> identity_lines(const json& member, const json& extras);
// The lines under the chips (birth and status, tags, death, remark).
std::vector<std::string> detail_lines(const json& member, bool deceased);
// A member row of the household sections.
std::string member_row_text(const json& member);

// The toast after a copy, and which texts copy at all.
bool copyable(std::string_view text);
std::string copy_toast_text(std::string_view field, std::string_view text);

struct FrameColours {
  std::string fill, border;
  int border_width = 1;
};
FrameColours card_colours(const Palette& p, bool deceased, bool focus, bool head);

// The column flow of the household and family blocks.
inline constexpr int kBlockHeight = 30;
struct FlowPlan {
  int columns = 0;  // 0: too narrow, nothing is flowed
  int column_width = 0;
  int height = 0;  // the panel's height
  int limit = 0;   // a column is full at this height
  int wrap = 0;    // width of wrapped texts
};
// right_width: the right column's width; window_width, left_width: the
// fallback when the right column reports under 120; focus_height: the
// focus card's requested height.
FlowPlan flow_plan(int right_width, int window_width, int left_width, int focus_height);
// Blocks per column: each counts kBlockHeight; the last column takes the rest.
std::vector<int> flow_counts(int blocks, int columns, int limit);
// The left column's width after a window resize to window_width: 32 %
// bounded to 300 … 400; 0 below 400.
int left_column_width(int window_width);

// The card grid.
struct GridPlan {
  int columns = 1;
  int card_width = 0;
};
GridPlan grid_plan(int frame_width, int window_width, int max_cols, int min_card_w, int max_card_w);

}  // namespace velso::client::card
