/*
 * Turns free-form Chinese relation words into a small fixed vocabulary and works out from it how
 * household members relate to each other. A raw relation to the head is trimmed and canonicalised
 * by _norm_head_rel, and infer_relation_by_head runs both members' words through it before
 * choosing a rule by the pair and the other member's gender. Stored links go another way:
 * _inverse_relation flips a link for its opposite direction, while _group_key and
 * link_order_position place it in the family view. The tables are constant and the functions keep
 * no state, so no order of calls is needed.
 */
#include "storage/relations.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace velso::relations {

const std::vector<std::string> DIRECT_RELATIONS = {"配偶", "夫", "妻", "子", "女", "父", "母", "兄弟", "姐妹", "其他"};

// Each non-empty result of _norm_head_rel is one of these words. The rules below compare against
// the literals, so a word changed here must be changed there too.
const std::vector<std::string> HEAD_RELATIONS = {"户主", "配偶", "子",   "女",   "父",   "母",   "兄弟",
                                                 "姐妹", "孙子", "孙女", "外孙", "外孙女", "孙媳", "孙女婿",
                                                 "儿媳", "女婿", "侄",   "侄女", "外甥", "外甥女", "其他"};

// The first match wins, ahead of the character rules. That matters for words those rules would
// place elsewhere: 伯父 contains 父 and would become 父, but the table makes it 其他.
const std::vector<std::pair<std::string, std::string>> HEAD_REL_ALIAS = {
    {"户主", "户主"},     {"本人", "户主"},
    {"配偶", "配偶"},     {"妻", "配偶"},       {"妻子", "配偶"},   {"夫", "配偶"},   {"丈夫", "配偶"},
    {"子", "子"},         {"儿子", "子"},       {"长子", "子"},     {"次子", "子"},   {"三子", "子"},
    {"养子", "子"},       {"继子", "子"},
    {"女", "女"},         {"女儿", "女"},       {"长女", "女"},     {"次女", "女"},   {"三女", "女"},
    {"养女", "女"},       {"继女", "女"},
    {"父", "父"},         {"父亲", "父"},       {"继父", "父"},     {"公公", "父"},   {"岳父", "父"},
    {"母", "母"},         {"母亲", "母"},       {"继母", "母"},     {"婆婆", "母"},   {"岳母", "母"},
    {"兄弟", "兄弟"},     {"兄", "兄弟"},       {"弟", "兄弟"},
    {"姐妹", "姐妹"},     {"姐", "姐妹"},       {"妹", "姐妹"},
    {"孙子", "孙子"},     {"孙女", "孙女"},     {"外孙", "外孙"},   {"外孙女", "外孙女"},
    {"孙媳", "孙媳"},     {"孙女婿", "孙女婿"}, {"儿媳", "儿媳"},   {"女婿", "女婿"},
    {"侄", "侄"},         {"侄女", "侄女"},     {"外甥", "外甥"},   {"外甥女", "外甥女"},
    {"伯父", "其他"},     {"叔父", "其他"},     {"姑母", "其他"},   {"舅父", "其他"}, {"姨母", "其他"},
    {"家属", "其他"},     {"非亲属", "其他"},   {"其他", "其他"},
};

// The spellings must stay equal to the strings _group_key returns.
const std::vector<std::string> FAMILY_GROUPS = {"配偶", "父母", "子女", "孙子女", "兄弟姐妹", "其他"};

const std::vector<std::string> LINK_ORDER = {"配偶", "夫",   "妻",   "父",   "母", "子",     "女",
                                             "兄弟", "姐妹", "孙子", "孙女", "外孙", "外孙女", "其他"};

namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool female(std::string_view gender) { return gender == "女"; }

}  // namespace

bool is_spouse_word(std::string_view r) { return one_of(r, {"配偶", "夫", "妻"}); }
bool is_child_word(std::string_view r) { return one_of(r, {"子", "女"}); }
bool is_parent_word(std::string_view r) { return one_of(r, {"父", "母"}); }

// The order of the character tests carries the meaning, because longer words contain the
// characters of shorter ones. A more specific word has to be tested before the general one.
std::string _norm_head_rel(std::string_view relation) {
  const std::string r = text::strip(relation);
  if (r.empty()) return "";
  for (const auto& [word, canonical] : HEAD_REL_ALIAS)
    if (word == r) return canonical;
  if (has(r, "户主")) return "户主";
  // A word with 孙 is kept out of the spouse rule and left to the grandchild rules below.
  if ((has(r, "妻") || has(r, "夫") || has(r, "配偶")) && !has(r, "孙")) return "配偶";
  // Tested before plain 孙, which 外孙 also contains: 小外孙女 gives 外孙女 here and would otherwise become
  // 孙女.
  if (has(r, "外孙")) return has(r, "女") ? "外孙女" : "外孙";
  if (has(r, "孙")) {
    if (has(r, "媳")) return "孙媳";
    // Must come before the 女 test: 长孙女婿 contains both 婿 and 女 and has to end as 孙女婿.
    if (has(r, "婿")) return "孙女婿";
    if (has(r, "女")) return "孙女";
    return "孙子";
  }
  if (has(r, "儿媳")) return "儿媳";
  // Must come before the single-character 女 rule, or 二女婿 would be read as a daughter.
  if (has(r, "女婿")) return "女婿";
  if (has(r, "父")) return "父";
  if (has(r, "母")) return "母";
  if (has(r, "女")) return "女";
  if (has(r, "子")) return "子";
  // 哥 beside 兄: an elder cousin written 表哥 is a brother word too.
  if (has(r, "兄") || has(r, "弟") || has(r, "哥")) return "兄弟";
  if (has(r, "姐") || has(r, "妹")) return "姐妹";
  return "";
}

