// The server through a working day of its database: sessions the database
// ended between two requests, a read cut off after its first rows, two
// units of work in a deadlock, a write lock held past the busy time-out,
// the stamps of the records with the database host in another time zone,
// the database server restarted under writes, killed statements, and
// first uses of a table or a person from two servers at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/core/server.hpp"
#include "api/core/services.hpp"
#include "api/db/db.hpp"
#include "tests/support/private_mariadb.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to a minute for cond; false when it never held.
template <class F>
bool eventually(F&& cond) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

long long count_of(TestServer& srv, const std::string& sql, const db::Args& args = {}) {
  const json rows = srv.query(sql, args);
  return rows.at(0).begin()->get<long long>();
}

// The server's sessions on its test database (MariaDB).
std::vector<long long> server_sessions(db::Connection& admin, const std::string& database) {
  std::vector<long long> ids;
  for (const auto& r : admin.query("SELECT ID AS id FROM information_schema.PROCESSLIST WHERE DB = %s AND ID <> "
                                   "CONNECTION_ID()",
                                   {database}))
    ids.push_back(r["id"].get<long long>());
  return ids;
}

// Seconds between a stamp as the database gives it ("YYYY-MM-DD HH:MM:SS",
// a "T" on MariaDB) read as local time and now.
long long seconds_from_now(const json& stamp) {
  std::string s = stamp.is_string() ? stamp.get<std::string>() : "";
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return 1 << 30;
  tm.tm_isdst = -1;
  return std::labs(static_cast<long>(std::mktime(&tm) - std::time(nullptr)));
}

class Resilience : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    token = srv->admin_token();
  }
  bool mysql() const { return GetParam() == Backend::mysql; }
  long long new_resident(const std::string& name) {
    auto r = http().post("/api/residents", {{"name", name}, {"relation", "户主"}}, token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", 0LL);
  }
  std::string token;
};
VELSO_BOTH_BACKENDS(Resilience);

}  // namespace

// Every pooled session ended by the database between two requests (its
// idle time-out, a restart, KILL): the next requests are served on new
// sessions, reads and writes alike.
TEST_P(Resilience, SessionsEndedBetweenRequestsCostNoRequest) {
  if (!mysql()) GTEST_SKIP() << "MariaDB's sessions";
  const std::string db_name = srv->database().mysql_name;
  auto round = [&](int tag) {
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, i] {
        Client own(srv->port());
        for (const char* path : {"/api/residents?page_size=5", "/api/households", "/api/stats"})
          if (auto r = own.get(path, token); r.status != 200) ++failures;
        auto w = own.post("/api/households",
                          {{"household_no", "K" + std::to_string(tag) + "-" + std::to_string(i)}, {"head_name", "户"}},
                          token);
        if (w.status != 200) ++failures;
      });
    for (auto& t : clients) t.join();
    return failures.load();
  };
  ASSERT_EQ(round(0), 0);
  auto admin = srv->connect();
  const auto killed = server_sessions(*admin, db_name);
  ASSERT_GE(killed.size(), 2u);
  for (long long id : killed) admin->try_exec("KILL " + std::to_string(id));
  ASSERT_TRUE(eventually([&] {
    for (long long id : server_sessions(*admin, db_name))
      if (std::find(killed.begin(), killed.end(), id) != killed.end()) return false;
    return true;
  }));
  admin->commit();
  EXPECT_EQ(round(1), 0);
  EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM households WHERE household_no LIKE 'K1-%'"), 4);
}

