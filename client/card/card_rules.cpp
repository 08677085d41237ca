// The person card's rules.
#include "client/card/card_rules.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_rules.hpp"
#include "storage/idcard.hpp"

namespace velso::client::card {

namespace {

using forms::text_of;

// Turns JSON records of residents, households, benefits and relatives into the texts, flags,
// colours and sizes a person card is painted with. Fields are read through trimmed and nested
// objects through sub, so an absent part shows up as empty text or null and each rule then picks
// its own default word. identity_lines rests on open_benefit and relief_line, relative_title and
// the sorting of parents on role_word, and flow_plan works out the columns and limit by which
// flow_counts spreads blocks. The functions keep no state between calls, so they can be called in
// any order.
std::string trimmed(const json& r, std::string_view key) { return text::strip(text_of(r, key)); }
std::string or_dash(std::string s) { return s.empty() ? "-" : s; }

// Text that is not a number counts as nonzero, so a worded amount is still shown; only empty text
// and a numeric zero answer false.
bool nonzero(const std::string& amount) {
  auto v = forms::parse_number(amount);
  return v ? *v != 0 : !amount.empty();
}

const json& sub(const json& r, std::string_view key) {
  // Static, because a reference to it outlives the call. Lookups can be chained without checks: a
  // missing key gives null, and sub of null gives null again. A found value is a reference into r,
  // so r must outlive it.
  static const json none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

// A benefit counts as open while its end date is blank; the date is not compared with today, so
// one that ends in the future is already closed.
bool is_open(const json& benefit) { return trimmed(benefit, "end_date").empty(); }


// The first open benefit of a type, else null.
json open_benefit(const json& benefits, std::string_view type) {
  // Returns a copy, so the result does not depend on the lifetime of benefits. Callers test
  // is_object() to tell a hit from the null result.
  if (benefits.is_array())
    for (const auto& b : benefits)
      if (b.is_object() && benefit_field(b, "benefit_type", "type") == type && is_open(b)) return b;
  return nullptr;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

// "低保：" / "特困：" from an open benefit, else the household's register row.
std::string relief_line(const char* title, const json& benefit, const json& row, bool tekun) {
  // An open benefit outranks the register row. With neither of them an object the line is empty,
  // and identity_lines leaves it out.
  const json& src = benefit.is_object() ? benefit : row;
  if (!src.is_object()) return "";
  // The name is the first non-empty of support_type (tekun only), category and label, and a bare
  // "是" when all are blank, so the title never stands without a value.
  std::string name = tekun ? trimmed(src, "support_type") : "";
  for (const char* k : {"category", "label"})
    if (name.empty()) name = trimmed(src, k);
  if (name.empty()) name = "是";
  std::string amount = amount_text(src, "amount");
  if (amount.empty()) amount = amount_text(src, "monthly_amount");
  // A benefit without an amount borrows the register row's monthly one. Without a benefit src is
  // the row itself, whose monthly_amount was read just above.
  if (amount.empty() && benefit.is_object()) amount = amount_text(row, "monthly_amount");
  std::string unit = trimmed(src, "unit");
  if (unit.empty()) unit = "元/月";
  std::vector<std::string> parts{name};
  // A zero or missing amount drops the unit too. Category "A" with amount 500 and no unit gives
  // the parts "A" and "500 元/月"; with amount 0 only "A" stays.
  if (nonzero(amount)) parts.push_back(amount + " " + unit);
  return std::string(title) + join_parts(parts);
}

}  // namespace

// The served key wins; a value of blanks only is empty after trimming and so falls through to the
// short key.
std::string benefit_field(const json& benefit, const char* served, const char* short_key) {
  std::string v = trimmed(benefit, served);
  return v.empty() ? trimmed(benefit, short_key) : v;
}

std::string join_parts(const std::vector<std::string>& parts, std::string_view sep) {
  // Filtering comes before joining, so an empty part leaves no doubled, leading or trailing
  // separator.
  std::vector<std::string> kept;
  for (const auto& p : parts)
    if (!p.empty()) kept.push_back(p);
  return text::join(kept, sep);
}

bool truthy_flag(const json& r, std::string_view key) {
  if (!r.is_object()) return false;
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    // The text is compared exactly after stripping: " 0 " is false, but "False" and "0.0" are
    // true. Arrays and objects fall through to false.
    std::string s = text::strip(it->get<std::string>());
    return !s.empty() && s != "0" && s != "false";
  }
  return false;
}

std::string amount_text(const json& r, std::string_view key) {
  std::string raw = trimmed(r, key);
  // The parsed number goes back through text_of in a throwaway object, so an amount stored as text
  // and one stored as a number print alike.
  if (auto v = forms::parse_number(raw)) return forms::text_of(json{{"v", *v}}, "v");
  return raw;
}
std::string age_text(std::string_view birth_date, std::string_view id_card, const Date& today) {
  auto from_card = [&]() -> std::string {
    auto facts = idcard::parse_id_card(id_card, today);
    return facts ? std::to_string(facts->age) + "岁" : "";
  };
  std::string b = text::strip(birth_date);
  // The ID card is consulted only when the birth date is blank or does not parse. A date that
  // parses but lies in the future gives an empty text, with no second try from the card.
  if (b.empty()) return from_card();
  auto d = parse_date(text::utf8_prefix(b, 10));
  if (!d) return from_card();
  int age = age_years(*d, today);
  return age < 0 ? "" : std::to_string(age) + "岁";
}

std::optional<long long> record_id(const json& record, std::string_view key) {
  auto v = forms::parse_whole(text_of(record, key));
  // Zero and negative numbers are refused like unreadable text, so a caller that gets a value can
  // use it as an id without another check.
  if (v && *v > 0) return v;
  return std::nullopt;
}

bool is_head(const json& member) { return trimmed(member, "relation") == "户主"; }
bool is_deceased(const json& member) { return trimmed(member, "life_status") == "去世"; }

bool is_recycled(const json& member) { return !trimmed(member, "deleted_at").empty(); }

bool is_full_or_probation(std::string_view s) {
  return s == "正式党员" || s == "预备党员" || s == "正式" || s == "预备";
}

std::string chip_gender(const json& member) {
  std::string g = trimmed(member, "gender");
  // A recorded 男 or 女 wins over the ID number. Any other text yields to the number, and is shown
  // as it stands, or as "-", only when the number tells nothing.
  if (g == "男" || g == "女") return g;
  std::string from_card = idcard::gender_from_id_card(text_of(member, "id_card"));
  if (!from_card.empty()) return from_card;
  return or_dash(g);
}

std::string land_area_text(const json& value) {
  // The bare value is wrapped in an object because trimmed and amount_text read by key.
  json holder{{"v", value}};
  std::string raw = trimmed(holder, "v");
  if (raw.empty()) return "0 亩";
  auto v = forms::parse_number(raw);
  if (!v) return raw + " 亩";
  // Every spelling of zero, such as "0.00", shows the same "0 亩" as an empty value, while text
  // that is not a number was returned above with the unit added.
  if (*v == 0) return "0 亩";
  return amount_text(holder, "v") + " 亩";
}

std::vector<std::pair<std::string, json>> ordered_relatives(const json& family) {
  // This list fixes both the order and the selection: a group under any other key is not shown.
  static constexpr std::array<std::string_view, 6> kOrder = {"父母", "配偶", "子女", "孙子女", "兄弟姐妹", "其他"};
  std::vector<std::pair<std::string, json>> out;
  const json& groups = sub(family, "groups");
  if (!groups.is_object()) return out;
  for (auto g : kOrder) {
    auto it = groups.find(g);
    if (it == groups.end() || !it->is_array()) continue;
    std::vector<json> items(it->begin(), it->end());
    if (g == "父母") {
      // The rank goes by role_word, not by the raw relation, so a parent with a blank
      // link_relation is still placed by gender. The stable sort keeps the reply's order among
      // equal ranks.
      auto rank = [&](const json& item) {
        std::string w = role_word(item, g);
        return w == "父亲" ? 0 : w == "母亲" ? 1 : 2;
      };
      std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) { return rank(a) < rank(b); });
    }
    for (auto& item : items)
      if (item.is_object()) out.emplace_back(std::string(g), std::move(item));
  }
  return out;
}

