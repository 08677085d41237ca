// The connection layer on both databases: units of work, error classes,
// row values and the dialect rewrites that callers rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "api/core/services.hpp"
#include "api/db/db.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

class Connections : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::mysql && !mysql_available()) GTEST_SKIP() << "no MariaDB test server";
    setenv("VELSO_BCRYPT_COST", "4", 0);
    tdb = make_database(GetParam(), "pw-123456");
  }
  std::unique_ptr<TestDatabase> tdb;
};
VELSO_BOTH_BACKENDS(Connections);

TEST_P(Connections, UnitOfWorkCommitsOrRollsBack) {
  db::unit_of_work(tdb->connect(), [](db::Connection& c) {
    c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,%s,0,1)", {"一", "a"});
  });
  EXPECT_THROW(db::unit_of_work(tdb->connect(),
                                [](db::Connection& c) {
                                  c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,%s,0,1)",
                                         {"二", "b"});
                                  throw std::runtime_error("refused half-way");
                                }),
               std::runtime_error);
  // A failure the caller catches keeps the earlier writes of the unit of work.
  db::unit_of_work(tdb->connect(), [](db::Connection& c) {
    c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,%s,0,1)", {"三", "c"});
    EXPECT_FALSE(c.try_exec("SELECT nope FROM notices"));
  });
  auto c = tdb->connect();
  auto rows = c->query("SELECT title FROM notices ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["title"], "一");
  EXPECT_EQ(rows[1]["title"], "三");
}

TEST_P(Connections, ErrorClassesAndCounts) {
  auto c = tdb->connect();
  EXPECT_THROW(c->exec("INSERT INTO users (username, password_hash, display_name, role, status) VALUES (%s,'x','d','staff',1)",
                       {"admin"}),
               db::err::IntegrityError);
  auto r = c->exec("UPDATE users SET display_name=display_name WHERE username=%s", {"admin"});
  EXPECT_EQ(r.rowcount, 1);  // matched rows count, changed or not
  auto ins = c->exec("INSERT INTO village_groups (name, code, sort_order) VALUES (%s,%s,%s)", {"2组", "", 2});
  EXPECT_GT(ins.lastrowid, 0);
  c->exec("INSERT INTO app_settings(k, v) VALUES(%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)", {"village_code", "A"});
  c->exec("INSERT INTO app_settings(k, v) VALUES(%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)", {"village_code", "B"});
  EXPECT_EQ(c->scalar("SELECT v FROM app_settings WHERE k=%s", {"village_code"}), "B");
  auto cols = c->query("SHOW COLUMNS FROM users LIKE 'username'");
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0]["Field"], "username");
  EXPECT_TRUE(c->query("SHOW COLUMNS FROM users LIKE 'no_such_column'").empty());
  c->commit();
}

TEST_P(Connections, RowValuesKeepTheirKinds) {
  auto c = tdb->connect();
  c->exec("INSERT INTO households (household_no, head_name, land_area, is_vacant) VALUES (%s,%s,%s,%s)",
          {"H1", "张三", 2.5, 1});
  c->exec("INSERT INTO residents (household_id, name, gender, birth_date, relation) VALUES (1,%s,%s,%s,%s)",
          {"张三", "男", "1990-05-06", "户主"});
  c->exec("INSERT INTO residents (household_id, name, gender, relation) VALUES (1,%s,%s,%s)", {"李四", "女", "妻"});
  auto h = c->one("SELECT id, head_name, land_area, is_vacant, deleted_at FROM households");
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)["id"].is_number_integer());
  EXPECT_DOUBLE_EQ((*h)["land_area"].get<double>(), 2.5);
  EXPECT_EQ((*h)["deleted_at"], nullptr);
  auto rows = c->query("SELECT name, birth_date FROM residents ORDER BY FIELD(relation,'户主') DESC, id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "张三");
  EXPECT_EQ(rows[0]["birth_date"], "1990-05-06");
  // Column order is the statement's.
  EXPECT_EQ(rows[0].begin().key(), "name");
  auto g = c->scalar("SELECT GROUP_CONCAT(name ORDER BY id SEPARATOR '、') AS names FROM residents");
  EXPECT_EQ(g, "张三、李四");
  c->commit();
}

