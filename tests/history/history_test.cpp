// Change history, visits and the life events of a resident, through real
// HTTP on both databases.
#include <gtest/gtest.h>

#include "api/modules/history/history.hpp"
#include "tests/family/family_fixture.hpp"

using velso::json;
using namespace family_test;
namespace history = velso::api::history;

namespace {

// Joins the three parts with the id in decimal: id_path("/api/residents/", 7, "/decease") gives
// "/api/residents/7/decease". Without a suffix the path ends at the id.
std::string id_path(const std::string& prefix, long long id, const std::string& suffix = "") {
  return prefix + std::to_string(id) + suffix;
}

}  // namespace

// Adds nothing to RegistryTest. The tests call family() first and only then read ids and home, and
// they clear change_logs between two steps when the second step has to be compared alone.
class History : public RegistryTest {};
VELSO_BOTH_BACKENDS(History);

// Null and the empty text both become "", and 3, 3.0 and "3" all become "3". Booleans become "1"
// and "0". The history diff relies on these equalities, so a changed form here would log edits
// that changed nothing.
TEST(HistoryText, CanonicalTextMakesNumbersAndTextsEqual) {
  struct Case {
    json value;
    std::string want;
  } cases[] = {
      {nullptr, ""}, {"", ""}, {"3", "3"}, {3, "3"}, {3.0, "3"}, {2.5, "2.5"}, {-7, "-7"}, {true, "1"}, {false, "0"},
      {0.1, "0.1"},  {"户主", "户主"},
  };
  for (const auto& k : cases) EXPECT_EQ(history::canonical_text(k.value), k.want) << k.value.dump();
}

// Two direct writes give two rows. The diff over six fields adds two more, for phone and gender,
// so four rows are expected.
TEST_P(History, WriterCutsAndDiffComparesCanonicalTexts) {
  family();
  const long long rid = ids["张儿"];
  {
    auto c = srv->connect();
    // The name before :: is looked up among namespaces and types, so history:: means the namespace
    // alias even though the fixture has a function history(). The three long texts are each
    // expected back cut to 500 characters.
    history::write_change(*c, 1, "resident", rid, "update", "remark", std::string(600, 'a'), std::string(600, 'b'),
                          std::string(700, 'd'));
    // The last argument replaces the default limit of 500: of the 300 characters given, 200 are
    // stored.
    history::write_change(*c, 1, "resident", rid, "update", "remark", "", std::string(300, 'c'), "", 200);
    // The pairs cover the ways two values can look different and still be equal: null against ""
    // for remark, and the number 3 against the text "3" for household_id. Only phone and gender
    // differ once both sides are canonical text.
    json old_row = {{"name", "张儿"}, {"remark", nullptr}, {"household_id", 3}, {"phone", "139"}, {"gender", "男"}};
    json values = {{"name", "张儿"}, {"remark", ""}, {"household_id", "3"}, {"phone", "138"}, {"gender", nullptr}};
    // age is named in the field list but is in neither object. Both sides then count as empty and
    // no row is written.
    history::diff_and_log(*c, 1, "resident", rid, old_row, values, {"name", "remark", "household_id", "phone", "gender", "age"});
    c->commit();
  }
  auto r = rows("SELECT old_value, new_value, detail, field_name FROM change_logs ORDER BY id");
  // Stops the test here on a wrong count, because the lines below index r[0] to r[3].
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["old_value"], std::string(500, 'a'));
  EXPECT_EQ(r[0]["new_value"], std::string(500, 'b'));
  EXPECT_EQ(r[0]["detail"], std::string(500, 'd'));
  EXPECT_EQ(r[1]["new_value"], std::string(200, 'c'));
  // The diff builds the detail from the field's label plus 变更. In the gender row below, the new
  // value null is stored as an empty text.
  EXPECT_EQ(r[2], json({{"old_value", "139"}, {"new_value", "138"}, {"detail", "手机号变更"}, {"field_name", "phone"}}));
  EXPECT_EQ(r[3], json({{"old_value", "男"}, {"new_value", ""}, {"detail", "性别变更"}, {"field_name", "gender"}}));
}