std::string role_word(const json& item, std::string_view group) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"父", "父亲"}, {"父亲", "父亲"}, {"母", "母亲"}, {"母亲", "母亲"}, {"夫", "丈夫"}, {"妻", "妻子"},
      {"配偶", "配偶"}, {"子", "儿子"}, {"女", "女儿"}, {"孙", "孙子女"}};
  // An explicit relation decides before gender and group. Words in the table are normalised (子
  // becomes 儿子), and an unlisted one is shown unchanged.
  std::string rel = trimmed(item, "link_relation");
  for (auto [word, shown] : kTable)
    if (rel == word) return std::string(shown);
  if (!rel.empty()) return rel;
  std::string g = trimmed(item, "gender");
  // Reached only with a blank relation: in group 子女 the gender 女 gives 女儿, and an unknown gender
  // gives the group's neutral word 子女.
  auto pick = [&](const char* male, const char* female, const char* other) {
    return std::string(g == "男" ? male : g == "女" ? female : other);
  };
  if (group == "父母") return pick("父亲", "母亲", "父母");
  if (group == "配偶") return pick("丈夫", "妻子", "配偶");
  if (group == "子女") return pick("儿子", "女儿", "子女");
  if (group == "兄弟姐妹") return pick("兄弟", "姐妹", "兄弟姐妹");
  if (group == "孙子女") return pick("孙子", "孙女", "孙子女");
  if (!group.empty()) return std::string(group);
  return "亲属";
}