TEST_P(Connections, SecondWriterWaitsForTheFirst) {
  auto first = tdb->connect();
  first->exec("INSERT INTO notices (title, content, is_pinned, status) VALUES ('w1','',0,1)");
  std::thread other([&] {
    db::unit_of_work(tdb->connect(), [](db::Connection& c) {
      c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES ('w2','',0,1)");
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first->commit();
  other.join();
  auto c = tdb->connect();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) AS n FROM notices"), 2);
}

// The log is checkpointed off the writers' path: the commits still reach
// the database file while the writer's connection stays open, and read back.
TEST_P(Connections, CommitsReachTheDatabaseFileWhileTheWriterStaysOpen) {
  if (GetParam() == Backend::mysql) GTEST_SKIP() << "SQLite's log";
  namespace fs = std::filesystem;
  const fs::path file = tdb->config.sqlite_path;
  const auto before = fs::file_size(file);
  auto c = tdb->connect();
  for (int i = 0; i < 30; ++i) {
    c->exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,%s,0,1)",
            {"big" + std::to_string(i), std::string(200000, static_cast<char>('a' + i % 26))});
    c->commit();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(file) < before + (4u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(fs::file_size(file), before + (4u << 20));
  EXPECT_EQ(tdb->connect()->scalar("SELECT COUNT(*) FROM notices WHERE title LIKE 'big%' AND LENGTH(content) = 200000"),
            30);
}

// A streamed row shows each column's name, run()'s value and its text
// (numbers as JSON writes them), null where run() gives null: integers, DECIMAL, dates,
// date-times, texts with NUL and 4-byte UTF-8, a text longer than the
// streamed buffer; a visitor that throws leaves the connection usable.
TEST_P(Connections, StreamedRowsShowTheTextsOfBufferedRows) {
  auto c = tdb->connect();
  const bool lite = c->is_sqlite();
  c->exec(lite ? "CREATE TABLE kinds (id INTEGER PRIMARY KEY, n INTEGER, big INTEGER, amount REAL, whole REAL, "
                 "day DATE, stamp DATETIME, label TEXT)"
               : "CREATE TABLE kinds (id INT PRIMARY KEY, n INT, big BIGINT UNSIGNED, amount DECIMAL(12,2), "
                 "whole DECIMAL(16,6), day DATE, stamp DATETIME, label LONGTEXT)");
  const std::string nul_text("a\0b😀中", 10);
  const std::string long_text(5000, 'x');
  const db::Args rows[] = {
      {1, -7, 9007199254740993LL, 12.5, 0, "2024-02-29", "2024-05-06 07:08:09", nul_text},
      {2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {3, 0, 1, 0.1, 100, "1900-01-01", "2024-05-06 00:00:00", long_text},
  };
  for (const auto& r : rows)
    c->exec("INSERT INTO kinds (id, n, big, amount, whole, day, stamp, label) VALUES (%s,%s,%s,%s,%s,%s,%s,%s)", r);
  const std::string sql = "SELECT id, n, big, amount, whole, day, stamp, label, amount * 2 AS twice FROM kinds ORDER BY id";
  auto buffered = c->query(sql);
  size_t seen = 0;
  c->for_each(sql, {}, [&](const db::RowView& v) {
    const auto& want = buffered.at(seen++);
    ASSERT_EQ(v.size(), want.size());
    size_t i = 0;
    for (const auto& [col, value] : want.items()) {
      SCOPED_TRACE(col + " of row " + std::to_string(seen));
      EXPECT_EQ(v.is_null(i), value.is_null());
      EXPECT_EQ(std::string(v.text(i)), value.is_null() ? "" : value.is_string() ? value.get<std::string>() : value.dump());
      EXPECT_EQ(v.name(i), col);
      EXPECT_EQ(v.value(i).dump(-1, ' ', false, json::error_handler_t::replace),
                value.dump(-1, ' ', false, json::error_handler_t::replace));
      ++i;
    }
  });
  EXPECT_EQ(seen, 3u);
  // Integer, null and true arguments (written into the statement on
  // MariaDB) read the rows that text arguments (always bound) read.
  const std::string where = "SELECT id, n, big, amount, whole, day, stamp, label, amount * 2 AS twice FROM kinds "
                            "WHERE id > %s AND (n > %s OR n IS NULL) AND %s IS NULL AND %s ORDER BY id LIMIT %s";
  EXPECT_EQ(c->query(where, {0, -8, nullptr, true, 3}), buffered);
  EXPECT_EQ(c->query(where, {"0", "-8", nullptr, "1", 3}), buffered);
  EXPECT_EQ(c->query(where, {1, 0, nullptr, true, 1}), std::vector<db::Row>{buffered[1]});
  EXPECT_EQ(buffered[0]["label"], nul_text);
  EXPECT_EQ(buffered[2]["label"], long_text);
  if (!lite) {
    EXPECT_EQ(buffered[0]["amount"].dump(), "12.5");
    EXPECT_EQ(buffered[2]["whole"].dump(), "100.0");
    EXPECT_EQ(buffered[0]["stamp"], "2024-05-06T07:08:09");
  }

  EXPECT_THROW(c->for_each(sql, {}, [](const db::RowView&) { throw std::runtime_error("enough"); }), std::runtime_error);
  EXPECT_EQ(c->scalar("SELECT COUNT(*) AS n FROM kinds"), 3);
  c->rollback();
}

// A pooled connection serves the next unit of work as a fresh one would: a
// read left open does not hold its snapshot, session variables and settings
// are gone, a failed statement leaves it usable.
TEST_P(Connections, PooledConnectionsStartEachUnitOfWorkClean) {
  const bool lite = GetParam() == Backend::sqlite;
  const api::Config cfg = tdb->config;
  db::Pool pool([cfg, lite]() { return lite ? db::connect_sqlite(cfg.sqlite_path) : db::connect_mysql(cfg.mysql); }, 1);
  const char* const session_id = lite ? "SELECT 1" : "SELECT CONNECTION_ID()";
  json first_id;
  {
    auto c = pool.get();
    first_id = c->scalar(session_id);
    EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM notices"), 0);  // read only, never committed
  }
  db::unit_of_work(tdb->connect(), [](db::Connection& c) {
    c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,%s,0,1)", {"一", "a"});
  });
  {
    auto c = pool.get();
    EXPECT_EQ(c->scalar(session_id), first_id);  // the same connection, reused
    EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM notices"), 1);
    c->commit();
  }
  if (lite) return;
  db::unit_of_work(pool.get(), [](db::Connection& c) {
    c.exec("SET @probe = 7");
    c.exec("SET SESSION sql_mode = 'ANSI_QUOTES'");
  });
  {
    auto c = pool.get();
    EXPECT_TRUE(c->scalar("SELECT @probe").is_null());
    EXPECT_EQ(c->scalar("SELECT @@SESSION.sql_mode"), c->scalar("SELECT @@GLOBAL.sql_mode"));
    EXPECT_EQ(c->scalar("SELECT 'a' \"b\""), "ab");  // quotes are texts again
    c->commit();
  }
  db::unit_of_work(pool.get(), [](db::Connection& c) { EXPECT_FALSE(c.try_exec("SELECT nope FROM notices")); });
  db::unit_of_work(pool.get(), [](db::Connection& c) {
    EXPECT_EQ(c.scalar("SELECT title FROM notices"), "一");
    EXPECT_EQ(c.scalar("SELECT CONCAT('中', '文')"), "中文");
  });
}

// MariaDB keeps a row insert prepared on its connection for the next run,
// also after a unit of work handed back clean (reads, SHOW, savepoints, a
// read under SET STATEMENT, a statement the server refused); a unit that
// changed the session is reset and prepares it again. Statements with a
// plan are prepared for each run; at most 16 inserts are kept.
TEST_P(Connections, InsertsStayPreparedUntilTheSessionChanges) {
  if (GetParam() == Backend::sqlite) GTEST_SKIP() << "MariaDB's prepared statements";
  const api::Config cfg = tdb->config;
  db::Pool pool([cfg]() { return db::connect_mysql(cfg.mysql); }, 1);
  auto prepares = [](db::Connection& c) {
    return std::stoll(db::text_of(*c.one("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'"), "Value"));
  };
  auto insert = [](db::Connection& c, int status) {
    c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,%s,0," + std::to_string(status) + ")",
           {"标题", "内容"});
  };
  // Prepares of the unit's second run of the insert: 0 when it was still kept.
  auto prepares_of_insert = [&](db::Connection& c, int status) {
    const long long before = prepares(c);
    insert(c, status);
    return prepares(c) - before;
  };
  struct Case {
    const char* what;
    std::vector<std::string> statements;
    long long prepares;
  } cases[] = {
      {"reads", {"SELECT COUNT(*) FROM notices"}, 0},
      {"SHOW", {"SHOW COLUMNS FROM `notices` LIKE 'title'"}, 0},
      {"savepoints", {"SAVEPOINT step", "ROLLBACK TO SAVEPOINT step", "RELEASE SAVEPOINT step"}, 0},
      {"SET STATEMENT",
       {"SET STATEMENT optimizer_switch='materialization=off' FOR SELECT COUNT(*) FROM notices"}, 0},
      {"refused statement", {"SELECT nope FROM notices"}, 0},
      {"user variable", {"SET @probe = 1"}, 1},
      {"session setting", {"SET SESSION sql_mode = ''"}, 1},
  };
  json session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::unit_of_work(pool.get(), [&](db::Connection& conn) {
      insert(conn, 1);
      session = conn.scalar("SELECT CONNECTION_ID()");
    });
    db::unit_of_work(pool.get(), [&](db::Connection& conn) {
      for (const auto& sql : c.statements) conn.try_exec(sql);
    });
    db::unit_of_work(pool.get(), [&](db::Connection& conn) {
      EXPECT_EQ(conn.scalar("SELECT CONNECTION_ID()"), session);
      EXPECT_EQ(prepares_of_insert(conn, 1), c.prepares);
    });
  }
  db::unit_of_work(pool.get(), [&](db::Connection& conn) {
    const long long before = prepares(conn);
    for (int i = 0; i < 2; ++i) conn.query("SELECT id FROM notices WHERE title=%s", {"标题"});
    EXPECT_EQ(prepares(conn) - before, 2);
    for (int status = 0; status <= 16; ++status) insert(conn, status);  // the one of 0 is no longer kept
    EXPECT_EQ(prepares_of_insert(conn, 16), 0);
    EXPECT_EQ(prepares_of_insert(conn, 0), 1);
  });
  auto c = pool.get();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM notices"), 2 * std::size(cases) + 19);
}

