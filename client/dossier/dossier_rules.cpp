// The household dossier's rules.
#include "client/dossier/dossier_rules.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/core/code_words.hpp"
#include "client/core/place_words.hpp"
#include "client/core/tab_defs.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::dossier {

namespace {

using card::IDEO_SPACE;
using forms::text_of;

// Turns the records of a household dossier into the text lines, button lists and filtered arrays
// that its window shows. The functions keep no state and leave their input unchanged; changed
// arrays are returned as copies. Fields are read through small helpers that trim them, and an
// empty field becomes a dash or a fixed word, so a line keeps its shape when data is missing.
// Parts within a line are set apart by ideographic spaces.
const std::string kTwoSpaces = std::string(IDEO_SPACE) + IDEO_SPACE;

std::string trimmed(const json& r, std::string_view key) { return text::strip(text_of(r, key)); }
std::string dashed(const json& r, std::string_view key) { return dash(text_of(r, key)); }

using card::amount_text;
using card::join_parts;
using card::truthy_flag;

// "开始：{date}" and the remark after one ideographic space.
std::string start_line(const json& row) {
  // Ten characters keep the date part: "2024-05-01 08:30:00" becomes "2024-05-01". The cut comes
  // before dash, so a missing date reads "-".
  std::string line = "开始：" + dash(text::utf8_prefix(trimmed(row, "start_date"), 10));
  if (std::string remark = trimmed(row, "remark"); !remark.empty()) line += IDEO_SPACE + remark;
  return line;
}

std::string category_of(const json& attachment) {
  std::string c = trimmed(attachment, "category");
  return c.empty() ? "其他" : c;
}

}  // namespace

// Text made only of blanks counts as empty too; other text comes back trimmed.
std::string dash(std::string_view text) {
  std::string t = text::strip(text);
  return t.empty() ? "-" : t;
}

// n counts characters and not bytes, so a Chinese character is not split. The ellipsis comes on
// top of n: four characters cut at 3 give three and "…".
std::string cut_text(std::string_view text, size_t n) {
  if (text::utf8_length(text) <= n) return std::string(text);
  return text::utf8_prefix(text, n) + "…";
}

// Two passes with opposite conditions: the first takes the focused member, the second the rest in
// their old order, so nobody is lost or doubled. Ids 1, 2, 3 with focus 3 come out as 3, 1, 2. An
// id that matches no member leaves the order as it was.
json focus_first(const json& members, std::optional<long long> focus_rid) {
  json out = json::array();
  if (!members.is_array()) return out;
  if (focus_rid)
    for (const auto& m : members)
      if (card::record_id(m, "id") == focus_rid) out.push_back(m);
  for (const auto& m : members)
    if (!focus_rid || card::record_id(m, "id") != focus_rid) out.push_back(m);
  return out;
}

// The household's land_area replaces the value of each member object, even when it is null. If the
// household lacks the key, the members keep their own values.
json with_household_land(const json& members, const json& household) {
  if (!members.is_array() || !household.is_object()) return members;
  auto land = household.find("land_area");
  if (land == household.end()) return members;
  json out = members;
  for (auto& member : out)
    if (member.is_object()) member["land_area"] = *land;
  return out;
}

// Both conditions are needed, since the operations write and need a household to work on;
// otherwise the list is empty.
std::vector<FooterButton> footer_buttons(bool can_write, bool has_hid) {
  if (!can_write || !has_hid) return {};
  return {{"登记巡查", Tone::accent, FooterOp::visit},   {"户主变更", Tone::accent, FooterOp::change_head},
          {"分户", Tone::accent, FooterOp::split},       {"合户", Tone::accent, FooterOp::merge},
          {"空挂/分离", Tone::soft, FooterOp::flags},    {"户主耕地", Tone::soft, FooterOp::land},
          {"设小组", Tone::soft, FooterOp::group},       {"上传附件", Tone::soft, FooterOp::upload},
          {"新增成员", Tone::ink, FooterOp::add_member}};
}

std::vector<std::string> registration_lines(const json& h, size_t living) {
  std::string count = trimmed(h, "member_count");
  // The stored count wins; the number of living members passed in is used only when the record has
  // none.
  if (count.empty()) count = std::to_string(living);
  std::string group = trimmed(h, "group_name");
  std::string tags = trimmed(h, "special_tags");
  std::vector<std::string> flags;
  if (truthy_flag(h, "is_vacant")) flags.push_back("空挂户");
  if (truthy_flag(h, "is_separated")) flags.push_back("人户分离");
  // A missing area is passed on as null, so land_area_text alone decides how that is worded.
  const json land = h.is_object() && h.contains("land_area") ? h["land_area"] : json(nullptr);
  return {
      text::join({"户号：" + dashed(h, "household_no"), "户主：" + dashed(h, "head_name"), "人口数：" + count},
                 kTwoSpaces),
      text::join({"户主耕地：" + card::land_area_text(land), "村民小组：" + (group.empty() ? std::string("未分组") : group),
                  "专项：" + (tags.empty() ? std::string("无") : tags)},
                 kTwoSpaces),
      text::join({"标记：" + (flags.empty() ? std::string("无") : text::join(flags, "、")),
                  "实际住址：" + dashed(h, "actual_address")},
                 kTwoSpaces),
      "备注：" + dashed(h, "remark"),
  };
}

