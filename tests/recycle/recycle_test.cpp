// Recycle bin and reports through real HTTP on both databases.
#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "api/xlsx/reader.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

class Recycle : public ServerTest {
 protected:
  long long exec(const std::string& sql, const db::Args& args = {}) { return srv->exec(sql, args); }
  json query(const std::string& sql, const db::Args& args = {}) { return srv->query(sql, args); }
  // A null stamp makes a live household, and a timestamp puts it straight into the bin without
  // going through the delete route. The result is the new row's id.
  long long household(const std::string& no, const json& deleted = nullptr) {
    return exec("INSERT INTO households (household_no, head_name, deleted_at) VALUES (%s,'户主',%s)", {no, deleted});
  }
  // Each resident a number of its own.
  long long resident(const json& hid, const std::string& name, const json& deleted = nullptr,
                     const std::string& life = "在世") {
    // The counter gives 430101198001011001, then ...1002 and so on, each 18 characters long.
    // Numbers must differ because a restore refuses a resident whose number a live one holds.
    return exec("INSERT INTO residents (household_id, name, id_card, phone, deleted_at, life_status) "
                "VALUES (%s,%s,%s,'13800138000',%s,%s)",
                {hid, name, "43010119800101" + std::to_string(1000 + ++residents_), deleted, life});
  }
  // GoogleTest builds a new fixture object for each test, so the numbering starts over every time.
  int residents_ = 0;
  Reply post(const std::string& path, const json& body, const std::string& token) { return http().post(path, body, token); }
};
VELSO_BOTH_BACKENDS(Recycle);

TEST_P(Recycle, ListMergesBothKindsLatestFirst) {
  auto t = srv->admin_token();
  {
    // 600 deleted residents and 10 deleted households: at most 500 + 10 entries.
    auto c = srv->connect();
    // The minutes are padded to two digits so that the stamps sort correctly as text. 600 rows
    // over 60 minutes means ten residents share each stamp.
    std::vector<db::Args> rows;
    for (int i = 0; i < 600; ++i)
      rows.push_back({"人" + std::to_string(i), "2025-01-01 08:" + std::string(i % 60 < 10 ? "0" : "") +
                                                   std::to_string(i % 60) + ":00"});
    c->run_many("INSERT INTO residents (name, deleted_at) VALUES (%s,%s)", rows);
    // The day is i % 9 + 1, so i = 8 gets 9 February, the latest, and i = 9 falls back to the 1st.
    // All households are newer than all residents.
    for (int i = 0; i < 10; ++i)
      c->exec("INSERT INTO households (household_no, deleted_at) VALUES (%s,%s)",
              {"D" + std::to_string(i), "2025-02-0" + std::to_string(i % 9 + 1) + " 09:00:00"});
    // A live resident, who must not show up in the list or its total.
    c->exec("INSERT INTO residents (name) VALUES ('在册')");
    c->commit();
  }
  auto all = http().get("/api/recycle?page_size=200", t);
  ASSERT_EQ(all.status, 200) << all.raw;
  // Of the 600 deleted residents at most 500 are taken, and the 10 households come on top. The
  // total counts these entries, not the rows in the tables.
  EXPECT_EQ(all.body["total"], 510);
  ASSERT_EQ(all.body["items"].size(), 200u);
  const auto& first = all.body["items"][0];
  EXPECT_EQ(first["entity_type"], "household");
  EXPECT_EQ(first["deleted_at"], "2025-02-09 09:00:00");
  // The ten households fill indexes 0 to 9, since February comes after January, so the first
  // resident stands at 10.
  EXPECT_EQ(all.body["items"][10]["entity_type"], "resident");
  // Equal stamps are common here, so neighbours may be equal but never rise.
  for (size_t i = 1; i < 200; ++i)
    EXPECT_GE(all.body["items"][i - 1]["deleted_at"].get<std::string>(), all.body["items"][i]["deleted_at"].get<std::string>());
  EXPECT_EQ(first.size(), 6u);  // id, household_no, head_name, house_id, deleted_at, entity_type
  // Pages of 200 over 500 entries leave 100 for the third.
  auto res = http().get("/api/recycle?entity_type=resident&page=3&page_size=200", t);
  EXPECT_EQ(res.body["total"], 500);
  EXPECT_EQ(res.body["items"].size(), 100u);
  EXPECT_EQ(res.body["items"][0]["phone"], "");  // plain, as stored
  EXPECT_EQ(http().get("/api/recycle?entity_type=household", t).body["total"], 10);
  // An unknown type is no error when listing and just gives nothing; restoring with one is
  // answered with 400. A page past the end is empty in the same way.
  EXPECT_EQ(http().get("/api/recycle?entity_type=other", t).body["total"], 0);
  EXPECT_EQ(http().get("/api/recycle?page=99", t).body["items"].size(), 0u);
  EXPECT_EQ(http().get("/api/recycle?page_size=201", t).status, 422);
}