// A result that fails after its first rows is the statement's error on
// every path (text protocol, integers written in, bound texts, streamed),
// never fewer rows; the unit that caught it cannot commit what it wrote,
// and its session is closed rather than pooled.
TEST_P(Connections, ReadCutOffAfterItsFirstRowsIsAnError) {
  if (GetParam() == Backend::sqlite) GTEST_SKIP() << "MariaDB's results";
  auto c = tdb->connect();
  for (const char* title : {"一", "二", "三"})
    c->exec("INSERT INTO notices (title, content, is_pinned, status) VALUES (%s,'',0,1)", {title});
  c->commit();
  // From the second row on, a column's subquery gives two rows.
  const std::string cut = "SELECT id, (SELECT 'x' UNION SELECT 'y' FROM DUAL WHERE n.id > %s) AS t FROM notices n ";
  const std::string by_id = cut + "WHERE n.id > %s ORDER BY id", by_title = cut + "WHERE n.title <> %s ORDER BY id";
  const long long first = c->scalar("SELECT MIN(id) FROM notices").get<long long>();
  c->commit();
  struct Case {
    const char* path;
    std::function<void(db::Connection&)> read;
  } cases[] = {
      {"text", [&](db::Connection& x) { x.query("SELECT id, (SELECT 'x' UNION SELECT 'y' FROM DUAL WHERE n.id > " +
                                                std::to_string(first) + ") AS t FROM notices n ORDER BY id"); }},
      {"integers written in", [&](db::Connection& x) { x.query(by_id, {first, 0}); }},
      {"bound text", [&](db::Connection& x) { x.query(by_title, {first, "?"}); }},
      {"streamed", [&](db::Connection& x) { x.for_each(by_title, {first, "?"}, [](const db::RowView&) {}); }},
  };
  const api::Config cfg = tdb->config;
  db::Pool pool([cfg] { return db::connect_mysql(cfg.mysql); }, 4);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    json session;
    EXPECT_THROW(db::unit_of_work(pool.get(),
                                  [&](db::Connection& x) {
                                    session = x.scalar("SELECT CONNECTION_ID()");
                                    x.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES ('四','',0,1)");
                                    try {
                                      k.read(x);
                                      ADD_FAILURE() << "no error";
                                    } catch (const db::Error& e) {
                                      EXPECT_EQ(e.code, 1242) << e.what();
                                    }
                                    EXPECT_TRUE(x.lost_transaction());
                                  }),
                 db::Error);
    auto next = pool.get();
    EXPECT_NE(next->scalar("SELECT CONNECTION_ID()"), session);
    EXPECT_EQ(next->scalar("SELECT COUNT(*) FROM notices"), 3);
    next->commit();
  }
}

