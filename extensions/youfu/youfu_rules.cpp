// Rules of the retired-veteran view (see youfu_rules.hpp).
#include "extensions/youfu/youfu_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/forms/form_rules.hpp"
#include "util/text.hpp"

namespace velso::ext::youfu {

namespace {

using client::forms::text_of;

bool has(const std::vector<std::string>& v, std::string_view w) { return std::find(v.begin(), v.end(), w) != v.end(); }

std::string value_of(const std::vector<std::pair<std::string, std::string>>& values, std::string_view field) {
  for (const auto& [k, v] : values)
    if (k == field) return text::strip(v);
  return "";
}

json date_or_null(const std::string& v) {
  if (v.empty() || text::iequals(v, "none") || text::iequals(v, "null")) return nullptr;
  return v;
}

}  // namespace

std::optional<std::vector<std::string>> with_youfu(const std::vector<std::string>& values) {
  if (!has(values, RETIRED) || !has(values, ACTIVE) || has(values, YOUFU)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (has(out, v)) continue;
    out.push_back(v);
    if (v == RETIRED) out.push_back(YOUFU);
  }
  return out;
}

const std::vector<VetField>& vet_edit_fields() {
  static const std::vector<VetField> f = {
      {"name", "姓名", {}},
      {"id_card", "身份证号", {}},
      {"phone", "手机号", {}},
      {"gender", "性别", {"男", "女", "未知"}},
      {"service_status", "军人类型", {RETIRED, ACTIVE}},
      {"enlist_date", "入伍时间(YYYY-MM-DD)", {}},
      {"discharge_date", "退伍时间(YYYY-MM-DD)", {}},
      {"military_type", "军种类别", {}},
      {"rank_title", "军衔职务", {}},
      {"disability_level", "伤残等级", {}},
      {"merit_info", "立功信息", {}},
      {"address", "地址", {}},
      {"remark", "备注", {}},
  };
  return f;
}

std::string normalize_service(std::string_view status) {
  const std::string s = text::strip(status);
  return s == "现役军人" || s == "现役" ? ACTIVE : RETIRED;
}

std::string service_of(const json& record) {
  std::string raw = text::strip(text_of(record, "service_status_raw"));
  return normalize_service(raw.empty() ? text_of(record, "service_status") : raw);
}

json vet_body(const json& record, const std::vector<std::pair<std::string, std::string>>& values) {
  json b = json::object();
  auto rid = client::card::record_id(record, "resident_id");
  b["resident_id"] = rid ? json(*rid) : json(nullptr);
  const std::string name = value_of(values, "name");
  b["name"] = name.empty() ? text_of(record, "name") : name;
  b["id_card"] = value_of(values, "id_card");
  b["phone"] = value_of(values, "phone");
  const std::string gender = value_of(values, "gender");
  b["gender"] = gender == "男" || gender == "女" || gender == "未知" ? gender : "未知";
  b["service_status"] = normalize_service(value_of(values, "service_status"));
  b["enlist_date"] = date_or_null(value_of(values, "enlist_date"));
  b["discharge_date"] = date_or_null(value_of(values, "discharge_date"));
  for (const char* k : {"military_type", "rank_title", "disability_level", "merit_info", "address", "remark"})
    b[k] = value_of(values, k);
  return b;
}

bool looks_like_id_card(std::string_view cell) {
  const std::string s = text::strip(cell);
  return (s.size() == 15 || s.size() == 18) && s[0] >= '0' && s[0] <= '9';
}

std::optional<json> find_record(const json& items, long long id, const std::string& id_card) {
  if (!items.is_array()) return std::nullopt;
  for (const auto& it : items)
    if (client::card::record_id(it, "id") == id) return it;
  if (!id_card.empty())
    for (const auto& it : items)
      if (text::strip(text_of(it, "id_card")) == id_card) return it;
  return std::nullopt;
}

}  // namespace velso::ext::youfu