std::string relative_title(const json& item, std::string_view group) {
  std::string t = role_word(item, group) + IDEO_SPACE + text_of(item, "name");
  if (truthy_flag(item, "inferred")) {
    std::string via = trimmed(item, "via");
    // Only an inference through another relative names its source, as 经…推断; one through the
    // relation to the head, or with no source, reads plain 推断.
    if (via.empty() || via == "与户主关系")
      t += std::string(IDEO_SPACE) + "推断";
    else
      t += std::string(IDEO_SPACE) + "经" + via + "推断";
  }
  if (is_deceased(item)) t += std::string(IDEO_SPACE) + "已故";
  return t;
}

bool can_unlink(const json& item) {
  // A missing link_id and an explicit null both come back from sub as null, so neither offers an
  // unlink.
  const json& id = sub(item, "link_id");
  return !id.is_null() && !truthy_flag(item, "inferred");
}

std::vector<std::string> household_lines(const json& dossier) {
  const json& h = sub(dossier, "household");
  const json& house = sub(dossier, "house");
  std::vector<std::string> lines;
  lines.push_back("户号：" + or_dash(trimmed(h, "household_no")));
  lines.push_back("户主：" + or_dash(trimmed(h, "head_name")));
  std::string group = trimmed(h, "group_name");
  lines.push_back("村民小组：" + (group.empty() ? std::string("未分组") : group));
  std::string tags = trimmed(h, "special_tags");
  lines.push_back("专项：" + (tags.empty() ? std::string("无") : tags));
  std::vector<std::string> flags;
  if (truthy_flag(h, "is_vacant")) flags.push_back("空挂户");
  if (truthy_flag(h, "is_separated")) flags.push_back("人户分离");
  lines.push_back("标记：" + (flags.empty() ? std::string("无") : text::join(flags, "、")));
  lines.push_back("实际住址：" + or_dash(trimmed(h, "actual_address")));
  std::string label = trimmed(h, "house_address");
  // With a house record the line joins place and address: building "3栋", unit "2" and room "501"
  // give "3栋 2单元 501", and the household's own house_address fills in for a blank address. Without
  // a record that label stands alone, or 未关联.
  if (house.is_object()) {
    std::string unit = trimmed(house, "unit");
    std::string place = join_parts({trimmed(house, "building"), unit.empty() ? "" : unit + "单元", trimmed(house, "room_no")}, " ");
    std::string address = trimmed(house, "address");
    if (address.empty()) address = label;
    lines.push_back("房屋：" + or_dash(join_parts({place, address})));
  } else {
    lines.push_back("房屋：" + (label.empty() ? std::string("未关联") : label));
  }
  return lines;
}

