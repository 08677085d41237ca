// The relation vocabulary as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "storage/relations.hpp"

using namespace velso::relations;

// Each test pairs a local table of cases with a loop that calls one function, so covering a new
// rule means adding a row. Raw wording such as 本人 is first brought to a canonical relation;
// inference accepts raw words as well and works from two people's relations to the head. The
// inverse and the grouping start from a relation between two people. The tests share no state and
// need no database.
TEST(Relations, AliasTableAndCharacterRules) {
  EXPECT_EQ(HEAD_REL_ALIAS.size(), 57u);
  std::set<std::string> words;
  for (const auto& [word, canonical] : HEAD_REL_ALIAS) {
    // insert().second is false when the word is already in the set, which is how a double entry
    // shows.
    EXPECT_TRUE(words.insert(word).second) << "twice: " << word;
    EXPECT_NE(std::find(HEAD_RELATIONS.begin(), HEAD_RELATIONS.end(), canonical), HEAD_RELATIONS.end()) << canonical;
    // The alias must also come out of the whole normaliser, so a rule that overrode the table for
    // this word fails here.
    EXPECT_EQ(_norm_head_rel(word), canonical) << word;
  }
  // An empty want means the word is not recognised, as for 朋友; 其他 is a recognised answer, as for
  // 家属. U+3000, the ideographic space, is trimmed like an ordinary one.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {" 本人\u3000", "户主"},
      {"家属", "其他"},
      {"原户主", "户主"},
      {"前妻", "配偶"},
      {"夫妻", "配偶"},
      {"孙女婿的妻", "孙女婿"},  // 孙 stops the spouse rule
      {"外孙女婿", "外孙女"},  // rule 3 before rule 4
      {"外孙媳", "外孙"},
      {"孙媳妇", "孙媳"},
      {"曾孙", "孙子"},
      {"曾孙女", "孙女"},
      {"大儿媳", "儿媳"},
      {"二女婿", "女婿"},
      {"祖父", "父"},
      {"外祖母", "母"},
      {"大儿子", "子"},
      {"小女儿", "女"},
      {"表哥", "兄弟"},
      {"堂弟", "兄弟"},
      {"表姐", "姐妹"},
      {"朋友", ""},
      {"保姆", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(_norm_head_rel(k.in), k.want) << k.in;
}

TEST(Relations, InferenceFromTheRelationsToTheHead) {
  // me and other are relations to the head, gender is other's, and want says what other is to me:
  // for a 配偶 and a 户主 who is 男 the answer is 夫.
  struct Case {
    const char *me, *other, *gender;
    std::optional<std::string> want;
  } cases[] = {
      {"户主", "配偶", "女", "妻"},
      {"户主", "妻子", "男", "夫"},
      {"户主", "配偶", "未知", "配偶"},
      {"本人", "长子", "男", "子"},
      {"户主", "孙女", "女", "孙女"},
      {"户主", "儿媳", "女", "其他"},
      {"户主", "外甥", "男", "其他"},
      {"户主", "家属", "男", std::nullopt},  // 其他 has no rule
      {"户主", "户主", "男", std::nullopt},
      {"配偶", "户主", "男", "夫"},
      {"丈夫", "户主", "女", "妻"},
      {"配偶", "户主", "", "配偶"},
      {"配偶", "女儿", "女", "女"},
      {"配偶", "母亲", "女", "母"},
      {"配偶", "孙子", "男", std::nullopt},
      {"子", "户主", "男", "父"},
      {"女", "配偶", "女", "母"},
      {"子", "配偶", "", "父"},
      {"子", "女", "女", "姐妹"},
      {"女", "次子", "男", "兄弟"},
      {"子", "孙子", "男", std::nullopt},
      {"父", "户主", "女", "女"},
      {"母", "户主", "未知", "子"},
      {"父", "母", "女", "配偶"},
      {"母", "父亲", "男", "配偶"},
      {"父", "父", "男", std::nullopt},
      {"兄", "户主", "女", "姐妹"},
      {"姐妹", "弟", "男", "兄弟"},
      {"兄弟", "配偶", "女", std::nullopt},
      {"儿媳", "户主", "男", std::nullopt},
      {"朋友", "户主", "男", std::nullopt},
      {"户主", "", "男", std::nullopt},
  };
  // nullopt equals only an empty optional, so an answer of "" or 其他 would fail the rows that
  // expect none.
  for (const auto& k : cases)
    EXPECT_EQ(infer_relation_by_head(k.me, k.other, k.gender), k.want) << k.me << " / " << k.other << " / " << k.gender;
}

// The inverse is worded by self's gender; a spouse pair of one gender reads 配偶.
TEST(Relations, InverseWithTheSelfAndRelatedGenders) {
  // relation is what related is to self, and want is what self is to related: 子 with a 女 self
  // gives 母. Without a known self gender the rows still expect a word: 子 gives 父, 父 gives 子, 母
  // gives 女.
  struct Case {
    const char *relation, *self, *related, *want;
  } cases[] = {
      {"妻", "男", "女", "夫"},    {"夫", "女", "男", "妻"},    {"配偶", "男", "男", "配偶"},
      {"配偶", "女", "女", "配偶"}, {"配偶", "未知", "女", "配偶"}, {"妻", "男", "", "夫"},
      {"子", "女", "男", "母"},    {"女", "男", "女", "父"},    {"子", "", "男", "父"},
      {"父", "男", "男", "子"},    {"父", "女", "男", "女"},    {"父", "未知", "男", "子"},
      {"母", "男", "女", "子"},    {"母", "女", "女", "女"},    {"母", "未知", "女", "女"},
      {"母", "", "女", "女"},      {"兄弟", "女", "男", "姐妹"}, {"姐妹", "男", "女", "兄弟"},
      {"姐妹", "未知", "女", "兄弟"}, {" 子 ", "女", "男", "母"}, {"孙子", "男", "男", "其他"},
      {"其他", "女", "男", "其他"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(_inverse_relation(k.relation, k.self, k.related), k.want) << k.relation << " / " << k.self << " / " << k.related;
}

TEST(Relations, GroupsAndLinkOrder) {
  // The group lookup does not normalise: 兄 lands in 其他 although 兄弟 has its own group.
  struct Case {
    const char *relation, *group;
  } cases[] = {
      {"配偶", "配偶"}, {"夫", "配偶"},     {"妻", "配偶"},     {"子", "子女"},     {"女", "子女"},
      {"父", "父母"},   {"母", "父母"},     {"兄弟", "兄弟姐妹"}, {"姐妹", "兄弟姐妹"}, {"孙子", "孙子女"},
      {"孙", "孙子女"}, {"外孙女", "孙子女"}, {"孙媳", "孙子女"}, {"孙女婿", "孙子女"}, {"儿媳", "其他"},
      {"其他", "其他"}, {"", "其他"},       {"兄", "其他"},
  };
  for (const auto& k : cases) EXPECT_EQ(_group_key(k.relation), k.group) << k.relation;
  for (const auto& k : cases)
    EXPECT_NE(std::find(FAMILY_GROUPS.begin(), FAMILY_GROUPS.end(), k.group), FAMILY_GROUPS.end());
  // Positions count from 1, which leaves 0 for a word outside LINK_ORDER; 其他 holds the last place.
  EXPECT_EQ(link_order_position("朋友"), 0);
  EXPECT_EQ(link_order_position("配偶"), 1);
  EXPECT_LT(link_order_position("母"), link_order_position("子"));
  EXPECT_EQ(link_order_position("其他"), static_cast<int>(LINK_ORDER.size()));
}