TEST_P(Recycle, RestoreAndPurge) {
  auto t = srv->admin_token();
  // Two stamps tell a member deleted earlier on its own from one deleted together with the
  // household.
  const std::string week_ago = "2025-03-01 10:00:00", today = "2025-03-08 10:00:00";
  long long h = household("H1", today);
  long long alone = resident(h, "早删成员", week_ago);
  long long member = resident(h, "随户删除", today);
  long long dead = resident(h, "已故成员", nullptr, "去世");  // stays out of the bin with its household
  long long other = resident(nullptr, "另一人", today);
  exec("INSERT INTO veterans (resident_id, name) VALUES (%s, 'x')", {member});
  exec("INSERT INTO dibao_households (household_id) VALUES (%s)", {h});

  // The cases run in this order and build on each other: the first restores the household with its
  // members, the second finds nothing left to restore, and the third can purge only the resident
  // still in the bin. Repeated and unknown ids are skipped, and blanks around the type are cut.
  struct Case {
    std::string path, type;
    json ids;
    json restored_or_purged;
    const char* count_key;
  } cases[] = {
      {"/api/recycle/restore", " household ", {h, h, 999}, {h}, "restored"},
      {"/api/recycle/restore", "household", {h}, json::array(), "restored"},  // not in the bin any more
      {"/api/recycle/purge", "resident", {other, member}, {other}, "purged"}, // member was restored
  };
  for (const auto& c : cases) {
    auto r = post(c.path, {{"entity_type", c.type}, {"ids", c.ids}}, t);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["ok"], true);
    // The count must agree with the list of ids, and only the household itself is listed, not the
    // members who came back with it.
    EXPECT_EQ(r.body[c.count_key], c.restored_or_purged.size()) << c.path;
    EXPECT_EQ(r.body["ids"], c.restored_or_purged) << c.path;
  }
  // The restored household brought back the member deleted on its own a week earlier.
  auto back = query("SELECT id FROM residents WHERE deleted_at IS NULL ORDER BY id");
  EXPECT_EQ(back, json({{{"id", alone}}, {{"id", member}}, {{"id", dead}}}));
  EXPECT_TRUE(query("SELECT id FROM residents WHERE id=%s", {other}).empty());
  // One entry is written for each record really restored or purged. The second case changed
  // nothing and left none, and the members restored with the household get none of their own.
  auto logs = query("SELECT action, target_type, target_id FROM op_logs WHERE action IN ('restore','purge') ORDER BY id");
  EXPECT_EQ(logs, json({{{"action", "restore"}, {"target_type", "household"}, {"target_id", h}},
                        {{"action", "purge"}, {"target_type", "resident"}, {"target_id", other}}}));

  // Purging a household: its soft-deleted members go for good, the others
  // stay without a household, its subsistence row goes.
  exec("UPDATE households SET deleted_at=%s WHERE id=%s", {today, h});
  // Both members go back to the bin by direct SQL, while the deceased one stays live. That gives
  // the purge one member of each kind to treat.
  exec("UPDATE residents SET deleted_at=%s WHERE id IN (%s,%s)", {today, alone, member});
  auto p = post("/api/recycle/purge", {{"entity_type", "household"}, {"ids", {h}}}, t);
  // The members deleted with the household are not counted.
  EXPECT_EQ(p.body["purged"], 1);
  EXPECT_TRUE(query("SELECT id FROM households WHERE id=%s", {h}).empty());
  EXPECT_EQ(query("SELECT id, household_id FROM residents ORDER BY id"), json({{{"id", dead}, {"household_id", nullptr}}}));
  // The veteran row belonged to the purged member and goes with that member.
  EXPECT_TRUE(query("SELECT id FROM veterans").empty());
  EXPECT_TRUE(query("SELECT id FROM dibao_households").empty());
}