std::vector<std::string> identity_lines(const json& member, const json& extras) {
  std::vector<std::string> lines;
  const json& specials = sub(extras, "specials");
  const json& benefits = sub(extras, "benefits");
  // The lines come out in a fixed order: military, party, 低保, 特困, disability with its subsidies,
  // then the other open benefits. A special without an object adds no line.
  if (const json& v = sub(specials, "veteran"); v.is_object()) {
    std::string status = trimmed(v, "service_status");
    lines.push_back("军人：" + join_parts({status.empty() ? "退役军人" : status, trimmed(v, "military_type"),
                                          trimmed(v, "rank_title")}));
  }
  if (const json& p = sub(specials, "party_member"); p.is_object())
    lines.push_back("党员：" + join_parts({trimmed(p, "party_status"), trimmed(p, "party_branch"), trimmed(p, "duty")}));
  if (auto l = relief_line("低保：", open_benefit(benefits, "dibao"), sub(extras, "dibao"), false); !l.empty())
    lines.push_back(l);
  if (auto l = relief_line("特困：", open_benefit(benefits, "tekun"), sub(extras, "tekun"), true); !l.empty())
    lines.push_back(l);

  const json& d = sub(specials, "disabled");
  // Either a disability record or the tag on the member is enough. With the tag alone type and
  // level are blank, and the line is the bare word 残疾.
  if (d.is_object() || trimmed(member, "special_tags").find("残疾") != std::string::npos) {
    std::string type = trimmed(d, "disability_type"), level = trimmed(d, "disability_level");
    std::string line = type.empty() && level.empty() ? std::string("残疾") : "残疾：" + join_parts({type, level});
    if (std::string no = trimmed(d, "certificate_no"); !no.empty()) line += std::string(IDEO_SPACE) + "证号 " + no;
    lines.push_back(line);
    // The subsidies need a record and a level containing one of these marks, so "二级" passes and
    // "三级" does not. It is a substring test.
    if (d.is_object() && contains_any(level, {"一", "二", "1", "2", "Ⅰ", "Ⅱ"})) {
      std::vector<std::string> parts;
      for (auto [type_key, row_key, title] : {std::tuple{"disabled_nursing", "nursing_amount", "护理补贴 "},
                                              std::tuple{"disabled_living", "living_amount", "生活补贴 "}}) {
        json b = open_benefit(benefits, type_key);
        std::string amount = b.is_object() ? amount_text(b, "amount") : "";
        if (amount.empty()) amount = amount_text(d, row_key);
        // An open benefit is listed even without an amount, as "0 元/月"; without a benefit the
        // record's own amount must be nonzero.
        if (b.is_object() || nonzero(amount)) parts.push_back(title + (amount.empty() ? "0" : amount) + " 元/月");
      }
      if (!parts.empty()) lines.push_back(join_parts(parts));
    }
  }

  int others = 0;
  if (benefits.is_array())
    for (const auto& b : benefits) {
      if (!b.is_object() || !is_open(b)) continue;
      std::string type = benefit_field(b, "benefit_type", "type");
      // These types are dealt with above. Skipping them before the counter also keeps them from
      // using up places in the list.
      if (type == "dibao" || type == "tekun" || type == "disabled_nursing" || type == "disabled_living") continue;
      // Eight benefits are listed at most: the counter reads 8 when the ninth arrives, and the
      // loop ends there.
      if (others++ == 8) break;
      std::string line = benefit_field(b, "benefit_label", "label");
      if (line.empty()) line = type;
      if (std::string c = trimmed(b, "category"); !c.empty()) line += " / " + c;
      if (std::string a = amount_text(b, "amount"); !a.empty()) {
        std::string unit = trimmed(b, "unit");
        line += " / " + a + (unit.empty() ? "" : " " + unit);
      }
      lines.push_back(line);
    }
  return lines;
}

std::vector<std::string> detail_lines(const json& member, bool deceased) {
  std::vector<std::string> lines;
  std::string birth = trimmed(member, "birth_date");
  // The ID number supplies the birth date only when the field is blank.
  if (birth.empty())
    if (auto d = idcard::birth_date_from_id_card(text_of(member, "id_card"))) birth = d->iso();
  std::string status = trimmed(member, "life_status");
  lines.push_back("出生 " + or_dash(text::utf8_prefix(birth, 10)) + IDEO_SPACE + IDEO_SPACE + "状态 " +
                  (status.empty() ? std::string("在世") : status));
  if (std::string tags = trimmed(member, "special_tags"); !tags.empty() && tags != "无") lines.push_back("专项 " + tags);
  // The death line follows the caller's flag, not life_status, so both have to agree for the
  // status and this line to match.
  if (deceased)
    lines.push_back("去世日 " + or_dash(text::utf8_prefix(trimmed(member, "death_date"), 10)) + IDEO_SPACE + "原因 " +
                    or_dash(trimmed(member, "death_cause")));
  if (std::string remark = trimmed(member, "remark"); !remark.empty()) lines.push_back("备注 " + remark);
  return lines;
}

