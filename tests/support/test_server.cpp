/*
 * Gives the server suites a real API server on a loopback port, with a database of its own on
 * SQLite or MariaDB and an HTTP client. ServerTest builds a TestServer for the backend in the
 * test's parameter; that makes the database, starts the server on its configuration and connects
 * the client. Requests go through one resend rule and come back as a Reply, while the direct
 * database helpers each open a new connection and commit. Teardown runs the other way: client,
 * server, then database.
 */
#include "tests/support/test_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/core/auth.hpp"
#include "api/schema/schema.hpp"
#include "util/clock.hpp"

namespace velso::test {

namespace {

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// Connects to the "mysql" database, which exists before any test database does. An unset port
// becomes 0.
db::MysqlSettings mysql_admin_settings() {
  db::MysqlSettings s;
  s.host = env("VELSO_TEST_MYSQL_HOST");
  s.port = static_cast<unsigned>(std::atoi(env("VELSO_TEST_MYSQL_PORT").c_str()));
  s.user = env("VELSO_TEST_MYSQL_USER");
  s.password = env("VELSO_TEST_MYSQL_PASSWORD");
  s.database = "mysql";
  return s;
}

std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velso-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Transport failures become status -1 with the error's text in raw, so tests can check them like
// any reply. Parsing runs without exceptions, and a body that is not JSON leaves body null while
// raw keeps its text.
Reply to_reply(const httplib::Result& r) {
  Reply out;
  if (!r) {
    out.status = -1;
    out.raw = httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.raw = r->body;
  out.content_type = r->get_header_value("Content-Type");
  for (const auto& [k, v] : r->headers) out.headers.emplace(k, v);
  out.body = json::parse(r->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

}  // namespace

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "mysql";
}

bool mysql_available() { return !env("VELSO_TEST_MYSQL_PORT").empty(); }

// Header names compare without regard to case, as HTTP requires. The first match wins, and a
// missing header gives "".
std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

struct Client::Impl {
  explicit Impl(int port) : cli("127.0.0.1", port) {
    cli.set_tcp_nodelay(true);
    cli.set_keep_alive(true);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(60);
    cli.set_write_timeout(60);  // a large body on a loaded machine
  }
  httplib::Client cli;
};

Client::Client(int port) : impl_(std::make_unique<Impl>(port)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
Client::~Client() = default;

static httplib::Headers auth_headers(const std::string& token) {
  httplib::Headers h;
  // An empty token sends no Authorization header at all, which is how a test calls without logging
  // in.
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

// A kept-alive connection that the server closed while the client was busy
// (building a large body, say) fails at the first write, before the server
// read any of the request: it is sent once more on a new connection.
template <class Send>
static Reply sent(Send&& send) {
  httplib::Result r = send();
  // Only a write error is sent again. After a read error the server may already have acted, and a
  // second POST could insert twice.
  if (!r && r.error() == httplib::Error::Write) return to_reply(send());
  return to_reply(r);
}

Reply Client::get(const std::string& path, const std::string& token) {
  return sent([&] { return impl_->cli.Get(path, auth_headers(token)); });
}
Reply Client::post(const std::string& path, const json& body, const std::string& token) {
  // Built outside the lambda, so a resend uses the same text without building a large body again.
  const std::string text = body.dump();
  return sent([&] { return impl_->cli.Post(path, auth_headers(token), text, "application/json"); });
}
Reply Client::put(const std::string& path, const json& body, const std::string& token) {
  const std::string text = body.dump();
  return sent([&] { return impl_->cli.Put(path, auth_headers(token), text, "application/json"); });
}
Reply Client::del(const std::string& path, const std::string& token) {
  return sent([&] { return impl_->cli.Delete(path, auth_headers(token)); });
}

Reply Client::send(const std::string& method, const std::string& path, const std::string& body,
                   const std::multimap<std::string, std::string>& headers) {
  // Adds no token or content type of its own: the caller's headers and body go out as given.
  httplib::Request req;
  req.method = method;
  req.path = path;
  for (const auto& [k, v] : headers) req.headers.emplace(k, v);
  req.body = body;
  return sent([&] { return impl_->cli.send(req); });
}

TestDatabase::~TestDatabase() {
  if (backend == Backend::mysql && !mysql_name.empty()) {
    // An exception leaving a destructor would end the whole test program, so a server that has
    // gone away only means the database is not dropped.
    try {
      auto c = db::connect_mysql(mysql_admin_settings());
      c->exec("DROP DATABASE IF EXISTS `" + mysql_name + "`");
      c->commit();
    } catch (...) {
    }
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

db::ConnPtr TestDatabase::connect() const {
  // release() passes the connection from the pointer returned to the ConnPtr, which then owns it
  // alone.
  if (backend == Backend::sqlite) return db::ConnPtr(db::connect_sqlite(config.sqlite_path).release(), {});
  return db::ConnPtr(db::connect_mysql(config.mysql).release(), {});
}

std::unique_ptr<TestDatabase> make_database(Backend b, const std::string& admin_password) {
  // Owned from the start, so if a later step throws, the TestDatabase destructor removes what was
  // made so far.
  auto t = std::make_unique<TestDatabase>();
  t->backend = b;
  t->dir = make_temp_dir();
  if (b == Backend::sqlite) {
    t->config.db_mode = "sqlite";
    t->config.standalone = true;
    t->config.sqlite_path = t->dir + "/velso.db";
    schema::init_sqlite_db(t->config.sqlite_path, admin_password);
    return t;
  }
  // A random name lets several tests share one server. It is stored before the database is
  // created, and the destructor's IF EXISTS copes with a creation that failed.
  t->mysql_name = "velso_t_" + api::random_hex(6);
  auto admin = db::connect_mysql(mysql_admin_settings());
  admin->exec("CREATE DATABASE `" + t->mysql_name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  admin->commit();
  t->config.db_mode = "mysql";
  t->config.standalone = false;
  t->config.mysql = mysql_admin_settings();
  // The same account and address as the administrator's, but on the new database, so the schema
  // and rows below go there.
  t->config.mysql.database = t->mysql_name;
  auto c = db::connect_mysql(t->config.mysql);
  schema::apply_schema_mysql(*c, read_text(schema::find_schema_file()));
  c->exec("INSERT INTO users (username, password_hash, display_name, role, status) VALUES (%s,%s,%s,%s,1)",
          {"admin", api::bcrypt_hash(admin_password), "系统管理员", "admin"});
  c->exec("INSERT INTO app_settings (k, v) VALUES (%s,%s)", {"village_name", "本村（单机版）"});
  c->commit();
  return t;
}

TestServer::TestServer(Backend b, const std::string& admin_password) : admin_password_(admin_password) {
  // Set before make_database, which hashes the administrator's password. The final 0 keeps a value
  // already in the environment.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  db_ = make_database(b, admin_password);
  restart();
}

// The client goes first, so its kept-alive connection is closed before the server stops. The
// database stays, so rows survive a restart. Port 0 lets the system choose a free port, which may
// differ from the last one, hence the new client.
void TestServer::restart() {
  client_.reset();
  if (server_) server_->stop();
  server_.reset();
  server_ = std::make_unique<api::Server>(db_->config);
  if (!server_->bind("127.0.0.1", 0)) throw std::runtime_error("cannot bind a loopback port");
  server_->start_background();
  client_ = std::make_unique<Client>(server_->port());
}

// db_ is a member and is destroyed after this body, so the database is dropped only once the
// server has stopped.
TestServer::~TestServer() {
  client_.reset();
  if (server_) server_->stop();
  server_.reset();
}

std::string TestServer::login(const std::string& user, const std::string& password) {
  Reply r = client_->post("/api/login", {{"username", user}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.raw;
  // A failed login is recorded and gives "", so the test goes on and its later calls carry no
  // token.
  if (r.status != 200 || !r.body.is_object()) return "";
  return r.body["token"].get<std::string>();
}

long long TestServer::add_user(const std::string& username, const std::string& password, const std::string& role, int status) {
  auto c = connect();
  auto res = c->exec("INSERT INTO users (username, password_hash, display_name, role, status) VALUES (%s,%s,%s,%s,%s)",
                     {username, api::bcrypt_hash(password), username, role, status});
  c->commit();
  return res.lastrowid;
}

long long TestServer::exec(const std::string& sql, const db::Args& args) {
  auto c = connect();
  auto r = c->exec(sql, args);
  c->commit();
  return r.lastrowid;
}

json TestServer::query(const std::string& sql, const db::Args& args) {
  auto c = connect();
  json rows = c->query(sql, args);
  // Ends the transaction that the read opened.
  c->commit();
  return rows;
}

FixedClock::FixedClock(const std::string& local_stamp) { clock::set_fixed_local(local_stamp); }
FixedClock::~FixedClock() { clock::clear_fixed(); }

void ServerTest::SetUp() {
  // GTEST_SKIP returns from this function with srv still null, so a derived SetUp must check srv
  // before using it, as RolesTest does.
  if (GetParam() == Backend::mysql && !mysql_available()) GTEST_SKIP() << "no MariaDB test server (VELSO_TEST_MYSQL_*)";
  srv = std::make_unique<TestServer>(GetParam());
}

// Runs before the fixture's members are destroyed, so the server is gone before a frozen clock
// held in a derived fixture is released.
void ServerTest::TearDown() { srv.reset(); }

}  // namespace velso::test