// A number taken while its record was in the bin stays with the record out
// of it: the restore leaves the other in the bin and names the holder.
TEST_P(Recycle, RestoreLeavesATakenNumberInTheBin) {
  auto t = srv->admin_token();
  // Creates a record through the API, so the route's own checks apply, and returns its id. The
  // helpers of the fixture write to the table directly instead.
  auto made = [&](const std::string& path, const json& body) {
    auto r = post(path, body, t);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["id"].get<long long>();
  };
  // Deletes through the API, which puts the record into the bin rather than removing the row.
  auto remove = [&](const std::string& path) { EXPECT_EQ(http().del(path, t).status, 200) << path; };
  // 甲 goes to the bin and 乙 takes its number; 丙 (stored with a lower-case x)
  // and 丁 (with a blank) meet holders of their numbers' forms; 戊 is free.
  const long long jia = made("/api/residents", {{"name", "甲"}, {"id_card", "430101199001011237"}});
  remove("/api/residents/" + std::to_string(jia));
  const long long yi = made("/api/residents", {{"name", "乙"}, {"id_card", "430101199001011237"}});
  const long long bing = resident(nullptr, "丙", "2025-03-01 10:00:00");
  // Written by SQL to store the lower-case form as it is. The later check must treat it as equal
  // to the upper-case X of the holder, or two live residents would share one number.
  exec("UPDATE residents SET id_card='43010119900202123x' WHERE id=%s", {bing});
  const long long bing_holder = made("/api/residents", {{"name", "丙二"}, {"id_card", "43010119900202123X"}});
  const long long ding = resident(nullptr, "丁", "2025-03-01 10:00:00");
  exec("UPDATE residents SET id_card='430101199003031230 ' WHERE id=%s", {ding});
  const long long ding_holder = made("/api/residents", {{"name", "丁二"}, {"id_card", "430101199003031230"}});
  // Keeps the generated number, which nobody else holds, and so is the only one of the four that
  // can come back.
  const long long wu = resident(nullptr, "戊", "2025-03-01 10:00:00");

  // A refused record does not fail the request: the status stays 200, the free one is restored,
  // and the others are reported in the order they were asked for.
  auto r = post("/api/recycle/restore", {{"entity_type", "resident"}, {"ids", {jia, bing, wu, ding}}}, t);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["restored"], 1);
  EXPECT_EQ(r.body["ids"], json({wu}));
  // Builds one expected entry of the refused list; the detail names the live holder by id and
  // name.
  auto refusal = [](long long id, const char* type, const std::string& detail) {
    return json{{"id", id}, {"entity_type", type}, {"detail", detail}};
  };
  EXPECT_EQ(r.body["refused"],
            json({refusal(jia, "resident", "身份证号已存在：#" + std::to_string(yi) + " 乙"),
                  refusal(bing, "resident", "身份证号已存在：#" + std::to_string(bing_holder) + " 丙二"),
                  refusal(ding, "resident", "身份证号已存在：#" + std::to_string(ding_holder) + " 丁二")}));
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM residents WHERE id_card='430101199001011237' AND deleted_at IS NULL")[0]["n"], 1);
  EXPECT_EQ(query("SELECT id FROM residents WHERE deleted_at IS NOT NULL ORDER BY id"),
            json({{{"id", jia}}, {{"id", bing}}, {{"id", ding}}}));
  // Refused records leave no restore entry in the log.
  EXPECT_EQ(query("SELECT target_id FROM op_logs WHERE action='restore'"), json({{{"target_id", wu}}}));

  // Households alike: the old H001 stays in the bin with its members once a
  // new H001 holds the number; a household whose number is free comes back
  // with its members, save the one whose number is taken meanwhile.
  const long long old_h = made("/api/households", {{"household_no", "H001"}, {"head_name", "旧户主"}});
  // Deleting this household later takes the member to the bin with it, and as the household is
  // refused, the member has to stay there.
  const long long old_member = resident(old_h, "旧成员");
  const long long h2 = household("H002");
  const long long kept = resident(h2, "随户回来");
  const long long clash = resident(h2, "号被占");
  remove("/api/households/" + std::to_string(old_h));
  remove("/api/households/" + std::to_string(h2));
  // The number H001 can be used again because its old holder is in the bin; that is what makes the
  // later restore clash.
  const long long new_h = made("/api/households", {{"household_no", "H001"}, {"head_name", "新户主"}});
  // The fixture generates the numbers itself, so this one is read back for the newcomer to take.
  const std::string clash_card = query("SELECT id_card FROM residents WHERE id=%s", {clash})[0]["id_card"];
  const long long clash_holder = made("/api/residents", {{"name", "新人"}, {"id_card", clash_card}});

  auto h = post("/api/recycle/restore", {{"entity_type", "household"}, {"ids", {old_h, h2}}}, t);
  ASSERT_EQ(h.status, 200) << h.raw;
  EXPECT_EQ(h.body["ids"], json({h2}));
  // One list holds both kinds: the household whose number is taken and the single member who could
  // not follow a restored household. That member does not hold back h2 or its other member.
  EXPECT_EQ(h.body["refused"],
            json({refusal(old_h, "household", "户号已存在：#" + std::to_string(new_h) + " 新户主"),
                  refusal(clash, "resident", "身份证号已存在：#" + std::to_string(clash_holder) + " 新人")}));
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM households WHERE household_no='H001' AND deleted_at IS NULL")[0]["n"], 1);
  EXPECT_EQ(query("SELECT id FROM residents WHERE household_id IN (%s,%s) AND deleted_at IS NULL ORDER BY id", {old_h, h2}),
            json({{{"id", kept}}}));
  // A member of a refused household stays deleted even though its own number is free.
  EXPECT_FALSE(query("SELECT deleted_at FROM residents WHERE id=%s", {old_member})[0]["deleted_at"].is_null());
}

