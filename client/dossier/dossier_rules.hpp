// The household dossier's rules, free of widgets: the lines of its
// registration, house and relief sections, the focus order of the member
// cards, the footer by role, and the lines of the three history columns.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"
#include "client/core/list_layout.hpp"

namespace velso::client::dossier {

// The trimmed text, "-" when empty.
std::string dash(std::string_view text);
// At most n characters (not bytes); a longer text is cut to n and gets "…".
std::string cut_text(std::string_view text, size_t n = 36);

// The members with the focus resident first, the others in their order.
json focus_first(const json& members, std::optional<long long> focus_rid);
// The members, each carrying the household's land area (the head's card
// shows it), so the card and the registration line read one value.
json with_household_land(const json& members, const json& household);

// The footer's operations, left to right; "关闭" sits apart on the right.
enum class FooterOp { visit, change_head, split, merge, flags, land, group, upload, add_member };
struct FooterButton {
  std::string text;
  Tone tone;
  FooterOp op;
};
std::vector<FooterButton> footer_buttons(bool can_write, bool has_hid);

// Section "户籍户" of a dossier reply; living: the number of living members.
std::vector<std::string> registration_lines(const json& household, size_t living);
// Section "房屋".
std::vector<std::string> house_lines(const json& dossier);
// Sections "低保信息" and "特困信息" of the register rows.
std::vector<std::string> dibao_lines(const json& row);
std::vector<std::string> tekun_lines(const json& row);

// The history columns.
// Attachments of the household and, given a focus resident, of that resident only.
json attachments_of_focus(const json& attachments, std::optional<long long> focus_rid);
std::string visit_line(const json& visit);
std::string change_line(const json& change, bool with_detail);
// "[{category}] {file_name}" cut to 36, the category "其他" when empty.
std::string attachment_button_text(const json& attachment);
// "#{id} [{category}] {file_name}".
std::string attachment_label_text(const json& attachment);

}  // namespace velso::client::dossier