// A read whose result fails after its first rows (here a column whose
// subquery gives two rows from the second row on) fails its request: never
// a page of no rows.
TEST_P(Resilience, ReadCutOffAfterItsFirstRowsFailsTheRequest) {
  if (!mysql()) GTEST_SKIP() << "MariaDB's results";
  for (const char* name : {"一组", "二组", "三组"})
    ASSERT_EQ(http().post("/api/groups", {{"name", name}}, token).status, 200);
  auto before = http().get("/api/groups", token);
  ASSERT_EQ(before.status, 200);
  ASSERT_EQ(before.body["items"].size(), 3u);
  srv->exec("RENAME TABLE village_groups TO village_groups_kept");
  srv->exec("CREATE VIEW village_groups AS SELECT k.id, CASE WHEN k.id = (SELECT MIN(id) FROM village_groups_kept) "
            "THEN k.name ELSE (SELECT 'x' UNION SELECT 'y' FROM DUAL WHERE k.id > 0) END AS name, k.code, "
            "k.leader_name, k.phone, k.remark, k.sort_order, k.created_at, k.updated_at FROM village_groups_kept k");
  auto cut = http().get("/api/groups", token);
  EXPECT_EQ(cut.status, 500) << cut.raw;
  srv->exec("DROP VIEW village_groups");
  srv->exec("RENAME TABLE village_groups_kept TO village_groups");
  EXPECT_EQ(http().get("/api/groups", token).body["items"].size(), 3u);
}

// Two units of work in a deadlock: the server's, the one the database rolls
// back, runs again once the other has committed; each is written once.
TEST_P(Resilience, DeadlockedUnitRunsAgainAndBothAreWrittenOnce) {
  if (!mysql()) GTEST_SKIP() << "InnoDB's deadlocks";
  const long long rid = new_resident("甲");
  const long long changes_before = count_of(*srv, "SELECT COUNT(*) FROM change_logs");
  auto deadlocks = [&] {
    return std::stoll(srv->query("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'").at(0)["Value"].get<std::string>());
  };
  const long long deadlocks_before = deadlocks();
  // The other unit: heavier (the database rolls back the lighter one), it
  // holds the end of the change history, which the update appends to.
  auto other = srv->connect();
  for (int i = 0; i < 200; ++i)
    other->exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,'',0,1)", {"n" + std::to_string(i)});
  other->query("SELECT id FROM change_logs WHERE id > 0 FOR UPDATE");
  const long long other_id = other->scalar("SELECT CONNECTION_ID()").get<long long>();

  Reply update;
  std::thread request([&] {
    Client own(srv->port());
    update = own.put("/api/residents/" + std::to_string(rid), {{"name", "乙"}, {"relation", "户主"}}, token);
  });
  auto watcher = srv->connect();
  ASSERT_TRUE(eventually([&] {
    // The server refreshes this table only for a reader idle 0.1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return !watcher
                ->query("SELECT trx_id FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' AND "
                        "trx_mysql_thread_id <> %s",
                        {other_id})
                .empty();
  }));
  watcher->commit();
  // The server's unit holds the resident's row and waits for the history:
  // this update closes the circle.
  other->exec("UPDATE residents SET remark = %s WHERE id = %s", {"另一单元", rid});
  other->commit();
  request.join();
  EXPECT_EQ(update.status, 200) << update.raw;
  EXPECT_GT(deadlocks(), deadlocks_before);
  EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM notices"), 200);
  const json row = srv->query("SELECT name FROM residents WHERE id = %s", {rid});
  EXPECT_EQ(row.at(0)["name"], "乙");
  // The name's change is recorded once: the first run went with the deadlock.
  EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM change_logs WHERE entity_type = 'resident' AND entity_id = %s AND "
                           "field_name = 'name'",
                     {rid}),
            1);
  EXPECT_GT(count_of(*srv, "SELECT COUNT(*) FROM change_logs"), changes_before);
}

