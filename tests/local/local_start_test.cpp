// Real starts of the local server over a temporary data folder: SQLite and
// MariaDB, the sealed database (DB_LOCKED, exit seal, remembered password),
// adoption of another window's server and refusal of a foreign one.
#include <gtest/gtest.h>

#include <fstream>

#include "api/db/db.hpp"
#include "api/http/app.hpp"
#include "local_fixture.hpp"
#include "platform/file_lock.hpp"
#include "storage/prefs.hpp"
#include "tests/support/test_server.hpp"

namespace fs = std::filesystem;
using namespace velso;
using local::StartError;

namespace {

// Gives the text of the StartError, or an empty string when the start succeeded. Another kind of
// exception passes through and fails the test.
std::string start_error(local::LocalApi& a) {
  try {
    a.start();
  } catch (const StartError& e) {
    return e.what();
  }
  return "";
}

// Reads through a connection of its own, beside the running server, and commits so that no
// transaction stays open. A result that is not a number becomes -1, which no real count can equal.
long long count(const fs::path& db, const std::string& sql) {
  auto c = db::connect_sqlite(db.string());
  auto v = c->scalar(sql);
  c->commit();
  return v.is_number() ? v.get<long long>() : -1;
}

class LocalStart : public test::LocalTest {};

TEST_F(LocalStart, StartsOnSqliteOnceAndOpensTheFirewall) {
  auto api = make_api({"192.168.1.10", "10.0.0.7"});
  const std::string url = api->start();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));

  test::Client http(port);
  auto health = http.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["ok"], true);
  EXPECT_EQ(http.post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).status, 200);

  std::string log = log_text();
  std::string p = std::to_string(port);
  // One search text spans two log lines, so it also proves that "db ok" comes directly after the
  // prepare line. The LAN URLs keep the order in which the addresses were given.
  EXPECT_NE(log.find("prepare ok path=" + (data() / "velso.db").string() + " bind=127.0.0.1:" + p +
                     " lan=http://192.168.1.10:" + p + ", http://10.0.0.7:" + p + " mode=sqlite\ndb ok\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("server thread: serving on 127.0.0.1:" + p + "\nhealth ok\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("初始化数据库失败"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(data() / "uploads"));
  EXPECT_TRUE(fs::is_directory(data() / "backups"));
  EXPECT_EQ(std::string(getenv("VELSO_BACKUP_DIR")), (data() / "backups").string());

  // A second call changes nothing.
  unsetenv("VELSO_DB_MODE");
  // The variable was removed just before, so finding it still absent afterwards shows that the
  // second call did not prepare the environment again. The unchanged log shows the same for the
  // other steps.
  EXPECT_EQ(api->start(), url);
  EXPECT_EQ(log_text(), log);
  EXPECT_EQ(getenv("VELSO_DB_MODE"), nullptr);

  // The firewall task may still be running when start returns, so its calls are read only after
  // this wait.
  wait_firewall(*api);
  const std::string rule = "name=VelsoStandalone_" + p;
  auto calls = netsh->recorded();
  ASSERT_EQ(calls.size(), 2u);  // once per start
  EXPECT_EQ(calls[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "show", "rule", rule}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule", rule, "dir=in",
                                                "action=allow", "protocol=TCP", "localport=" + p, "profile=any"}));
  EXPECT_EQ(api->firewall_note(), "若手机连不上，请在防火墙放行 TCP " + p);
}

TEST_F(LocalStart, DatabaseFileOf99BytesIsSeededOneOf100IsKept) {
  fs::create_directories(data());
  // At 99 bytes the file counts as no database: it is replaced by a seeded one, which is why the
  // admin login works. The temporary stream closes at the end of the statement, so the bytes are
  // on disk before the start.
  std::ofstream(data() / "velso.db") << std::string(99, 'x');
  auto api = make_api();
  api->start();
  EXPECT_EQ(test::Client(port).post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).status, 200);
  api->shutdown(false);

  // Storage state is held per process, so it is reset to let the second LocalApi start as a new
  // process would.
  storage::testing::reset_process_state();
  fs::remove(data() / "velso.db");
  std::string junk(100, 'y');
  std::ofstream(data() / "velso.db") << junk;
  auto again = make_api();
  again->start();  // the health route answers 200 with ok false: accepted
  EXPECT_EQ(test::Client(port).get("/api/health").body["ok"], false);
  again->shutdown(false);
  // The unreadable file must come through both start and shutdown byte for byte, since at 100
  // bytes it may be somebody's data.
  EXPECT_EQ(files::read_file(data() / "velso.db"), junk);
}

