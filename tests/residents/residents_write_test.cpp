// Resident create, update and soft delete through real HTTP on SQLite and
// MariaDB: the ID-number step, name cleaning, the duplicate check, the
// veteran / party / disability blocks (refusals leave nothing behind),
// change history through published hooks, the operation log and guards.
#include <mutex>

#include "api/core/hooks.hpp"
#include "tests/residents/residents_fixture.hpp"

using namespace residents_test;
using velso::json;

namespace {

// One history event as the tests compare it. Both hooks reduce their arguments to this shape, and
// the old and new values are held as text whatever JSON type they had.
struct Change {
  std::string entity;
  long long id;
  std::string action, field, old_value, new_value, detail;
};

// Flattens a JSON value for comparison: null becomes an empty string, a string keeps its content
// without quotes, and anything else is dumped, so the number 7 gives "7". As a result null and ""
// compare equal, and so do 7 and "7".
std::string text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

// Fixture that adds a recorder for change history to the shared residents setup. A test sends
// requests, then calls take_changes() to see what they published.
class ResidentWrite : public ResidentsTest {
 protected:
  void SetUp() override {
    ResidentsTest::SetUp();
    // Without a server after the base setup there is no app to publish hooks on, so the rest is
    // skipped.
    if (!srv) return;
    // History hooks as the visits module publishes them (texts compared).
    velso::api::publish_change_hooks(
        srv->server().app(),
        [this](velso::db::Connection&, std::optional<long long>, const std::string& entity, long long id,
               const std::string& action, const std::string& field, const json& o, const json& n,
               const std::string& detail) {
          std::lock_guard lk(mu);
          // A single event is recorded as it comes, with no check that old and new differ. The
          // move and relation events arrive here with their detail text.
          changes.push_back({entity, id, action, field, text(o), text(n), detail});
        },
        [this](velso::db::Connection&, std::optional<long long>, const std::string& entity, long long id,
               const json& old_row, const json& values, const std::vector<std::string>& fields,
               const std::string& action) {
          std::lock_guard lk(mu);
          for (const auto& f : fields) {
            // A field missing from either row reads as null and therefore as empty text. Only
            // fields whose texts differ are recorded, in the order of the fields list, which is
            // what the index-based checks in UpdateHistory depend on.
            std::string o = text(old_row.value(f, json())), n = text(values.value(f, json()));
            if (o != n) changes.push_back({entity, id, action, f, o, n, ""});
          }
        });
  }
  // Hands over the recorded events and leaves the list empty, so each call returns only what
  // happened since the previous one. Tests call it after their setup requests to drop events they
  // do not want to count.
  std::vector<Change> take_changes() {
    std::lock_guard lk(mu);
    return std::exchange(changes, {});
  }
  velso::test::Reply create(const json& body) { return http().post("/api/residents", body, token); }
  long long residents_count() { return count("SELECT COUNT(*) FROM residents"); }

