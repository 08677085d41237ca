// The rules of the person-card add-ons, the short add form and the veteran
// view as tables: the pen's fields, start values and the one-field body,
// the benefit and tag cleaning, the form's own ID reading, its checks and
// household pick, and the veteran editor's body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/forms/form_rules.hpp"
#include "extensions/card_addons/card_addon_rules.hpp"
#include "extensions/simple_add/simple_add_rules.hpp"
#include "extensions/youfu/youfu_rules.hpp"

namespace vk = velso::ext::card;
namespace vs = velso::ext::simple_add;
namespace vy = velso::ext::youfu;
using velso::json;

// Feeds tables of small inputs to the add-on rules and compares the exact values they return,
// without a window, server or database. The tests are independent of one another. Records, replies
// and request bodies are plain JSON, and several rules return an empty optional to say that
// nothing needs to change or nothing was found, which the tests keep apart from an empty text or a
// zero. Chinese labels and messages are compared word for word, so rewording one in the rules
// breaks its test.
TEST(CardPen, FieldsAndStartValues) {
  EXPECT_EQ(vk::pen_field("年龄"), nullptr);
  EXPECT_EQ(vk::pen_field("编号"), nullptr);
  ASSERT_NE(vk::pen_field("户主耕地"), nullptr);
  EXPECT_TRUE(vk::pen_field("户主耕地")->household);
  EXPECT_EQ(vk::pen_field("身份")->field, "identity_info");
  // The chip is the text shown on the card. Spaces around it go, a short or long dash stands for
  // no value and starts empty, and the unit is cut off, so 12 亩 becomes 12. A real zero stays 0
  // and must not be taken for empty.
  struct Case {
    const char* label;
    const char* chip;
    const char* start;
  } cases[] = {{"姓名", " 张三 ", "张三"}, {"电话", "-", ""}, {"民族", "—", ""}, {"户主耕地", "12 亩", "12"},
               {"户主耕地", "0 亩", "0"},  {"户主耕地", "-", ""}};
  for (const auto& c : cases) EXPECT_EQ(vk::pen_start_value(*vk::pen_field(c.label), c.chip), c.start) << c.label;
  EXPECT_EQ(vk::gender_preset("女"), "女");
  // A word other than the known genders is not guessed at, even when it contains one.
  EXPECT_EQ(vk::gender_preset("男性"), "未知");
}

// Changing one field still sends the whole resident body, so the other eleven values must come
// through unchanged. The id and the life status are left out of it.
TEST(CardPen, OneFieldBodyKeepsEveryOtherColumn) {
  json reply = {{"item",
                 {{"id", 7}, {"name", "张三"}, {"household_id", 12}, {"id_card", "430102196003011234"},
                  {"phone", "13800001111"}, {"gender", "男"}, {"birth_date", "1960-03-01"}, {"relation", "户主"},
                  {"ethnicity", "汉族"}, {"education", "初中"}, {"identity_info", "农民"}, {"work_info", "本地务农"},
                  {"remark", "老党员"}, {"life_status", "在世"}}},
                {"specials", {{"veteran", {{"service_status", "退役军人"}}}}}};
  const json rec = velso::client::forms::edit_record(reply);
  json body = velso::client::forms::single_field_body(rec, "education", "高中");
  EXPECT_EQ(body, json({{"name", "张三"},          {"id_card", "430102196003011234"}, {"phone", "13800001111"},
                        {"gender", "男"},          {"relation", "户主"},            {"ethnicity", "汉族"},
                        {"education", "高中"},      {"identity_info", "农民"},        {"work_info", "本地务农"},
                        {"remark", "老党员"},       {"household_id", 12},             {"birth_date", "1960-03-01"}}));
  EXPECT_FALSE(body.contains("is_veteran"));  // the registers are left as they are
  // Values are tidied on the way into the body: an unknown gender becomes 未知, household 0 becomes
  // null for no household, and a blank birth date becomes null rather than an empty text.
  struct Case {
    const char* field;
    const char* value;
    const char* key;
    json expected;
  } cases[] = {{"gender", "女", "gender", "女"},
               {"gender", "男性", "gender", "未知"},
               {"household_id", "0", "household_id", nullptr},
               {"birth_date", " ", "birth_date", nullptr},
               {"name", "李四", "name", "李四"}};
  for (const auto& c : cases)
    EXPECT_EQ(velso::client::forms::single_field_body(rec, c.field, c.value)[c.key], c.expected) << c.field;
}