TEST_P(Recycle, Refusals) {
  auto admin = srv->admin_token();
  srv->add_user("staff1", "staff-pass-1", "staff");
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  auto staff = srv->login("staff1", "staff-pass-1");
  auto viewer = srv->login("viewer1", "viewer-pass-1");
  // A well-formed request for a resident who does not exist, so it tests the roles without
  // changing data.
  const json body = {{"entity_type", "resident"}, {"ids", {1}}};
  EXPECT_EQ(http().get("/api/recycle", viewer).status, 403);
  EXPECT_EQ(post("/api/recycle/restore", body, viewer).status, 403);
  EXPECT_EQ(post("/api/recycle/purge", body, staff).status, 403);
  // Staff may restore but not purge. Nothing matches id 1, and the reply is still 200.
  EXPECT_EQ(post("/api/recycle/restore", body, staff).status, 200);
  auto bad = post("/api/recycle/restore", {{"entity_type", "house"}, {"ids", {1}}}, admin);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "entity_type 仅支持 resident/household");
  // An empty id list and a missing type are answered with 422, while an unsupported type gets 400
  // with a message.
  EXPECT_EQ(post("/api/recycle/purge", {{"entity_type", "resident"}, {"ids", json::array()}}, admin).status, 422);
  EXPECT_EQ(post("/api/recycle/purge", {{"ids", {1}}}, admin).status, 422);
  // The one accepted restore had nothing to restore, so even that leaves no log entry.
  EXPECT_TRUE(query("SELECT id FROM op_logs WHERE action IN ('restore','purge')").empty());
}

