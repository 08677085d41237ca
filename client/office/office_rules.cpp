// The office pages' rules (see office_rules.hpp).
#include "client/office/office_rules.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/code_words.hpp"
#include "client/core/list_model.hpp"
#include "client/core/place_words.hpp"
#include "client/workbench/workbench_rules.hpp"
#include "platform/private_temp.hpp"

namespace velso::client::office {

namespace {

// Returns a reference into obj or to one shared empty array, so nested loops need no checks. The
// object must outlive the reference.
const json& list_at(const json& obj, const char* key) {
  static const json empty = json::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

// Empty parts are skipped along with their separator: "A", "" and "B" joined by ";" give "A;B".
std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The suffix of a file name's last part, without the dot ("" for none or a
// leading dot only).
std::string raw_suffix(const std::string& file_name) {
  // The folder part is cut first, so a dot in a folder name is not taken for a suffix.
  // "x/a.tar.gz" gives "gz", while ".profile" and "a." give nothing.
  std::string base = file_name;
  if (auto slash = base.find_last_of("/\\"); slash != std::string::npos) base = base.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base.substr(dot + 1);
}

// The limit of nine digits means that at most 999999999 passes, which fits an int, so the stoi and
// stoll calls guarded by this cannot overflow.
bool all_digits(const std::string& s) { return !s.empty() && s.size() < 10 && text::is_ascii_digits(s); }

}  // namespace

// Walks buildings, units, rooms and households, filling each node completely before moving it into
// its parent. A level whose list is missing simply has no children.
std::vector<TreeNode> building_nodes(const json& buildings) {
  std::vector<TreeNode> out;
  // The conditional yields a temporary array, which the range-based loop keeps alive until it
  // ends.
  for (const auto& b : buildings.is_array() ? buildings : json::array()) {
    TreeNode bn{building_label(text_at(b, "building")), "", std::nullopt, true, {}};
    for (const auto& u : list_at(b, "units")) {
      TreeNode un{unit_label(text_at(u, "unit")), "", std::nullopt, false, {}};
      for (const auto& r : list_at(u, "rooms")) {
        std::string room = text_at(r, "room_no");
        // A room whose number is blank is shown by its house id, so the node still has something
        // to tell it apart.
        if (text::strip(room).empty()) room = text_at(r, "house_id");
        TreeNode rn{"室 " + room, "", std::nullopt, false, {}};
        std::vector<std::string> infos;
        for (const auto& h : list_at(r, "households")) {
          const long long hid = count_at(h, "id").value_or(0);
          const std::string id = std::to_string(hid), no = text_at(h, "household_no"), head = text_at(h, "head_name");
          infos.push_back(text::strip("#" + id + " " + no + " " + head));
          // The first household listed becomes the room's own; the others are reachable only
          // through their child nodes.
          if (!rn.household) rn.household = hid;
          rn.children.push_back(TreeNode{"户 #" + id + " " + head, no, hid, false, {}});
        }
        // Each info starts with "#" and an id, so the list is empty only when the room has no
        // household, and the room is then marked vacant.
        rn.info = infos.empty() ? "空置" : joined(infos, "；");
        un.children.push_back(std::move(rn));
      }
      bn.children.push_back(std::move(un));
    }
    out.push_back(std::move(bn));
  }
  return out;
}

std::vector<std::string> visit_row_cells(const json& v) {
  std::vector<std::string> out;
  // The order of these keys is the order of the cells.
  for (const char* k : {"visit_date", "visit_type", "head_name", "resident_name", "reason", "result", "staff_name",
                        "next_follow_date"})
    out.push_back(cell_text(v, k));
  return out;
}

std::vector<std::string> change_row_cells(const json& c) {
  const std::string name = cell_text(c, "field_name");
  // With a field name, field_word chooses the text and gets the stored label as well; without one
  // the label stands alone.
  const std::string field = name.empty() ? cell_text(c, "field_label") : field_word(name, cell_text(c, "field_label"));
  std::string who = cell_text(c, "display_name");
  // The login name steps in only when there is no display name.
  if (who.empty()) who = cell_text(c, "username");
  const std::string entity = text_at(c, "entity_type"), action = text_at(c, "action");
  return {text_at(c, "created_at"),
          entity.empty() ? entity : entity_word(entity),
          text_at(c, "entity_id"),
          action.empty() ? action : action_word(action),
          field,
          text_at(c, "old_value"),
          text_at(c, "new_value"),
          text_at(c, "detail"),
          who};
}

std::string recycle_entity_type(const std::string& choice) {
  if (choice == "居民") return "resident";
  if (choice == "户籍户") return "household";
  // Any other choice, an empty one included, means both types.
  return "all";
}

// The position keeps keys distinct even if a type and id occur twice. The third resident with id
// 12 in a list might be "resident-12-7"; recycle_groups reads type and id back, so the dash order
// must match there.
std::string recycle_key(const json& item, size_t position) {
  return text_at(item, "entity_type") + "-" + text_at(item, "id") + "-" + std::to_string(position);
}

std::vector<std::string> recycle_row_cells(const json& item) {
  const bool resident = text_at(item, "entity_type") == "resident";
  const std::string title = resident ? joined({text_at(item, "name"), text_at(item, "id_card")}, "　")
                                     : joined({text_at(item, "household_no"), text_at(item, "head_name")}, "　");
  return {resident ? "居民" : "户籍户", text_at(item, "id"), title, text_at(item, "deleted_at")};
}

// Splits selected keys into ids per type, in order of first appearance. "resident-12-0",
// "resident-12-4" and "household-12-1" give residents 12 and households 12: repeats are dropped
// within a type, not across types.
RecycleGroups recycle_groups(const std::vector<std::string>& keys) {
  RecycleGroups g;
  std::set<long long> seen_r, seen_h;
  for (const auto& key : keys) {
    auto first = key.find('-');
    if (first == std::string::npos) continue;
    auto second = key.find('-', first + 1);
    const std::string type = key.substr(0, first);
    // The id ends at the second dash, or at the end of the key when no position follows.
    const std::string id = key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // Keys whose id is not a short run of digits are skipped, so stoll below gets only input it
    // can convert.
    if (!all_digits(id)) continue;
    const long long v = std::stoll(id);
    if (type == "resident" && seen_r.insert(v).second) g.residents.push_back(v);
    if (type == "household" && seen_h.insert(v).second) g.households.push_back(v);
  }
  return g;
}

std::vector<std::string> restore_refusal_lines(const json& reply) {
  std::vector<std::string> lines;
  for (const auto& r : list_at(reply, "refused")) {
    const std::string type = text_at(r, "entity_type");
    // Only "household" gets the household word; every other type is labelled as a resident.
    lines.push_back(std::string(type == "household" ? "户籍户" : "居民") + " #" + text_at(r, "id") + " 未恢复（" +
                    text_at(r, "detail") + "）");
  }
  return lines;
}

// Turns the form's texts into request parameters. A blank year means this_year, while a year that
// is not a number gives nullopt, so the caller must check before sending.
std::optional<PopulationRequest> population_request(const std::string& period, const std::string& year,
                                                    const std::string& quarter, const std::string& group,
                                                    int this_year) {
  const std::string y = text::strip(year), qtr = text::strip(quarter);
  int year_no = this_year;
  if (!y.empty()) {
    if (!all_digits(y)) return std::nullopt;
    year_no = std::stoi(y);
  }
  // Unlike the year, an unreadable quarter is not refused but becomes 1. The parameter is sent for
  // yearly reports too.
  const int quarter_no = all_digits(qtr) ? std::stoi(qtr) : 1;
  PopulationRequest r;
  r.year = year_no;
  r.params = {{"period", period == "季报" ? "quarter" : "year"},
              {"year", std::to_string(year_no)},
              {"quarter", std::to_string(quarter_no)},
              {"group_by", group == "按网格" ? "grid" : "building"}};
  return r;
}

PreviewPlan preview_plan(const std::string& file_name) {
  static const std::set<std::string> images{"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  static const std::set<std::string> documents{"pdf", "txt", "csv",  "doc", "docx", "xls", "xlsx", "ppt",
                                               "pptx", "odt", "ods", "odp", "rtf", "wps", "et",   "dps"};
  const std::string raw = raw_suffix(file_name);
  // Without a suffix the type is unknown, so the image preview is tried under a .jpg name. The
  // false flag rules out the download route, so a refused preview leads to saving instead of
  // opening.
  if (raw.empty()) return {PreviewWay::image, ".jpg", false};
  // The suffix must be ASCII letters and digits as it stands, or the file is only saved.
  const std::string suffix = platform::safe_suffix(raw, 8);
  // The safe suffix includes the dot, hence the 1. Any other length means characters were dropped,
  // so the name's real suffix differs from the one that would be opened.
  if (suffix.size() != raw.size() + 1) return {PreviewWay::save, suffix, false};
  // Lower case is used only for the lookup, so "PNG" is matched as "png".
  const std::string lower = text::to_lower_ascii(suffix.substr(1));
  if (images.count(lower)) return {PreviewWay::image, suffix, true};
  if (documents.count(lower)) return {PreviewWay::document, suffix, false};
  // Suffixes in neither set are saved and not opened, so a new type has to be added to one of the
  // sets to be previewed.
  return {PreviewWay::save, suffix, false};
}

}  // namespace velso::client::office
