// Kept counts and their marks: what a statement is taken to write, kept
// counts that follow every server's writes on one database, and on MySQL
// counts that stay kept through writes that cannot change them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/core/auth.hpp"
#include "api/core/server.hpp"
#include "api/db/change_marks.hpp"
#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

TEST(StatementWrites, TableOrEveryTableByStatement) {
  struct Case {
    const char* sql;
    const char* table;
    bool ends_transaction;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM residents", "", false},
      {"(SELECT 1) UNION (SELECT 2)", "", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "", false},
      {"SELECT name FROM write_guards WHERE name=? FOR UPDATE", "", false},
      {"SHOW COLUMNS FROM residents", "", false},
      {"SAVEPOINT sp1", "", false},
      {"ROLLBACK TO SAVEPOINT sp1", "", false},
      {"SET FOREIGN_KEY_CHECKS=0", "", false},
      {"SET STATEMENT max_statement_time=5 FOR SELECT 1", "", false},
      {"CREATE TEMPORARY TABLE t (id INT)", "", false},
      {"DROP TEMPORARY TABLE IF EXISTS t", "", false},
      {"INSERT INTO residents (name) VALUES (?)", "residents", false},
      {"  insert ignore into `Write_Guards` (name) VALUES (?)", "write_guards", false},
      {"INSERT INTO visit_records (id) SELECT id FROM residents", "visit_records", false},
      {"INSERT INTO yibao_person (id_card) VALUES (?) ON DUPLICATE KEY UPDATE status=?", "yibao_person", false},
      {"UPDATE residents SET name=? WHERE id=?", "residents", false},
      {"UPDATE IGNORE households h SET h.head_name=?", "households", false},
      {"UPDATE residents AS r SET r.name=?", "residents", false},
      {"SET STATEMENT max_statement_time=5 FOR UPDATE houses SET remark=?", "houses", false},
      {"UPDATE residents r JOIN households h ON h.id=r.household_id SET h.head_name=r.name", "*", false},
      {"UPDATE residents, households SET households.head_name=residents.name", "*", false},
      {"INSERT INTO other_db.residents (name) VALUES (?)", "*", false},
      {"DELETE FROM residents WHERE id=?", "*", false},
      {"REPLACE INTO yibao_person (id) VALUES (?)", "*", false},
      {"DELETE FROM login_account_tries WHERE account=?", "login_account_tries", false},
      {"REPLACE INTO auth_throttle (k, wrong) VALUES (?, ?)", "auth_throttle", false},
      {"DELETE FROM login_devices, residents USING login_devices JOIN residents", "*", false},
      {"LOAD DATA INFILE 'x' INTO TABLE residents", "*", false},
      {"ALTER TABLE residents ADD COLUMN x INT", "*", true},
      {"CREATE TABLE IF NOT EXISTS ledger_records (id INT)", "*", true},
      {"TRUNCATE TABLE visit_records", "*", true},
      {"DROP TABLE residents", "*", true},
      {"RENAME TABLE a TO b", "*", true},
  };
  for (const Case& c : cases) {
    const db::StatementWrites w = db::statement_writes(c.sql);
    EXPECT_EQ(w.table, c.table) << c.sql;
    EXPECT_EQ(w.ends_transaction, c.ends_transaction) << c.sql;
  }
  EXPECT_EQ(db::named_words("SELECT COUNT(*) FROM `Residents` r JOIN households h ON h.id = r.household_id"),
            (std::vector<std::string>{"count", "from", "h", "household_id", "households", "id", "join", "on", "r",
                                      "residents", "select"}));
}

class ChangeMarks : public RolesTest {
 protected:
  // A second server on the same database, as another office PC runs.
  void start_second() {
    second = std::make_unique<api::Server>(srv->database().config);
    ASSERT_TRUE(second->bind("127.0.0.1", 0));
    second->start_background();
  }
  void TearDown() override {
    if (second) second->stop();
    RolesTest::TearDown();
  }
  // The counts the kept results serve, as one server answers them.
  json counts(int port) {
    Client c(port);
    auto total = [&](const std::string& path) {
      auto r = c.get(path, admin);
      EXPECT_EQ(r.status, 200) << path << " " << r.raw;
      return r.body.value("total", json(-1));
    };
    auto w = c.get("/api/workbench", admin);
    EXPECT_EQ(w.status, 200) << w.raw;
    return {{"residents", total("/api/residents?page_size=200")},
            {"men", total("/api/residents?gender=%E7%94%B7")},
            {"households", total("/api/households")},
            {"living", w.body["stats"]["living_residents"]},
            {"visits", total("/api/visits")}};
  }
  std::unique_ptr<api::Server> second;
};
VELSO_BOTH_BACKENDS(ChangeMarks);

