// Household flags, batch moves and deaths and the older change of head,
// through real HTTP on both databases.
#include <gtest/gtest.h>

#include "tests/family/family_fixture.hpp"

using velso::json;
using namespace family_test;

namespace {

std::string str(long long id) { return std::to_string(id); }

// The two batch routes share this fixture. Its helpers return the whole reply and leave judging to
// the test, because a batch answers 200 even when some of its items failed: the outcome of each
// resident stands in success_ids and errors, not in the status.
class Batches : public RegistryTest {
 protected:
  // The target is json, not a number, so that a test can pass an id, 0 or null; 0 and null both
  // take the residents out of their household. Keys in extra are merged last and would replace the
  // two set here.
  velso::test::Reply move(const json& ids, json target, const json& extra = json::object()) {
    json body = {{"resident_ids", ids}, {"household_id", target}};
    body.update(extra);
    return http().post("/api/residents/batch-move", body, token);
  }
  // The death date is fixed, and the expected log texts of the decease test repeat it, so a change
  // here has to be made there too.
  velso::test::Reply decease(const json& ids, const json& extra = json::object()) {
    json body = {{"resident_ids", ids}, {"death_date", "2026-03-04"}};
    body.update(extra);
    return http().post("/api/residents/batch-decease", body, token);
  }
  // Operation-log rows of residents as "action#target detail", in id order.
  std::vector<std::string> resident_log() {
    std::vector<std::string> out;
    // Household and resident ids come from separate tables and can be equal, so the type filter is
    // what keeps a household's row from passing for a resident's.
    for (const auto& r : rows("SELECT action, target_id, detail FROM op_logs WHERE target_type = 'resident' ORDER BY id"))
      out.push_back(r["action"].get<std::string>() + "#" + str(r["target_id"].get<long long>()) + " " +
                    r["detail"].get<std::string>());
    return out;
  }
  // Makes every history row that names 张儿 as a household member fail,
  // after the item's resident update and resident row were written.
  void refuse_member_rows_of_son() {
    // A departure carries the name in old_value and an arrival carries it in new_value, so both
    // are tested; a death writes 张儿 as the old value. The one condition serves both databases,
    // since each names the new row NEW.
    const char* when = "NEW.field_name = 'member' AND (NEW.old_value = '张儿' OR NEW.new_value = '张儿')";
    // SQLite takes the condition in a WHEN clause, while MySQL has none and needs an IF in the
    // body with SIGNAL. Either way only the failing INSERT is undone by the database itself and
    // the transaction stays open, so the item's earlier statements vanish only if the server rolls
    // them back. Both carry the same message, which the test looks for.
    if (GetParam() == velso::test::Backend::sqlite)
      run(std::string("CREATE TRIGGER refuse_son BEFORE INSERT ON change_logs WHEN ") + when +
          " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    else
      run(std::string("CREATE TRIGGER refuse_son BEFORE INSERT ON change_logs FOR EACH ROW BEGIN IF ") + when +
          " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by trigger'; END IF; END");
  }
  // Member rows belong to the household's history, not to the resident's, so a search by resident
  // id alone would miss them; the name comparison catches those.
  long long son_rows() {
    return count("SELECT COUNT(*) FROM change_logs WHERE (entity_type = 'resident' AND entity_id = %s) "
                 "OR old_value = '张儿' OR new_value = '张儿'",
                 {ids.at("张儿")});
  }
};
VELSO_BOTH_BACKENDS(Batches);

TEST_P(Batches, FlagsOfAHouseholdInTheRecycleBin) {
  const long long hid = household("H1", "老张");
  // Written straight to the table to get a household that is in the recycle bin and already
  // separated, the starting state for both points checked below.
  run("UPDATE households SET deleted_at = '2026-01-01 00:00:00', is_separated = 1 WHERE id = %s", {hid});
  // The body leaves is_separated out, and the stored flag goes from 1 to 0: an absent flag is
  // written as false, not kept. A caller has to send both flags each time.
  auto r = http().put("/api/households/" + str(hid) + "/flags", {{"is_vacant", true}, {"actual_address", "城南 8 号"}},
                      token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"ok", true}}));
  EXPECT_EQ(rows("SELECT is_vacant, is_separated, actual_address FROM households WHERE id = %s", {hid})[0],
            json({{"is_vacant", 1}, {"is_separated", 0}, {"actual_address", "城南 8 号"}}));
  // One history row holds both flags before and after, with the new address at its end.
  EXPECT_EQ(history(), (std::vector<std::string>{hid_text(hid) + " update flags vacant=0 sep=1→vacant=1 sep=0 城南 8 号"}));
  EXPECT_EQ(rows("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type = 'household'")[0],
            json({{"action", "update"}, {"target_type", "household"}, {"target_id", hid}, {"detail", "flags"}}));
  // The number 999 belongs to no household, which is different from one in the recycle bin: only
  // the former gives 404.
  auto missing = http().put("/api/households/999/flags", json::object(), token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "户籍户不存在");
}