TEST_P(Recycle, SpecialReport) {
  auto admin = srv->admin_token();
  exec("INSERT INTO veterans (name, id_card, phone, enlist_date) VALUES ('老兵', '430101195001011234', '13800138000', '1968-03-01')");
  exec("INSERT INTO veterans (name) VALUES ('新兵')");
  exec("INSERT INTO dibao_households (head_name, monthly_amount, start_date) VALUES ('户', 420.5, '2024-01-01')");
  auto r = http().get("/api/reports/special", admin);
  ASSERT_EQ(r.status, 200);
  // Only the start of the file name is compared; the rest is left open.
  EXPECT_TRUE(r.header("Content-Disposition").starts_with("attachment; filename=\"special_report_"));
  auto book = xlsx::read_book(r.raw);
  std::vector<std::string> titles;
  for (const auto& s : book.sheets) titles.push_back(s.name);
  // Without a kind the workbook has one sheet for each kind, in this order, including those
  // without rows.
  EXPECT_EQ(titles, (std::vector<std::string>{"军人", "党员信息", "低保户", "特困户", "残疾人"}));
  const auto& vets = book.sheets[0];
  // Cells are addressed by row and column from zero, and row 0 holds the headings. The older
  // veteran is therefore in row 2, below the newer one.
  EXPECT_EQ(vets.text(0, 0), "id");
  EXPECT_EQ(vets.text(0, 13), "remark");
  EXPECT_EQ(vets.text(1, 1), "新兵");  // newest id first
  EXPECT_EQ(vets.text(2, 2), "430101195001011234");
  EXPECT_EQ(vets.text(2, 6), "1968-03-01");
  // A date that was never set gives an empty cell.
  EXPECT_EQ(vets.text(1, 6), "");
  EXPECT_EQ(book.sheets[2].text(1, 7), "420.5");

  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  // The encoded blanks around the kind are cut to choose the sheet and the file name, yet the log
  // entry checked at the end keeps them as sent.
  auto one = http().get("/api/reports/special?kind=%20veterans%20", srv->login("viewer1", "viewer-pass-1"));
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(one.header("Content-Disposition").starts_with("attachment; filename=\"veterans_"));
  auto masked = xlsx::read_book(one.raw);
  ASSERT_EQ(masked.sheets.size(), 1u);
  // The viewer's export is masked with the same shape as on screen, ten stars in the number and
  // four in the phone.
  EXPECT_EQ(masked.sheets[0].text(2, 2), "4301**********1234");
  EXPECT_EQ(masked.sheets[0].text(2, 3), "138****8000");

  auto bad = http().get("/api/reports/special?kind=users", admin);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "不支持专项：users");
  // The refused kind leaves no entry. An export of everything is logged as all.
  auto logs = query("SELECT target_type, detail FROM op_logs WHERE action='export' ORDER BY id");
  EXPECT_EQ(logs, json({{{"target_type", "report_special"}, {"detail", "all"}},
                        {{"target_type", "report_special"}, {"detail", " veterans "}}}));
}