// A unit of work of the pool that meets a busy database is run again from
// its start, at most three times more; one that committed a part of itself
// is not.
TEST_P(Connections, BusyUnitRunsAgainAFewTimes) {
  const api::Config cfg = tdb->config;
  const bool lite = GetParam() == Backend::sqlite;
  db::Pool pool([cfg, lite]() { return lite ? db::connect_sqlite(cfg.sqlite_path) : db::connect_mysql(cfg.mysql); });
  int runs = 0;
  auto busy_until = [&](int run) {
    return [&runs, run](db::Connection& c) {
      c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES ('n','',0,1)");
      if (++runs < run) throw db::Busy("busy");
      return runs;
    };
  };
  EXPECT_EQ(db::unit_of_work(pool, busy_until(3)), 3);
  runs = 0;
  EXPECT_THROW(db::unit_of_work(pool, busy_until(100)), db::Busy);
  EXPECT_EQ(runs, 1 + db::kBusyReruns);
  runs = 0;
  EXPECT_THROW(db::unit_of_work(pool,
                                [&](db::Connection& c) {
                                  ++runs;
                                  c.exec("INSERT INTO notices (title, content, is_pinned, status) VALUES ('p','',0,1)");
                                  c.commit();
                                  throw db::Busy("busy after a part");
                                }),
               db::Busy);
  EXPECT_EQ(runs, 1);
  auto c = pool.get();
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM notices WHERE title='n'"), 1);
  EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM notices WHERE title='p'"), 1);
}