// The core routes find the published writer: a resident's edit writes its history.
TEST_P(History, ResidentAndHouseholdEditsWriteHistory) {
  family();
  const long long rid = ids["张儿"];
  // The body resends name, household and ID-card number unchanged and alters two fields: the phone
  // from 13812345678 to 13900001111 and the relation from 子 to 长子.
  auto put = http().put(id_path("/api/residents/", rid),
                        {{"name", "张儿"}, {"household_id", home}, {"relation", "长子"}, {"phone", "13900001111"},
                         {"gender", "男"}, {"id_card", card_of(3)}},
                        token);
  ASSERT_EQ(put.status, 200) << put.raw;
  auto hh = http().put(id_path("/api/households/", home), {{"household_no", "H1"}, {"head_name", "老张头"}}, token);
  ASSERT_EQ(hh.status, 200) << hh.raw;
  auto h = history();
  // A history line reads owner, action, field, old→new, detail. Looking lines up one by one,
  // instead of comparing the whole list, leaves room for other rows the two edits may write.
  EXPECT_NE(std::find(h.begin(), h.end(), rid_text("张儿") + " update phone 13812345678→13900001111 手机号变更"), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), rid_text("张儿") + " update relation 子→长子 与户主关系变更"), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), hid_text(home) + " update head_name 老张→老张头 户主变更"), h.end());
  // The spaces around id_card match the field column of a line. The resent number equals the
  // stored one, so a line for it would mean the diff logs fields that did not change.
  for (const auto& line : h) EXPECT_EQ(line.find(" id_card "), std::string::npos) << "unchanged number: " << line;
}

TEST_P(History, ListFiltersLabelsAndMasks) {
  family();
  const long long rid = ids["张儿"];
  {
    auto c = srv->connect();
    // The four rows are written in a known order and read back newest first, so this one ends up
    // at index 3 and the create at index 0.
    history::write_change(*c, 1, "resident", rid, "update", "id_card", "43052119800101123X", "430521198001011250", "证件更正");
    history::write_change(*c, 1, "resident", rid, "update", "phone", "13812345678", "", "");
    history::write_change(*c, 1, "household", home, "update", "group_id", "1", "2", "组别");
    // With no user id the list serves a null username. The underscore and percent sign in the
    // detail are there for the wildcard searches below.
    history::write_change(*c, std::nullopt, "resident", ids["张妻"], "create", "", "", "", "张妻_100%");
    c->commit();
  }
  auto all = http().get("/api/change_logs", token);
  ASSERT_EQ(all.status, 200) << all.raw;
  ASSERT_EQ(all.body["total"], 4);
  const json& newest = all.body["items"][0];
  EXPECT_EQ(newest["detail"], "张妻_100%");
  EXPECT_EQ(newest["field_label"], "");
  EXPECT_TRUE(newest["username"].is_null());
  const json& oldest = all.body["items"][3];
  EXPECT_EQ(oldest["field_label"], "身份证号");
  EXPECT_EQ(oldest["username"], "admin");
  EXPECT_EQ(oldest["new_value"], "430521198001011250");
  // Position 10 separates date and time, as in "2026-05-01 10:00:00". The list has to serve a
  // space there, not a T.
  EXPECT_EQ(oldest["created_at"].get<std::string>()[10], ' ');
  // A field without a label of its own is served under its column name.
  EXPECT_EQ(all.body["items"][1]["field_label"], "group_id");

  // Each case is checked by its total, which counts matches before paging: page 2 of size 3 still
  // reports 4. The padded entity_type is trimmed, and entity_id=0 means no filter. "adm" finds the
  // three rows written with user id 1 but not the one without a user.
  struct Case {
    std::string query;
    int total;
  } cases[] = {
      {"entity_type=%20household%20", 1},
      {"entity_type=resident&entity_id=" + std::to_string(rid), 2},
      {"entity_id=0", 4},
      {"action=create", 1},
      {"q=%E8%AF%81%E4%BB%B6", 1},  // 证件, in a detail
      {"q=13812345678", 1},          // an old value
      {"q=adm", 3},                  // the user name
      {"q=_100%25", 1},              // LIKE wildcards are literal
      {"q=%25", 1},
      {"page=2&page_size=3", 4},
  };
  for (const auto& k : cases) {
    auto r = http().get("/api/change_logs?" + k.query, token);
    ASSERT_EQ(r.status, 200) << k.query;
    EXPECT_EQ(r.body["total"], k.total) << k.query;
  }
  // Four rows in pages of three leave one for page 2. A page past the end is an empty list, while
  // a page_size of 201 is refused.
  EXPECT_EQ(http().get("/api/change_logs?page=2&page_size=3", token).body["items"].size(), 1u);
  EXPECT_EQ(http().get("/api/change_logs?page=9", token).body["items"].size(), 0u);
  EXPECT_EQ(http().get("/api/change_logs?page_size=201", token).status, 422);

  // Numbers in the history are masked for a request that may not see them.
  srv->add_user("viewer", "pw-123456", "viewer");
  const std::string viewer = srv->login("viewer", "pw-123456");
  // Two ways to lose sight of the numbers: a viewer account, and an admin request marked
  // online=false. The extra part starts with & because it is appended to an existing query string.
  for (const auto& [tok, query] : {std::pair{viewer, std::string("")}, std::pair{token, std::string("&online=false")}}) {
    auto masked = http().get("/api/change_logs?entity_type=resident&entity_id=" + std::to_string(rid) + query, tok);
    ASSERT_EQ(masked.status, 200);
    // The resident has two rows, the phone change at index 0 and the ID-card change at index 1. A
    // phone keeps its first three and last four digits, an ID-card number its first four and last
    // four characters.
    EXPECT_EQ(masked.body["items"][0]["old_value"], "138****5678");
    EXPECT_EQ(masked.body["items"][1]["old_value"], "4305**********123X");
    EXPECT_EQ(masked.body["items"][1]["new_value"], "4305**********1250");
  }
}

