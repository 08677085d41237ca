// Change of head, split and merge through real HTTP on both databases: the
// relations after the change, the links, the history rows, and a failure in
// the middle of each that leaves nothing behind.
#include <gtest/gtest.h>

#include "tests/family/family_fixture.hpp"

using velso::json;
using namespace family_test;

// The tests share one pattern: build the household with family(), ask for the preview, send the
// change, then compare relations, links and history rows. The helpers below build paths and
// starting states, and provide the means to make a request fail late.
class Restructure : public RegistryTest {
 protected:
  // what is appended as it stands and may include a query string, so a value with special
  // characters has to arrive already encoded, as the %20 in the fallback test does.
  std::string hh_path(long long hid, const std::string& what) { return "/api/households/" + std::to_string(hid) + "/" + what; }
  std::string id(const std::string& name) { return std::to_string(ids.at(name)); }

  // Moves 张儿, 儿媳 and 小孙 into a household of their own (H2, 张儿 its head).
  long long young_household() {
    // Only the residents' rows are updated here. The links keep the household_id they were stored
    // with, and 老张 and 张妻 stay behind as the two members of home.
    const long long young = household("H2", "张儿");
    for (auto [name, relation] : {std::pair{"张儿", "户主"}, std::pair{"儿媳", "配偶"}, std::pair{"小孙", "子"}})
      run("UPDATE residents SET household_id = %s, relation = %s WHERE id = %s", {young, relation, ids[name]});
    return young;
  }

  // Everything a restructuring may touch.
  json snapshot() {
    // Rows are ordered by id so that two snapshots compare equal exactly when the listed columns
    // match. History is reduced to its row count, and op_logs is left out, so a test that cares
    // about the operation log must query it separately.
    return {{"residents", rows("SELECT id, household_id, relation, deleted_at FROM residents ORDER BY id")},
            {"households", rows("SELECT id, household_no, head_name, deleted_at FROM households ORDER BY id")},
            {"links", rows("SELECT id, household_id, resident_id, related_id, relation FROM resident_links ORDER BY id")},
            {"dibao", rows("SELECT id, household_id FROM dibao_households ORDER BY id")},
            {"history", count("SELECT COUNT(*) FROM change_logs")}};
  }