TEST_P(Batches, MoveKeepsOrderDropsRepeatsAndHandlesEachOnItsOwn) {
  family();
  const long long target = household("H2", "外人");
  const long long dead = person(home, "故人", "父", "男", "去世");
  // With no household to leave, this resident later gets a history without a row for the old
  // household.
  const long long loner = person(nullptr, "独居", "", "女");
  const long long son = ids["张儿"], wife = ids["张妻"];
  // Seven ids, but 张儿 stands there three times, which leaves five: 张儿, the dead one, 999, the
  // loner and 张妻. Three succeed and two fail, and the repeats count in neither number.
  auto r = move({son, dead, son, 999, loner, son, wife}, target);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["success"], 3);
  EXPECT_EQ(r.body["failed"], 2);
  EXPECT_EQ(r.body["success_ids"], json({son, loner, wife}));
  // Errors come in request order, each with its own reason, and do not stop the ids after them.
  EXPECT_EQ(r.body["errors"], json({{{"id", dead}, {"error", "已故人员不可迁入迁出"}}, {{"id", 999}, {"error", "不存在"}}}));
  EXPECT_EQ(household_of("张儿"), target);
  EXPECT_EQ(relation_of("张儿"), "子") << "an empty relation keeps each one's";
  const std::string in = "批量迁入户籍户#" + str(target);
  // Each move writes its rows in a fixed order: the resident's household change, the member
  // leaving the old household, the member joining the new one. 张儿 and 张妻 have three rows each and
  // the loner two, eight together.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("张儿") + " move_in household_id " + str(home) + "→" + str(target) + " " + in,
                           hid_text(home) + " move_in member 张儿→ " + in,
                           hid_text(target) + " move_in member →张儿 " + in,
                           rid_text("独居") + " move_in household_id →" + str(target) + " " + in,
                           hid_text(target) + " move_in member →独居 " + in,
                           rid_text("张妻") + " move_in household_id " + str(home) + "→" + str(target) + " " + in,
                           hid_text(home) + " move_in member 张妻→ " + in,
                           hid_text(target) + " move_in member →张妻 " + in,
                       }));
  // One log row per moved resident, with the same text as the history; the two refused ids leave
  // none.
  EXPECT_EQ(resident_log(), (std::vector<std::string>{"move_in#" + str(son) + " " + in, "move_in#" + str(loner) + " " + in,
                                                      "move_in#" + str(wife) + " " + in}));

  // Out of any household, with a relation and a detail: no target row, no relation row.
  run("DELETE FROM change_logs");
  // Both texts are sent with blanks around them and are stored trimmed. The given detail takes the
  // place of the default text in both history rows.
  auto out = move({loner}, 0, {{"relation", " 其他 "}, {"detail", " 外迁 "}});
  ASSERT_EQ(out.body["success"], 1) << out.raw;
  // The helper reports a resident without a household as 0.
  EXPECT_EQ(household_of("独居"), 0);
  EXPECT_EQ(relation_of("独居"), "其他");
  EXPECT_EQ(history(), (std::vector<std::string>{rid_text("独居") + " move_out household_id " + str(target) + "→ 外迁",
                                                 hid_text(target) + " move_out member 独居→ 外迁"}));
  // A null target does the same as the 0 above. As no detail is given, the log falls back to 批量迁出.
  EXPECT_EQ(move({son}, nullptr).body["success"], 1);
  EXPECT_EQ(rows("SELECT detail FROM op_logs ORDER BY id DESC LIMIT 1")[0]["detail"], "批量迁出");

  // A target in the recycle bin counts; a missing one refuses the whole batch.
  run("UPDATE households SET deleted_at = '2026-01-01 00:00:00' WHERE id = %s", {target});
  EXPECT_EQ(move({son}, target).body["success"], 1);
  // A missing resident fails only its own item, but a missing target household is an error of the
  // request: status 400, no per-item result, and 张儿 stays where the previous move put him.
  auto gone = move({son}, 999);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["detail"], "目标户籍户不存在");
  EXPECT_EQ(household_of("张儿"), target);
}

