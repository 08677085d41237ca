// Widget-free rules of the villager-group dialogs.
#include "client/groups/group_rules.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velso::client::groups {

// Turns typed form entries into a request body, and household rows into display text or leader
// entries. group_body walks kGroupEntries, so a key absent from the entries is sent as an empty
// string and a key outside that table is dropped. A blank name or an unreadable sort order returns
// early with an error and no body set.
forms::BodyResult group_body(const std::map<std::string, std::string>& entries) {
  forms::BodyResult r;
  json b = json::object();
  for (const auto& [key, label] : kGroupEntries) {
    auto it = entries.find(key);
    b[key] = it == entries.end() ? std::string() : text::strip(it->second);
  }
  if (b["name"].get<std::string>().empty()) {
    r.error = "请填写小组名称";
    return r;
  }
  const std::string order = b["sort_order"].get<std::string>();
  if (order.empty()) {
    b["sort_order"] = 0;
  } else if (auto v = forms::parse_whole(order)) {
    b["sort_order"] = *v;
  } else {
    r.error = "排序请填写整数";
    return r;
  }
  r.body = std::move(b);
  return r;
}

std::string household_row_text(const json& row, const std::string& sep) {
  std::string address = forms::text_of(row, "house_address");
  // A house_address made only of blanks counts as missing here; the address chosen instead is
  // shown untrimmed.
  if (text::strip(address).empty()) address = forms::text_of(row, "address");
  return "#" + forms::text_of(row, "id") + sep + forms::text_of(row, "household_no") + sep +
         forms::text_of(row, "head_name") + sep + address;
}

LeaderFill leader_from(const json& row, const std::string& current_phone) {
  LeaderFill f{text::strip(forms::text_of(row, "head_name")), current_phone};
  std::string phone = text::strip(forms::text_of(row, "phone"));
  // A phone entry holding only blanks is treated as empty. Otherwise the typed text is kept
  // exactly as it stands.
  if (text::strip(current_phone).empty() && !phone.empty()) f.phone = phone;
  return f;
}

}  // namespace velso::client::groups