  // A trigger that fails the insert of the history row with this action.
  void fail_history_row(const std::string& action) {
    // Both variants make a single INSERT fail and do not undo the statements before it, so a clean
    // snapshot afterwards proves that the request rolled back its own transaction. The action is
    // concatenated because a trigger definition takes no bound parameters; it must be a plain word
    // without quotes. The shared name fail_row lets one DROP TRIGGER serve both databases.
    if (GetParam() == velso::test::Backend::mysql)
      run("CREATE TRIGGER fail_row BEFORE INSERT ON change_logs FOR EACH ROW BEGIN IF NEW.action = '" + action +
          "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; END IF; END");
    else
      run("CREATE TRIGGER fail_row BEFORE INSERT ON change_logs WHEN NEW.action = '" + action +
          "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }
};
VELSO_BOTH_BACKENDS(Restructure);

TEST_P(Restructure, ChangeHeadRecomputesFromTheLinks) {
  family();
  const long long daughter = person(home, "张女", "女", "女");
  link(ids["老张"], daughter, "女", home);  // shares a parent with the son: his sister

  auto preview = http().get(hh_path(home, "change-head-preview?new_head_id=" + id("张儿")), token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.body["new_head_name"], "张儿");
  // Four members get their word from links: 老张, 张妻 and 小孙 directly, 张女 through the shared parent.
  // 张儿 is the new head himself, and 儿媳 has no link to go by, so she keeps her old word and is the
  // one to confirm.
  EXPECT_EQ(preview.body["linked_count"], 4);
  EXPECT_EQ(preview.body["needs_confirm_count"], 1);
  std::vector<std::string> plan;
  for (const auto& it : preview.body["items"])
    plan.push_back(it["name"].get<std::string>() + ":" + it["suggested_relation"].get<std::string>() + "/" +
                   it["source"].get<std::string>() + (it["needs_confirm"].get<bool>() ? "?" : ""));
  EXPECT_EQ(plan, (std::vector<std::string>{"老张:父/direct", "张妻:母/direct", "张儿:户主/self", "儿媳:儿媳/keep?",
                                            "小孙:子/direct", "张女:姐妹/sibling"}));

  // Two properties of overrides are tried at once: " 妻 " is trimmed before it is stored, and the
  // entry that would make the new head a 子 has no effect, since he must end up as 户主.
  auto r = http().post(hh_path(home, "change-head-recalc"),
                       {{"new_head_resident_id", ids["张儿"]}, {"relation_overrides", {{id("儿媳"), " 妻 "}, {id("张儿"), "子"}}}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["head_name"], "张儿");
  // Still 1 although an override settled 儿媳: the number describes what the links left open, not
  // what remains to be done after the request.
  EXPECT_EQ(r.body["needs_confirm_count"], 1);
  EXPECT_EQ(r.body["updated"].size(), 6u);
  for (auto [name, relation] : {std::pair{"老张", "父"}, std::pair{"张妻", "母"}, std::pair{"张儿", "户主"},
                                std::pair{"儿媳", "妻"}, std::pair{"小孙", "子"}, std::pair{"张女", "姐妹"}})
    EXPECT_EQ(relation_of(name), relation) << name;
  EXPECT_EQ(value("SELECT head_name FROM households WHERE id = %s", {home}), "张儿");
  // The leading space separates the detail from the change before it, as history() returns each
  // row as one line of text.
  const char* d = " 户主变更·按绑定重算";
  // The members' rows come first, in household order, and the household's own head_change row
  // comes last. The rollback test relies on this order: a failure on head_change strikes after the
  // relations have been written.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("老张") + " relation_change relation 户主→父" + d,
                           rid_text("张妻") + " relation_change relation 配偶→母" + d,
                           rid_text("张儿") + " relation_change relation 子→户主" + d,
                           rid_text("儿媳") + " relation_change relation 儿媳→妻" + d,
                           rid_text("小孙") + " relation_change relation 孙子→子" + d,
                           rid_text("张女") + " relation_change relation 女→姐妹" + d,
                           hid_text(home) + " head_change head_name 老张→张儿 户主变更 老张 → 张儿",
                       }));
  EXPECT_EQ(rows("SELECT action, detail FROM op_logs WHERE target_type = 'household'")[0],
            json({{"action", "head_change"}, {"detail", "户主变更 老张 → 张儿"}}));
}