// A lock wait past its time-out is Busy, and the unit that met it cannot
// commit as if it had not.
TEST_P(Connections, LockWaitPastItsTimeOutIsBusy) {
  if (GetParam() == Backend::sqlite) GTEST_SKIP() << "InnoDB's lock waits";
  auto holder = tdb->connect();
  holder->exec("UPDATE users SET display_name='holder' WHERE username='admin'");
  auto waiter = tdb->connect();
  waiter->exec("SET SESSION innodb_lock_wait_timeout=1");
  waiter->exec("INSERT INTO notices (title, content, is_pinned, status) VALUES ('w','',0,1)");
  try {
    waiter->exec("UPDATE users SET display_name='waiter' WHERE username='admin'");
    ADD_FAILURE() << "no lock wait";
  } catch (const db::Busy& e) {
    EXPECT_EQ(e.code, 1205);
  }
  EXPECT_THROW(waiter->commit(), db::Busy);
  waiter->rollback();
  holder->rollback();
  EXPECT_EQ(tdb->connect()->scalar("SELECT COUNT(*) FROM notices"), 0);
}

// A table another connection makes after a unit's snapshot cannot be read
// in that snapshot (1412 on MySQL, "no such table" in SQLite's read
// transaction): the unit is Busy and runs again on a new one.
TEST_P(Connections, TableMadeAfterTheSnapshotRunsTheUnitAgain) {
  const api::Config cfg = tdb->config;
  const bool lite = GetParam() == Backend::sqlite;
  db::Pool pool([cfg, lite]() { return lite ? db::connect_sqlite(cfg.sqlite_path) : db::connect_mysql(cfg.mysql); });
  int runs = 0;
  const json n = db::unit_of_work(pool, [&](db::Connection& c) {
    if (lite) c.exec("BEGIN");
    c.scalar("SELECT COUNT(*) FROM notices");
    if (++runs == 1) {
      auto other = tdb->connect();
      other->exec(lite ? "CREATE TABLE made_late (id INT PRIMARY KEY)" : "CREATE TABLE made_late (id INT PRIMARY KEY) ENGINE=InnoDB");
      other->commit();
    }
    return c.scalar("SELECT COUNT(*) FROM made_late");
  });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(runs, 2);
}
