// The life-event and batch dialogs' rules (see lifeops_rules.hpp).
#include "client/lifeops/lifeops_rules.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/forms/form_rules.hpp"

namespace velso::client::lifeops {

namespace {

// Turns typed text and server replies into the values, request bodies and Chinese texts of the
// life-event and batch dialogs, without widgets or changing state. The two parsers give back
// either a value or an error text, so a caller checks ok() before it reads the value. The body
// builders strip typed text, and the result builders put the counts first, then add the refusals
// below them.
constexpr const char* kIdeoSpace = "\u3000";

std::string or_dash(std::string s) { return s.empty() ? "-" : s; }

// A count that reads as empty becomes "0", so the counts line stays a full sentence.
std::string count_text(const json& reply, const char* key) {
  std::string n = forms::text_of(reply, key);
  return n.empty() ? "0" : n;
}

std::string counts_line(const json& reply) {
  return "成功 " + count_text(reply, "success") + "，失败 " + count_text(reply, "failed");
}

// The newline goes in front of the added lines, so a reply without refusals leaves no blank line
// at the end.
void append_lines(std::string& out, const std::string& lines) {
  if (!lines.empty()) out += "\n" + lines;
}

// The static array gives the returned reference something that outlives the call. Otherwise the
// reference points into reply and is valid only as long as reply is.
const json& array_at(const json& reply, const char* key) {
  static const json empty = json::array();
  if (!reply.is_object()) return empty;
  auto it = reply.find(key);
  return it != reply.end() && it->is_array() ? *it : empty;
}

}  // namespace

std::string land_area_entry(const json& household) { return card::amount_text(household, "land_area"); }

Parsed<double> land_area_value(std::string_view typed) {
  Parsed<double> r;
  forms::NumberField f = forms::number_field(typed, "面积", 0.0);
  if (f.ok()) r.value = f.value.get<double>();
  else r.error = f.error;
  return r;
}

std::string land_owner_line(const json& household) {
  return "户主：" + or_dash(text::strip(forms::text_of(household, "head_name"))) + kIdeoSpace + "户号：" +
         or_dash(text::strip(forms::text_of(household, "household_no")));
}

json flags_body(bool vacant, bool separated, std::string_view address) {
  return {{"is_vacant", vacant}, {"is_separated", separated}, {"actual_address", text::strip(address)}};
}

Parsed<json> target_household(std::string_view typed) {
  Parsed<json> r;
  const std::string t = text::strip(typed);
  if (t.empty()) {
    // A JSON null is a value here, not a missing one: ok() holds and the optional is set. Only the
    // refused text leaves the optional empty.
    r.value = json(nullptr);
  } else if (auto id = forms::parse_whole(t)) {
    r.value = json(*id);
  } else {
    r.error = "户籍户ID请填写整数";
  }
  return r;
}

std::string move_word(const json& household_id) { return household_id.is_null() ? "迁出" : "迁入"; }

json batch_move_body(const std::vector<long long>& ids, const json& household_id, std::string_view relation,
                     std::string_view detail) {
  // A null household_id is sent as an explicit null rather than left out, since that is how a move
  // out is told from a move in.
  return {{"resident_ids", ids},
          {"household_id", household_id},
          {"relation", text::strip(relation)},
          {"detail", text::strip(detail)}};
}

json death_body(std::string_view date, std::string_view cause, std::string_view remark) {
  return {{"death_date", text::strip(date)}, {"death_cause", text::strip(cause)}, {"death_remark", text::strip(remark)}};
}

std::string error_lines(const json& errors) {
  std::string out;
  size_t n = 0;
  if (!errors.is_array()) return out;
  for (const auto& e : errors) {
    // The test reads n before it grows, so entries 0 to 7 are listed and the ninth ends the loop.
    if (n++ >= kShownErrors) break;
    if (!out.empty()) out += "\n";
    out += "#" + forms::text_of(e, "id") + " " + forms::text_of(e, "error");
  }
  return out;
}

std::string batch_move_result(const json& reply) {
  std::string out = counts_line(reply);
  append_lines(out, error_lines(array_at(reply, "errors")));
  return out;
}

std::string batch_decease_result(const json& reply) {
  std::string out = counts_line(reply);
  const json& heads = array_at(reply, "warn_heads");
  // Without former heads the whole block is skipped, the request to change the head included. With
  // counts 2 and 0 and one head 甲 of household 5 the text is "成功 2，失败 0", then "原户主：甲(户#5)", then
  // "请及时做户主变更".
  if (!heads.empty()) {
    std::string names;
    size_t n = 0;
    for (const auto& h : heads) {
      if (n++ >= kShownErrors) break;
      if (!names.empty()) names += "、";
      names += forms::text_of(h, "name") + "(户#" + forms::text_of(h, "household_id") + ")";
    }
    out += "\n原户主：" + names + "\n请及时做户主变更";
  }
  append_lines(out, error_lines(array_at(reply, "errors")));
  return out;
}

std::string soft_delete_word(std::string_view kind) {
  if (kind == "residents") return "居民";
  if (kind == "households") return "户籍户";
  return "";
}

std::string soft_delete_question(size_t count, std::string_view kind) {
  return "将 " + std::to_string(count) + " 条" + soft_delete_word(kind) + "移入回收站？\n可在「回收站」恢复。";
}

std::string decease_question(long long rid, std::string_view name) {
  return "确认登记 #" + std::to_string(rid) + " " + std::string(name) + " 去世？\n\n登记后将移出户籍户，进入已故人员库。";
}

std::string revive_question(long long rid) {
  return "确认撤销居民 #" + std::to_string(rid) + " 的去世登记？\n将恢复在世，并尽量迁回原户籍户。";
}

}  // namespace velso::client::lifeops