std::string member_row_text(const json& member) {
  std::vector<std::string> parts{text_of(member, "name"), trimmed(member, "relation"), trimmed(member, "gender")};
  if (std::string tags = trimmed(member, "special_tags"); !tags.empty() && tags != "无") parts.push_back("·" + tags);
  return join_parts(parts);
}

bool copyable(std::string_view t) {
  // "-" and "无" are the fillers the lines above show for missing values, so there is nothing worth
  // copying in them.
  std::string s = text::strip(t);
  return !s.empty() && s != "-" && s != "无";
}

std::string copy_toast_text(std::string_view field, std::string_view t) {
  std::string shown(t);
  // The length counts characters, not bytes, so Chinese text is never cut inside a character: 36
  // are shown whole, 37 become 36 and "…".
  if (text::utf8_length(shown) > 36) shown = text::utf8_prefix(shown, 36) + "…";
  return "已复制" + std::string(field) + "：" + shown;
}

FrameColours card_colours(const Palette& p, bool deceased, bool focus, bool head) {
  // The order of the tests is the precedence: deceased beats focus, and focus beats head. A
  // focused head keeps the head's fill but takes the accent border of width 2.
  if (deceased) return {p.card_deceased, "#C5CECA", 1};
  if (focus) return {head ? p.card_head : p.accent_soft, p.accent, 2};
  if (head) return {p.card_head, p.card_head_line, 1};
  return {p.card_member, p.line, 1};
}

FlowPlan flow_plan(int right_width, int window_width, int left_width, int focus_height) {
  FlowPlan f;
  int w = right_width;
  // A width under 120 is taken as not yet laid out and estimated from the window: 1000 with
  // left_width 0 gives 1000 - 340 - 60 = 600.
  if (w < 120) w = window_width - (left_width > 0 ? left_width : 340) - 60;
  f.height = focus_height < 120 ? 360 : focus_height;
  f.limit = std::max(80, f.height - 28);
  // Height and limit are set before this return, so a plan with 0 columns still sizes the panel.
  if (w < 160) return f;
  f.columns = w >= 700 ? 3 : w >= 440 ? 2 : 1;
  // For w = 600 there are 2 columns, each (600 - 16 - 16) / 2 = 284 wide, with texts wrapped at
  // 256.
  f.column_width = std::clamp((w - 16 - 8 * f.columns) / f.columns, 180, 380);
  f.wrap = std::max(140, f.column_width - 28);
  return f;
}

std::vector<int> flow_counts(int blocks, int columns, int limit) {
  std::vector<int> counts(std::max(columns, 0), 0);
  if (counts.empty()) return counts;
  size_t col = 0;
  for (int i = 0; i < blocks; ++i) {
    // With limit 332 a column holds 11 blocks (330), and the twelfth would need 360. The last
    // column has no next one and overflows, so 25 blocks in 2 columns give 11 and 14.
    if (col + 1 < counts.size() && (counts[col] + 1) * kBlockHeight > limit) ++col;
    ++counts[col];
  }
  return counts;
}

int left_column_width(int window_width) {
  if (window_width < 400) return 0;
  return std::clamp(window_width * 32 / 100, 300, 400);
}

GridPlan grid_plan(int frame_width, int window_width, int max_cols, int min_card_w, int max_card_w) {
  int w = frame_width;
  if (w < 60) w = std::max(min_card_w, window_width - 80);
  GridPlan g;
  // n cards with n - 1 gaps of 8 fit when n * (min_card_w + 8) <= w + 8. For w = 800 and a minimum
  // of 240 that is 808 / 248 = 3 columns, if max_cols allows.
  g.columns = std::max(1, std::min(max_cols, (w + 8) / (min_card_w + 8)));
  // Here the outer edges count as gaps too: (800 - 32) / 3 = 256. std::clamp requires min_card_w
  // not to exceed max_card_w.
  g.card_width = std::clamp((w - 8 * (g.columns + 1)) / g.columns, min_card_w, max_card_w);
  return g;
}

}  // namespace velso::client::card