TEST_P(Recycle, PopulationReportGroupsAndTotals) {
  // Ages and the file name depend on today, so the clock is fixed for the whole test.
  FixedClock at("2025-05-20 09:00:00");
  long long h1 = exec("INSERT INTO houses (building) VALUES (' 1栋 ')");
  long long h2 = exec("INSERT INTO houses (building) VALUES ('2栋')");
  long long h3 = exec("INSERT INTO houses (building) VALUES ('')");
  auto hh = [&](const json& house, const json& deleted = nullptr) {
    return exec("INSERT INTO households (house_id, deleted_at) VALUES (%s,%s)", {house, deleted});
  };
  // Each of these is a different way to reach or miss a building: named, blank, household deleted,
  // and household without a house.
  long long a = hh(h1), b = hh(h2), c = hh(h3), gone = hh(h2, "2025-01-01 00:00:00"), homeless = hh(nullptr);
  auto person = [&](const json& hid, const std::string& gender, const json& birth, const std::string& card = "",
                    const json& life = "在世", const json& deleted = nullptr) {
    exec("INSERT INTO residents (household_id, name, gender, birth_date, id_card, life_status, deleted_at) "
         "VALUES (%s,'x',%s,%s,%s,%s,%s)",
         {hid, gender, birth, card, life, deleted});
  };
  person(a, "男", "1950-01-01");
  person(a, "女", nullptr, "430101201001011234");  // 15 from the number
  person(b, "未知", nullptr, "4301012010130112");  // no age: 16 characters
  // The 35th birthday falls on the statistics day itself, so this is the upper edge of 18-35.
  person(b, "女", "1990-05-20", "", nullptr);        // life status null counts as living
  person(c, "男", "2000-01-01");
  person(gone, "男", "1980-01-01");                   // its household in the bin: no building
  person(homeless, "女", "1970-01-01");               // a household without a house: no building
  person(999999, "男", "1970-01-01");                 // a household that does not exist: no building
  person(nullptr, "女", "1960-01-01", "", "去世");     // not counted
  person(a, "男", "1960-01-01", "", "在世", "2025-01-01 00:00:00");  // in the bin: not counted
  // Fixed ids let the next insert name both grids. 1栋 is in both and 2栋 in neither.
  exec("INSERT INTO grids (id, name) VALUES (1, '北网格'), (2, '东网格')");
  exec("INSERT INTO grid_buildings (grid_id, building) VALUES (1, '1栋'), (2, '1栋')");

  auto t = srv->admin_token();
  auto r = http().get("/api/reports/population", t);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The name holds the period, the grouping and today's date.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"population_2025Y_building_20250520.xlsx\"");
  auto book = xlsx::read_book(r.raw);
  ASSERT_EQ(book.sheets.size(), 3u);
  EXPECT_EQ(book.sheets[0].name, "报表说明");
  EXPECT_EQ(book.sheets[0].text(1, 1), "人口结构年报");
  EXPECT_EQ(book.sheets[0].text(3, 1), "2025-05-20");
  EXPECT_EQ(book.sheets[0].text(4, 1), "按楼栋");
  const auto& d = book.sheets[1];
  EXPECT_EQ(d.name, "分组明细");
  // Returns a full row as text, so that an extra or missing column fails the comparison as well.
  auto row = [](const xlsx::Sheet& s, size_t r) {
    std::vector<std::string> v;
    for (const auto& c : s.rows[r]) v.push_back(c.text);
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(row(d, 0), (V{"分组", "人数", "男", "女", "未知性别", "0-17", "18-35", "36-59", "60+", "未知年龄"}));
  // The stored name has blanks around it and is grouped trimmed. In each row the gender columns
  // and the age columns both add up to the headcount, here 1+1+0 and 1+0+0+1+0.
  EXPECT_EQ(row(d, 1), (V{"1栋", "2", "1", "1", "0", "1", "0", "0", "1", "0"}));
  EXPECT_EQ(row(d, 2), (V{"2栋", "2", "0", "1", "1", "0", "1", "0", "0", "1"}));
  // Four ways of having no building meet here: a blank one, a deleted household, a household
  // without a house, and one that does not exist.
  EXPECT_EQ(row(d, 3), (V{"未填楼栋", "4", "3", "1", "0", "0", "1", "3", "0", "0"}));
  // The last row adds up the groups: 2 + 2 + 4 = 8.
  EXPECT_EQ(row(d, 4), (V{"合计", "8", "4", "3", "1", "1", "2", "3", "1", "1"}));
  const auto& ages = book.sheets[2];
  EXPECT_EQ(row(ages, 0), (V{"年龄段", "人数"}));
  EXPECT_EQ(row(ages, 4), (V{"60+", "1"}));
  EXPECT_EQ(row(ages, 5), (V{"未知年龄", "1"}));

  auto g = http().get("/api/reports/population?group_by=grid&period=quarter&quarter=1", t);
  EXPECT_EQ(g.header("Content-Disposition"), "attachment; filename=\"population_2025YQ1_grid_20250520.xlsx\"");
  auto gb = xlsx::read_book(g.raw);
  EXPECT_EQ(gb.sheets[0].text(2, 1), "2025年Q1");
  // The first quarter ends before today, so ages are taken on its last day. The file name above
  // still carries today's date.
  EXPECT_EQ(gb.sheets[0].text(3, 1), "2025-03-31");
  EXPECT_EQ(gb.sheets[0].text(4, 1), "按网格");
  const auto& gd = gb.sheets[1];
  // Keys in code-point order; 1栋 counts once in each of its two grids.
  EXPECT_EQ(gd.text(1, 0), "2栋（未入网格）");
  EXPECT_EQ(gd.text(2, 0), "东网格");
  EXPECT_EQ(gd.text(3, 0), "北网格");
  EXPECT_EQ(gd.text(4, 0), "未分楼栋（未入网格）");
  EXPECT_EQ(gd.text(2, 1), "2");
  EXPECT_EQ(gd.text(4, 1), "4");
  // The total adds up the groups and not the people: 2 + 2 + 2 + 4 = 10 for 8 residents, since the
  // two of 1栋 are in both grids.
  EXPECT_EQ(gd.text(5, 1), "10");
  auto logs = query("SELECT detail FROM op_logs WHERE action='export' AND target_type='report_population' ORDER BY id");
  EXPECT_EQ(logs, json({{{"detail", "2025年/building"}}, {{"detail", "2025年Q1/grid"}}}));
}

// The statistics day of each period and the age on it.
TEST_P(Recycle, PopulationReportStatisticsDay) {
  FixedClock at("2025-05-20 09:00:00");
  exec("INSERT INTO residents (name, birth_date) VALUES ('十八', '2007-04-01')");
  auto t = srv->admin_token();
  // The day is today for the current or a future year and 31 December for a past one. A quarter
  // always uses its last day, even when that is still to come, as 2025-06-30 is here. An unknown
  // grouping does not fail the request.
  struct Case {
    std::string query;
    std::string title, day, band;  // band of the person born on 1 April 2007
  } cases[] = {
      {"", "2025年", "2025-05-20", "18-35"},
      {"?year=2026", "2026年", "2025-05-20", "18-35"},           // a future year counts as of today
      {"?year=2025&period=quarter&quarter=5", "2025年Q2", "2025-06-30", "18-35"},  // quarter 5: the current one
      {"?year=2026&period=quarter&quarter=1", "2026年Q1", "2026-03-31", "18-35"},
      {"?year=2025&period=quarter&quarter=1", "2025年Q1", "2025-03-31", "0-17"},   // 17 on 31 March 2025
      {"?year=2026&period=year&group_by=x", "2026年", "2025-05-20", "18-35"},
      {"?year=2024", "2024年", "2024-12-31", "0-17"},
  };
  for (const auto& c : cases) {
    auto r = http().get("/api/reports/population" + c.query, t);
    ASSERT_EQ(r.status, 200) << c.query;
    auto book = xlsx::read_book(r.raw);
    EXPECT_EQ(book.sheets[0].text(2, 1), c.title) << c.query;
    EXPECT_EQ(book.sheets[0].text(3, 1), c.day) << c.query;
    const auto& ages = book.sheets[2];
    // There is only one resident, so the row with a 1 names that person's band. Row 0 is the
    // heading and rows 1 to 5 are the five bands.
    for (size_t i = 1; i <= 5; ++i) {
      if (ages.text(i, 1) == "1") EXPECT_EQ(ages.text(i, 0), c.band) << c.query;
    }
  }
  // Born on 29 February: one year older on 1 March, not on 28 February.
  exec("UPDATE residents SET birth_date='2008-02-29'");
  // The resident is 17 on 28 February 2026 and 18 the day after, as 2026 has no 29th.
  for (const auto& [stamp, band] : {std::pair{"2026-02-28 12:00:00", "0-17"}, std::pair{"2026-03-01 12:00:00", "18-35"}}) {
    FixedClock day(stamp);
    auto book = xlsx::read_book(http().get("/api/reports/population", srv->admin_token()).raw);
    // Columns 5 and 6 are the bands 0-17 and 18-35 in the first group row. The std::string makes
    // this a comparison of text; two plain char pointers would be compared by address.
    EXPECT_EQ(book.sheets[1].text(1, 5), band == std::string("0-17") ? "1" : "0") << stamp;
    EXPECT_EQ(book.sheets[1].text(1, 6), band == std::string("18-35") ? "1" : "0") << stamp;
  }
}