  // Guards changes, which the hooks fill while the server handles a request and the test body
  // drains.
  std::mutex mu;
  std::vector<Change> changes;
};
VELSO_BOTH_BACKENDS(ResidentWrite);

TEST_P(ResidentWrite, CreateAppliesTheIdNumberAndCleansTheName) {
  long long hid = household(nullptr, "0009", "张三", nullptr);
  // The ID number carries spaces, an ideographic space (the bytes E3 80 80) and a lower-case x.
  // The literal is split before 121x because a hex escape takes in every hex digit that follows,
  // so the digits would otherwise join the last byte. Gender and birth date contradict the number
  // on purpose, to show which source wins.
  auto r = create({{"name", "  张三 67岁 "}, {"household_id", hid}, {"id_card", " 430521 19700505\xE3\x80\x80" "121x"},
                   {"gender", "未知"}, {"birth_date", "1999-01-01"}, {"relation", "户主"},
                   {"ethnicity", " 汉族 "}, {"work_info", "\xE3\x80\x80务农"}, {"remark", " 备注 "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Born 1970-05-05 and seen from the test clock's 2026-06-15, this year's birthday has passed:
  // 2026 - 1970 = 56. The typed 1999-01-01 would have given 27.
  EXPECT_EQ(r.body["age"], 56);
  EXPECT_EQ(r.body["birth_date"], "1970-05-05");
  long long id = r.body["id"].get<long long>();
  auto c = srv->connect();
  auto row = *c->one("SELECT * FROM residents WHERE id = %s", {id});
  EXPECT_EQ(row["name"], "张三");
  EXPECT_EQ(row["id_card"], "43052119700505121X");
  // Derived from the number, not from the typed value: the 17th digit is 1, and an odd digit there
  // means male.
  EXPECT_EQ(row["gender"], "男");
  EXPECT_EQ(row["birth_date"], "1970-05-05");
  EXPECT_EQ(row["ethnicity"], "汉族");
  EXPECT_EQ(row["work_info"], "务农");
  // The remark keeps its outer spaces, unlike the name, ethnicity and work info.
  EXPECT_EQ(row["remark"], " 备注 ");
  EXPECT_EQ(row["household_id"], hid);

  auto ch = take_changes();
  // A create publishes no row for each field, just one event for the resident and, because a
  // household was given, one for that household.
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].entity, "resident");
  EXPECT_EQ(ch[0].action, "create");
  EXPECT_EQ(ch[0].detail, "张三");
  EXPECT_EQ(ch[1].entity, "household");
  EXPECT_EQ(ch[1].id, hid);
  EXPECT_EQ(ch[1].action, "move_in");
  EXPECT_EQ(ch[1].field, "member");
  EXPECT_EQ(ch[1].new_value, "张三");
  EXPECT_EQ(ch[1].detail, "新增成员");
  auto log = c->one("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type = 'resident'");
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["action"], "create");
  EXPECT_EQ((*log)["target_id"], id);
  EXPECT_EQ((*log)["detail"], "张三");
}

TEST_P(ResidentWrite, NameCleaning) {
  // Pairs of typed and stored names. An age is cut off when it is one to two digits with 岁, or
  // bare digits set apart by a space. 张三15 has neither mark and stays, and so do the four-digit
  // runs in 张三 1234 and 张三1967岁, which are not cut in part. In 张三 12 67岁 both endings go.
  struct Case {
    std::string typed, stored;
  } cases[] = {
      {"张三 67岁", "张三"},   {"张三67岁", "张三"},     {"张三 67 岁 ", "张三"},
      {"张三  15", "张三"},    {"张三\xE3\x80\x80" "15", "张三"}, {"张三15", "张三15"},
      {"张三 1234", "张三 1234"}, {"张三 12 67岁", "张三"}, {"张三1967岁", "张三1967岁"},
      {"\t李四\xE3\x80\x80", "李四"},
  };
  for (const auto& c : cases) {
    auto r = create({{"name", c.typed}});
    ASSERT_EQ(r.status, 200) << r.raw;
    auto got = http().get("/api/residents/" + std::to_string(r.body["id"].get<long long>()), token);
    EXPECT_EQ(got.body["item"]["name"], c.stored) << c.typed;
  }
  // Create replies an empty age and birth date when neither is known.
  auto r = create({{"name", "无名"}, {"id_card", "abc"}});
  EXPECT_EQ(r.body["age"], "");
  EXPECT_EQ(r.body["birth_date"], "");
  auto by_date = create({{"name", "有日"}, {"birth_date", "2000-06-16"}});
  // The birthday on 16 June falls one day after the test clock's date, so the age is still 25 and
  // not 26.
  EXPECT_EQ(by_date.body["age"], 25);
}

TEST_P(ResidentWrite, DuplicateIdNumbers) {
  auto first = create({{"name", "甲"}, {"id_card", id18("19800101", '3', 'X')}});
  ASSERT_EQ(first.status, 200);
  long long a = first.body["id"].get<long long>();
  // Lower-case x is the same number.
  auto dup = create({{"name", "乙"}, {"id_card", id18("19800101", '3', 'x')}});
  EXPECT_EQ(dup.status, 400);
  // The refusal names the resident who already holds the number, by id and name.
  EXPECT_EQ(dup.body["detail"], "身份证号已存在：#" + std::to_string(a) + " 甲");
  EXPECT_EQ(count("SELECT COUNT(*) FROM residents WHERE name = '乙'"), 0);

  // The resident itself is left out on update; another one is refused.
  auto self = http().put("/api/residents/" + std::to_string(a), {{"name", "甲"}, {"id_card", id18("19800101")}}, token);
  EXPECT_EQ(self.status, 200) << self.raw;
  long long b = create({{"name", "乙"}}).body["id"].get<long long>();
  // The same number that resident a could save again above is refused for b, since only the row
  // being updated is left out of the duplicate check.
  auto clash = http().put("/api/residents/" + std::to_string(b), {{"name", "乙"}, {"id_card", id18("19800101")}}, token);
  EXPECT_EQ(clash.status, 400);

  // Residents in the recycle bin do not count; empty numbers never collide.
  ASSERT_EQ(http().del("/api/residents/" + std::to_string(a), token).status, 200);
  // Resident a still has its row with this number, but the soft delete has freed the number for a
  // new resident.
  EXPECT_EQ(create({{"name", "丙"}, {"id_card", id18("19800101")}}).status, 200);
  EXPECT_EQ(create({{"name", "丁"}, {"id_card", ""}}).status, 200);
  EXPECT_EQ(create({{"name", "戊"}}).status, 200);
}

TEST_P(ResidentWrite, Validation) {
  // Bodies with a missing or null name, a value outside the allowed set, an impossible date or a
  // wrong type. They are answered with 422, whereas the duplicate and party refusals elsewhere
  // give 400.
  struct Case {
    json body;
  } cases[] = {
      {{{"id_card", "x"}}},
      {{{"name", nullptr}}},
      {{{"name", "甲"}, {"gender", "X"}}},
      {{{"name", "甲"}, {"gender", nullptr}}},
      {{{"name", "甲"}, {"birth_date", "2020-13-01"}}},
      {{{"name", "甲"}, {"household_id", "abc"}}},
      {{{"name", "甲"}, {"disability_nursing_amount", "many"}}},
      {{{"name", "甲"}, {"is_veteran", "perhaps"}}},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, 422) << c.body.dump() << " " << r.raw;
  }
  EXPECT_EQ(residents_count(), 0);
  // Empty texts stand for null (and 0 for the amounts).
  auto r = create({{"name", "甲"}, {"household_id", ""}, {"birth_date", ""}, {"is_disabled", true},
                   {"disability_nursing_amount", ""}, {"disability_level", "三级"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  auto c = srv->connect();
  auto row = *c->one("SELECT household_id, birth_date FROM residents WHERE id = %s", {r.body["id"]});
  EXPECT_TRUE(row["household_id"].is_null());
  EXPECT_TRUE(row["birth_date"].is_null());
  EXPECT_EQ(c->scalar("SELECT nursing_amount FROM disabled_persons WHERE resident_id = %s", {r.body["id"]}), 0);
}

TEST_P(ResidentWrite, RegisterBlocks) {
  // Fills all three registers in one request. The short status 退役, the padded branch name and the
  // empty party status are there to be normalised, as the checks below show.
  auto r = create({{"name", "老兵"}, {"id_card", id18("19500101")}, {"is_veteran", true},
                   {"veteran_service_status", "退役"}, {"veteran_military_type", "陆军"},
                   {"is_party_member", true}, {"party_branch", " 第一支部 "}, {"party_status", ""},
                   {"is_disabled", true}, {"disability_level", "二级"}, {"disability_nursing_amount", 80}});
  ASSERT_EQ(r.status, 200) << r.raw;
  long long id = r.body["id"].get<long long>();
  std::string path = "/api/residents/" + std::to_string(id);
  auto one = http().get(path, token);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["item"]["special_tags"], "退役军人、优抚对象、党员、残疾人");
  const auto& sp = one.body["specials"];
  EXPECT_EQ(sp["veteran"]["service_status"], "退役军人");
  EXPECT_EQ(sp["veteran"]["military_type"], "陆军");
  // The name was not sent in the veteran block; it comes from the resident.
  EXPECT_EQ(sp["veteran"]["name"], "老兵");
  EXPECT_EQ(sp["party_member"]["party_branch"], "第一支部");
  // An empty party status falls back to full membership.
  EXPECT_EQ(sp["party_member"]["party_status"], "正式党员");
  EXPECT_EQ(sp["disabled"]["disability_level"], "二级");
  // The branch was given by name only, yet the reply carries an id, which the update below uses to
  // refer to it.
  long long branch = sp["party_member"]["party_branch_id"].get<long long>();
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_benefits WHERE resident_id = %s AND end_date IS NULL", {id}), 2);

  // Null leaves a register alone, false removes the row.
  auto upd = http().put(path, {{"name", "老兵"}, {"id_card", id18("19500101")}, {"is_veteran", false},
                               {"is_party_member", true}, {"party_branch_id", branch}, {"party_status", "预备"}},
                        token);
  ASSERT_EQ(upd.status, 200) << upd.raw;
  auto after = http().get(path, token).body;
  EXPECT_FALSE(after["specials"].contains("veteran"));
  EXPECT_EQ(after["specials"]["party_member"]["party_status"], "预备党员");
  EXPECT_TRUE(after["specials"].contains("disabled"));
  // The number of open benefits is the same as after the create, although the veteran row is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_benefits WHERE resident_id = %s AND end_date IS NULL", {id}), 2);
  EXPECT_EQ(after["item"]["special_tags"], "党员、残疾人");
}

TEST_P(ResidentWrite, PartyRefusalsLeaveNothingBehind) {
  long long hid = household(nullptr, "0009", "张三", nullptr);
  // Each case breaks only the party block: no branch at all, a branch name of nothing but blanks,
  // and an unknown id. In the last one the id decides, and the name sent with it does not serve as
  // a fallback.
  struct Case {
    json extra;
    std::string detail;
  } cases[] = {
      {{{"is_party_member", true}}, "请选择所属党支部"},
      {{{"is_party_member", true}, {"party_branch", " \xE3\x80\x80"}}, "请选择所属党支部"},
      {{{"is_party_member", true}, {"party_branch_id", 9999}, {"party_branch", "新支部"}}, "党支部不存在"},
  };
  for (const auto& c : cases) {
    // The veteran and disability blocks are valid, so anything they had written before the party
    // refusal would show up in the counts below.
    json body = {{"name", "新人"}, {"household_id", hid}, {"is_veteran", true}, {"is_disabled", true},
                 {"disability_level", "一级"}};
    body.update(c.extra);
    auto r = create(body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  EXPECT_EQ(residents_count(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM veterans"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM disabled_persons"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_benefits"), 0);
  // Zero also shows that 新支部 was not created on the way to the refusal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM party_branches"), 0);
  EXPECT_TRUE(take_changes().empty());

  // An update refused the same way changes nothing.
  long long id = create({{"name", "旧人"}, {"relation", "子"}}).body["id"].get<long long>();
  take_changes();
  auto r = http().put("/api/residents/" + std::to_string(id),
                      {{"name", "改名"}, {"is_veteran", true}, {"is_party_member", true}}, token);
  EXPECT_EQ(r.status, 400);
  // The new name was sent in the same request as the refused party block, so the old name still
  // being there shows that the resident row was not touched either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM residents WHERE name = '旧人'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM veterans"), 0);
}

TEST_P(ResidentWrite, UpdateHistory) {
  long long h1 = household(nullptr, "0001", "甲户", nullptr), h2 = household(nullptr, "0002", "乙户", nullptr);
  long long id = create({{"name", "王小"}, {"household_id", h1}, {"relation", "子"}, {"phone", "123"}})
                     .body["id"]
                     .get<long long>();
  std::string path = "/api/residents/" + std::to_string(id);
  take_changes();
  // Counts every update logged so far, so the expected number grows by one with each accepted
  // request in this test.
  auto logs = [&] { return count("SELECT COUNT(*) FROM op_logs WHERE action = 'update' AND target_type = 'resident'"); };

  // The same values: no change row, still the operation log.
  ASSERT_EQ(http().put(path, {{"name", "王小 "}, {"household_id", h1}, {"relation", "子"}, {"phone", "123"}}, token).status,
            200);
  EXPECT_TRUE(take_changes().empty());
  EXPECT_EQ(logs(), 1);

  // Moving to another household and a new relation.
  ASSERT_EQ(http().put(path, {{"name", "王小"}, {"household_id", h2}, {"relation", "孙子"}, {"phone", "123"}}, token).status,
            200);
  auto ch = take_changes();
  // Two field rows come first, then three events: one for the old household, one for the new one
  // and one for the relation.
  ASSERT_EQ(ch.size(), 5u);
  EXPECT_EQ(ch[0].field, "household_id");
  EXPECT_EQ(ch[0].action, "update");
  EXPECT_EQ(ch[1].field, "relation");
  EXPECT_EQ(ch[2].entity, "household");
  EXPECT_EQ(ch[2].id, h1);
  EXPECT_EQ(ch[2].action, "move_in");
  // The old household's event has the name as its old value and nothing as its new value; the new
  // household's event has the name as its new value.
  EXPECT_EQ(ch[2].old_value, "王小");
  EXPECT_EQ(ch[2].new_value, "");
  EXPECT_EQ(ch[2].detail, "成员变更");
  EXPECT_EQ(ch[3].id, h2);
  EXPECT_EQ(ch[3].new_value, "王小");
  EXPECT_EQ(ch[4].action, "relation_change");
  EXPECT_EQ(ch[4].old_value, "子");
  EXPECT_EQ(ch[4].new_value, "孙子");
  EXPECT_EQ(ch[4].detail, "与户主关系变更");

  // Leaving every household is a move out of the old one only.
  ASSERT_EQ(http().put(path, {{"name", "王小"}, {"household_id", nullptr}, {"relation", "孙子"}, {"phone", "123"}}, token)
                .status,
            200);
  ch = take_changes();
  // One field row for the household and one event for the old household h2. The relation was sent
  // unchanged, so it adds nothing.
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[1].action, "move_out");
  EXPECT_EQ(ch[1].id, h2);
  EXPECT_EQ(logs(), 3);

  auto missing = http().put("/api/residents/999999", {{"name", "无"}}, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "居民不存在");
}

TEST_P(ResidentWrite, SoftDelete) {
  long long id = create({{"name", "将删"}}).body["id"].get<long long>();
  std::string path = "/api/residents/" + std::to_string(id);
  auto r = http().del(path, token);
  ASSERT_EQ(r.status, 200);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.body, (json{{"ok", true}, {"soft", true}}));
  auto c = srv->connect();
  std::string stamp = c->scalar("SELECT deleted_at FROM residents WHERE id = %s", {id}).get<std::string>();
  // The stamp follows the fixed test clock. Date and time are compared separately, so the
  // separator at index 10 and the seconds stay open.
  EXPECT_EQ(stamp.substr(0, 10), "2026-06-15");
  EXPECT_EQ(stamp.substr(11, 5), "10:00");
  // The deleted resident was the only one, so the list total drops to zero while the row itself
  // stays in the table.
  EXPECT_EQ(list("").body["total"], 0);
  auto again = http().del(path, token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["detail"], "居民不存在或已在回收站");
  EXPECT_EQ(http().del("/api/residents/999999", token).status, 404);
  // The two refused deletes above must not add log entries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_logs WHERE action = 'soft_delete'"), 1);
}

TEST_P(ResidentWrite, Guards) {
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  std::string viewer = srv->login("viewer1", "viewer-pass-1");
  EXPECT_EQ(http().post("/api/residents", {{"name", "甲"}}, viewer).status, 403);
  // No token at all gives 401, while a known user without the right gives 403.
  EXPECT_EQ(http().post("/api/residents", {{"name", "甲"}}).status, 401);
  srv->add_user("staff1", "staff-pass-1", "staff");
  std::string staff = srv->login("staff1", "staff-pass-1");
  auto r = http().post("/api/residents", {{"name", "甲"}}, staff);
  ASSERT_EQ(r.status, 200);
  // The id is a JSON number, so dump() yields bare digits that fit in the path.
  std::string path = "/api/residents/" + r.body["id"].dump();
  EXPECT_EQ(http().put(path, {{"name", "乙"}}, viewer).status, 403);
  EXPECT_EQ(http().del(path, viewer).status, 403);
  // A viewer may read the resident but not create, change or delete one; staff may create and
  // delete.
  EXPECT_EQ(http().get(path, viewer).status, 200);
  EXPECT_EQ(http().del(path, staff).status, 200);
}