// An open summary line is dropped when the separate subsidies are known, so the same money is not
// listed twice.
TEST(CardCleaning, SubsidyLinesDropTheirSummaries) {
  auto benefit = [](const char* type, const char* label, double amount, const char* end = "", const char* cat = "") {
    return json{{"type", type}, {"label", label}, {"amount", amount}, {"end_date", end}, {"category", cat}};
  };
  // In the first case 110 and 110 make 220, the amount of the 视力一级 line, which goes. In the
  // second, 80.04 is close enough to 80. In the third the 90 comes from the register row, and the
  // summary goes although its 50 differs. An end date keeps a line, and 300.001 repeats 300.0. The
  // last case has the server's field names, amounts as text and a null end date, which counts as
  // open.
  struct Case {
    const char* name;
    json benefits;
    json disabled;
    int dropped;  // -1: nothing dropped, the call keeps its extras
  } cases[] = {
      {"a level-one summary with the sum",
       {benefit("disabled_nursing", "护理补贴", 110), benefit("disabled_living", "生活补贴", 110),
        benefit("other", "视力一级", 220)},
       nullptr, 1},
      {"the sum alone", {benefit("disabled_nursing", "护理", 80), benefit("x", "某项", 80.04)}, nullptr, 1},
      {"amounts from the register row", {benefit("disabled", "残疾人两项补贴", 50)}, {{"nursing_amount", 90}}, 1},
      {"no subsidy line keeps the summary", {benefit("disabled", "残疾人保障", 50)}, nullptr, -1},
      {"closed benefits stay", {benefit("disabled_nursing", "护理", 80), benefit("x", "护理补贴", 80, "2025-01-01")},
       nullptr, -1},
      {"a repeat of an earlier one", {benefit("dibao", "低保", 300.001), benefit("dibao", "低保", 300.0)}, nullptr, 1},
      {"as the server names the fields",
       {{{"benefit_type", "disabled_nursing"}, {"benefit_label", "护理补贴"}, {"amount", "110.00"}, {"end_date", nullptr}},
        {{"benefit_type", "other"}, {"benefit_label", "视力一级"}, {"amount", "220.00"}, {"end_date", nullptr}}},
       nullptr, 1},
  };
  for (const auto& c : cases) {
    json extras = {{"benefits", c.benefits}, {"specials", {{"disabled", c.disabled}}}};
    auto cleaned = vk::clean_benefits(extras);
    // An empty result means that the caller keeps the extras it has, so there is nothing more to
    // compare.
    if (c.dropped < 0) {
      EXPECT_FALSE(cleaned) << c.name;
      continue;
    }
    ASSERT_TRUE(cleaned) << c.name;
    EXPECT_EQ(cleaned->dropped, c.dropped) << c.name;
    EXPECT_EQ(cleaned->extras["benefits"].size(), c.benefits.size() - size_t(c.dropped)) << c.name;
  }
  // The first case again, this time without any specials: the nursing amount of 110 comes from the
  // benefit line itself, and two of the three open lines are left.
  auto first = vk::clean_benefits({{"benefits", cases[0].benefits}});
  EXPECT_TRUE(first->subsidy_line);
  EXPECT_EQ(first->nursing, 110);
  EXPECT_EQ(first->kept_open, 2);
}