TEST_P(Restructure, ChangeHeadFallbacksAndWithoutRecalculation) {
  family();
  // The daughter-in-law has no links: the former head gets the fallback word.
  auto preview = http().get(hh_path(home, "change-head-preview?new_head_id=" + id("儿媳") + "&old_head_relation=%20"), token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  // With 儿媳 as head no link helps, so the four others all need confirming. The %20 in the query is
  // a blank old_head_relation, which is treated as not given and leads to the word 家属.
  EXPECT_EQ(preview.body["needs_confirm_count"], 4);
  EXPECT_EQ(preview.body["items"][0]["suggested_relation"], "家属");
  EXPECT_EQ(preview.body["items"][0]["source"], "fallback_old_head");

  auto r = http().post(hh_path(home, "change-head-recalc"),
                       {{"new_head_resident_id", ids["张儿"]}, {"recalc_from_links", false}, {"old_head_relation", "父"},
                        {"detail", " 户主去外地 "}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Nothing is derived from links in this mode, so there is nothing to confirm. 老张 takes the word
  // from old_head_relation, and the other members are left alone.
  EXPECT_EQ(r.body["needs_confirm_count"], 0);
  EXPECT_EQ(r.body["recalc_from_links"], false);
  EXPECT_EQ(relation_of("老张"), "父");
  EXPECT_EQ(relation_of("张儿"), "户主");
  EXPECT_EQ(relation_of("张妻"), "配偶") << "only the heads change";
  // The caller's detail is trimmed and replaces the default text that the previous test saw.
  EXPECT_EQ(history().back(), hid_text(home) + " head_change head_name 老张→张儿 户主去外地");

  run("UPDATE residents SET life_status = '去世' WHERE id = %s", {ids["小孙"]});
  const long long empty = household("H9", "");
  struct Case {
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {hh_path(home, "change-head-preview?new_head_id=" + id("小孙")), 400, "新户主必须是本户在世成员"},
      {hh_path(empty, "change-head-preview?new_head_id=1"), 400, "本户无在世成员"},
      {hh_path(999, "change-head-preview?new_head_id=1"), 404, "户籍户不存在"},
      {hh_path(home, "change-head-preview"), 422, ""},
  };
  // The request without new_head_id is checked by status alone; its empty detail in the table
  // means that the message is not compared.
  for (const auto& k : cases) {
    auto p = http().get(k.path, token);
    EXPECT_EQ(p.status, k.status) << k.path;
    if (!k.detail.empty()) EXPECT_EQ(p.body["detail"], k.detail) << k.path;
  }
}

TEST_P(Restructure, SplitMovesTheChosenMembers) {
  family();
  auto preview = http().get(hh_path(home, "split-preview?new_head_id=" + id("张儿")), token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  // The proposal follows the links of the new head: his child is included, while 儿媳, who has no
  // link to him, has to be added by the user.
  EXPECT_EQ(preview.body["default_take_ids"], json::array({ids["张儿"], ids["小孙"]}));
  EXPECT_EQ(preview.body["suggested_household_no"], "H1-张儿");
  EXPECT_EQ(preview.body["old_head_leaving"], false);
  std::vector<std::string> reasons;
  for (const auto& c : preview.body["candidates"]) reasons.push_back(c["name"].get<std::string>() + ":" + c["reason"].get<std::string>());
  EXPECT_EQ(reasons, (std::vector<std::string>{"老张:", "张妻:", "张儿:新户主", "儿媳:", "小孙:子女"}));
  std::vector<std::string> remain;
  for (const auto& it : preview.body["remain_plan"]) remain.push_back(it["name"].get<std::string>() + ":" + it["suggested_relation"].get<std::string>());
  EXPECT_EQ(remain, (std::vector<std::string>{"老张:户主", "张妻:妻", "儿媳:家属"}));
  EXPECT_EQ(preview.body["new_household_plan"][1]["suggested_relation"], "子");

  // The list repeats 小孙 and leaves out the new head. The result still has three people: duplicates
  // collapse and the head is always taken along.
  auto r = http().post(hh_path(home, "split"),
                       {{"new_head_resident_id", ids["张儿"]}, {"take_resident_ids", {ids["小孙"], ids["儿媳"], ids["小孙"]}}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  const long long young = r.body["new_household_id"];
  EXPECT_EQ(r.body["household_no"], "H1-张儿");
  EXPECT_EQ(r.body["head_name"], "张儿");
  EXPECT_EQ(r.body["taken"].size(), 3u);
  // Only real changes are reported: 老张 was 户主 before and after, so he is not in the list, while 配偶
  // becomes 妻 by his link to her.
  EXPECT_EQ(r.body["remain_updated"], json::array({{{"id", ids["张妻"]}, {"name", "张妻"}, {"old", "配偶"}, {"new", "妻"}}}));
  for (const char* n : {"张儿", "儿媳", "小孙"}) EXPECT_EQ(household_of(n), young) << n;
  for (auto [name, relation] : {std::pair{"老张", "户主"}, std::pair{"张妻", "妻"}, std::pair{"张儿", "户主"},
                                std::pair{"儿媳", "儿媳"}, std::pair{"小孙", "子"}})
    EXPECT_EQ(relation_of(name), relation) << name;
  auto made = rows("SELECT household_no, head_name, remark, house_id FROM households WHERE id = %s", {young});
  EXPECT_EQ(made[0], json({{"household_no", "H1-张儿"}, {"head_name", "张儿"}, {"remark", "由户#" + std::to_string(home) + "分户"},
                           {"house_id", nullptr}}));
  // A link follows to the new household when both its ends moved. Those between 张儿 and his parents
  // now cross two households and are not counted here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_links WHERE household_id = %s", {young}), 2) << "张儿 and 小孙's links";
  const std::string detail = "分户：张儿 等3人 → 新户#" + std::to_string(young);
  std::vector<std::string> want;
  // The moves are recorded in household order, although the request named 小孙 first. Each person
  // gives a pair of rows, one on the household left and one on the household joined.
  for (const char* n : {"张儿", "儿媳", "小孙"}) {
    want.push_back(hid_text(home) + " move_out member " + n + "→ 分户迁出");
    want.push_back(hid_text(young) + " move_in member →" + n + " 分户迁入");
  }
  // Relation rows are written only where the word changed, the new household before the old one.
  // 儿媳 keeps her word and 老张 stays head, so neither has a row.
  want.push_back(rid_text("张儿") + " relation_change relation 子→户主 分户·新户关系重算");
  want.push_back(rid_text("小孙") + " relation_change relation 孙子→子 分户·新户关系重算");
  want.push_back(rid_text("张妻") + " relation_change relation 配偶→妻 分户·原户关系重算");
  want.push_back(hid_text(home) + " split household " + std::to_string(home) + "→" + std::to_string(young) + " " + detail);
  want.push_back(hid_text(young) + " create household →H1-张儿 " + detail);
  EXPECT_EQ(history(), want);

  // The empty list is refused with 422 even though the household number sent along is also taken,
  // so this case does not reach the check for duplicates.
  auto taken = http().post(hh_path(home, "split"),
                           {{"new_head_resident_id", ids["张妻"]}, {"take_resident_ids", json::array()}, {"household_no", "H1-张儿"}},
                           token);
  EXPECT_EQ(taken.status, 422) << "at least one member";
  // The padded number is trimmed before the comparison; otherwise it would slip past the number
  // created by the split above.
  auto dup = http().post(hh_path(home, "split"),
                         {{"new_head_resident_id", ids["张妻"]}, {"take_resident_ids", {ids["张妻"]}}, {"household_no", " H1-张儿 "}},
                         token);
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body["detail"], "户号已存在：H1-张儿");
}

TEST_P(Restructure, SplitEdges) {
  family();
  person(home, "故去", "父", "男", "去世");
  // In the third case the four listed members plus the implied new head are all five living
  // people. 故去 still belongs to the household but does not count as someone left behind.
  struct Case {
    json body;
    std::string detail;
  } cases[] = {
      {{{"new_head_resident_id", ids["张儿"]}, {"take_resident_ids", {ids["故去"]}}}, "成员 #" + id("故去") + " 不在本户或不在世"},
      {{{"new_head_resident_id", 999}, {"take_resident_ids", {ids["张儿"]}}}, "成员 #999 不在本户或不在世"},
      {{{"new_head_resident_id", ids["张儿"]},
        {"take_resident_ids", {ids["老张"], ids["张妻"], ids["儿媳"], ids["小孙"]}}},
       "不能把本户全部人带走，请至少留一人在原户"},
  };
  for (const auto& k : cases) {
    auto r = http().post(hh_path(home, "split"), k.body, token);
    EXPECT_EQ(r.status, 400) << k.body.dump();
    EXPECT_EQ(r.body["detail"], k.detail) << k.body.dump();
  }
  // None of the refused splits wrote a history row, so the relations checked below come from the
  // next request alone.
  EXPECT_EQ(history().size(), 0u);

  // Taking the former head along: the first remaining member heads the old household.
  auto r = http().post(hh_path(home, "split"), {{"new_head_resident_id", ids["张妻"]}, {"take_resident_ids", {ids["老张"]}}}, token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(relation_of("张妻"), "户主");
  EXPECT_EQ(relation_of("老张"), "夫");
  EXPECT_EQ(relation_of("张儿"), "户主");
  EXPECT_EQ(relation_of("小孙"), "子");
  EXPECT_EQ(relation_of("儿媳"), "儿媳");
  EXPECT_EQ(value("SELECT head_name FROM households WHERE id = %s", {home}), "张儿");
  EXPECT_EQ(household_of("故去"), home) << "the dead stay";

  // A household without a number: FH{hid}-{head}.
  const long long bare = household("", "甲");
  const long long a = person(bare, "甲", "户主");
  person(bare, "乙", "子");
  // The new head may also be named in the take list, here as its only entry. The generated number
  // ends in the resident's id, whereas a household with a number gets the head's name as its
  // suffix.
  auto fh = http().post(hh_path(bare, "split"), {{"new_head_resident_id", a}, {"take_resident_ids", {a}}, {"recalc_from_links", false}}, token);
  ASSERT_EQ(fh.status, 200) << fh.raw;
  EXPECT_EQ(fh.body["household_no"], "FH" + std::to_string(bare) + "-" + std::to_string(a));
  EXPECT_EQ(relation_of("乙"), "户主") << "without recalculation the remaining head is still set";
}

TEST_P(Restructure, MergeBindsTheIncomingMembersToTheHead) {
  family();
  const long long young = young_household();
  // A dibao record on the incoming side alone can move to the kept household. The next test covers
  // the case where both sides have one.
  run("INSERT INTO dibao_households (household_id, head_name) VALUES (%s, %s)", {young, "张儿"});

  auto preview = http().get(hh_path(home, "merge-preview?from_hid=" + std::to_string(young)), token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.body["special_notes"], json::array({"并入户低保将迁到保留户"}));
  EXPECT_EQ(preview.body["suggested_keep_head_id"], ids["老张"]);
  EXPECT_EQ(preview.body["from_head_id"], ids["张儿"]);
  EXPECT_EQ(preview.body["from_household"]["member_count"], 3);
  EXPECT_EQ(preview.body["from_household"]["specials"], json({{"dibao", true}, {"tekun", false}}));
  EXPECT_EQ(preview.body["keep_members"].size(), 2u);
  EXPECT_EQ(preview.body["from_members"][0]["side"], "from");

  // As the merge wizard sends it: overrides, links to the head, no recalculation.
  json overrides = json::object();
  // The keys are deliberately out of household order and include one that is not a number and one
  // that is no member. Both of those are skipped without failing the request, so three of the five
  // entries take effect.
  overrides[id("小孙")] = "孙子";
  overrides["abc"] = "父";
  overrides[id("张儿")] = "子";
  overrides["999"] = "父";
  overrides[id("儿媳")] = "儿媳";
  // keep_head_mode is accepted with spaces and in capitals: " KEEP " means keep. With
  // recalculation off, the relations of the incoming members come from the overrides alone.
  auto r = http().post(hh_path(home, "merge"),
                       {{"from_household_id", young}, {"keep_head_mode", " KEEP "}, {"recalc_from_links", false},
                        {"relation_overrides", overrides}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["head_id"], ids["老张"]);
  EXPECT_EQ(r.body["moved_count"], 3);
  EXPECT_EQ(r.body["from_soft_deleted"], true);
  EXPECT_EQ(r.body["special_warnings"], json::array());
  std::vector<std::string> bound;
  for (const auto& l : r.body["links_created"]) bound.push_back(l["relation"]);
  // The two links to be ignored leave no gap, and the rest appear as the body listed them, which
  // relies on json keeping the order of its keys.
  EXPECT_EQ(bound, (std::vector<std::string>{"孙子", "子", "儿媳"})) << "the body's order";
  for (auto [name, relation] : {std::pair{"张儿", "子"}, std::pair{"儿媳", "儿媳"}, std::pair{"小孙", "孙子"}}) {
    EXPECT_EQ(relation_of(name), relation) << name;
    EXPECT_EQ(household_of(name), home) << name;
  }
  auto l = links();
  EXPECT_EQ(at(l, ids["老张"], ids["儿媳"]), "儿媳");
  // The reverse of 儿媳 has no exact word here and becomes 其他, while the link from 张儿 to 老张 was
  // there before and keeps its 父.
  EXPECT_EQ(at(l, ids["儿媳"], ids["老张"]), "其他");
  EXPECT_EQ(at(l, ids["老张"], ids["小孙"]), "孙子");
  EXPECT_EQ(at(l, ids["张儿"], ids["老张"]), "父");
  // Three bindings are reported in links_created, but two rows carry the remark: an existing link
  // is accepted as the binding and not written again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_links WHERE remark = '合户绑定'"), 2) << "老张→张儿 existed";
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_links WHERE household_id IS NULL OR household_id <> %s", {home}), 0);
  EXPECT_FALSE(value("SELECT deleted_at FROM households WHERE id = %s", {young}).is_null());
  EXPECT_EQ(value("SELECT household_id FROM dibao_households"), home);

  const std::string detail = "合户：#" + std::to_string(young) + "(H2/张儿) → #" + std::to_string(home) + "(H1)，户主 老张，迁入 3 人";
  const std::string ids_change = std::to_string(young) + "→" + std::to_string(home);
  std::vector<std::string> want;
  // As in a split, the moves follow household order. The relation rows after them follow the order
  // of the overrides instead, so 小孙 comes before 张儿.
  for (const char* n : {"张儿", "儿媳", "小孙"}) {
    want.push_back(hid_text(young) + " move_out member " + n + "→ 合户迁出");
    want.push_back(hid_text(home) + " move_in member →" + n + " 合户迁入");
  }
  want.push_back(rid_text("小孙") + " relation_change relation 子→孙子 合户·关系绑定");
  want.push_back(rid_text("张儿") + " relation_change relation 户主→子 合户·关系绑定");
  want.push_back(rid_text("儿媳") + " relation_change relation 配偶→儿媳 合户·关系绑定");
  // The emptied household is closed before the two summary rows. merge is filed under the kept
  // household and merge_into under the other, with the same text, so either history tells the
  // whole story.
  want.push_back(hid_text(young) + " soft_delete household H2→ 合户后空户入回收站");
  want.push_back(hid_text(home) + " merge household " + ids_change + " " + detail);
  want.push_back(hid_text(young) + " merge_into household " + ids_change + " " + detail);
  EXPECT_EQ(history(), want);
  EXPECT_EQ(rows("SELECT detail FROM op_logs WHERE action = 'merge'")[0]["detail"], detail);
}

TEST_P(Restructure, MergeRecalculatesUnderAChosenHead) {
  family();
  const long long young = young_household();
  run("INSERT INTO dibao_households (household_id, head_name) VALUES (%s, %s), (%s, %s)", {young, "张儿", home, "老张"});
  auto preview = http().get(hh_path(home, "merge-preview?from_hid=" + std::to_string(young)), token);
  EXPECT_EQ(preview.body["special_notes"], json::array({"双方均有低保档案，合户后并入户低保不自动迁移"}));

  // The chosen head comes from the incoming household, which is allowed because the choice is made
  // among the living members of both. Leaving out recalc_from_links turns recalculation on.
  auto r = http().post(hh_path(home, "merge"),
                       {{"from_household_id", young}, {"keep_head_mode", "resident"}, {"keep_head_resident_id", ids["张儿"]},
                        {"soft_delete_empty", false}},
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["head_name"], "张儿");
  EXPECT_EQ(r.body["special_warnings"], json::array({"保留户已有低保档案，并入户低保未迁移（仍挂在原户号上）"}));
  // Just two relations change. 张儿 is already 户主 and 小孙 already 子, and 儿媳 has no link to the head,
  // so her 配偶 is kept.
  EXPECT_EQ(r.body["relation_updated"],
            json::array({{{"id", ids["老张"]}, {"name", "老张"}, {"old", "户主"}, {"new", "父"}},
                         {{"id", ids["张妻"]}, {"name", "张妻"}, {"old", "配偶"}, {"new", "母"}}}));
  EXPECT_EQ(relation_of("儿媳"), "配偶");
  EXPECT_EQ(value("SELECT head_name FROM households WHERE id = %s", {home}), "张儿");
  // With a record on both sides nothing is moved or merged: the incoming record stays on its old
  // household, as the warning says.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dibao_households WHERE household_id = %s", {young}), 1);
  auto list = http().get("/api/households?q=H2", token);
  EXPECT_EQ(list.body["total"], 1) << "the emptied household stays in the lists";
}

TEST_P(Restructure, MergeRefusals) {
  family();
  const long long young = young_household();
  const long long empty = household("H3", "");
  const long long gone = household("H4", "");
  run("UPDATE households SET deleted_at = '2026-01-01 00:00:00' WHERE id = %s", {gone});
  const long long dead_home = household("H5", "故");
  person(dead_home, "故", "户主", "男", "去世");
  // The path names the household that is kept; the one to be absorbed is named in the body by
  // from_household_id.
  auto merge = [&](long long keep, json body) { return http().post(hh_path(keep, "merge"), body, token); };
  // Each entry is meant to break one rule. 999 serves as an id without a row, and dead_home has a
  // member but no living one, so it can supply a head neither as the kept nor as the incoming
  // side.
  struct Case {
    long long keep;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {home, {{"from_household_id", home}}, 400, "并入户与保留户不能相同"},
      {home, {{"from_household_id", young}, {"keep_head_mode", "both"}}, 400, "keep_head_mode 须为 keep / from / resident"},
      {999, {{"from_household_id", young}}, 404, "保留户不存在"},
      {home, {{"from_household_id", gone}}, 404, "并入户不存在"},
      {home, {{"from_household_id", empty}}, 400, "并入户无成员可迁入"},
      {dead_home, {{"from_household_id", young}}, 400, "保留户无在世成员可作户主，请改用并入户户主或指定成员"},
      {young, {{"from_household_id", dead_home}, {"keep_head_mode", "from"}}, 400, "并入户无在世户主可指定"},
      {home, {{"from_household_id", young}, {"keep_head_mode", "resident"}}, 400, "请指定 keep_head_resident_id"},
      {home, {{"from_household_id", young}, {"keep_head_mode", "resident"}, {"keep_head_resident_id", 999}}, 400,
       "指定户主必须是合户后在世成员"},
  };
  // Taken once before the loop and compared once after it, so it covers all nine refusals
  // together.
  const json before = snapshot();
  for (const auto& k : cases) {
    auto r = merge(k.keep, k.body);
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.body["detail"], k.detail) << k.body.dump();
  }
  EXPECT_EQ(snapshot(), before);
  // The preview applies the same checks as the merge, so a user learns of a refusal before sending
  // the change.
  EXPECT_EQ(http().get(hh_path(home, "merge-preview?from_hid=" + std::to_string(home)), token).status, 400);
  EXPECT_EQ(http().get(hh_path(home, "merge-preview?from_hid=" + std::to_string(empty)), token).body["detail"],
            "并入户无成员可迁入");
}

// A statement failing late, or the merge's own check, leaves nothing of the request.
TEST_P(Restructure, AFailureInTheMiddleLeavesNothing) {
  family();
  const long long young = young_household();
  run("INSERT INTO dibao_households (household_id, head_name) VALUES (%s, %s)", {young, "张儿"});
  // Taken after the second household and its dibao record are in place, and compared after each of
  // the four failed requests. A change left by one of them would also show in the later
  // comparisons.
  const json before = snapshot();

  fail_history_row("head_change");
  auto head = http().post(hh_path(home, "change-head-recalc"), {{"new_head_resident_id", ids["张妻"]}}, token);
  EXPECT_EQ(head.status, 500);
  EXPECT_EQ(snapshot(), before);
  // Dropped before the next trigger is made, because the name is reused and the next request must
  // fail at its own place.
  run("DROP TRIGGER fail_row");

  // create is the last history row of a split, so by then the new household exists and the members
  // have moved. All of that has to disappear again.
  fail_history_row("create");
  auto split = http().post(hh_path(home, "split"), {{"new_head_resident_id", ids["张妻"]}, {"take_resident_ids", {ids["张妻"]}}},
                           token);
  EXPECT_EQ(split.status, 500);
  EXPECT_EQ(snapshot(), before);
  run("DROP TRIGGER fail_row");

  // merge_into is the last history row of a merge, written after the members, the dibao record and
  // the emptied household have been dealt with.
  fail_history_row("merge_into");
  json overrides = {{id("张儿"), "子"}};
  const json body = {{"from_household_id", young}, {"relation_overrides", overrides}};
  EXPECT_EQ(http().post(hh_path(home, "merge"), body, token).status, 500);
  EXPECT_EQ(snapshot(), before);
  run("DROP TRIGGER fail_row");

  // One member stays behind in the incoming household: the merge's check aborts it.
  if (GetParam() == velso::test::Backend::mysql)
    run("CREATE TRIGGER stay_behind BEFORE UPDATE ON residents FOR EACH ROW BEGIN IF OLD.id = " + id("小孙") +
        " THEN SET NEW.household_id = OLD.household_id; END IF; END");
  else
    run("CREATE TRIGGER stay_behind AFTER UPDATE OF household_id ON residents WHEN OLD.id = " + id("小孙") +
        " BEGIN UPDATE residents SET household_id = OLD.household_id WHERE id = OLD.id; END");
  // The trigger raises no error, it only keeps 小孙 where he was. The database therefore reports
  // success, and the merge has to notice by counting who is left; that is why this 500 carries a
  // message with the number 1.
  auto aborted = http().post(hh_path(home, "merge"), body, token);
  EXPECT_EQ(aborted.status, 500);
  EXPECT_EQ(aborted.body["detail"], "合户后并入户仍有 1 人未迁出，已中止");
  EXPECT_EQ(snapshot(), before);
  // Completes the snapshot, which does not look at op_logs: a failed request must not be logged as
  // if it had taken place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_logs WHERE target_type = 'household'"), 0);
}
