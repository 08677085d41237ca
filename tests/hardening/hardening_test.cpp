// Hostile requests through real HTTP on both databases: deep and wide JSON,
// bodies past the limit however framed, slow and idle connections, huge
// pages, over-long texts, LIKE wildcards and the masked-number oracles.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "api/core/number_search.hpp"
#include "api/http/app.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;
using namespace std::chrono_literals;

namespace {

std::string deep(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

class Hardening : public ServerTest {
 protected:
  long long count(const std::string& table) {
    auto c = srv->connect();
    return c->scalar("SELECT COUNT(*) FROM " + table).get<long long>();
  }
  Reply raw_post(const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
    std::multimap<std::string, std::string> h = {{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return http().send(method, path, body, h);
  }
};
VELSO_BOTH_BACKENDS(Hardening);

TEST_P(Hardening, DeepBodiesAreRefusedBeforeParsing) {
  auto t = srv->admin_token();
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {{"POST", "/api/login", deep(65)},
               {"POST", "/api/groups", deep(100000)},
               {"POST", "/api/residents", objects},
               {"PUT", "/api/veterans/1", deep(65)},
               {"POST", "/api/residents", "{\"name\":\"x\",\"remark\":" + deep(65) + "}"}};
  for (const auto& c : cases) {
    auto r = raw_post(c.method, c.path, c.body, t);
    ASSERT_EQ(r.status, 422) << c.path << " " << r.raw.substr(0, 200);
    EXPECT_EQ(r.body["detail"][0]["type"], "json_invalid");
    EXPECT_EQ(r.body["detail"][0]["ctx"]["error"], "nested deeper than 64 levels");
  }
  EXPECT_EQ(http().get("/api/health").body["ok"], true);
  EXPECT_EQ(count("residents"), 0);
  // Sixty-four levels are still read (and refused by the model as usual).
  auto r = raw_post("POST", "/api/residents", "{\"name\":\"x\",\"remark\":" + deep(63) + "}", t);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"][0]["type"], "string_type");
}

// A body holding more entries than its route's model takes, or a longer
// string than any model takes, is refused before it is parsed: a large or
// chunked one as it arrives, before the route's guard, a small one by the
// model. Within the bounds many keys cost linear time and a repeated key
// keeps its last value.
TEST_P(Hardening, WideBodiesAreRefusedBeforeParsing) {
  const std::string admin = srv->admin_token();
  srv->add_user("viewer", "pw-123456", "viewer");
  const std::string viewer = srv->login("viewer", "pw-123456");
  auto keys = [](int n, const std::string& tail) {
    std::string body = "{";
    for (int i = 0; i < n; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return body + tail + "}";
  };
  auto r = raw_post("POST", "/api/groups", keys(4000, "\"name\":\"甲组\",\"code\":\"1\",\"name\":\"乙组\""), admin);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
  EXPECT_EQ(http().get("/api/groups", admin).body["items"][0]["name"], "乙组");

  std::string zeros = "[0";
  for (int i = 0; i < 5000; ++i) zeros += ",0";
  zeros += "]";
  json ids = json::array();
  for (int i = 0; i < 20000; ++i) ids.push_back("43010219900101" + std::to_string(1000 + i % 9000));
  const std::string text(3u << 20, 'x');
  const std::string too_many = "请求内容的条目过多（最多 4096 项）", too_long = "请求内容中的文字过长";
  struct Case {
    const char* path;
    std::string token;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"/api/groups", admin, keys(1000000, "\"name\":\"丙组\""), 413, too_many},
      {"/api/groups", viewer, keys(1000000, "\"name\":\"丙组\""), 413, too_many},
      {"/api/groups", "", keys(1000000, "\"name\":\"丙组\""), 413, too_many},
      {"/api/groups", viewer, keys(10, "\"name\":\"丙组\""), 403, ""},
      {"/api/groups", admin, "{\"name\":\"丁组\",\"remark\":" + zeros + "}", 413, too_many},
      {"/api/groups", admin, "{\"name\":\"" + text + "\"}", 413, too_long},
      {"/api/groups", admin, "{\"" + text + "\":1,\"name\":\"戊组\"}", 413, too_long},
      // The route's list bound counts on top of the usual one.
      {"/api/yibao/persons/by-id-cards", viewer, keys(1000000, "\"id_cards\":[]"), 413, "请求内容的条目过多（最多 24096 项）"},
      {"/api/yibao/persons/by-id-cards", admin, json{{"id_cards", ids}}.dump(), 200, ""},
  };
  for (const auto& c : cases) {
    r = raw_post("POST", c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.raw.substr(0, 200);
    if (!c.detail.empty()) EXPECT_EQ(r.body["detail"], c.detail) << c.path;
  }
  const std::string wide = keys(1000000, "\"name\":\"己组\"");
  for (const std::string& token : {admin, std::string()}) {  // chunked: refused as it arrives, read no further
    RawConn conn(srv->port());
    const std::string& body = wide;
    ASSERT_TRUE(conn.send("POST /api/groups HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    size_t sent = 0;
    char size[32];
    for (const size_t piece = 16 * 1024; sent < body.size() && !conn.readable(0ms); sent += piece) {
      std::snprintf(size, sizeof size, "%zx\r\n", std::min(piece, body.size() - sent));
      if (!conn.send(size + body.substr(sent, piece) + "\r\n")) break;
    }
    EXPECT_LT(sent, body.size() / 2);
    const std::string reply = conn.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(reply.find(too_many), std::string::npos) << reply.substr(0, 300);
  }
  EXPECT_EQ(count("village_groups"), 1);
  EXPECT_EQ(http().get("/api/health").body["ok"], true);
}

TEST_P(Hardening, BodiesPastTheLimitAreRefusedHoweverFramed) {
  auto t = srv->admin_token();
  const size_t limit = velso::http::ServerOptions{}.payload_max;
  const std::string head = "POST /api/groups HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + t +
                           "\r\nContent-Type: application/json\r\n";
  {  // chunked: reading stops once the limit is passed
    RawConn c(srv->port());
    ASSERT_TRUE(c.send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(64 * 1024, 'y');
    std::string framed = "10000\r\n" + chunk + "\r\n";
    ASSERT_TRUE(c.send("9\r\n{\"name\":\"\r\n"));
    size_t sent = 0;
    while (sent < 2 * limit && !c.readable(0ms) && c.send(framed)) sent += chunk.size();
    EXPECT_LT(sent, limit + (16u << 20));  // what the socket buffers held when reading stopped
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 413 Payload Too Large");
  }
  {  // a declared length past the limit: refused before the body
    RawConn c(srv->port());
    ASSERT_TRUE(c.send(head + "Content-Length: " + std::to_string(400u << 20) + "\r\n\r\n{\"name\":\"y"));
    std::string reply = c.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(reply.find("请求内容过大"), std::string::npos);
  }
  {  // a chunked body within the limit is read as any other
    RawConn c(srv->port());
    ASSERT_TRUE(c.send(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "a\r\n{\"name\":\"c\r\n7\r\nhunked\"\r\n1\r\n}\r\n0\r\n\r\n"));
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(count("village_groups"), 1);
  EXPECT_EQ(http().get("/api/health").body["ok"], true);
}

// A body with a Content-Encoding other than identity is refused (415) from
// its head, never unpacked, read no further, whoever sends it and however
// it is framed; identity is read as ever. A multipart body past its route's
// bound is refused as it arrives.
TEST_P(Hardening, CompressedAndOverlongBodiesAreRefusedUnread) {
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "refused before any database work";
  const std::string admin = srv->admin_token();
  const std::string piece(64 * 1024, '\x1f');
  struct Case {
    const char* path;
    std::string token, encoding;
    size_t length;  // declared, 0 for chunked; what is sent stops at 64 KiB
  } cases[] = {{"/api/login", "", "gzip", 4096},           {"/api/groups", admin, "gzip", 10u << 20},
               {"/api/groups", admin, "deflate", 0},       {"/api/groups", "", "br", 10u << 20},
               {"/api/attachments", admin, "GZIP", 10u << 20}, {"/api/groups", admin, "identity, gzip", 10u << 20},
               {"/api/backups/upload", admin, "gzip", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.encoding);
    RawConn conn(srv->port());
    std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
                       "Content-Encoding: " + c.encoding + "\r\n" +
                       (c.length ? "Content-Length: " + std::to_string(c.length) + "\r\n" : "Transfer-Encoding: chunked\r\n");
    if (!c.token.empty()) head += "Authorization: Bearer " + c.token + "\r\n";
    ASSERT_TRUE(conn.send(head + "\r\n" + (c.length ? piece.substr(0, c.length) : "10000\r\n" + piece + "\r\n")));
    const std::string reply = conn.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 415 Unsupported Media Type");
    EXPECT_NE(reply.find("不支持压缩的请求内容"), std::string::npos) << reply.substr(0, 300);
  }
  auto plain = http().send("POST", "/api/login", R"({"username":"admin","password":"wrong"})",
                           {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}});
  EXPECT_EQ(plain.status, 400) << plain.raw;

  // The seal takes an image of 5 MiB at most: a body far past it is refused
  // from its length, or (chunked) once it has passed its bound.
  const std::string seal_head = "POST /api/portal/docs/seal HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + admin +
                                "\r\nContent-Type: multipart/form-data; boundary=b\r\n";
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.png\"\r\n\r\n";
  {
    RawConn conn(srv->port());
    ASSERT_TRUE(conn.send(seal_head + "Content-Length: " + std::to_string(8u << 20) + "\r\n\r\n" + part));
    EXPECT_EQ(status_line(conn.read_all()), "HTTP/1.1 413 Payload Too Large");
  }
  {
    RawConn conn(srv->port());
    ASSERT_TRUE(conn.send(seal_head + "Transfer-Encoding: chunked\r\n\r\n"));
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    ASSERT_TRUE(conn.send(size + part + "\r\n"));
    size_t sent = 0;
    while (sent < (40u << 20) && !conn.readable(0ms) && conn.send("10000\r\n" + piece + "\r\n")) sent += piece.size();
    EXPECT_LT(sent, 24u << 20);  // 5 MiB and what the socket buffers held when reading stopped
    EXPECT_EQ(status_line(conn.read_all()), "HTTP/1.1 413 Payload Too Large");
  }
  EXPECT_EQ(http().get("/api/health").body["ok"], true);
}

TEST_P(Hardening, OneAddressCannotHoldEveryWorker) {
  std::vector<std::unique_ptr<RawConn>> idle, slow;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConn>(srv->port()));
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv->port()));
    slow.back()->send("GET /api/health HTTP/1.1\r\nHo");
  }
  // Another PC is served at once (before: 7.5 s behind 200 idle connections,
  // a time-out behind 200 slow heads).
  RawConn other(srv->port(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.send("GET /api/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(other.readable(3000ms));
  EXPECT_EQ(status_line(other.read_all()), "HTTP/1.1 200 OK");
  // The connections past the cap were closed at once.
  int closed = 0;
  for (auto& c : slow) closed += c->answered_or_closed(200ms) ? 1 : 0;
  EXPECT_GE(closed, 100 - velso::http::ServerOptions{}.connections_per_address);
}

TEST_P(Hardening, HugePagesAreEmpty) {
  auto t = srv->admin_token();
  ASSERT_EQ(http().post("/api/groups", {{"name", "1组"}}, t).status, 200);
  auto gid = http().get("/api/groups", t).body["items"][0]["id"].get<long long>();
  ASSERT_EQ(http().post("/api/residents", {{"name", "甲"}}, t).status, 200);
  auto rid = http().get("/api/residents", t).body["items"][0]["id"].get<long long>();
  ASSERT_EQ(http().del("/api/residents/" + std::to_string(rid), t).status, 200);
  const std::vector<std::string> paths = {"/api/residents", "/api/groups", "/api/groups/" + std::to_string(gid) + "/households",
                                          "/api/houses", "/api/households", "/api/party/members", "/api/party-awards",
                                          "/api/veterans", "/api/recycle", "/api/change_logs", "/api/visits",
                                          "/api/op_logs", "/api/benefits", "/api/committee_members", "/api/disputes",
                                          "/api/notices", "/api/head-cards", "/api/only_children", "/api/cert-archive"};
  EXPECT_EQ(http().get("/api/recycle", t).body["items"].size(), 1u);
  for (const auto& path : paths) {
    auto r = http().get(path + "?page=9223372036854775807&page_size=100", t);
    ASSERT_EQ(r.status, 200) << path << " " << r.raw;
    EXPECT_EQ(r.body["items"], json::array()) << path;
  }
  EXPECT_EQ(http().get("/api/groups?page=1", t).body["items"].size(), 1u);
}

TEST_P(Hardening, TextPastItsColumnIsRefused) {
  auto t = srv->admin_token();
  auto bid = http().post("/api/party-branches", {{"name", "一支部"}}, t).body["id"].get<long long>();
  const std::string path = "/api/party-branches/" + std::to_string(bid);
  // The column holds 100 characters on both databases; one more is refused.
  auto r = http().put(path, {{"name", std::string(100, 'a')}}, t);
  EXPECT_EQ(r.status, 200) << r.raw;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "党";
  EXPECT_EQ(http().put(path, {{"name", hundred}}, t).status, 200);
  r = http().put(path, {{"name", hundred + "x"}}, t);
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"][0]["loc"], json({"body", "name"}));
  EXPECT_EQ(r.body["detail"][0]["type"], "string_too_long");
  r = http().put(path, {{"name", std::string(1 << 20, 'x')}}, t);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(http().get("/api/party-branches", t).body["items"][0]["name"], hundred);
  // A login body is refused past a few kilobytes, unread.
  r = http().post("/api/login", {{"username", "admin"}, {"password", std::string(20000, 'p')}});
  EXPECT_EQ(r.status, 413);
}

TEST_P(Hardening, WildcardsMatchLiterally) {
  auto t = srv->admin_token();
  for (const char* n : {"100%组", "1000组", "a_b组", "axb组"}) ASSERT_EQ(http().post("/api/groups", {{"name", n}}, t).status, 200);
  for (const char* n : {"100%支部", "1000支部"}) ASSERT_EQ(http().post("/api/party-branches", {{"name", n}}, t).status, 200);
  {
    auto c = srv->connect();
    c->exec("INSERT INTO party_members (name, party_branch) VALUES ('甲', '100%支部'), ('乙', '1000支部')");
    c->exec("INSERT INTO party_excellent_awards (name, party_branch, award_year, award_title) VALUES "
            "('甲', '100%支部', 2025, '优秀'), ('乙', '1000支部', 2025, '优秀')");
    c->commit();
  }
  struct Case {
    std::string path;
    size_t want;
  } cases[] = {{"/api/groups?q=%25", 1},           {"/api/groups?q=_", 1},
               {"/api/groups?q=!", 0},             {"/api/party-branches?q=%25", 1},
               {"/api/party/members?q=%25", 1},    {"/api/party-awards?q=%25", 1},
               {"/api/party/members?q=0%25", 1}};
  for (const auto& c : cases) {
    auto r = http().get(c.path, t);
    ASSERT_EQ(r.status, 200) << c.path << r.raw;
    EXPECT_EQ(r.body["items"].size(), c.want) << c.path;
  }
}

TEST_P(Hardening, MaskedNumberOraclesAreClosed) {
  {
    auto c = srv->connect();
    c->exec("INSERT INTO residents (name, id_card, phone) VALUES ('甲', '43010219900101123X', '13812345678')");
    c->commit();
  }
  srv->add_user("viewer", "pw-123456", "viewer");
  srv->add_user("clerk", "pw-123456", "staff");
  auto v = srv->login("viewer", "pw-123456");
  auto s = srv->login("clerk", "pw-123456");
  // The duplicate check serves the forms of those who may write.
  EXPECT_EQ(http().get("/api/check/id_card?id_card=43010219900101123X", v).status, 403);
  EXPECT_EQ(http().get("/api/check/id_card?id_card=43010219900101123X", s).body["exists"], true);

  // A sweep of whole numbers by a masked user runs out of its allowance...
  int allowed = velso::api::NumberSearchLimiter::Rate{}.burst;
  for (int i = 0; i < allowed; ++i) {
    auto r = http().get("/api/residents?q=138" + std::to_string(10000000 + i), v);
    ASSERT_EQ(r.status, 200) << i;
  }
  auto r = http().get("/api/residents?q=13812345678", v);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, json({{"detail", "号码查询过于频繁，请稍后再试"}}));
  EXPECT_EQ(http().get("/api/party/members?q=13812345678", v).status, 429);
  EXPECT_EQ(http().get("/api/veterans?q=43010219900101123X", v).status, 429);
  // ...while a repeated keyword, a name and the clerk's plain searches pass.
  EXPECT_EQ(http().get("/api/residents?q=138" + std::to_string(10000000 + allowed - 1), v).status, 200);
  EXPECT_EQ(http().get("/api/residents?q=%E7%94%B2", v).body["total"], 1);
  for (int i = 0; i <= allowed; ++i) ASSERT_EQ(http().get("/api/residents?q=139" + std::to_string(10000000 + i), s).status, 200);
}

TEST(NumberSearch, AllowanceRefillsSlowly) {
  using velso::api::NumberSearchLimiter;
  NumberSearchLimiter lim(NumberSearchLimiter::Rate{2, std::chrono::seconds(60), 4});
  auto t0 = NumberSearchLimiter::Clock::now();
  EXPECT_TRUE(lim.allow(1, "1", t0));
  EXPECT_TRUE(lim.allow(1, "2", t0));
  EXPECT_FALSE(lim.allow(1, "3", t0));
  EXPECT_TRUE(lim.allow(2, "3", t0));  // per user
  EXPECT_TRUE(lim.allow(1, "1", t0));  // a recent keyword is free
  EXPECT_FALSE(lim.allow(1, "3", t0 + 59s));
  EXPECT_TRUE(lim.allow(1, "3", t0 + 60s));
  EXPECT_FALSE(lim.allow(1, "4", t0 + 61s));

  struct Probe {
    const char* kw;
    bool probe;
  } probes[] = {{"13812345678", true}, {"4301 0219 9001 01123x", true}, {"+86-138-1234", true},
                {"123456", false},     {"张三13812345678", false},      {"XXXXXXX1", false}};
  for (const auto& p : probes) EXPECT_EQ(velso::api::is_number_probe(p.kw), p.probe) << p.kw;
}

TEST(SlowHead, IsCutAtItsDeadline) {
  velso::http::App app;
  app.get("/ping", [](velso::http::Request&) { return velso::http::Response::text("pong"); });
  velso::http::ServerOptions opt;
  opt.head_timeout_s = 1;
  ASSERT_TRUE(app.bind("127.0.0.1", 0, opt));
  std::thread server([&] { app.serve(); });
  {
    RawConn c(app.bound_port());
    const std::string head = "GET /ping HTTP/1.1\r\nHost: t\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    size_t i = 0;
    // One byte each 100 ms (each read well inside its own time-out).
    while (i < head.size() && !c.answered_or_closed(100ms)) c.send(head.substr(i++, 1));
    EXPECT_LT(i, head.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    RawConn quick(app.bound_port());
    quick.send("GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(quick.read_all()), "HTTP/1.1 200 OK");
  }
  app.stop();
  server.join();
}

// The detail of a raw JSON reply ("" when it has none).
std::string detail_of(const std::string& reply) {
  json body = json::parse(reply_body(reply), nullptr, false);
  return body.is_object() && body["detail"].is_string() ? body["detail"].get<std::string>() : "";
}

// A server of one trivial route with a small bound on the connections of one
// address, for the listener's own behaviour.
class Bounded : public ::testing::Test {
 protected:
  void start(int per_address) {
    app.get("/ping", [](velso::http::Request&) { return velso::http::Response::text("pong"); });
    app.post("/echo", [](velso::http::Request& r) { return velso::http::Response::text(r.body); });
    velso::http::ServerOptions opt;
    opt.connections_per_address = per_address;
    ASSERT_TRUE(app.bind("127.0.0.1", 0, opt));
    serving = std::thread([this] { app.serve(); });
  }
  void TearDown() override {
    app.stop();
    if (serving.joinable()) serving.join();
  }
  int port() { return app.bound_port(); }
  velso::http::App app;
  std::thread serving;
};

// As many clients as the bound, each opening a new connection as soon as its
// last one ends (every request without keep-alive, or every fifth with it,
// the server's keep-alive count): each connection of theirs is answered,
// none closed unanswered while the one before it is still being closed
// (before: 48 to 65 of 7,800 to 9,400 requests in 2 s).
TEST_F(Bounded, ClientsAtTheBoundAreAlwaysAnswered) {
  constexpr int kClients = 4;
  start(kClients);
  std::atomic<long long> requests{0}, unanswered{0};
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, keep_alive = i % 2 == 0] {
      httplib::Client cli("127.0.0.1", port());
      cli.set_keep_alive(keep_alive);
      while (std::chrono::steady_clock::now() < until) {
        auto r = cli.Get("/ping");
        ++requests;
        if (!r || r->status != 200) ++unanswered;
      }
    });
  for (auto& t : clients) t.join();
  std::printf("requests %lld, unanswered %lld\n", requests.load(), unanswered.load());
  EXPECT_GT(requests, 1000);
  EXPECT_EQ(unanswered, 0);
}

// One connection past the bound waits a moment for a place of its address:
// given one, it is served; else it is answered 503 with a text and when to
// try again, then closed.
TEST_F(Bounded, ConnectionOverTheBoundIsAnswered503) {
  start(2);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  auto held = std::make_unique<RawConn>(port());
  RawConn other(port());
  ASSERT_TRUE(held->ok() && other.ok());
  std::this_thread::sleep_for(100ms);  // both counted before the next arrives
  RawConn over(port());
  ASSERT_TRUE(over.send(ping));
  const std::string busy = over.read_all(5000ms);
  EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable") << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: "), std::string::npos) << busy;
  EXPECT_EQ(detail_of(busy), "同一地址的连接过多，请稍后重试");
  // Another address is not held by this one's bound.
  RawConn elsewhere(port(), "127.0.0.2");
  ASSERT_TRUE(elsewhere.send(ping));
  EXPECT_EQ(status_line(elsewhere.read_all()), "HTTP/1.1 200 OK");

  RawConn waits(port());
  ASSERT_TRUE(waits.send(ping));
  EXPECT_FALSE(waits.readable(200ms));
  held.reset();  // a place of the address is free again
  EXPECT_EQ(status_line(waits.read_all()), "HTTP/1.1 200 OK");
}

// Content-Length headers that differ leave the body's end in doubt: refused.
TEST_F(Bounded, DifferingContentLengthsAreRefused) {
  start(4);
  struct Case {
    const char* lengths;
    const char* status;
  } cases[] = {
      {"Content-Length: 3\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 5\r\ncontent-length: 3\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "HTTP/1.1 200 OK"},
      {"Content-Length: 3\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawConn conn(port(), "127.0.0.3");
    ASSERT_TRUE(conn.send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n") + c.lengths +
                          "\r\nabcde"));
    const std::string reply = conn.read_all();
    EXPECT_EQ(status_line(reply), c.status) << c.lengths;
    if (std::string(c.status).find("400") != std::string::npos) {
      EXPECT_EQ(detail_of(reply), "请求的 Content-Length 不一致");
    } else {
      EXPECT_EQ(reply_body(reply), "abc") << c.lengths;
    }
  }
}

}  // namespace