// Each write through one server shows in the other's very next reply, the
// counts it kept from the replies before notwithstanding.
TEST_P(ChangeMarks, KeptCountsFollowTheOtherServersWrites) {
  start_second();
  const int other = second->port();
  auto hh = http().post("/api/households", {{"household_no", "H1"}}, admin);
  ASSERT_EQ(hh.status, 200) << hh.raw;
  const long long household = hh.body["id"].get<long long>();
  auto made = http().post("/api/residents", {{"name", "甲"}, {"gender", "男"}, {"household_id", household}}, admin);
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string resident = std::to_string(made.body["id"].get<long long>());

  auto counted = [](int residents, int men, int living, int visits) {
    return json{{"residents", residents}, {"men", men}, {"households", 1}, {"living", living}, {"visits", visits}};
  };
  EXPECT_EQ(counts(other), counted(1, 1, 1, 0));
  EXPECT_EQ(counts(other), counted(1, 1, 1, 0));  // read again: from what was kept

  struct Step {
    const char* what;
    std::string method, path;
    json body;
    json after;  // the counts the other server answers next
  };
  const Step steps[] = {
      {"create", "POST", "/api/residents", {{"name", "乙"}, {"gender", "男"}, {"household_id", household}},
       counted(2, 2, 2, 0)},
      {"gender changed", "PUT", "/api/residents/" + resident, {{"name", "甲"}, {"gender", "女"}}, counted(2, 1, 2, 0)},
      {"visit", "POST", "/api/visits", {{"resident_id", made.body["id"]}, {"visit_date", "2026-05-01"}},
       counted(2, 1, 2, 1)},
      {"delete", "DELETE", "/api/residents/" + resident, json(), counted(1, 1, 1, 1)},
  };
  for (const Step& s : steps) {
    auto r = s.method == "POST" ? http().post(s.path, s.body, admin)
             : s.method == "PUT"  ? http().put(s.path, s.body, admin)
                                  : http().del(s.path, admin);
    ASSERT_EQ(r.status, 200) << s.what << " " << r.raw;
    EXPECT_EQ(counts(other), s.after) << s.what;
  }
}

// The account a token names is read anew on the other server once it
// changed: a role taken away is refused there at once, a stopped account or
// a new password ends the token there, whatever either server kept.
TEST_P(ChangeMarks, AccountChangesTakeEffectOnTheOtherServer) {
  start_second();
  Client other(second->port());
  const std::string uid = std::to_string(staff_id);
  auto staff_writes = [&] { return other.post("/api/households", {{"household_no", "H" + api::random_hex(3)}}, staff).status; };
  for (int i = 0; i < 2; ++i) {  // the second read from what was kept
    ASSERT_EQ(other.get("/api/me", staff).status, 200);
    ASSERT_EQ(staff_writes(), 200);
  }
  struct Step {
    const char* what;
    json change;
    int me, write;  // the other server's answers next
  };
  const Step steps[] = {
      {"made a viewer", {{"role", "viewer"}}, 200, 403},
      {"staff again", {{"role", "staff"}}, 200, 200},
      {"stopped", {{"status", 0}}, 401, 401},
  };
  for (const Step& s : steps) {
    ok("PUT", "/api/users/" + uid, s.change);
    EXPECT_EQ(other.get("/api/me", staff).status, s.me) << s.what;
    EXPECT_EQ(staff_writes(), s.write) << s.what;
  }
  ok("PUT", "/api/users/" + uid, {{"status", 1}});
  const std::string again = srv->login("staff1", "staff-pass");
  ASSERT_EQ(other.get("/api/me", again).status, 200);
  ok("PUT", "/api/users/" + uid, {{"password", "staff-pass-2"}});
  EXPECT_EQ(other.get("/api/me", again).status, 401);
}

// On MySQL a kept count rests on the counters of the tables it read: a
// write to another database on the same server, and writes to other tables
// of this one, leave it kept. Shown by a resident added with the residents'
// counter set back as it was: the kept count does not see it until a write
// moves the counter.
TEST_P(ChangeMarks, OtherWritesLeaveCountsKept) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "SQLite's mark is the database file's";
  auto hh = http().post("/api/households", {{"household_no", "H1"}}, admin);
  ASSERT_EQ(hh.status, 200) << hh.raw;
  ASSERT_EQ(http().post("/api/residents", {{"name", "甲"}, {"gender", "男"}, {"household_id", hh.body["id"]}}, admin).status,
            200);
  const json before = counts(srv->port());
  EXPECT_EQ(before["residents"], 1);
  {
    const json slots = srv->query("SELECT slot, n FROM change_marks WHERE name = 'residents'");
    auto c = srv->connect();
    insert_row(*c, "residents", {{"name", "未记"}, {"gender", "男"}, {"household_id", hh.body["id"]}});
    c->commit();
    c->exec("UPDATE change_marks SET n = 0 WHERE name = 'residents'");
    for (const json& s : slots)
      c->exec("UPDATE change_marks SET n = %s WHERE name = 'residents' AND slot = %s", {s["n"], s["slot"]});
    c->commit();
  }
  auto elsewhere = make_database(Backend::mysql, "pw-123456");
  {
    auto c = elsewhere->connect();
    insert_row(*c, "residents", {{"name", "别库"}, {"gender", "男"}});
    c->commit();
  }
  ASSERT_FALSE(srv->login("staff1", "staff-pass").empty());
  ASSERT_EQ(http().post("/api/notices", {{"title", "停水"}, {"content", "今晚"}}, admin).status, 200);
  json now = counts(srv->port());
  EXPECT_EQ(now["residents"], 1);
  EXPECT_EQ(now["living"], 1);

  ASSERT_EQ(http().post("/api/residents", {{"name", "丙"}, {"gender", "男"}, {"household_id", hh.body["id"]}}, admin).status,
            200);
  now = counts(srv->port());
  EXPECT_EQ(now["residents"], 3);
  EXPECT_EQ(now["men"], 3);
  EXPECT_EQ(now["living"], 3);
}

}  // namespace
