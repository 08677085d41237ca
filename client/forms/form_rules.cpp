// The record forms' rules.
#include "client/forms/form_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/list_model.hpp"
#include "client/core/tab_defs.hpp"
#include "storage/idcard.hpp"

namespace velso::client::forms {

namespace {

// Turns typed text and server replies into the values the record forms show and send. text_of
// reads a JSON field as text, while parse_whole and parse_number read text as numbers and refuse
// input that is only partly valid. edit_record flattens a reply for the resident form;
// resident_body builds the request from the entries and sends back from that record what the form
// does not show. The household and picker builders rest on the same helpers. Builders return a
// BodyResult with a body or the first error found, and no state is kept between calls.
std::string shortest(double d) {
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, so 0.1 stays "0.1" and 2.50 becomes "2.5". 64 characters are enough for such a text.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// A missing entry reads as empty text, just like one that holds only spaces, so callers need a
// single test for blank.
std::string trimmed(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : text::strip(it->second);
}

// For fields where blank has to go out as JSON null instead of an empty string, dates above all.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Matches by ending, so "veteran_enlist_date" counts; the two term keys lack that ending and are
// named one by one.
bool is_date_key(std::string_view key) {
  return text::ends_with(key, "_date") || key == "term_start" || key == "term_end";
}

bool is_amount_key(std::string_view key) { return key.find("amount") != std::string_view::npos; }

// Fields of the three register rows the edit record flattens: form key, row key.
struct Flat {
  const char* form;
  const char* row;
};
// The rows share names such as "address" and "remark", so the form keys carry a prefix; without it
// one row would overwrite another in the flat record.
constexpr Flat kVeteranFields[] = {{"veteran_enlist_date", "enlist_date"},       {"veteran_discharge_date", "discharge_date"},
                                   {"veteran_military_type", "military_type"},   {"veteran_rank_title", "rank_title"},
                                   {"veteran_disability_level", "disability_level"}, {"veteran_merit_info", "merit_info"},
                                   {"veteran_address", "address"},               {"veteran_remark", "remark"}};
constexpr Flat kPartyFields[] = {{"party_branch", "party_branch"},
                                 {"party_join_date", "join_date"},
                                 {"party_duty", "duty"},
                                 {"party_introducer", "introducer"},
                                 {"party_address", "address"},
                                 {"party_remark", "remark"},
                                 {"party_apply_date", "apply_date"},
                                 {"party_activist_date", "activist_date"},
                                 {"party_probation_date", "probation_date"},
                                 {"party_confirmation_date", "confirmation_date"}};
// The veteran row has a disability_level too, but its form key is veteran_disability_level, so the
// two stay apart.
constexpr Flat kDisabilityFields[] = {{"disability_type", "disability_type"},
                                      {"disability_level", "disability_level"},
                                      {"disability_certificate_no", "certificate_no"},
                                      {"disability_nursing_amount", "nursing_amount"},
                                      {"disability_living_amount", "living_amount"},
                                      {"disability_address", "address"},
                                      {"disability_remark", "remark"}};

// Both edit_record and single_field_body copy these keys as text; a key left out here would also
// be missing from the body of a single-field edit.
constexpr const char* kBaseKeys[] = {"name",          "id_card",   "phone",  "gender",      "relation", "ethnicity",
                                     "education",     "identity_info", "work_info", "remark", "household_id",
                                     "birth_date"};

// Register fields the resident form does not show; an edit sends them back unchanged.
constexpr const char* kHiddenTexts[] = {"veteran_remark", "party_remark", "disability_remark"};
// Kept apart from the texts because a blank date goes back as null, a blank text as an empty
// string.
constexpr const char* kHiddenDates[] = {"party_apply_date", "party_activist_date", "party_probation_date",
                                        "party_confirmation_date"};

}  // namespace

// Missing keys, nulls and non-object records give "", booleans "1" or "0", arrays and objects
// their JSON text. Strings come back untrimmed, so callers that compare them strip first.
std::string text_of(const json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Must come before the is_number test, which is true for integers as well and would send a long
  // id through a double, exact only up to 2^53.
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return shortest(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  return it->dump();
}

// Takes digits alone, with spaces allowed around them: " 12 " gives 12, while "-3", "1.0" and
// "1,000" give nullopt.
std::optional<long long> parse_whole(std::string_view raw) {
  std::string t = text::strip(raw);
  if (!text::is_ascii_digits(t)) return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Empty text and values above 9223372036854775807 end here, because from_chars reports an error
  // instead of wrapping around.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Accepts an optional minus sign, thousands commas in proper groups and a decimal part; an
// exponent or a plus sign is refused.
std::optional<double> parse_number(std::string_view raw) {
  const std::string t = text::strip(raw);
  std::string plain;  // the text without its thousands commas
  size_t i = 0;
  if (i < t.size() && t[i] == '-') plain += t[i++];
  // digits counts on both sides of the point, group only since the last comma.
  size_t digits = 0, group = 0;
  bool grouped = false;
  // For "1,234.5" the comma closes a group of 1, the next group reaches 3 and plain ends as
  // "1234.5". "1234,567" fails at its comma, because the first group already holds 4 digits.
  for (; i < t.size() && t[i] != '.'; ++i) {
    if (t[i] == ',') {
      // The first group holds 1 to 3 digits, every later one 3.
      if (group == 0 || group > 3 || (grouped && group != 3)) return std::nullopt;
      grouped = true;
      group = 0;
      continue;
    }
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    plain += t[i];
    ++digits;
    ++group;
  }
  // The last group before the point has no comma after it, so it is tested here: "12,34" and "1,"
  // are refused.
  if (grouped && group != 3) return std::nullopt;
  if (i < t.size()) {
    plain += t[i++];
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      plain += t[i];
      ++digits;
    }
  }
  // Stops "", "-" and ".", while ".5" and "5." hold a digit and go on.
  if (digits == 0) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  // A number too large for a double is an error here, so callers receive finite values only.
  if (r.ec != std::errc() || r.ptr != plain.data() + plain.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Keeps blank apart from wrong: blank input returns the caller's own blank value without an error,
// while "abc", or "-5" where negatives are not allowed, returns a message that begins with the
// label.
NumberField number_field(std::string_view typed, std::string_view label, const json& blank, bool negative_ok) {
  NumberField f;
  if (text::strip(typed).empty()) {
    f.value = blank;
    return f;
  }
  auto v = parse_number(typed);
  if (!v) f.error = std::string(label) + "请填写数字";
  else if (*v < 0 && !negative_ok) f.error = std::string(label) + "不能为负";
  else f.value = *v;
  return f;
}

// Starts from a copy of the item, so keys not named here survive. The base keys are then rewritten
// as text, and the three register rows add their flags and prefixed fields.
json edit_record(const json& reply) {
  json item = reply.is_object() && reply.contains("item") && reply["item"].is_object() ? reply["item"] : json::object();
  json specials = reply.is_object() && reply.contains("specials") && reply["specials"].is_object() ? reply["specials"]
                                                                                                    : json::object();
  json rec = item;
  // The form works with text, so null or missing becomes "" and a numeric household_id becomes its
  // digits.
  for (const char* k : kBaseKeys) rec[k] = text_of(item, k);
  // A missing or malformed row gives null; whether the result is an object is what sets the three
  // is_ flags below.
  auto row_of = [&](const char* key) -> json {
    auto it = specials.find(key);
    return it != specials.end() && it->is_object() ? *it : json(nullptr);
  };
  auto flatten = [&](const json& row, const auto& fields) {
    // Each form key is written even without a row, so the form finds "" instead of a missing key.
    for (const Flat& f : fields) rec[f.form] = row.is_object() ? text_of(row, f.row) : "";
  };
  json veteran = row_of("veteran"), party = row_of("party_member"), disabled = row_of("disabled");
  rec["is_veteran"] = veteran.is_object();
  std::string status = veteran.is_object() ? text_of(veteran, "service_status") : "";
  // The default also applies to residents without a veteran row, so the form has a status ready
  // when the flag is ticked.
  rec["veteran_service_status"] = status.empty() ? "退役军人" : status;
  flatten(veteran, kVeteranFields);
  rec["is_party_member"] = party.is_object();
  // The id keeps its JSON type; branch_preset takes an integer as well as digit text.
  rec["party_branch_id"] = party.is_object() && party.contains("party_branch_id") ? party["party_branch_id"] : json(nullptr);
  std::string pstatus = party.is_object() ? text_of(party, "party_status") : "";
  rec["party_status"] = pstatus.empty() ? "正式党员" : pstatus;
  flatten(party, kPartyFields);
  rec["is_disabled"] = disabled.is_object();
  flatten(disabled, kDisabilityFields);
  return rec;
}

// Only a non-null id makes an edit. A prefilled item without one is treated as a new resident by
// relation_choices and resident_body.
bool is_edit(const json& edit_item) {
  return edit_item.is_object() && edit_item.contains("id") && !edit_item["id"].is_null();
}

// A number that does not parse sets only the label and leaves the other fields at their defaults,
// so ok must be tested before they are used.
IdRecognition recognize_id_card(std::string_view text) {
  IdRecognition r;
  if (auto facts = idcard::parse_id_card(text)) {
    r.ok = true;
    r.gender = facts->gender;
    r.birth_date = facts->birth_date.iso();
    r.label = "年龄：" + std::to_string(facts->age) + "岁（" + r.birth_date + "）";
  } else {
    r.label = "年龄：—（证号无效或不完整）";
  }
  return r;
}

RelationChoices relation_choices(const json& edit_item, bool household_prefilled) {
  RelationChoices r;
  for (auto w : HEAD_RELATION_OPTIONS) r.choices.emplace_back(w);
  if (is_edit(edit_item)) {
    r.preset = text::strip(text_of(edit_item, "relation"));
    // A stored relation outside the fixed options is put in front of them, so the form can show it
    // and a save does not replace it.
    if (!r.preset.empty() && std::find(r.choices.begin(), r.choices.end(), r.preset) == r.choices.end())
      r.choices.insert(r.choices.begin(), r.preset);
  } else {
    // A new resident is preset as the household's head unless the form already has a household,
    // where a family member is assumed.
    r.preset = household_prefilled ? "家属" : "户主";
  }
  return r;
}

// Unlike a relation, a stored status outside the three choices is not kept but replaced by the
// default.
std::string party_status_preset(const json& edit_item) {
  std::string s = text::strip(text_of(edit_item, "party_status"));
  return one_of(s, {"正式党员", "预备党员", "入党积极分子"}) ? s : "正式党员";
}

// Tries the id, then the name, then the stored name as plain text, and last the first choice. The
// id comes first so that a branch whose name has changed still shows its current label.
std::string branch_preset(const std::vector<BranchChoice>& branches, const json& edit_item) {
  std::optional<long long> id;
  if (edit_item.is_object())
    if (auto it = edit_item.find("party_branch_id"); it != edit_item.end()) {
      if (it->is_number_integer()) id = it->get<long long>();
      else if (it->is_string()) id = parse_whole(it->get<std::string>());
    }
  // The test for an id is needed because the placeholder's id is nullopt: comparing two empty
  // optionals would match it and skip the search by name.
  if (id)
    for (const auto& b : branches)
      if (b.id == id) return b.label;
  std::string name = text::strip(text_of(edit_item, "party_branch"));
  for (const auto& b : branches)
    if (b.label == name) return b.label;
  // A name that matches no choice is kept as it stands; resident_body later sends such a name with
  // a null id.
  if (!name.empty()) return name;
  return branches.empty() ? std::string() : branches.front().label;
}

// The placeholder comes first, so a malformed reply still leaves one choice. Items without a
// whole-number id are skipped.
std::vector<BranchChoice> branch_choices(const json& reply) {
  std::vector<BranchChoice> out{{BRANCH_PLACEHOLDER, std::nullopt}};
  if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return out;
  for (const auto& b : reply["items"]) {
    std::optional<long long> id;
    if (b.is_object() && b.contains("id")) {
      if (b["id"].is_number_integer()) id = b["id"].get<long long>();
      else if (b["id"].is_string()) id = parse_whole(b["id"].get<std::string>());
    }
    if (!id) continue;
    std::string name = text::strip(text_of(b, "name"));
    // A branch with id 7 and no name is shown as "支部#7".
    out.push_back({name.empty() ? "支部#" + std::to_string(*id) : name, id});
  }
  return out;
}

// Checks gender, household id, subsidies and finally the name, and returns the first error.
// edit_item matters only when it has an id; the other values come from the trimmed entries.
BodyResult resident_body(const ResidentFormValues& v, const json& edit_item, const std::vector<BranchChoice>& branches) {
  BodyResult r;
  const bool edit = is_edit(edit_item);
  auto e = [&](const char* key) { return trimmed(v.entries, key); };

  const std::string id_card = e("id_card");
  auto parsed = idcard::parse_id_card(id_card);
  // A valid card number decides the gender over the typed one. Without it the typed text counts,
  // and blank becomes "未知" before the check, so only a wrong word is an error.
  std::string gender = parsed ? parsed->gender : text::strip(v.gender);
  if (gender.empty()) gender = "未知";
  if (!one_of(gender, {"男", "女", "未知"})) {
    r.error = "性别请填写：男 / 女 / 未知";
    return r;
  }
  // Without a readable number an edit keeps the stored birth date: the form has no entry for it.
  json birth = parsed ? json(parsed->birth_date.iso()) : edit ? text_or_null(text_of(edit_item, "birth_date")) : json(nullptr);

  json household_id = nullptr;
  // Blank means no household and goes out as null, while "12a" is an error and is not cut to 12.
  if (std::string h = e("household_id"); !h.empty()) {
    auto id = parse_whole(h);
    if (!id) {
      r.error = "户籍户ID请填写整数";
      return r;
    }
    household_id = *id;
  }
  // The two subsidies go as numbers ("1,000" as 1000); blank stays blank, which the server takes as 0.
  json subsidies = json::object();
  for (auto [key, label] : {std::pair{"disability_nursing_amount", "护理补贴"}, std::pair{"disability_living_amount", "生活补贴"}}) {
    NumberField f = number_field(e(key), label, "");
    if (!f.ok()) {
      r.error = f.error;
      return r;
    }
    // Set aside because the body is only started after these checks; b.update adds them further
    // down.
    subsidies[key] = f.value;
  }

  json& b = r.body;
  b = json::object();
  b["name"] = e("name");
  b["id_card"] = id_card;
  b["phone"] = e("phone");
  b["gender"] = gender;
  b["birth_date"] = birth;
  b["relation"] = text::strip(v.relation);
  for (const char* k : {"ethnicity", "education", "identity_info", "work_info", "remark"}) b[k] = e(k);
  b["household_id"] = household_id;
  b["is_veteran"] = v.is_veteran;
  b["is_party_member"] = v.is_party_member;
  b["is_disabled"] = v.is_disabled;

  std::string service = text::strip(v.veteran_service_status);
  // A value outside the two choices is replaced here, whereas party_status below keeps whatever is
  // not blank.
  b["veteran_service_status"] = one_of(service, {"退役军人", "现役军人"}) ? service : "退役军人";
  b["veteran_enlist_date"] = text_or_null(e("veteran_enlist_date"));
  b["veteran_discharge_date"] = text_or_null(e("veteran_discharge_date"));
  for (const char* k : {"veteran_military_type", "veteran_rank_title", "veteran_disability_level", "veteran_merit_info",
                        "veteran_address"})
    b[k] = e(k);

  if (v.is_party_member) {
    std::string status = text::strip(v.party_status);
    b["party_status"] = status.empty() ? "正式党员" : status;
    std::string branch = text::strip(v.party_branch);
    json branch_id = nullptr;
    // The first choice with this label decides. A typed name that matches none keeps a null id,
    // and the name itself is still sent.
    for (const auto& c : branches)
      if (c.label == branch) {
        if (c.id) branch_id = *c.id;
        break;
      }
    // The server wants a branch for every party status: only an empty or
    // placeholder choice sends none.
    if (branch.empty() || branch == BRANCH_PLACEHOLDER) {
      branch.clear();
      branch_id = nullptr;
    }
    b["party_branch"] = branch;
    b["party_branch_id"] = branch_id;
    b["party_join_date"] = text_or_null(e("party_join_date"));
    for (const char* k : {"party_duty", "party_introducer", "party_address"}) b[k] = e(k);
  } else {
    // Sent as null and blank instead of being left out, so the body has the same seven party keys
    // for members and non-members.
    b["party_branch_id"] = nullptr;
    b["party_join_date"] = nullptr;
    for (const char* k : {"party_branch", "party_status", "party_duty", "party_introducer", "party_address"}) b[k] = "";
  }

  for (const char* k : {"disability_type", "disability_level", "disability_certificate_no", "disability_address"}) b[k] = e(k);
  b.update(subsidies);

  // These values come from the record, not from the entries, and are sent even when the matching
  // is_ flag is off. A new resident's body has none of these keys.
  if (edit) {
    for (const char* k : kHiddenTexts) b[k] = text_of(edit_item, k);
    for (const char* k : kHiddenDates) b[k] = text_or_null(text::strip(text_of(edit_item, k)));
  }

  // By now the body is filled, so it has to be dropped along with setting the error; the earlier
  // error returns happen before anything is written to it.
  if (b["name"].get<std::string>().empty()) {
    r.body = nullptr;
    r.error = "请填写姓名";
  }
  return r;
}

// Builds all the base fields from the record with one of them replaced, not a body with just the
// changed field.
json single_field_body(const json& edit_item, const std::string& field, const std::string& value) {
  json b = json::object();
  for (const char* k : kBaseKeys) b[k] = text_of(edit_item, k);
  // Written before the three conversions below, so an edited value follows the same rules: a
  // gender outside the three words becomes "未知", a blank birth date null.
  b[field] = value;
  const auto hid = parse_whole(text_of(b, "household_id"));
  // Blank, "0" and text that is not a whole number all mean no household.
  b["household_id"] = hid && *hid > 0 ? json(*hid) : json(nullptr);
  const std::string gender = text::strip(text_of(b, "gender"));
  b["gender"] = one_of(gender, {"男", "女", "未知"}) ? gender : "未知";
  b["birth_date"] = text_or_null(text::strip(text_of(b, "birth_date")));
  return b;
}

// The map has the first say; only a label it does not know is read for an id by group_choice_id.
// Blank, the no-group label and "none" all end as nullopt.
std::optional<long long> group_id_for(std::string_view label, const std::map<std::string, long long>& mapped) {
  std::string l = text::strip(label);
  if (auto it = mapped.find(l); it != mapped.end()) return it->second;
  if (l.empty() || l == NO_GROUP) return std::nullopt;
  auto id = group_choice_id(l);
  if (!id || *id == "none") return std::nullopt;
  return parse_whole(*id);
}

// A group with id 3 and name "A" gives "3 · A".
std::string group_label(const json& group) { return text_of(group, "id") + " · " + text_of(group, "name"); }

// Checks the numbers in order and fills r.body only at the end, so an error never comes with a
// half-built body. The helpers number and whole write their message into r and return nullopt,
// which tells the caller to return r.
BodyResult household_body(const std::map<std::string, std::string>& entries, bool is_dibao, bool is_tekun,
                          std::optional<long long> group_id) {
  BodyResult r;
  auto e = [&](const char* key) { return trimmed(entries, key); };
  auto number = [&](const char* key, double empty, const char* label) -> std::optional<json> {
    NumberField f = number_field(e(key), label, empty);
    if (f.ok()) return f.value;
    r.error = f.error;
    return std::nullopt;
  };
  // Each caller supplies its own value for blank: null for the house id, 1 for the member count.
  auto whole = [&](const char* key, json empty, const char* label) -> std::optional<json> {
    std::string t = e(key);
    if (t.empty()) return empty;
    if (auto v = parse_whole(t)) return json(*v);
    r.error = std::string(label) + "请填写整数";
    return std::nullopt;
  };
  json b = json::object();
  b["household_no"] = e("household_no");
  b["head_name"] = e("head_name");
  auto land = number("land_area", 0, "户主耕地面积");
  if (!land) return r;
  b["land_area"] = *land;
  // A blank id gives an optional that holds a JSON null, which still counts as present, so the
  // test below stops only on a real error.
  auto house = whole("house_id", nullptr, "房屋ID");
  if (!house) return r;
  b["house_id"] = *house;
  b["remark"] = e("remark");
  b["group_id"] = group_id ? json(*group_id) : json(nullptr);
  // The flags do not switch off the relief fields: these are sent and checked either way, so a
  // wrong amount is an error even with is_dibao false.
  b["is_dibao"] = is_dibao;
  b["is_tekun"] = is_tekun;
  for (const char* k : {"dibao_id_card", "dibao_phone"}) b[k] = e(k);
  auto count = whole("dibao_member_count", 1, "保障人数");
  if (!count) return r;
  b["dibao_member_count"] = *count;
  b["dibao_category"] = e("dibao_category");
  auto dibao_amount = number("dibao_monthly_amount", 0, "月保障金");
  if (!dibao_amount) return r;
  b["dibao_monthly_amount"] = *dibao_amount;
  b["dibao_start_date"] = text_or_null(e("dibao_start_date"));
  b["dibao_address"] = e("dibao_address");
  for (const char* k : {"tekun_id_card", "tekun_phone", "tekun_support_type"}) b[k] = e(k);
  auto tekun_amount = number("tekun_monthly_amount", 0, "月救助金");
  if (!tekun_amount) return r;
  b["tekun_monthly_amount"] = *tekun_amount;
  b["tekun_start_date"] = text_or_null(e("tekun_start_date"));
  b["tekun_address"] = e("tekun_address");
  r.body = std::move(b);
  return r;
}

std::string pick_row_label(const json& row, bool household) {
  static constexpr const char* kHouseholdKeys[] = {"household_no", "head_name", "house_address"};
  static constexpr const char* kResidentKeys[] = {"name", "id_card", "phone"};
  std::vector<std::string> parts{"#" + text_of(row, "id")};
  // A missing value still adds an empty part, so the remaining values keep their order.
  for (const char* k : household ? kHouseholdKeys : kResidentKeys) parts.push_back(text_of(row, k));
  return text::join(parts, " ");
}

// Layers three sources, each able to overwrite the one before: the picked row, the typed extras,
// then force_extra.
BodyResult pick_resident_body(const json& row, const ExtraValues& extras, std::string_view kind,
                              const json& force_extra) {
  BodyResult r;
  json b = json::object();
  // Copied with its JSON type instead of through text_of, so a numeric id stays a number.
  b["resident_id"] = row.contains("id") ? row["id"] : json(nullptr);
  b["name"] = text_of(row, "name");
  b["id_card"] = text_of(row, "id_card");
  b["phone"] = text_of(row, "phone");
  std::string gender = text_of(row, "gender");
  b["gender"] = one_of(gender, {"男", "女", "未知"}) ? gender : "未知";
  b["address"] = text_of(row, "address");
  for (const auto& [key, raw] : extras) {
    std::string v = text::strip(raw);
    if (kind == "veterans" && key == "service_status" && !one_of(v, {"退役军人", "现役军人"})) v = "退役军人";
    if (is_amount_key(key)) {
      // Blank stays blank, which the server takes as 0.
      NumberField f = number_field(v, "金额", "");
      if (!f.ok()) {
        r.error = f.error;
        return r;
      }
      b[key] = f.value;
      continue;
    }
    // A blank date goes out as null, any other blank as empty text.
    b[key] = is_date_key(key) ? text_or_null(v) : json(v);
  }
  // Applied last and without conversion, so a forced value wins over the row and over what was
  // typed.
  if (force_extra.is_object())
    for (const auto& [k, v] : force_extra.items()) b[k] = v;
  r.body = std::move(b);
  return r;
}

// The picked row gives the starting values and the typed extras replace them, except where a blank
// leaves the row's value standing.
BodyResult pick_household_body(const json& row, const ExtraValues& extras) {
  BodyResult r;
  json b = json::object();
  b["household_id"] = row.contains("id") ? row["id"] : json(nullptr);
  b["head_name"] = text_of(row, "head_name");
  b["id_card"] = text_of(row, "id_card");
  b["phone"] = text_of(row, "phone");
  std::string address = text_of(row, "house_address");
  // The row's own address serves only when it has no house address.
  if (address.empty()) address = text_of(row, "address");
  b["address"] = address;
  auto count = parse_whole(text_of(row, "member_count"));
  // A missing or unreadable count starts as 1, and an extra with the same key can replace it.
  b["member_count"] = count ? *count : 1;
  for (const auto& [key, raw] : extras) {
    std::string v = text::strip(raw);
    if (is_amount_key(key)) {
      // A blank amount goes out as 0 here, while pick_resident_body sends it as empty text.
      NumberField f = number_field(v, "金额", 0.0);
      if (!f.ok()) {
        r.error = f.error;
        return r;
      }
      b[key] = f.value;
    } else if (key == "member_count") {
      // Blank gives 1 and "3" gives 3, while "3.5" is refused with the message below.
      auto n = v.empty() ? std::optional<long long>(1) : parse_whole(v);
      if (!n) {
        r.error = "保障人数请填写整数";
        return r;
      }
      b[key] = *n;
    } else if (is_date_key(key)) {
      b[key] = text_or_null(v);
    } else if (v.empty() && one_of(key, {"id_card", "phone", "address", "head_name"})) {
      continue;  // the household row's value stands
    } else {
      b[key] = v;
    }
  }
  r.body = std::move(b);
  return r;
}

}  // namespace velso::client::forms