// The write lock held by another process past the busy time-out: the
// unit runs again, four times in all, then 503 with a text to try again,
// and nothing of it is written; the same request goes through once the
// lock is free.
TEST_P(Resilience, WriteLockHeldPastTheBusyTimeoutAnswers503) {
  if (mysql()) GTEST_SKIP() << "SQLite's write lock";
  auto database = make_database(Backend::sqlite, "pw-123456");
  api::Config cfg = database->config;
  cfg.sqlite_busy_timeout = std::chrono::milliseconds(100);
  api::Server server(cfg);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start_background();
  Client client(server.port());
  auto login = client.post("/api/login", {{"username", "admin"}, {"password", "pw-123456"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string admin = login.body["token"].get<std::string>();
  const json notice = {{"title", "通知"}, {"content", "内容"}};

  // Another process's connection: no part of the server's own queue.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.sqlite_path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto started = Clock::now();
  auto busy = client.post("/api/notices", notice, admin);
  const auto took = Clock::now() - started;
  EXPECT_EQ(busy.status, 503) << busy.raw;
  EXPECT_EQ(busy.body["detail"], "数据库繁忙，请稍后重试");
  EXPECT_GE(took, std::chrono::milliseconds(4 * 100));
  EXPECT_EQ(client.get("/api/notices", admin).status, 200);  // reads go on meanwhile
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  auto done = client.post("/api/notices", notice, admin);
  EXPECT_EQ(done.status, 200) << done.raw;
  auto c = database->connect();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM notices"), 1);
  server.stop();
}

// With the database host on another clock than the office (the machine's
// zone here, TZ of the server's process the office's), records are stamped
// in the office's local time on both databases, base and module tables
// alike, and updated_at moves on every update.
TEST_P(Resilience, StampsAreLocalTimeAndUpdatedAtMoves) {
  const char* kept = std::getenv("TZ");
  const std::string before_tz = kept ? kept : "";
  {
    // A zone whose clock differs from the database host's.
    auto c = srv->connect();
    const long long host_offset =
        mysql() ? c->scalar("SELECT TIMESTAMPDIFF(MINUTE, UTC_TIMESTAMP(), NOW())").get<long long>() : 0;
    c->commit();
    setenv("TZ", host_offset == 480 ? "America/New_York" : "Asia/Shanghai", 1);
    tzset();
  }
  srv->restart();  // sessions opened under the office's zone
  token = srv->admin_token();
  const long long rid = new_resident("甲");
  auto branch = http().post("/api/party-branches", {{"name", "第一支部"}}, token);
  ASSERT_EQ(branch.status, 200) << branch.raw;
  const json r = srv->query("SELECT created_at, updated_at FROM residents WHERE id = %s", {rid}).at(0);
  EXPECT_LE(seconds_from_now(r["created_at"]), 5) << r.dump();
  EXPECT_LE(seconds_from_now(r["updated_at"]), 5) << r.dump();
  const json b = srv->query("SELECT created_at FROM party_branches").at(0);
  EXPECT_LE(seconds_from_now(b["created_at"]), 5) << b.dump();

  srv->exec("UPDATE residents SET updated_at = '2001-02-03 04:05:06' WHERE id = %s", {rid});
  ASSERT_EQ(http().put("/api/residents/" + std::to_string(rid), {{"name", "乙"}, {"relation", "户主"}}, token).status,
            200);
  const json moved = srv->query("SELECT updated_at FROM residents WHERE id = %s", {rid}).at(0);
  EXPECT_LE(seconds_from_now(moved["updated_at"]), 5) << moved.dump();

  if (!mysql()) {
    // A table an older version made with a UTC default: its default turns
    // local at the next start, its rows stay as they were.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(srv->database().config.sqlite_path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE older (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT, "
                           "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                           "INSERT INTO older (note, created_at, updated_at) VALUES ('old', '1999-01-01 00:00:00', "
                           "'1999-01-01 00:00:00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    srv->restart();
    srv->exec("INSERT INTO older (note) VALUES ('new')");
    srv->exec("UPDATE older SET note = 'old, changed' WHERE note = 'old'");
    const json rows = srv->query("SELECT note, created_at, updated_at FROM older ORDER BY id");
    EXPECT_EQ(rows.at(0)["created_at"], "1999-01-01 00:00:00");
    EXPECT_LE(seconds_from_now(rows.at(0)["updated_at"]), 5) << rows.dump();
    EXPECT_LE(seconds_from_now(rows.at(1)["created_at"]), 5) << rows.dump();
    // An update that sets the stamp itself keeps it; one that changes nothing leaves it.
    srv->exec("UPDATE older SET note = 'set', updated_at = '2002-02-02 02:02:02' WHERE id = 1");
    srv->exec("UPDATE older SET note = note WHERE id = 1");
    EXPECT_EQ(srv->query("SELECT updated_at FROM older WHERE id = 1").at(0)["updated_at"], "2002-02-02 02:02:02");
  }
  if (kept)
    setenv("TZ", before_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

namespace {

// A server of its own on a database, logged in as the administrator.
struct OwnServer {
  OwnServer(const api::Config& cfg, const std::string& password) : server(cfg) {
    EXPECT_TRUE(server.bind("127.0.0.1", 0));
    server.start_background();
    Client c(server.port());
    auto login = c.post("/api/login", {{"username", "admin"}, {"password", password}});
    EXPECT_EQ(login.status, 200) << login.raw;
    token = login.body.value("token", "");
  }
  ~OwnServer() { server.stop(); }
  int port() { return server.port(); }
  api::Server server;
  std::string token;
};

// Runs f(i) on n threads at once.
template <class F>
void at_once(int n, F&& f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&f, i] { f(i); });
  for (auto& t : threads) t.join();
}

}  // namespace

// The MariaDB server stopped and started again while 16 clients create
// residents: the server lives on, every request answers 200 or 503, and
// every resident it acknowledged is stored.
TEST_P(Resilience, MariadbRestartWhileClientsWriteCostsAtMostA503) {
  if (!mysql()) GTEST_SKIP() << "a MariaDB server restarted";
  PrivateMariadb own;
  ASSERT_TRUE(own.ok()) << "no private MariaDB server";
  std::unique_ptr<TestDatabase> database;
  {
    const PrivateMariadb::Pointed here(own);
    database = make_database(Backend::mysql, "pw-123456");
  }
  OwnServer server(database->config, "pw-123456");
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<long long> acknowledged;
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(own.restart(std::chrono::milliseconds(1500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
  });
  at_once(16, [&](int i) {
    Client c(server.port());
    for (int n = 0; !stop; ++n) {
      auto r = c.post("/api/residents", {{"name", "重启" + std::to_string(i) + "-" + std::to_string(n)}, {"relation", "户主"}},
                      server.token);
      std::lock_guard lk(mu);
      ++statuses[r.status];
      if (r.status == 200) acknowledged.push_back(r.body.value("id", 0LL));
      if (r.status == 503) EXPECT_EQ(r.body["detail"], "数据库繁忙，请稍后重试");
      if (r.status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // as a clerk's retry
    }
  });
  restart.join();
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 200 || status == 503) << status << " × " << n;
  EXPECT_GT(statuses[503], 0);
  Client c(server.port());
  auto after = c.get("/api/residents?page_size=1", server.token);
  ASSERT_EQ(after.status, 200) << after.raw;
  auto conn = database->connect();
  std::set<long long> stored;
  for (const auto& r : conn->query("SELECT id FROM residents")) stored.insert(r["id"].get<long long>());
  for (long long id : acknowledged) EXPECT_TRUE(stored.count(id)) << "resident " << id << " acknowledged, not stored";
}

// A write against a lock another connection holds (SQLite's write lock,
// another process's; the claim's guard row on MariaDB): 503 within the
// unit's bound, nothing written then or once the lock is free.
TEST_P(Resilience, WriteAgainstAHeldLockAnswers503WithinTheBoundAndNothingLater) {
  new_resident("先建");  // the guard row is made at the first claim
  sqlite3* lite = nullptr;
  db::ConnPtr holder;
  if (mysql()) {
    holder = srv->connect();
    ASSERT_EQ(holder->query("SELECT name FROM write_guards WHERE name='residents' FOR UPDATE").size(), 1u);
  } else {
    ASSERT_EQ(sqlite3_open(srv->database().config.sqlite_path.c_str(), &lite), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const auto started = Clock::now();
  auto busy = http().post("/api/residents", {{"name", "等锁"}, {"relation", "户主"}}, token);
  const auto took = Clock::now() - started;
  EXPECT_EQ(busy.status, 503) << busy.raw;
  EXPECT_EQ(busy.body["detail"], "数据库繁忙，请稍后重试");
  EXPECT_LE(took, db::kUnitBudget + std::chrono::milliseconds(1500));
  if (mysql())
    holder->rollback();
  else {
    sqlite3_exec(lite, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lite);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM residents WHERE name = '等锁'"), 0);
  new_resident("等锁");
  EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM residents WHERE name = '等锁'"), 1);
}

// Statements of the server killed on MariaDB (KILL QUERY, two threads
// killing every running statement of its database) while residents are
// created with ID numbers that are taken: each create is refused (400) or
// answers 503; none stores a second holder of a number.
TEST_P(Resilience, KilledStatementsLetNoDuplicateIdNumberIn) {
  if (!mysql()) GTEST_SKIP() << "MariaDB's KILL QUERY";
  constexpr int kTaken = 10, kClients = 4, kTries = 250;  // 1,000 creates
  auto card = [](int i) { return "4305211970050" + std::to_string(5000 + i) + "X"; };
  for (int i = 0; i < kTaken; ++i) {
    auto r = http().post("/api/residents", {{"name", "原" + std::to_string(i)}, {"relation", "户主"}, {"id_card", card(i)}},
                         token);
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  // Enough other holders of numbers that the key's reads are planned over the index.
  srv->exec("INSERT INTO residents (name, relation, id_card) SELECT CONCAT('填', seq), '户主', "
            "CONCAT('43052119600101', LPAD(seq, 4, '0')) FROM seq_1_to_5000");
  const std::string db_name = srv->database().mysql_name;
  db::MysqlSettings killer_settings = srv->database().config.mysql;
  killer_settings.database = "mysql";  // its own statements are not on the test database
  std::atomic<bool> stop{false};
  std::atomic<long long> kills{0};
  std::vector<std::thread> killers;
  for (int k = 0; k < 2; ++k)
    killers.emplace_back([&] {
      auto killer = db::connect_mysql(killer_settings);
      while (!stop) {
        try {
          for (const auto& r : killer->query("SELECT ID AS id FROM information_schema.PROCESSLIST WHERE DB = %s AND "
                                             "COMMAND = 'Query'",
                                             {db_name}))
            if (killer->try_exec("KILL QUERY " + std::to_string(r["id"].get<long long>()))) ++kills;
          killer->commit();
        } catch (const db::Error&) {
          killer->rollback();  // a look at the sessions that failed: the next one
        }
      }
    });
  std::map<int, int> statuses;
  std::mutex mu;
  at_once(kClients, [&](int c) {
    Client own(srv->port());
    for (int n = 0; n < kTries; ++n) {
      auto r = own.post("/api/residents",
                        {{"name", "重号"}, {"relation", "户主"}, {"id_card", card((c * kTries + n) % kTaken)}}, token);
      std::lock_guard lk(mu);
      ++statuses[r.status];
    }
  });
  stop = true;
  for (auto& t : killers) t.join();
  EXPECT_GT(kills.load(), 0);
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 400 || status == 503) << status << " × " << n;
  EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM residents WHERE name = '重号'"), 0);
}

// Two servers on one MariaDB database capture the same new person at once:
// both answer 200 and one person is stored.
TEST_P(Resilience, FirstCapturesOfOnePersonFromTwoServersStoreOnePerson) {
  if (!mysql()) GTEST_SKIP() << "two servers on one MariaDB database";
  OwnServer a(srv->database().config, "admin-pass-1"), b(srv->database().config, "admin-pass-1");
  for (int round = 0; round < 6; ++round) {
    const std::string card = "43052119800101" + std::to_string(1000 + round);
    at_once(4, [&](int i) {
      OwnServer& s = i % 2 ? a : b;
      Client c(s.port());
      auto r = c.post("/api/yibao/capture",
                      {{"resident_id", ""}, {"name", "参保人"}, {"id_card", card}, {"group_name", "1组"}, {"phone", ""},
                       {"pages", json::object()}},
                      s.token);
      EXPECT_EQ(r.status, 200) << r.raw;
    });
    EXPECT_EQ(count_of(*srv, "SELECT COUNT(*) FROM yibao_person WHERE id_card = %s", {card}), 1);
  }
}

// Two servers on one SQLite file make a module's tables at their first use
// at once: every request goes through.
TEST_P(Resilience, FirstUsesOfAModuleTableAtOnceAllGoThrough) {
  if (mysql()) GTEST_SKIP() << "two processes on one SQLite file";
  ASSERT_EQ(count_of(*srv, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'committee_members'"), 0);
  OwnServer a(srv->database().config, "admin-pass-1"), b(srv->database().config, "admin-pass-1");
  at_once(8, [&](int i) {
    OwnServer& s = i % 2 ? a : b;
    Client c(s.port());
    auto r = c.get("/api/committee_members", s.token);
    EXPECT_EQ(r.status, 200) << r.raw;
  });
}