// Service words go from the tags when the person has a veteran record. Tags may be split by either
// comma, 、 or spaces; the rest is joined with 、 and repeats are removed, so 现役，党员,党员 、低保 becomes
// 党员、低保.
TEST(CardCleaning, VeteranTagsLoseTheServiceWords) {
  const json veteran = {{"specials", {{"veteran", {{"id", 1}}}}}};
  struct Case {
    const char* tags;
    json extras;
    // Null and empty text differ: null when there is no veteran record or no service word to
    // remove, empty when the service word was the sole tag.
    const char* cleaned;  // null: the member passes unchanged
  } cases[] = {{"退役军人、党员", veteran, "党员"},
               {"现役，党员,党员 、低保", veteran, "党员、低保"},
               {"党员、低保", veteran, nullptr},
               {"退役军人、党员", json{{"specials", {{"veteran", nullptr}}}}, nullptr},
               {"退役", veteran, ""}};
  for (const auto& c : cases) {
    auto out = vk::clean_veteran_tags({{"name", "某"}, {"special_tags", c.tags}}, c.extras);
    if (!c.cleaned) {
      EXPECT_FALSE(out) << c.tags;
      continue;
    }
    ASSERT_TRUE(out) << c.tags;
    EXPECT_EQ((*out)["special_tags"], c.cleaned) << c.tags;
  }
  EXPECT_TRUE(vk::opens_a_card("查看"));
  EXPECT_TRUE(vk::opens_a_card("查看卡片"));
  EXPECT_TRUE(vk::opens_a_card("看卡片"));
  EXPECT_FALSE(vk::opens_a_card("编辑"));
}

// Spaces are ignored and the 17th digit gives the gender, odd for 男 and even for 女. A 15-digit
// number has a two-digit year, so 620712 becomes 1962-07-12, and its last digit gives the gender.
// With 16 digits nothing is read. The date is cut out without a calendar check, which is why month
// 13 and day 32 come back as they are.
TEST(SimpleAdd, OwnIdReading) {
  struct Case {
    const char* number;
    const char* gender;
    const char* birth;  // null: none
  } cases[] = {{"43010219600301123x", "男", "1960-03-01"},  {"430102 19620712 1222", "女", "1962-07-12"},
               {"430102620712122", "女", "1962-07-12"},       {"4301021962071212", "未知", nullptr},
               {"43010219621332122X", "女", "1962-13-32"},  {"", "未知", nullptr}};
  for (const auto& c : cases) {
    auto r = vs::read_id_card(c.number);
    EXPECT_EQ(r.gender, c.gender) << c.number;
    EXPECT_EQ(r.birth_date.has_value(), c.birth != nullptr) << c.number;
    if (c.birth) {
      EXPECT_EQ(*r.birth_date, c.birth);
    }
  }
  EXPECT_EQ(vs::reading_line(vs::read_id_card("430102620712122")), "性别 / 出生：女  /  1962-07-12");
  // An empty reading still gives a full line, with 未知 and a dash.
  EXPECT_EQ(vs::reading_line({}), "性别 / 出生：未知  /  —");
}