TEST_P(History, Visits) {
  family();
  // A display name unlike the login name lets the test see which of the two fills staff_name and
  // operator_name below.
  run("UPDATE users SET display_name = %s WHERE username = 'admin'", {"管理员甲"});
  const long long rid = ids["张儿"];
  // A household_id of 0 counts as no household, so the visit has no subject and gets 400. A
  // missing visit_date, tried next, is a malformed body and gets 422.
  auto none = http().post("/api/visits", {{"visit_date", "2026-05-01"}, {"household_id", 0}}, token);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["detail"], "请选择户籍户或居民");
  EXPECT_EQ(http().post("/api/visits", {{"resident_id", rid}}, token).status, 422);

  // Only the resident is given. The list below shows what the route fills in: the resident's
  // household, the user's display name as staff and 巡查 as the visit type.
  auto a = http().post("/api/visits", {{"resident_id", rid}, {"visit_date", "2026-05-01"}, {"reason", "走访低保"}}, token);
  ASSERT_EQ(a.status, 200) << a.raw;
  auto b = http().post("/api/visits",
                       {{"household_id", home}, {"visit_date", "2026-05-01"}, {"staff_name", " 网格员 "},
                        {"next_follow_date", "2026-06-01"}, {"visit_type", "回访"}},
                       token);
  // Posted last but dated earliest, so its place at the end of the list shows that the date
  // decides before the id.
  auto older = http().post("/api/visits", {{"household_id", home}, {"visit_date", "2026-01-01"}, {"result", "正常"}}, token);
  const long long va = a.body["id"], vb = b.body["id"], vo = older.body["id"];

  auto list = http().get("/api/visits", token);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["total"], 3);
  const json& items = list.body["items"];
  EXPECT_EQ(items[0]["id"], vb);  // same day: the higher id first
  EXPECT_EQ(items[1]["id"], va);
  EXPECT_EQ(items[2]["id"], vo);
  EXPECT_EQ(items[0]["staff_name"], "网格员");
  EXPECT_EQ(items[0]["next_follow_date"], "2026-06-01");
  EXPECT_EQ(items[1]["household_id"], home) << "the resident's household";
  EXPECT_EQ(items[1]["staff_name"], "管理员甲");
  EXPECT_EQ(items[1]["resident_name"], "张儿");
  EXPECT_EQ(items[1]["head_name"], "老张");
  EXPECT_EQ(items[1]["household_no"], "H1");
  EXPECT_EQ(items[1]["operator_name"], "管理员甲");
  EXPECT_EQ(items[1]["visit_type"], "巡查");
  EXPECT_EQ(items[1]["visit_date"], "2026-05-01");

  // All three visits belong to the household of 老张, one of them through its resident, so the
  // head's name finds three. A resident_id of 0 filters nothing, which leaves the household filter
  // alone to match three.
  struct Case {
    std::string query;
    int total;
  } cases[] = {
      {"q=%E4%BD%8E%E4%BF%9D", 1},                  // 低保, in the reason
      {"q=%E8%80%81%E5%BC%A0", 3},                  // 老张, the head's name
      {"q=%E5%BC%A0%E5%84%BF", 1},                  // 张儿, the resident's name
      {"q=%E7%BD%91%E6%A0%BC", 1},                  // 网格, the staff name
      {"resident_id=" + std::to_string(rid), 1},
      {"household_id=" + std::to_string(home) + "&resident_id=0", 3},
  };
  for (const auto& k : cases) EXPECT_EQ(http().get("/api/visits?" + k.query, token).body["total"], k.total) << k.query;

  // An update replaces the whole record. The body leaves out resident, staff name and reason, so
  // they become null or empty, and the staff name is not filled from the user as it is on create.
  auto upd = http().put(id_path("/api/visits/", va), {{"visit_date", "2026-05-02"}, {"household_id", home}}, token);
  EXPECT_EQ(upd.status, 200);
  auto after = rows("SELECT resident_id, staff_name, reason FROM visit_records WHERE id = %s", {va});
  EXPECT_EQ(after[0], json({{"resident_id", nullptr}, {"staff_name", ""}, {"reason", ""}})) << "every field is set";
  EXPECT_EQ(http().put("/api/visits/999", {{"visit_date", "2026-05-02"}, {"household_id", home}}, token).body["detail"],
            "走访记录不存在");
  EXPECT_EQ(http().del(id_path("/api/visits/", vo), token).status, 200);
  EXPECT_EQ(http().del(id_path("/api/visits/", vo), token).status, 404);
  auto logs = rows("SELECT action, target_type, detail FROM op_logs WHERE target_type = 'visit' ORDER BY id");
  // Three creates, one update and one delete. The refused requests above left no entry.
  ASSERT_EQ(logs.size(), 5u);
  // The detail is the reason when there is one. The second visit has none, so its type 回访 is used.
  EXPECT_EQ(logs[0]["detail"], "走访低保");
  EXPECT_EQ(logs[1]["detail"], "回访");
  EXPECT_EQ(logs[3]["action"], "update");
  EXPECT_EQ(logs[4]["action"], "delete");
}