std::string child_word(std::string_view gender) { return female(gender) ? "女" : "子"; }
std::string parent_word(std::string_view gender) { return female(gender) ? "母" : "父"; }
std::string sibling_word(std::string_view gender) { return female(gender) ? "姐妹" : "兄弟"; }

std::optional<std::string> infer_relation_by_head(std::string_view my_relation, std::string_view other_relation,
                                                  std::string_view other_gender) {
  // Both words are canonical from here on, so 长子 and 儿子 follow the same rule as 子.
  const std::string m = _norm_head_rel(my_relation), o = _norm_head_rel(other_relation);
  if (m.empty() || o.empty()) return std::nullopt;
  const std::string_view g = other_gender;
  if (m == "户主") {
    if (o == "配偶") return g == "女" ? "妻" : g == "男" ? "夫" : "配偶";
    if (one_of(o, {"子", "女", "父", "母", "兄弟", "姐妹", "孙子", "孙女", "外孙", "外孙女"})) return o;
    // LINK_ORDER has no word for these relatives, so the link is worded 其他.
    if (one_of(o, {"儿媳", "女婿", "孙媳", "孙女婿", "侄", "侄女", "外甥", "外甥女"})) return "其他";
    return std::nullopt;
  }
  if (m == "配偶") {
    if (o == "户主") return g == "男" ? "夫" : g == "女" ? "妻" : "配偶";
    // The head's children and parents keep their words when seen from the spouse.
    if (one_of(o, {"子", "女", "父", "母"})) return o;
    return std::nullopt;
  }
  if (is_child_word(m)) {
    if (one_of(o, {"户主", "配偶"})) return parent_word(g);
    if (is_child_word(o)) return sibling_word(g);
    return std::nullopt;
  }
  if (is_parent_word(m)) {
    if (o == "户主") return child_word(g);
    // Only a 父 and 母 pair counts as a couple. Two members who are both 父, such as 父亲 and 岳父 after
    // the alias table, get no relation.
    if (is_parent_word(o) && o != m) return "配偶";
    return std::nullopt;
  }
  if (one_of(m, {"兄弟", "姐妹"})) {
    if (one_of(o, {"户主", "兄弟", "姐妹"})) return sibling_word(g);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string _inverse_relation(std::string_view relation, std::string_view self_gender,
                              std::string_view related_gender) {
  const std::string r = text::strip(relation);
  const std::string_view self = self_gender.empty() ? "未知" : self_gender;
  const std::string_view other = related_gender.empty() ? "未知" : related_gender;
  if (is_spouse_word(r)) {
    // The gendered word is withheld only when both genders are known to be equal. A man with a
    // partner of unknown gender is still 夫.
    if (self == "男") return other == "男" ? "配偶" : "夫";
    if (self == "女") return other == "女" ? "配偶" : "妻";
    return "配偶";
  }
  if (is_child_word(r)) return self == "女" ? "母" : "父";
  if (r == "父") return self == "女" ? "女" : "子";
  if (r == "母") return self == "男" ? "子" : "女";
  if (one_of(r, {"兄弟", "姐妹"})) return self == "女" ? "姐妹" : "兄弟";
  // Grandchild words end here too, so inverting a link twice does not always restore it: 孙子
  // becomes 其他.
  return "其他";
}

std::string _group_key(std::string_view relation) {
  if (is_spouse_word(relation)) return "配偶";
  if (is_child_word(relation)) return "子女";
  if (is_parent_word(relation)) return "父母";
  if (one_of(relation, {"兄弟", "姐妹"})) return "兄弟姐妹";
  if (one_of(relation, {"孙子", "孙女", "外孙", "外孙女", "孙", "孙媳", "孙女婿"})) return "孙子女";
  return "其他";
}

// The match is exact and untrimmed: 配偶 gives 1, 子 gives 6, and " 子" gives 0.
int link_order_position(std::string_view relation) {
  for (size_t i = 0; i < LINK_ORDER.size(); ++i)
    if (LINK_ORDER[i] == relation) return static_cast<int>(i) + 1;
  return 0;
}

}  // namespace velso::relations
