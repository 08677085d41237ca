// Role words and cadre choices (see users_rules.hpp).
#include "client/pages/users/users_rules.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::users_admin {

// Two passes, so that an exact match on any role wins before a prefix is tried on the first. "
// viewer " gives viewer, "管理员（全部）" matches by its beginning and gives admin, and an empty text
// ends as staff.
std::string _role_cn_to_en(std::string_view raw) {
  std::string t = text::strip(raw);
  for (const auto& r : ROLE_CHOICES)
    if (t == r.label || t == r.code) return r.code;
  for (const auto& r : ROLE_CHOICES)
    if (t.rfind(r.label, 0) == 0) return r.code;
  return "staff";
}

namespace {

// A member without a team type counts as committee; an unknown type gets the general word instead
// of an empty label.
std::string team_word(const json& member) {
  std::string type = text::strip(forms::text_of(member, "team_type"));
  if (type.empty() || type == "committee") return "村委";
  if (type == "stationed") return "驻村";
  if (type == "finance") return "理财";
  if (type == "grid") return "网格员";
  return "村干部";
}

}  // namespace

std::optional<long long> id_at(const json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(std::string(key));
  if (it == record.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    // JSON may carry an id as a float: 3.0 is taken as 3, 3.5 gives none. The finite test comes
    // first because infinity equals its own floor and cannot be cast.
    double d = it->get<double>();
    if (std::isfinite(d) && std::floor(d) == d) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (it->is_string()) return forms::parse_whole(it->get_ref<const std::string&>());
  return std::nullopt;
}

// A finance member with id 12 and neither name nor title becomes "理财 #12".
std::string cadre_label(const json& member) {
  std::string name = text::strip(forms::text_of(member, "name"));
  if (name.empty()) name = "#" + forms::text_of(member, "id");
  std::string role = text::strip(forms::text_of(member, "role_title"));
  return role.empty() ? team_word(member) + " " + name : team_word(member) + "·" + role + " " + name;
}

std::vector<CadreChoice> cadre_choices(const std::vector<json>& members, const std::set<long long>& bound,
                                       bool include_unbound_only) {
  std::vector<CadreChoice> out{{UNBOUND_LABEL, std::nullopt}};
  std::set<long long> taken;
  for (const json& m : members) {
    auto id = id_at(m, "id");
    // insert reports false for an id seen before, which drops repeats; a record without an id
    // could not be bound and is dropped too.
    if (!id || !taken.insert(*id).second) continue;
    if (include_unbound_only && bound.count(*id)) continue;
    out.push_back({cadre_label(m), *id});
  }
  return out;
}

// Relies on cadre_label putting a blank before the name. A label without a blank is returned
// whole.
std::string last_word(const std::string& label) {
  std::string t = text::strip(label);
  size_t cut = t.find_last_of(' ');
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

}  // namespace velso::client::users_admin