TEST_F(LocalStart, SealedDatabaseLockedSealedAtExitAndUnlocked) {
  {
    // The inner block destroys this LocalApi before the process state is reset below.
    auto api = make_api();
    api->start();
    storage::enable_encryption("secret1");
    // A write committed just before exit.
    EXPECT_EQ(test::Client(port).post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).status, 200);
    api->shutdown(true);  // the exit step: server stopped, then sealed
  }
  EXPECT_FALSE(fs::exists(data() / "velso.db"));
  // SQLite keeps committed pages in the -wal file until a checkpoint, so a leftover beside the
  // sealed file would still hold plain data.
  EXPECT_FALSE(fs::exists(data() / "velso.db-wal"));
  EXPECT_FALSE(fs::exists(data() / "velso.db-shm"));
  ASSERT_TRUE(fs::exists(data() / "velso.db.enc"));

  storage::testing::reset_process_state();  // a new process
  // Without the old log, the searches below see only what the starts after the reset have written.
  fs::remove(data() / "local_api.log");
  auto api = make_api();
  // A sealed database is reported by its own code and not as a failed initialisation, so the
  // caller can tell that a password is needed.
  EXPECT_EQ(start_error(*api), "DB_LOCKED");
  EXPECT_EQ(api->server_error(), "DB_LOCKED");
  EXPECT_EQ(log_text().find("初始化数据库失败"), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "velso.db"));  // no new database beside the sealed one

  // The password is remembered through the second argument; the third start below depends on it,
  // as it makes no unlock call.
  storage::unlock_database("secret1", true);
  EXPECT_EQ(api->start(), api->base_url());
  // The login row was committed right before the exit, so finding it here shows that the seal
  // included the latest writes.
  EXPECT_GE(count(data() / "velso.db", "SELECT COUNT(*) FROM op_logs WHERE action='login'"), 1);
  api->shutdown(true);

  storage::testing::reset_process_state();
  auto third = make_api();
  third->start();  // the remembered password opens it
  EXPECT_NE(log_text().find("db unlocked via remembered password"), std::string::npos);
  third->shutdown(true);
  EXPECT_FALSE(fs::exists(data() / "velso.db"));
}

TEST_F(LocalStart, AdoptsTheServerOfAnotherWindowOfThisUser) {
  auto first = make_api();
  first->start();

  // Same process, port taken: its own thread cannot listen, the proof comes from the running server.
  auto second = make_api();
  EXPECT_EQ(second->start(), first->base_url());
  // Closing the adopting window must leave the first server running; the guest below still adopts
  // it.
  second->shutdown(false);
  EXPECT_NE(log_text().find("server thread: port in use"), std::string::npos);

  // A window that does not own the working copy never serves it, and never seals it.
  storage::testing::reset_process_state();
  // Taken after the reset and held to the end of the test, this lock plays the other process that
  // owns the working copy. It must outlive the guest's shutdown, or the guest could become the
  // owner.
  auto owner_lock = platform::FileLock::try_lock((data() / "velso.db.lock").string());
  ASSERT_TRUE(owner_lock);
  auto guest = make_api();
  EXPECT_EQ(guest->start(), first->base_url());
  // Sealing is requested here, yet the plain database must stay, because the guest does not hold
  // the lock.
  guest->shutdown(true);
  EXPECT_TRUE(fs::exists(data() / "velso.db"));
  EXPECT_EQ(test::Client(port).get("/api/health").status, 200);  // the owner still serves
}

TEST_F(LocalStart, AForeignProgramOnThePortIsRefused) {
  struct Foreign {
    const char* name;
    bool health_ok;
  };
  // The first case shows that a matching health answer is not enough to be adopted: the reply has
  // ok true and the app name, and the start is still refused.
  for (Foreign f : {Foreign{"answers health like us", true}, Foreign{"answers 404", false}}) {
    SCOPED_TRACE(f.name);
    // Each round takes a fresh port and passes it on through the environment before the LocalApi
    // is made.
    port = velso::platform::free_loopback_port();
    setenv("VELSO_LOCAL_PORT", std::to_string(port).c_str(), 1);
    http::App other;
    if (f.health_ok)
      other.get("/api/health", [](http::Request&) { return http::Response::json_reply({{"ok", true}, {"app", "岚禾系统"}}); });
    ASSERT_TRUE(other.bind("127.0.0.1", port));
    // The thread uses the App by reference, so it is stopped and joined before the round ends. The
    // start waits until the App is running, so that the port is really being answered.
    std::thread t([&] { other.serve(); });
    while (!other.running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    storage::testing::reset_process_state();
    auto api = make_api();
    EXPECT_EQ(start_error(*api), "本机端口 " + std::to_string(port) + " 已被其他程序占用，无法启动本地服务");
    EXPECT_FALSE(api->started());
    other.stop();
    t.join();
  }
}

TEST_F(LocalStart, StartsOnMariaDb) {
  if (!test::mysql_available()) GTEST_SKIP() << "no MariaDB test server (VELSO_TEST_MYSQL_*)";
  auto db = test::make_database(test::Backend::mysql, "admin-pass-1");
  // The backend is chosen by saved preferences, filled from the temporary test database, so the
  // start takes the same path as a configured installation.
  storage::PrefsUpdate u;
  u.mode = "local";
  u.db_backend = "mysql";
  u.mysql_host = db->config.mysql.host;
  u.mysql_port = static_cast<int>(db->config.mysql.port);
  u.mysql_user = db->config.mysql.user;
  u.mysql_password = db->config.mysql.password;
  u.mysql_database = db->mysql_name;
  storage::save_prefs(u);

  auto api = make_api();
  api->start();
  // The two lines are searched as one text, so the connection report must follow the prepare line
  // directly.
  EXPECT_NE(log_text().find("mode=mysql\nmysql ok " + db->config.mysql.host + ":" +
                            std::to_string(db->config.mysql.port) + "/" + db->mysql_name + "\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(test::Client(port).post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).status, 200);
  EXPECT_FALSE(fs::exists(data() / "velso.db"));
  api->shutdown(true);

  // The other fields stay as they were, so the password is the sole cause of the failure.
  u.mysql_password = "wrong-password";
  storage::save_prefs(u);
  auto bad = make_api();
  std::string err = start_error(*bad);
  // Only the beginning is compared, since the rest of the message depends on the database's own
  // answer. The same full text must also be in the log.
  EXPECT_EQ(err.rfind("初始化数据库失败：", 0), 0u) << err;
  EXPECT_NE(log_text().find(err), std::string::npos);
}

}  // namespace