// Starts from inputs that pass and spoils them case by case. Where two fields are emptied, the
// message shows which is checked first: head before name, name before ID card.
TEST(SimpleAdd, ChecksInOrder) {
  vs::Inputs full{false, "张大山", "1组", "张小", "430102201009011232", "", "子", "汉族"};
  struct Case {
    void (*spoil)(vs::Inputs&);
    const char* problem;
  } cases[] = {
      {[](vs::Inputs&) {}, ""},
      {[](vs::Inputs& i) { i.head.clear(), i.name.clear(); }, "请填写户主姓名"},
      {[](vs::Inputs& i) { i.group = vs::NO_GROUP_LABEL; }, "请选择组别"},
      {[](vs::Inputs& i) { i.name.clear(), i.id_card.clear(); }, "请填写姓名"},
      {[](vs::Inputs& i) { i.id_card.clear(); }, "请填写身份证"},
      {[](vs::Inputs& i) { i.relation.clear(); }, "请选择与户主关系"},
      {[](vs::Inputs& i) { i.member_mode = true, i.head.clear(), i.group.clear(); }, ""},
  };
  for (const auto& c : cases) {
    vs::Inputs in = full;
    c.spoil(in);
    EXPECT_EQ(vs::first_problem(in), c.problem);
  }
  // Gender and birth date are not among the inputs; they are read from the number, where the 17th
  // digit, 3, gives 男. Blank fields are sent as empty texts and not left out.
  json body = vs::create_body(5, full);
  EXPECT_EQ(body, json({{"household_id", 5}, {"name", "张小"}, {"id_card", "430102201009011232"}, {"phone", ""},
                        {"gender", "男"}, {"birth_date", "2010-09-01"}, {"relation", "子"}, {"ethnicity", "汉族"},
                        {"education", ""}, {"identity_info", ""}, {"work_info", ""}, {"remark", ""}}));
  // 子 is preselected if it is offered, otherwise the first choice.
  EXPECT_EQ(vs::relation_preset(vs::relation_choices()), "子");
  EXPECT_EQ(vs::relation_preset({"户主", "配偶"}), "户主");
  // Names are trimmed before they are compared, so the two spellings of 1组 become one, and the
  // empty name is dropped.
  EXPECT_EQ(vs::group_labels(json{{"items", {{{"name", " 1组 "}}, {{"name", ""}}, {{"name", "1组"}}, {{"name", "2组"}}}}}),
            (std::vector<std::string>{"1组", "2组"}));
  EXPECT_EQ(vs::group_labels(json::object()), (std::vector<std::string>{vs::NO_GROUP_LABEL}));
  // Ordered as the other group choices: leading number first, then text; a set sort order before both.
  json groups = {{"items", json::array()}};
  // Numbers are compared by value, so 02组 comes before 3组 and 10组 after 5组, which a plain text
  // sort would get wrong.
  for (const char* name : {"3组", "茶场组", "10组", "5组", "12组", "02组", "林场组"})
    groups["items"].push_back({{"name", name}, {"sort_order", nullptr}});
  EXPECT_EQ(vs::group_labels(groups),
            (std::vector<std::string>{"02组", "3组", "5组", "10组", "12组", "林场组", "茶场组"}));
  // Entry 1 is 茶场组, last in the order above; a sort order of its own brings it to the front, ahead
  // of the numbered groups.
  groups["items"][1]["sort_order"] = 1;
  EXPECT_EQ(vs::group_labels(groups).front(), "茶场组");
  EXPECT_EQ(vs::duplicate_text({{"exists", true}, {"items", {{{"id", 9}, {"name", "王五"}}}}}), "身份证号已存在：#9 王五");
  EXPECT_EQ(vs::duplicate_text({{"exists", true}, {"items", json::array()}}), "身份证号已存在");
  EXPECT_EQ(vs::duplicate_text({{"exists", false}}), "");
}