TEST_P(Batches, CapCountsDistinctIds) {
  family();
  json many = json::array(), distinct = json::array();
  for (long long i = 0; i < 201; ++i) distinct.push_back(10000 + i);
  // 张儿 is the one real resident among 202 distinct ids. Without him the refusal could not be told
  // from a batch that ran and found nobody.
  distinct.push_back(ids["张儿"]);
  for (long long i = 0; i < 199; ++i) many.push_back(10000 + i % 199);
  many.push_back(ids["张儿"]);
  // The list is longer than the cap, yet it must pass: repeats are dropped before counting, and
  // exactly 200 is still allowed.
  many.push_back(ids["张儿"]);  // 201 ids, 200 of them distinct

  // Too many ids give 400 with a text, an empty list gives 422; both routes have to agree on this.
  struct Case {
    const char* route;
    json ids;
    int status;
  } cases[] = {
      {"/api/residents/batch-move", distinct, 400},
      {"/api/residents/batch-decease", distinct, 400},
      {"/api/residents/batch-move", json::array(), 422},
      {"/api/residents/batch-decease", json::array(), 422},
  };
  for (const auto& k : cases) {
    // One body serves both routes, so it carries the target household for the move as well as the
    // death date for the other.
    auto r = http().post(k.route, {{"resident_ids", k.ids}, {"household_id", nullptr}, {"death_date", "2026-03-04"}}, token);
    EXPECT_EQ(r.status, k.status) << k.route << " " << k.ids.size();
    if (k.status == 400) EXPECT_EQ(r.body["detail"], "单次最多 200 人");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_logs"), 0) << "a refused batch changes nothing";
  EXPECT_EQ(household_of("张儿"), home);

  auto r = move(many, 0);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The doubled 张儿 counts once, and the 199 made-up ids fail one by one.
  EXPECT_EQ(r.body["success"], 1);
  EXPECT_EQ(r.body["failed"], 199);
  EXPECT_EQ(r.body["errors"][0], json({{"id", 10000}, {"error", "不存在"}}));
  EXPECT_EQ(household_of("张儿"), 0);
}

TEST_P(Batches, DeceaseWarnsOfHeadsAndLeavesAHouseholdNeedingOne) {
  family();
  // A head without a household, to show that the warning depends on the relation and not on having
  // a household.
  const long long loner = person(nullptr, "独居", "户主", "女");
  const long long old = ids["老张"], son = ids["张儿"];
  // An unset life status has to count as living: the registration below succeeds, and its history
  // reads 在世→去世 as for the others.
  run("UPDATE residents SET life_status = NULL WHERE id = %s", {son});
  // 老张 is named twice. Were the repeat handled as an item of its own, it would come back as 已登记去世;
  // the only error is 999, so it was dropped first.
  auto r = decease({old, son, old, 999, loner}, {{"death_cause", " 病故 "}, {"death_remark", " 家中 "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["success_ids"], json({old, son, loner}));
  EXPECT_EQ(r.body["errors"], json({{{"id", 999}, {"error", "不存在"}}}));
  // Only those whose relation is 户主 are listed, so 张儿 is not. The household is the one 老张 belonged
  // to before, although his row no longer points to it; for the loner it is null.
  EXPECT_EQ(r.body["warn_heads"], json({{{"id", old}, {"name", "老张"}, {"household_id", home}},
                                        {{"id", loner}, {"name", "独居"}, {"household_id", nullptr}}}));
  // The household link is not just cleared but moved to last_household_id, which keeps where the
  // dead person lived.
  EXPECT_EQ(rows("SELECT life_status, death_date, death_cause, death_remark, household_id, last_household_id "
                 "FROM residents WHERE id = %s",
                 {old})[0],
            json({{"life_status", "去世"}, {"death_date", "2026-03-04"}, {"death_cause", "病故"},
                  {"death_remark", "家中"}, {"household_id", nullptr}, {"last_household_id", home}}));
  // The text is built from parts: the date, the cause, and the removal only for those who had a
  // household. The remark goes to the resident's row but not into this text.
  const std::string left = "批量去世登记 2026-03-04；原因：病故；已从户籍户#" + str(home) + "移出";
  const std::string alone = "批量去世登记 2026-03-04；原因：病故";
  // Two rows for each resident with a household and one for the loner, five in all, written
  // resident by resident.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("老张") + " decease life_status 在世→去世 " + left,
                           hid_text(home) + " decease member 老张→移出已故库 " + left,
                           rid_text("张儿") + " decease life_status 在世→去世 " + left,
                           hid_text(home) + " decease member 张儿→移出已故库 " + left,
                           rid_text("独居") + " decease life_status 在世→去世 " + alone,
                       }));
  EXPECT_EQ(resident_log(), (std::vector<std::string>{"decease#" + str(old) + " " + left,
                                                      "decease#" + str(son) + " " + left,
                                                      "decease#" + str(loner) + " " + alone}));
  // Registering a death a second time is an item error, and a detail in the body does not change
  // that.
  auto again = decease({son}, {{"detail", " 复核 "}});
  EXPECT_EQ(again.body["errors"], json({{{"id", son}, {"error", "已登记去世"}}}));

  bool need_head = false;
  // The registration does not choose a new head; the gap has to show up as a need_head entry that
  // refers to this household.
  const json todos = http().get("/api/todos", token).body["items"];
  for (const auto& t : todos)
    need_head |= t["type"] == "need_head" && t["ref_id"] == home;
  EXPECT_TRUE(need_head) << "the household's other members live on without a head";
}

