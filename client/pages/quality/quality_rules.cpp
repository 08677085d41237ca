// The duplicate, check-up and big-screen rules (see quality_rules.hpp).
#include "client/pages/quality/quality_rules.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "client/core/code_words.hpp"
#include "client/workbench/workbench_rules.hpp"
#include "util/text.hpp"

namespace velso::client::quality {

namespace {

const char* const kIdeographicSpace = "\u3000";

std::string label_in(const std::map<std::string, std::string>& labels, const std::string& type) {
  auto it = labels.find(type);
  return it == labels.end() ? type : it->second;
}

const std::map<std::string, std::string> kDuplicateLabels = {{"exact_id_card", "身份证完全相同"},
                                                             {"name_birth", "同名同生日"},
                                                             {"name_phone_tail", "同名同手机尾号"},
                                                             {"same_addr_name", "同址不同户同名"}};
const std::map<std::string, std::string> kCheckupLabels = {
    {"missing_head", "缺户主"},          {"missing_id_card", "无身份证"},
    {"invalid_id_card", "身份证异常"},   {"orphan_resident", "未挂户"},
    {"separated_no_address", "人户分离无住址"}, {"vacant_ok", "空挂户提示"},
    {"special_unlinked", "专项未关联"},  {"head_name_mismatch", "户主姓名不一致"}};

// A scalar as its text: strings as they are, numbers written out, null empty.
std::string cell(const json& obj, const char* key) {
  // A non-object, an absent key and null all give an empty text. Other values are written as JSON:
  // 12 becomes "12", true becomes "true".
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A count that cannot be read shows as 0.
std::string count_text(const json& obj, const char* key) { return std::to_string(count_at(obj, key).value_or(0)); }

// "label count" of each summary entry the filter keeps.
std::vector<std::string> summary_parts(const json& reply, std::string (*label)(const std::string&), const char* skip) {
  // Returns an empty list when the reply has no summary object, or when the filter leaves nothing;
  // the callers then put their "nothing found" words in its place.
  std::vector<std::string> parts;
  if (!reply.is_object() || !reply.contains("summary") || !reply["summary"].is_object()) return parts;
  for (const auto& [type, n] : reply["summary"].items()) {
    // Only the check-up passes a kind to skip; the duplicates pass null and keep each entry.
    if (skip && type == skip) continue;
    // A count sent as a string is taken as it is, since dump would put quotes around it.
    parts.push_back(label(type) + " " + (n.is_string() ? n.get<std::string>() : n.dump()));
  }
  return parts;
}

json list_at(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_array() ? obj[key] : json::array();
}

}  // namespace

std::string duplicate_label(const std::string& type) { return label_in(kDuplicateLabels, type); }
std::string checkup_label(const std::string& type) { return label_in(kCheckupLabels, type); }

// For total_groups 2 and a summary of name_birth 2 the line reads "共 2 组", then "同名同生日 2". The
// total and the parts come from separate fields of the reply and are not checked against each
// other.
std::string duplicate_summary(const json& reply) {
  std::vector<std::string> parts{"共 " + count_text(reply, "total_groups") + " 组"};
  std::vector<std::string> found = summary_parts(reply, duplicate_label, nullptr);
  if (found.empty()) found.push_back("未发现疑似重复");
  parts.insert(parts.end(), found.begin(), found.end());
  return text::join(parts, kIdeographicSpace);
}

std::string checkup_summary(const json& reply) {
  auto score = count_at(reply, "score");
  // A missing score shows "-", so that it is not mistaken for a score of 0; a missing total does
  // show 0.
  std::vector<std::string> parts{"健康分 " + (score ? std::to_string(*score) : std::string("-")),
                                 "问题 " + count_text(reply, "total") + " 项"};
  std::vector<std::string> found = summary_parts(reply, checkup_label, "vacant_ok");
  // Since vacant_ok is skipped, a reply with that kind alone also ends up here, even though its
  // total may be above 0.
  if (found.empty()) found.push_back("数据较完整");
  parts.insert(parts.end(), found.begin(), found.end());
  return text::join(parts, kIdeographicSpace);
}

std::vector<std::string> duplicate_row_cells(const json& group) {
  std::vector<std::string> names, ids;
  for (const auto& member : list_at(group, "items")) {
    // The two limits are separate: a group of ten members shows six names and eight ids, with no
    // mark that some are left out. A member without a name still uses up a place, as an empty
    // text.
    if (names.size() < 6) names.push_back(cell(member, "name"));
    if (ids.size() < 8) ids.push_back(cell(member, "id"));
  }
  return {cell(group, "severity"), duplicate_label(cell(group, "type")), cell(group, "title"), text::join(names, "、"),
          text::join(ids, ",")};
}

std::vector<std::string> checkup_row_cells(const json& item) {
  return {cell(item, "severity"), checkup_label(cell(item, "type")), cell(item, "title"),
          record_ref_word(cell(item, "ref_type"), cell(item, "ref_id"))};
}

Jump duplicate_jump(const json& group) {
  json members = list_at(group, "items");
  // The first member is indexed below, so an empty or absent list has to leave first, as a jump to
  // nowhere.
  if (members.empty()) return {};
  // Only the first member decides. An id of 0 or less counts as no household and leads to the
  // residents page.
  if (auto hid = count_at(members[0], "household_id"); hid && *hid > 0) return {Jump::dossier, *hid, {}};
  return {Jump::residents, 0, {}};
}

Jump checkup_jump(const json& item) {
  const std::string go = cell(item, "goto");
  if (go.empty()) return {};
  // A households finding without a positive ref_id falls through both tests to the last line and
  // opens the plain households list: goto "households" with ref_id 0 gives show with kind
  // "households".
  if (go == "households")
    if (auto ref = count_at(item, "ref_id"); ref && *ref > 0) return {Jump::dossier, *ref, {}};
  if (go == "residents") return {Jump::residents, 0, {}};
  return {Jump::show, 0, go};
}

// The position in this list is the card's index in AnalyticsScreen, whose label and card arrays
// hold exactly six. Adding an entry means enlarging those arrays too, or the constructor writes
// past their end.
const std::vector<ScreenCard> SCREEN_CARDS = {
    {"living", "在世居民", "residents", {{"life_status", "在世"}}},
    {"households", "户籍户", "households", {}},
    {"houses", "房屋", "houses", {}},
    {"visits_month", "本月巡查", "visits", {}},
    {"disputes_open", "未办结诉求", "disputes", {{"status", "未办结"}}},
    {"deceased", "已故档案", "residents", {{"life_status", "去世"}}},
};

namespace {

std::vector<Bar> bars_of(const json& screen, const char* list, const char* label_key, const char* value_key) {
  std::vector<Bar> out;
  // An entry without a readable value stays in the list as a bar of 0, so the panel still shows
  // its label.
  for (const auto& e : list_at(screen, list)) out.push_back({cell(e, label_key), count_at(e, value_key).value_or(0)});
  return out;
}

}  // namespace

std::vector<Bar> age_bars(const json& screen) { return bars_of(screen, "age_groups", "label", "count"); }
std::vector<Bar> special_bars(const json& screen) { return bars_of(screen, "specials", "label", "count"); }
std::vector<Bar> trend_bars(const json& screen) { return bars_of(screen, "trends", "month", "visits"); }

std::vector<Bar> grid_bars(const json& screen) {
  std::vector<Bar> out;
  for (const auto& g : list_at(screen, "grid_heat")) {
    std::string name = cell(g, "name");
    // A grid with id 3 and no name is labelled "网格3".
    if (name.empty()) name = "网格" + cell(g, "id");
    long long rate = 0;
    // Only a JSON number is read: 87.9 becomes 87, while a rate sent as text stays 0.
    if (g.is_object() && g.contains("visit_rate") && g["visit_rate"].is_number())
      rate = static_cast<long long>(std::floor(g["visit_rate"].get<double>()));
    out.push_back({name, rate});
  }
  return out;
}

long long bar_scale(const std::vector<Bar>& bars) {
  // Starting at 1 keeps the scale usable as a divisor for an empty list or one with only zeros.
  long long largest = 1;
  for (const Bar& b : bars) largest = std::max(largest, b.value);
  return largest;
}

int bar_width(long long value, long long largest) {
  largest = std::max(1LL, largest);
  // Multiplying before dividing keeps the integer result from dropping to 0: 30 of 80 gives 240 *
  // 30 / 80 = 90 pixels. 1 of 100 gives 2 and is raised to 6, so small and zero values stay
  // visible. The result stays within the track only if value is not above largest, which bar_scale
  // ensures for bars of the same list.
  return static_cast<int>(std::max<long long>(kBarMin, kBarTrack * std::max(0LL, value) / largest));
}

}  // namespace velso::client::quality