TEST_P(History, MoveWritesTheRowsOfBothHouseholds) {
  family();
  const long long other = household("H2", "外人");
  const long long rid = ids["张儿"];
  auto in = http().post("/api/residents/move", {{"resident_id", rid}, {"household_id", other}, {"relation", ""}}, token);
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(household_of("张儿"), other);
  EXPECT_EQ(relation_of("张儿"), "子") << "an empty relation keeps the current one";
  const std::string to = "迁入户籍户#" + std::to_string(other);
  // One row for the resident, one for the household left and one for the household joined, all
  // with the same detail. Comparing the whole list also pins their order and shows that the empty
  // relation wrote no row.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("张儿") + " move_in household_id " + std::to_string(home) + "→" + std::to_string(other) + " " + to,
                           hid_text(home) + " move_in member 张儿→ " + to,
                           hid_text(other) + " move_in member →张儿 " + to,
                       }));
  run("DELETE FROM change_logs");
  // A null household means moving out. The relation given with it differs from the stored 子, so a
  // separate relation_change row comes on top of the two move_out rows.
  auto out = http().post("/api/residents/move", {{"resident_id", rid}, {"household_id", nullptr}, {"relation", "户主"}}, token);
  ASSERT_EQ(out.status, 200) << out.raw;
  EXPECT_EQ(household_of("张儿"), 0);
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("张儿") + " move_out household_id " + std::to_string(other) + "→ 迁出",
                           rid_text("张儿") + " relation_change relation 子→户主 与户主关系变更",
                           hid_text(other) + " move_out member 张儿→ 迁出",
                       }));
  auto log = rows("SELECT action, target_id, detail FROM op_logs WHERE target_type = 'resident' ORDER BY id");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], json({{"action", "move_out"}, {"target_id", rid}, {"detail", "迁出"}}));

  // A deceased person still attached to a household. The cases below refuse the move both with a
  // target and without one, so the life status matters in either direction.
  const long long dead = person(home, "故人", "父", "男", "去世");
  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"resident_id", 999}}, 404, "居民不存在"},
      {{{"resident_id", rid}, {"household_id", 999}}, 400, "目标户籍户不存在"},
      {{{"resident_id", dead}, {"household_id", other}}, 400, "已故人员不可迁入迁出"},
      {{{"resident_id", dead}}, 400, "已故人员不可迁入迁出"},
  };
  for (const auto& k : cases) {
    auto r = http().post("/api/residents/move", k.body, token);
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.body["detail"], k.detail) << k.body.dump();
  }
  run("UPDATE households SET deleted_at = '2026-01-01 00:00:00' WHERE id = %s", {other});
  EXPECT_EQ(http().post("/api/residents/move", {{"resident_id", rid}, {"household_id", other}}, token).status, 200)
      << "a household in the recycle bin is a target";
}