// A failing item in the middle leaves none of its statements; its neighbours stay.
TEST_P(Batches, FailedItemLeavesNothingBehind) {
  family();
  const long long target = household("H2", "外人");
  refuse_member_rows_of_son();
  const long long son = ids["张儿"], wife = ids["张妻"], kid = ids["小孙"];
  // 张儿 stands in the middle, so the batch must both keep what came before his failure and go on
  // after it.
  auto r = move({wife, son, kid}, target, {{"relation", "其他"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["success_ids"], json({wife, kid}));
  // Fatal on purpose, as the lines below index the first error.
  ASSERT_EQ(r.body["errors"].size(), 1u);
  EXPECT_EQ(r.body["errors"][0]["id"], son);
  // The server may wrap the database's message in more text, so only its presence is tested.
  EXPECT_NE(r.body["errors"][0]["error"].get<std::string>().find("refused by trigger"), std::string::npos)
      << r.body["errors"][0]["error"];
  // His row had been updated before the trigger fired, so the old household and the old relation,
  // not the batch's 其他, show that the item was rolled back.
  EXPECT_EQ(household_of("张儿"), home);
  EXPECT_EQ(relation_of("张儿"), "子");
  EXPECT_EQ(household_of("张妻"), target);
  EXPECT_EQ(household_of("小孙"), target);
  EXPECT_EQ(son_rows(), 0);

  // The same trigger hits the death batch, because the member row for 张儿 names him as the old
  // value. The neighbours die while living in the target household, he while still at home.
  auto d = decease({kid, son, wife});
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.body["success_ids"], json({kid, wife}));
  EXPECT_EQ(d.body["errors"][0]["id"], son);
  EXPECT_EQ(value("SELECT life_status FROM residents WHERE id = %s", {son}), "在世");
  EXPECT_EQ(household_of("张儿"), home);
  // Still unset: the move of his household link into this column was undone with the rest.
  EXPECT_EQ(value("SELECT last_household_id FROM residents WHERE id = %s", {son}), nullptr);
  EXPECT_EQ(son_rows(), 0);
  EXPECT_EQ(value("SELECT life_status FROM residents WHERE id = %s", {wife}), "去世");
  // Covers both batches above: neither failed item may leave a log row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_logs WHERE target_type = 'resident' AND target_id = %s", {son}), 0);
}

TEST_P(Batches, OlderChangeHeadSwapsTheLabels) {
  family();
  const long long son = ids["张儿"];
  // Belongs to the household but is dead, for the refusal near the end.
  const long long dead = person(home, "故人", "父", "男", "去世");
  const long long other_home = household("H2", "外人");
  const long long outsider = person(other_home, "外人", "户主");
  // With two heads recorded, the change has to relabel both, not just the first it finds.
  run("UPDATE residents SET relation = '户主' WHERE id = %s", {ids["张妻"]});  // two recorded heads
  // Being in the recycle bin does not stop a change of head.
  run("UPDATE households SET deleted_at = '2026-01-01 00:00:00' WHERE id = %s", {home});
  // A blank old_head_relation counts as not given, so the former heads become 家属.
  auto r = http().post("/api/households/" + str(home) + "/change-head",
                       {{"new_head_resident_id", son}, {"old_head_relation", "  "}}, token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"ok", true}, {"head_name", "张儿"}}));
  EXPECT_EQ(relation_of("老张"), "家属");
  EXPECT_EQ(relation_of("张妻"), "家属");
  EXPECT_EQ(value("SELECT head_name FROM households WHERE id = %s", {home}), "张儿");
  // The former heads are relabelled first, then the new head, and the household's own row comes
  // last. Its old name is 老张, the recorded head_name, though 张妻 was labelled head too.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("老张") + " relation_change relation 户主→家属 户主变更，原户主改为家属",
                           rid_text("张妻") + " relation_change relation 户主→家属 户主变更，原户主改为家属",
                           rid_text("张儿") + " relation_change relation 子→户主 指定为户主",
                           hid_text(home) + " head_change head_name 老张→张儿 户主变更 老张 → 张儿",
                       }));
  EXPECT_EQ(rows("SELECT action, target_id, detail FROM op_logs WHERE target_type = 'household'")[0],
            json({{"action", "head_change"}, {"target_id", home}, {"detail", "户主变更 老张 → 张儿"}}));

  // Naming the head again changes no relation; the given detail is trimmed.
  run("DELETE FROM change_logs");
  ASSERT_EQ(http().post("/api/households/" + str(home) + "/change-head",
                        {{"new_head_resident_id", son}, {"detail", " 复核 "}}, token).status, 200);
  // The household's row is still written although the name stays the same; only the relation rows
  // are missing.
  EXPECT_EQ(history(), (std::vector<std::string>{hid_text(home) + " head_change head_name 张儿→张儿 复核"}));

  // A dead member and a living outsider get the same 400 text, since both fail the one rule that
  // the head is a living member of this household. An unknown household is 404 instead.
  struct Case {
    long long hid, head;
    int status;
    std::string detail;
  } cases[] = {
      {home, dead, 400, "新户主必须是本户在世成员"},
      {home, outsider, 400, "新户主必须是本户在世成员"},
      {999, son, 404, "户籍户不存在"},
  };
  for (const auto& k : cases) {
    auto e = http().post("/api/households/" + str(k.hid) + "/change-head", {{"new_head_resident_id", k.head}}, token);
    EXPECT_EQ(e.status, k.status) << k.head;
    EXPECT_EQ(e.body["detail"], k.detail) << k.head;
  }
}

}  // namespace