std::vector<std::string> house_lines(const json& dossier) {
  // Has to be const and live as long as the two references below: both arms of the conditional are
  // then const json lvalues, and h and house refer to the data without a copy.
  const json none;
  const json& h = dossier.is_object() && dossier.contains("household") ? dossier["household"] : none;
  const json& house = dossier.is_object() && dossier.contains("house") ? dossier["house"] : none;
  const std::string label = trimmed(h, "house_address");
  // Without a linked house there is one line, the household's own address text or a fixed phrase;
  // with a house there are two.
  if (!house.is_object()) return {label.empty() ? std::string("未关联房屋") : label};
  std::string building = trimmed(house, "building"), unit = trimmed(house, "unit");
  std::string place = join_parts({building_label(building), unit_label(unit),
                                 trimmed(house, "room_no")},
                                " ");
  std::string address = trimmed(house, "address");
  // The house's own address comes first, the household's house_address is the substitute, and dash
  // covers the case that both are empty.
  if (address.empty()) address = label;
  return {dash(place), "地址：" + dash(address)};
}

// Always two lines: the allowance data, then the start date with the remark.
std::vector<std::string> dibao_lines(const json& row) {
  return {text::join({"类别：" + dashed(row, "category"), "人数：" + dashed(row, "member_count"),
                      "月金：" + dash(amount_text(row, "monthly_amount"))},
                     IDEO_SPACE),
          start_line(row)};
}

std::vector<std::string> tekun_lines(const json& row) {
  return {text::join({"供养：" + dashed(row, "support_type"), "月金：" + dash(amount_text(row, "monthly_amount"))}, IDEO_SPACE),
          start_line(row)};
}

json attachments_of_focus(const json& attachments, std::optional<long long> focus_rid) {
  json out = json::array();
  if (!attachments.is_array()) return out;
  for (const auto& a : attachments) {
    const std::string type = trimmed(a, "entity_type");
    // Household attachments are kept whoever is in focus. A resident's are kept only for the
    // focused resident: with focus 5, entity_id 5 stays and 6 is dropped, and with no focus all
    // resident attachments are dropped.
    if (type == "household" || (focus_rid && type == "resident" && card::record_id(a, "entity_id") == focus_rid))
      out.push_back(a);
  }
  return out;
}

std::string visit_line(const json& v) {
  std::string line = join_parts({text::utf8_prefix(trimmed(v, "visit_date"), 10), trimmed(v, "visit_type"),
                                trimmed(v, "resident_name"), trimmed(v, "reason")},
                               IDEO_SPACE);
  // The arrow is added only with a result, so an unfinished visit does not end in a bare arrow.
  if (std::string result = trimmed(v, "result"); !result.empty()) line += " → " + result;
  return line;
}

std::string change_line(const json& c, bool with_detail) {
  std::string line = join_parts({trimmed(c, "created_at"), action_word(trimmed(c, "action"))}, IDEO_SPACE);
  const std::string field = field_word(trimmed(c, "field_name"), trimmed(c, "field_label"));
  const std::string old_value = text_of(c, "old_value"), new_value = text_of(c, "new_value");
  // One non-empty part of the three is enough, so setting a value for the first time still shows,
  // with nothing before the arrow: "→5".
  if (!field.empty() || !old_value.empty() || !new_value.empty())
    line += IDEO_SPACE + field + " " + old_value + "→" + new_value;
  if (with_detail)
    if (std::string detail = trimmed(c, "detail"); !detail.empty()) line += IDEO_SPACE + detail;
  return line;
}

std::string attachment_button_text(const json& a) {
  // The cut applies to the whole text, so the category in brackets uses up part of the length left
  // for the file name.
  return cut_text("[" + category_of(a) + "] " + text_of(a, "file_name"));
}

// Unlike the button text this one is not shortened, and it carries the id, which tells files of
// the same name apart.
std::string attachment_label_text(const json& a) {
  return "#" + text_of(a, "id") + " [" + category_of(a) + "] " + text_of(a, "file_name");
}

}  // namespace velso::client::dossier