TEST_P(History, DeceaseAndRevive) {
  family();
  const long long head = ids["老张"];
  // Cause and remark are padded on purpose: the row read back below holds them trimmed.
  auto d = http().post(id_path("/api/residents/", head, "/decease"),
                       {{"death_date", "2026-03-04"}, {"death_cause", " 病故 "}, {"death_remark", " 家中 "}}, token);
  ASSERT_EQ(d.status, 200) << d.raw;
  // The warning is raised because the deceased is the household's named head. The head name itself
  // is left alone, which is why the message asks for it to be updated.
  EXPECT_EQ(d.body["warn_head"], true);
  EXPECT_EQ(d.body["last_household_id"], home);
  EXPECT_EQ(d.body["message"], "已登记去世，并移出户籍户，进入已故人员库；该人为原户主，请及时更新户籍户户主姓名");
  auto row = rows("SELECT life_status, death_date, death_cause, death_remark, household_id, last_household_id "
                  "FROM residents WHERE id = %s",
                  {head})[0];
  EXPECT_EQ(row, json({{"life_status", "去世"}, {"death_date", "2026-03-04"}, {"death_cause", "病故"},
                       {"death_remark", "家中"}, {"household_id", nullptr}, {"last_household_id", home}}));
  EXPECT_EQ(value("SELECT head_name FROM households WHERE id = %s", {home}), "老张") << "the head name stays";
  const std::string detail = "去世登记 2026-03-04；原因：病故；已从户籍户#" + std::to_string(home) + "移出";
  // Leaving the household and changing the life status are two rows for the resident, and the
  // household gets a third. All share one detail built from date, cause and household id.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           rid_text("老张") + " decease household_id " + std::to_string(home) + "→ " + detail,
                           rid_text("老张") + " decease life_status 在世→去世 " + detail,
                           hid_text(home) + " decease member 老张→移出已故库 " + detail,
                       }));
  auto again = http().post(id_path("/api/residents/", head, "/decease"), {{"death_date", "2026-03-04"}}, token);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["detail"], "该居民已登记去世");

  run("DELETE FROM change_logs");
  // No household is sent. The route takes it from last_household_id, which the decease step filled
  // when it cleared household_id.
  auto r = http().post(id_path("/api/residents/", head, "/revive"), json::object(), token);
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string back = "撤销去世登记；已恢复至户籍户#" + std::to_string(home);
  EXPECT_EQ(r.body, json({{"ok", true}, {"household_id", home}, {"message", back}}));
  EXPECT_EQ(household_of("老张"), home);
  EXPECT_EQ(history(), (std::vector<std::string>{rid_text("老张") + " revive life_status 去世→在世 " + back,
                                                 hid_text(home) + " revive member →老张 " + back}));
  auto living = http().post(id_path("/api/residents/", head, "/revive"), json::object(), token);
  EXPECT_EQ(living.status, 400);
  EXPECT_EQ(living.body["detail"], "该居民并非去世状态");

  // A member without household: the short detail; a purged household: nobody to return to.
  const long long loner = person(nullptr, "独居", "", "女");
  // A detail in the body is trimmed and stored in place of a built one. The person heads no
  // household, so the message comes without the reminder about the head.
  auto dl = http().post(id_path("/api/residents/", loner, "/decease"), {{"death_date", "2026-01-01"}, {"detail", " 自述 "}},
                        token);
  EXPECT_EQ(dl.body["warn_head"], false);
  EXPECT_EQ(dl.body["message"], "已登记去世，并移出户籍户，进入已故人员库");
  EXPECT_EQ(rows("SELECT detail FROM change_logs ORDER BY id DESC LIMIT 1")[0]["detail"], "自述");
  const long long son = ids["张儿"];
  ASSERT_EQ(http().post(id_path("/api/residents/", son, "/decease"), {{"death_date", "2026-01-01"}}, token).status, 200);
  // Removes the row itself, not just a deleted_at stamp, so last_household_id now points to
  // nothing. Revive still succeeds but answers a null household and asks for a new move in.
  run("DELETE FROM households WHERE id = %s", {home});
  auto gone = http().post(id_path("/api/residents/", son, "/revive"), json::object(), token);
  ASSERT_EQ(gone.status, 200);
  EXPECT_TRUE(gone.body["household_id"].is_null());
  EXPECT_EQ(gone.body["message"], "撤销去世登记；原户籍户不存在或未记录，需重新迁入");
  EXPECT_EQ(household_of("张儿"), 0);
  EXPECT_EQ(http().post("/api/residents/999/decease", {{"death_date", "2026-01-01"}}, token).status, 404);
  EXPECT_EQ(http().post("/api/residents/999/revive", json::object(), token).status, 404);
}