// The head must match in full after trimming, so 张三丰 is not 张三. A household in the wanted group
// wins; failing that, one without a group is taken, but one in another group is not.
TEST(SimpleAdd, HouseholdByHeadAndGroup) {
  auto hh = [](int id, const char* head, const char* group) {
    return json{{"id", id}, {"head_name", head}, {"group_name", group}};
  };
  const json rows = {hh(1, "张三 ", "2组"), hh(2, "张三", ""), hh(3, "张三", "1组"), hh(4, "张三丰", "1组")};
  struct Case {
    json rows;
    // An empty group means that none was given, and the first household of that head is taken,
    // here id 1, whose name carries a trailing space.
    const char* group;
    int expected;  // 0: not found
  } cases[] = {{rows, "1组", 3},
               {rows, "", 1},
               {json::array({hh(1, "张三", "2组"), hh(2, "张三", "")}), "1组", 2},
               {json::array({hh(1, "张三", "2组")}), "1组", 0},
               {json::array({hh(4, "张三丰", "1组")}), "1组", 0}};
  for (const auto& c : cases) {
    auto found = vs::pick_household(c.rows, "张三", c.group);
    EXPECT_EQ(found ? (*found)["id"].get<int>() : 0, c.expected) << c.group;
  }
  EXPECT_EQ(vs::not_found_text("张三", "1组"), "未找到户主「张三」（组别：1组） 的户籍户，请核对后重试或先到「户籍户」建户。");
  // Without a group the bracketed part is left out.
  EXPECT_EQ(vs::not_found_text("张三", ""), "未找到户主「张三」 的户籍户，请核对后重试或先到「户籍户」建户。");
}

// Covers the added filter choice, the service types, the body the editor sends and the search for
// a record.
TEST(YoufuView, ChoiceEditorAndBody) {
  using V = std::vector<std::string>;
  // The new choice goes right after 退役军人. The result is empty when the choice is already there, so
  // a second run adds nothing, and also for a list that has no service types.
  EXPECT_EQ(*vy::with_youfu({"全部类型", "退役军人", "现役军人"}), (V{"全部类型", "退役军人", "优抚对象", "现役军人"}));
  EXPECT_FALSE(vy::with_youfu({"全部类型", "退役军人", "优抚对象", "现役军人"}));
  EXPECT_FALSE(vy::with_youfu({"男", "女"}));
  // Just two types are stored: 现役 is written out in full, while the filter's own 优抚对象 and an empty
  // value become 退役军人.
  struct Case {
    const char* status;
    const char* normal;
  } cases[] = {{"现役", "现役军人"}, {"现役军人", "现役军人"}, {"优抚对象", "退役军人"}, {"", "退役军人"}};
  for (const auto& c : cases) EXPECT_EQ(vy::normalize_service(c.status), c.normal);
  // The raw value wins over the displayed one, so an active soldier shown under another label
  // stays active.
  EXPECT_EQ(vy::service_of({{"service_status", "优抚对象"}, {"service_status_raw", "现役"}}), "现役军人");

  const json record = {{"id", 3}, {"resident_id", 21}, {"name", "老兵"}};
  // A blank name falls back to the record's, and the resident link is carried over from it. The
  // text None counts as no date and becomes null, and the remark is trimmed.
  json body = vy::vet_body(record, {{"name", " "}, {"gender", "男性"}, {"service_status", "现役军人"},
                                    {"enlist_date", "None"}, {"discharge_date", "1990-01-01"}, {"remark", " 退伍 "}});
  EXPECT_EQ(body["resident_id"], 21);
  EXPECT_EQ(body["name"], "老兵");
  EXPECT_EQ(body["gender"], "未知");
  EXPECT_EQ(body["service_status"], "现役军人");
  EXPECT_TRUE(body["enlist_date"].is_null());
  EXPECT_EQ(body["discharge_date"], "1990-01-01");
  EXPECT_EQ(body["remark"], "退伍");
  EXPECT_EQ(vy::vet_edit_fields().size(), 13u);

  EXPECT_TRUE(vy::looks_like_id_card("430102196003011234"));
  EXPECT_FALSE(vy::looks_like_id_card("X30102196003011234"));
  const json items = {{{"id", 3}, {"id_card", "430102196003011234"}}, {{"id", 4}, {"id_card", "43010219600301123X"}}};
  // The id is tried first and the ID card is the fallback, as 99 with the first man's number
  // shows. An empty number matches nobody.
  EXPECT_EQ((*vy::find_record(items, 4, ""))["id"], 4);
  EXPECT_EQ((*vy::find_record(items, 99, "430102196003011234"))["id"], 3);
  EXPECT_FALSE(vy::find_record(items, 99, ""));
}
