// What a hostile PC on the office LAN tries, through real HTTP from other
// loopback addresses on both databases: sweeps of masked numbers through
// every keyword route, bodies of endless parts or keys, password guessing,
// slow connections from many addresses, tokens that outlive a password;
// beside them the rule tables of number texts and request framing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "api/core/number_search.hpp"
#include "api/core/server.hpp"
#include "api/http/framing.hpp"
#include "api/http/model.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/xlsx_fixture.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

using velso::json;
using namespace velso::test;
using namespace std::chrono_literals;

namespace {

struct RawReply {
  int status = 0;
  json body;
  size_t size = 0;  // bytes of the whole reply
};

RawReply parse_reply(const std::string& raw) {
  RawReply r;
  r.size = raw.size();
  const std::string line = status_line(raw);
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  r.body = json::parse(reply_body(raw), nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  return r;
}

// One request on a connection of its own from the given loopback address.
RawReply request(int port, const char* from, const std::string& method, const std::string& path, const std::string& body,
                 const std::string& token = "") {
  RawConn c(port, from);
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  c.send(head + "\r\n" + body);
  return parse_reply(c.read_all());
}

RawReply login_from(int port, const char* from, const std::string& user, const std::string& password) {
  return request(port, from, "POST", "/api/login", json{{"username", user}, {"password", password}}.dump());
}

// What the process holds in memory now (the server runs inside it).
long long resident_memory_kb() {
  long long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Lan : public ServerTest {
 protected:
  std::string viewer() {
    srv->add_user("viewer", "viewer-pass-1", "viewer");
    return srv->login("viewer", "viewer-pass-1");
  }
};
VELSO_BOTH_BACKENDS(Lan);

TEST_P(Lan, MaskedSearchesEverywhereSpendOneAllowance) {
  const std::string v = viewer();
  const int allowed = velso::api::NumberSearchLimiter::Rate{}.burst;
  // Before, the export answered 9,314 probes in a row.
  for (int i = 0; i < allowed; ++i) {
    auto r = http().get("/api/export/residents?q=138" + std::to_string(10000000 + i), v);
    ASSERT_EQ(r.status, 200) << i << " " << r.raw.substr(0, 200);
  }
  const std::string next = "q=13900000000";
  for (const std::string path : {"/api/export/residents", "/api/export/veterans", "/api/residents", "/api/committee_members",
                                 "/api/portal/docs", "/api/benefits", "/api/change_logs"}) {
    auto r = http().get(path + "?" + next, v);
    EXPECT_EQ(r.status, 429) << path << " " << r.raw.substr(0, 200);
    EXPECT_EQ(r.body, json({{"detail", "号码查询过于频繁，请稍后再试"}})) << path;
  }
  // Texts that are no number, and the houses' export, still pass.
  EXPECT_EQ(http().get("/api/export/residents?q=%E5%BC%A0", v).status, 200);
  EXPECT_EQ(http().get("/api/export/houses?q=13900000000", v).status, 200);
}

TEST_P(Lan, SubstringsOfMaskedNumbersFindNothing) {
  const std::string card = "43010219900101123X";
  {
    auto c = srv->connect();
    c->exec("INSERT INTO resident_benefits (id_card, name, benefit_type) VALUES (%s, '甲', 'other')", {card});
    c->exec("INSERT INTO change_logs (entity_type, entity_id, action, field_name, old_value, new_value, detail) "
            "VALUES ('resident', 1, 'update', 'id_card', '', %s, '身份证号变更')",
            {card});
    c->exec("INSERT INTO change_logs (entity_type, entity_id, action, field_name, old_value, new_value, detail) "
            "VALUES ('resident', 1, 'update', 'remark', '', '43010219 备注', '备注变更')");
    c->commit();
  }
  const std::string v = viewer(), admin = srv->admin_token();
  struct Case {
    std::string path;
    std::string q;
    const std::string& token;
    size_t want;
  } cases[] = {
      {"/api/benefits", "4301021990", v, 0},           {"/api/benefits", card, v, 1},
      {"/api/benefits", "4301021990", admin, 1},       {"/api/change_logs", "43010219", v, 1},  // the remark only
      {"/api/change_logs", card, v, 1},                {"/api/change_logs", "43010219", admin, 2},
  };
  for (const auto& k : cases) {
    auto r = http().get(k.path + "?q=" + k.q, k.token);
    ASSERT_EQ(r.status, 200) << k.path << " " << r.raw;
    EXPECT_EQ(r.body["items"].size(), k.want) << k.path << "?q=" << k.q << (&k.token == &v ? " (viewer)" : "");
  }
}

TEST_P(Lan, ManyPartsAreRefusedAtOnce) {
  const std::string admin = srv->admin_token();
  auto form = [](size_t fields) {
    std::vector<FormPart> parts;
    for (size_t i = 0; i + 3 < fields; ++i) parts.push_back({"f" + std::to_string(i), "x"});
    parts.push_back({"entity_type", "household"});
    parts.push_back({"entity_id", "1"});
    parts.push_back({"file", "bytes", std::string("a.txt"), "text/plain"});
    return parts;
  };
  // 100,000 fields took 17.8 s before.
  for (size_t n : {65u, 100000u}) {
    auto r = post_form(http(), "/api/attachments", form(n), admin);
    EXPECT_EQ(r.status, 413) << n;
    EXPECT_EQ(r.body, json({{"detail", "请求内容过大"}})) << n;
  }
  EXPECT_NE(post_form(http(), "/api/attachments", form(64), admin).status, 413);
  EXPECT_EQ(http().get("/api/health").body["ok"], true);
}

TEST_P(Lan, RefusedBodiesReachTheirReply) {
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "refused before any database work";
  // The test client writes a whole body before it reads: the refusal must
  // wait for it rather than reset the connection (beyond 64 MB it did).
  const std::string admin = "Bearer " + srv->admin_token();
  struct Case {
    const char* path;
    size_t bytes;
    const char* type;
  } cases[] = {
      {"/api/login", 66u << 20, "application/json"},
      {"/api/attachments", (21u << 20) + 1, "multipart/form-data; boundary=b"},
      {"/api/login", 9000, "application/json"},
  };
  for (const auto& k : cases) {
    auto r = http().send("POST", k.path, std::string(k.bytes, 'x'), {{"Content-Type", k.type}, {"Authorization", admin}});
    EXPECT_EQ(r.status, 413) << k.path << " " << k.bytes;
    EXPECT_EQ(r.body, json({{"detail", "请求内容过大"}})) << k.path << " " << k.bytes;
  }
  EXPECT_EQ(http().get("/api/health").body["ok"], true);
}

TEST_P(Lan, HugeLoginBodiesAnswerSmall) {
  std::string keys = "{";
  for (int i = 0; i < 1000000; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  keys += "\"z\":0}";  // 16.7 MB and no user name: each "missing" entry copied it whole
  const long long before_kb = resident_memory_kb();
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 12; ++i)
    senders.emplace_back([&, i] {
      RawConn c(srv->port(), i % 2 ? "127.0.0.2" : "127.0.0.3");
      c.send("POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(keys.size()) + "\r\n\r\n");
      c.send(keys);
      RawReply r = parse_reply(c.read_all());
      if (r.status == 413 && r.body == json({{"detail", "请求内容过大"}}) && r.size < 1024) ++refused;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused, 12);
  // Refused from its head: nothing of the bodies was kept (before: 2.8 GB).
  EXPECT_LT(resident_memory_kb() - before_kb, 100 * 1024);

  // Chunked, the body is cut at the limit and refused the same way.
  RawConn c(srv->port());
  c.send("POST /api/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t at = 0; at < 1u << 20 && !c.readable(0ms); at += 4000)
    c.send("fa0\r\n" + keys.substr(at, 4000) + "\r\n");
  EXPECT_EQ(parse_reply(c.read_all()).status, 413);

  // A validation reply echoes a cut input, however large the body its model takes.
  std::string wide = "{";
  for (int i = 0; i < 4000; ++i) wide += "\"k" + std::to_string(i) + "\":\"" + std::string(20, 'v') + "\",";
  wide += "\"long\":\"" + std::string(1 << 20, 'x') + "\"}";
  auto r = http().send("POST", "/api/groups", wide,
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + srv->admin_token()}});
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"][0]["loc"], json({"body", "name"}));
  EXPECT_LT(r.raw.size(), 1024u);
}

TEST_P(Lan, WrongPasswordsAreThrottledPerAccountAndAddress) {
  srv->add_user("clerk", "right-pass-1", "staff");
  const int port = srv->port();
  auto wrong = [&](const char* from, const std::string& user, int n) {
    for (int i = 0; i < n; ++i) {
      auto r = login_from(port, from, user, "guess-" + std::to_string(i));
      ASSERT_EQ(r.status, 400) << from << " " << user << " try " << i;
      EXPECT_EQ(r.body["detail"], "账号或密码错误");
    }
  };
  wrong("127.0.0.2", "clerk", 5);
  auto r = login_from(port, "127.0.0.2", "clerk", "right-pass-1");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body["detail"], "登录失败次数过多，请 1 分钟后再试");
  EXPECT_EQ(login_from(port, "127.0.0.2", " CLERK ", "right-pass-1").status, 429);  // one account, however written
  // The same account from its own PC, and another account from that address, log in.
  EXPECT_EQ(login_from(port, "127.0.0.4", "clerk", "right-pass-1").status, 200);
  EXPECT_EQ(login_from(port, "127.0.0.2", "admin", "admin-pass-1").status, 200);
  // Unknown names are counted alike.
  wrong("127.0.0.3", "nobody", 5);
  EXPECT_EQ(login_from(port, "127.0.0.3", "nobody", "x").status, 429);
  // A right password clears the account's count at that address (another
  // account's, as ten wrong ones of one account from all addresses delay it).
  srv->add_user("clerk2", "right-pass-2", "staff");
  wrong("127.0.0.5", "clerk2", 4);
  EXPECT_EQ(login_from(port, "127.0.0.5", "clerk2", "right-pass-2").status, 200);
  wrong("127.0.0.5", "clerk2", 4);

  // The counts outlive a restart of the server.
  srv->restart();
  EXPECT_EQ(login_from(srv->port(), "127.0.0.2", "clerk", "right-pass-1").status, 429);
  EXPECT_EQ(login_from(srv->port(), "127.0.0.5", "clerk2", "right-pass-2").status, 200);
}

// 64 addresses guessing one account share one count: after ten wrong
// passwords each further check waits for a delay that grows to 30 s (the
// clock held, so that no delay passes while the test runs); a right
// password once the delay is over logs in, and the count ends with its
// 15 minutes.
TEST_P(Lan, GuessesFromManyAddressesShareOneAccountDelay) {
  srv->add_user("clerk", "right-pass-1", "staff");
  const int port = srv->port();
  auto t = velso::clock::now();
  velso::clock::set_fixed(t);
  struct Unfreeze {
    ~Unfreeze() { velso::clock::clear_fixed(); }
  } unfreeze;
  auto advance = [&](std::chrono::milliseconds d) { velso::clock::set_fixed(t += d); };
  int next = 1;
  auto guess = [&](const std::string& password, const std::string& user = "clerk") {
    const std::string from = "127.0.3." + std::to_string(next++);
    return login_from(port, from.c_str(), user, password);
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(guess("guess-" + std::to_string(i)).status, 400) << i;
  for (const char* password : {"guess-x", "right-pass-1", "guess-y"}) {
    auto r = guess(password);
    EXPECT_EQ(r.status, 429) << password;
    EXPECT_EQ(r.body["detail"], "登录失败次数过多，请 1 秒后再试") << password;
  }
  EXPECT_EQ(guess("admin-pass-1", "admin").status, 200);  // other accounts are not held up
  advance(1000ms);
  EXPECT_EQ(guess("right-pass-1").status, 200);
  // Each wrong one after that lengthens the delay, up to 30 s.
  for (int wait : {2, 4, 8, 16, 30, 30}) {
    ASSERT_EQ(guess("guess-z").status, 400) << wait;
    auto r = guess("guess-z");
    EXPECT_EQ(r.status, 429) << wait;
    EXPECT_EQ(r.body["detail"], "登录失败次数过多，请 " + std::to_string(wait) + " 秒后再试");
    advance(std::chrono::seconds(wait));
  }
  // Fifteen minutes after the last wrong one, ten are free again.
  advance(15min);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(guess("again-" + std::to_string(i)).status, 400) << i;
  EXPECT_EQ(guess("again").status, 429);
}

RawReply login_with(int port, const char* from, const std::string& user, const std::string& password,
                    const std::string& device) {
  return request(port, from, "POST", "/api/login",
                 json{{"username", user}, {"password", password}, {"device_token", device}}.dump());
}

// The clock held and moved by hand, so that the delays pass only as the test says.
struct HeldClock {
  std::chrono::system_clock::time_point t = velso::clock::now();
  HeldClock() { velso::clock::set_fixed(t); }
  ~HeldClock() { velso::clock::clear_fixed(); }
  void advance(std::chrono::milliseconds d) { velso::clock::set_fixed(t += d); }
};

// An outsider guessing "admin" from 64 addresses, four tries a second for a
// minute: the password is checked about a dozen times, while the owner
// logging in every 2 s with the device token of her earlier login gets in
// each time; without it she is held like the guesser.
TEST_P(Lan, OwnersDeviceTokenOutlastsGuessesFromManyAddresses) {
  const int port = srv->port();
  HeldClock clock;
  auto first = login_from(port, "127.0.0.7", "admin", "admin-pass-1");
  ASSERT_EQ(first.status, 200);
  const std::string device = first.body["device_token"].get<std::string>();
  EXPECT_EQ(device.size(), 64u);
  int checked = 0, held = 0, with_token = 0, without_token = 0, owner_logins = 0;
  for (int tenth = 0; tenth < 600; tenth += 2) {
    if (tenth % 10 == 0 || tenth % 10 == 4) {  // two guesses twice a second
      for (int k = 0; k < 2; ++k) {
        const std::string from = "127.0.5." + std::to_string(1 + (tenth + k) % 64);
        const int status = login_from(port, from.c_str(), "admin", "guess-" + std::to_string(tenth + k)).status;
        ASSERT_TRUE(status == 400 || status == 429) << status;
        (status == 400 ? checked : held) += 1;
      }
    }
    if (tenth % 20 == 0) {
      ++owner_logins;
      auto own = login_with(port, "127.0.0.7", "admin", "admin-pass-1", device);
      EXPECT_EQ(own.status, 200) << "at " << tenth / 10 << " s";
      EXPECT_EQ(own.body["device_token"], device);
      with_token += own.status == 200;
      without_token += login_from(port, "127.0.0.8", "admin", "admin-pass-1").status == 200;
    }
    clock.advance(200ms);
  }
  std::printf("a minute of guesses from 64 addresses: %d checked, %d held; owner %d/%d in with her token, %d/%d without\n",
              checked, held, with_token, owner_logins, without_token, owner_logins);
  EXPECT_EQ(with_token, owner_logins);
  EXPECT_LE(checked, 20);
  EXPECT_LT(without_token, owner_logins / 2);
}

// A device token counts its own wrong passwords: the fifth voids it, and
// from then on it is no token (the account-wide delay holds its logins);
// tokens of another account, unknown ones and a body without the field are
// held alike.
TEST_P(Lan, DeviceTokensEndWithTheirOwnWrongPasswords) {
  srv->add_user("clerk", "clerk-pass-1", "staff");
  const int port = srv->port();
  HeldClock clock;
  const std::string device = login_from(port, "127.0.0.7", "admin", "admin-pass-1").body["device_token"];
  const std::string clerks = login_from(port, "127.0.0.7", "clerk", "clerk-pass-1").body["device_token"];
  ASSERT_NE(device, clerks);
  for (int i = 0; i < 10; ++i) {
    const std::string from = "127.0.6." + std::to_string(1 + i);
    ASSERT_EQ(login_from(port, from.c_str(), "admin", "guess").status, 400) << i;
  }
  auto held = [&](const std::string& token) {
    auto r = token.empty() ? login_from(port, "127.0.0.9", "admin", "admin-pass-1")
                           : login_with(port, "127.0.0.9", "admin", "admin-pass-1", token);
    return r.status == 429;
  };
  EXPECT_FALSE(held(device));
  for (const std::string& other : {std::string(), clerks, std::string(64, 'a'), std::string("x")})
    EXPECT_TRUE(held(other)) << other;
  for (int i = 0; i < 5; ++i) {
    const std::string from = "127.0.7." + std::to_string(1 + i);
    auto r = login_with(port, from.c_str(), "admin", "wrong-" + std::to_string(i), device);
    EXPECT_EQ(r.status, 400) << i;
  }
  EXPECT_TRUE(held(device));
  clock.advance(31s);  // once the delay has run out, a right password gets a new token
  auto again = login_with(port, "127.0.0.9", "admin", "admin-pass-1", device);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body["device_token"], device);
  // The database keeps only hashes of the tokens.
  json stored = srv->query("SELECT token_hash FROM login_devices");
  EXPECT_FALSE(stored.empty());
  for (const auto& r : stored) EXPECT_NE(r["token_hash"], again.body["device_token"]);
}

// Every server on one database shares the account-wide count and knows the
// device tokens the others handed out.
TEST_P(Lan, ServersOfOneDatabaseShareTheCountAndTheDeviceTokens) {
  HeldClock clock;
  velso::api::Server other(srv->database().config);
  ASSERT_TRUE(other.bind("127.0.0.1", 0));
  other.start_background();
  const std::string device = login_from(other.port(), "127.0.0.7", "admin", "admin-pass-1").body["device_token"];
  for (int i = 0; i < 10; ++i) {
    const std::string from = "127.0.8." + std::to_string(1 + i);
    ASSERT_EQ(login_from(i % 2 ? other.port() : srv->port(), from.c_str(), "admin", "guess").status, 400) << i;
  }
  for (int port : {srv->port(), other.port()}) {
    EXPECT_EQ(login_from(port, "127.0.0.9", "admin", "admin-pass-1").status, 429) << port;
    EXPECT_EQ(login_with(port, "127.0.0.9", "admin", "admin-pass-1", device).status, 200) << port;
  }
  other.stop();
}

// A hash of a cost past the bound is refused as a wrong password at once:
// at cost 31 a computed check would not end within the test.
TEST_P(Lan, CostlyHashesAreNotComputed) {
  std::string hash = srv->services().hash_password("right-pass-1");
  srv->add_user("slow", "right-pass-1", "staff");
  srv->exec("UPDATE users SET password_hash = %s WHERE username = 'slow'", {hash.replace(4, 2, "31")});
  auto r = login_from(srv->port(), "127.0.0.2", "slow", "right-pass-1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "账号或密码错误");
}

TEST_P(Lan, UnknownNamesCostTheSameBcryptWork) {
  // At a cost where one check takes tens of milliseconds, the unknown name
  // answered in 1 ms before, the known one in 257 ms.
  const char* cost = std::getenv("VELSO_BCRYPT_COST");
  const std::string saved = cost ? cost : "";
  setenv("VELSO_BCRYPT_COST", "10", 1);
  srv->add_user("clerk", "right-pass-1", "staff");
  srv->add_user("stopped", "right-pass-1", "staff", 0);
  // Each the fastest of five tries, taken in turns so that the machine's load falls on all alike.
  using clk = std::chrono::steady_clock;
  const char* users[] = {"clerk", "nobody", "stopped"};
  clk::duration best[3] = {clk::duration::max(), clk::duration::max(), clk::duration::max()};
  for (int round = 0; round < 5; ++round)
    for (int u = 0; u < 3; ++u) {
      auto t0 = clk::now();
      EXPECT_EQ(login_from(srv->port(), "127.0.0.2", users[u], "wrong-pass").status, 400);
      best[u] = std::min(best[u], clk::now() - t0);
    }
  const auto known = best[0], unknown = best[1], stopped = best[2];
  setenv("VELSO_BCRYPT_COST", saved.empty() ? "4" : saved.c_str(), 1);
  EXPECT_GT(unknown * 4, known);
  EXPECT_GT(stopped * 4, known);
}

TEST_P(Lan, SlowClientsOfManyAddressesLeaveWorkersFree) {
  // 8 addresses x 25: silent, slow heads and slow bodies. Before, /api/health
  // from a ninth address waited up to 9.5 s or got no answer in 15 s.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int a = 0; a < 8; ++a) {
    const std::string from = "127.0.1." + std::to_string(10 + a);
    for (int i = 0; i < 25; ++i) {
      held.push_back(std::make_unique<RawConn>(srv->port(), from.c_str()));
      if (i % 3 == 1) held.back()->send("GET /api/health HTTP/1.1\r\nHo");
      if (i % 3 == 2) held.back()->send("POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"us");
    }
  }
  for (int round = 0; round < 3; ++round) {
    RawConn other(srv->port(), "127.0.2.1");
    ASSERT_TRUE(other.send("GET /api/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(other.readable(1000ms)) << "round " << round;
    EXPECT_EQ(status_line(other.read_all()), "HTTP/1.1 200 OK");
    for (auto& c : held) c->send("x");  // the slow ones go on trickling
  }
}

TEST_P(Lan, TokensEndWithAPasswordChange) {
  const long long uid = srv->add_user("clerk", "old-pass-1", "staff");
  const std::string admin = srv->admin_token();
  const std::string path = "/api/users/" + std::to_string(uid);
  std::string t1 = srv->login("clerk", "old-pass-1");
  ASSERT_EQ(http().put(path, {{"display_name", "甲"}}, admin).status, 200);
  EXPECT_EQ(http().get("/api/me", t1).status, 200);  // other changes keep it

  ASSERT_EQ(http().put(path, {{"password", "new-pass-1"}}, admin).status, 200);
  auto r = http().get("/api/me", t1);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], "登录已失效");
  EXPECT_EQ(http().get("/api/me", admin).status, 200);

  // A stop ends the account's tokens for good: starting it again brings none back.
  const std::string before_stop = srv->login("clerk", "new-pass-1");
  ASSERT_EQ(http().put(path, {{"status", 0}}, admin).status, 200);
  ASSERT_EQ(http().put(path, {{"status", 1}}, admin).status, 200);
  r = http().get("/api/me", before_stop);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], "登录已失效");

  // The own change ends the token it was made with and hands out a new one.
  std::string t2 = srv->login("clerk", "new-pass-1");
  r = http().post("/api/me/password", {{"old_password", "new-pass-1"}, {"new_password", "newer-pass-2"}}, t2);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(http().get("/api/me", t2).status, 401);
  EXPECT_EQ(http().get("/api/me", r.body["token"].get<std::string>()).body["user"]["id"], uid);
  EXPECT_EQ(http().get("/api/me", srv->login("clerk", "newer-pass-2")).status, 200);
}

TEST(Models, NumbersGivenAsTextArePlainDecimal) {
  namespace F = velso::http::F;
  const velso::http::Model m("M", {F::number("n"), F::integer("i"), F::str("free")});
  struct Case {
    const char* field;
    json in;
    json want;  // null: refused
  } cases[] = {
      {"n", "0x10", nullptr},  {"n", "0x1p3", nullptr}, {"n", true, nullptr},   {"n", "1e2", nullptr},
      {"n", "inf", nullptr},   {"n", "nan", nullptr},   {"n", "1.2.3", nullptr}, {"n", "1,000", nullptr},
      {"n", "+", nullptr},     {"n", ".", nullptr},     {"n", "１２", nullptr},  {"n", " 12.5 ", 12.5},
      {"n", "-3", -3.0},       {"n", "+4.", 4.0},       {"n", ".5", 0.5},       {"n", 1e2, 100.0},
      {"i", "0x10", nullptr},  {"i", "1e2", nullptr},   {"i", false, nullptr},  {"i", "2.5", nullptr},
      {"i", " 7 ", 7},         {"i", "-7.0", -7},       {"i", 12, 12},
  };
  for (const auto& c : cases) {
    json errors = json::array();
    auto f = m.validate({{c.field, c.in}}, "body", errors);
    if (c.want.is_null()) {
      ASSERT_EQ(errors.size(), 1u) << c.field << " " << c.in;
      EXPECT_EQ(errors[0]["loc"], json({"body", c.field}));
    } else {
      ASSERT_TRUE(errors.empty()) << c.field << " " << c.in << " " << errors;
      EXPECT_EQ(f[c.field], c.want) << c.field << " " << c.in;
    }
  }
  // Text without a bound of its own gets the model's; an echoed input is cut.
  json errors = json::array();
  m.validate({{"free", std::string(velso::http::Model::kTextMax + 1, 'x')}}, "body", errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "string_too_long");
  EXPECT_LT(errors[0]["input"].get<std::string>().size(), 1024u);
}

TEST(Framing, RequestsEndWhereTheLibraryEndsThem) {
  using velso::http::RequestFraming;
  using Step = RequestFraming::Step;
  const std::string big(70 * 1024, 'a');
  const velso::http::BodyLimit limit = [](const std::string& method, const std::string& path) -> size_t {
    return method == "POST" && path == "/api/login" ? 8 : 100;
  };
  struct Case {
    std::string bytes;
    Step step;
    size_t end;  // of the request, when whole
    bool refused;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Step::whole, 27, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Step::more, 0, false},
      {"GET / HTTP/1.1\r\nX: y\n\r\nNEXT", Step::whole, 23, false},  // a line without CR LF is passed over
      {"GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Step::whole, 37, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", Step::more, 0, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeGET", Step::whole, 44, false},
      // Lengths that differ are refused from the head, whatever the method; the same one twice is one.
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nabc", Step::whole, 58, true},
      {"GET / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\n", Step::whole, 56, true},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nabc", Step::whole, 60, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 101\r\n\r\n", Step::whole, 41, true},
      {"POST /api/%6Cogin HTTP/1.1\r\nContent-Length: 9\r\n\r\n", Step::whole, 49, true},
      {"POST /x HTTP/1.1\r\n\r\nabc", Step::whole, 20, false},  // no length: no body
      {"DELETE /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n", Step::whole, 50, false},
      {"DELETE /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", Step::whole, 43, false},
      {"PUT /x HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nX", Step::whole, 79,
       false},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", Step::more, 0, false},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n", Step::whole, 64, false},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Step::whole, 51, true},
      // Past its limit a chunked body is refused unread.
      {"POST /api/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789", Step::whole, 56, true},
      // A compressed body is refused unread; identity and a body-less request are not.
      {"POST /x HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nab", Step::whole, 63, true},
      {"PUT /x HTTP/1.1\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nab", Step::whole, 68, false},
      {"GET / HTTP/1.1\r\nContent-Encoding: gzip\r\n\r\n", Step::whole, 42, false},
      {"GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", Step::head_too_large, 0, false},
  };
  for (const auto& c : cases) {
    // Fed whole and fed byte by byte, the request ends at the same place.
    for (bool bytewise : {false, true}) {
      RequestFraming f;
      std::string buf;
      Step step = Step::more;
      if (bytewise) {
        for (size_t i = 0; i < c.bytes.size() && step == Step::more; ++i) {
          buf += c.bytes[i];
          step = f.feed(buf, {}, limit);
        }
      } else {
        buf = c.bytes;
        step = f.feed(buf, {}, limit);
      }
      ASSERT_EQ(step, c.step) << c.bytes.substr(0, 80) << (bytewise ? " (bytewise)" : "");
      if (step != Step::whole) continue;
      EXPECT_EQ(f.end(), c.end) << c.bytes.substr(0, 80);
      EXPECT_EQ(f.refused(), c.refused) << c.bytes.substr(0, 80);
    }
  }
  // An expectation of 100-continue is left to the caller, the header renamed for the library.
  RequestFraming f;
  std::string buf = "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(f.feed(buf, {}, limit), Step::more);
  EXPECT_TRUE(f.continue_wanted());
  EXPECT_FALSE(f.continue_wanted());
  EXPECT_NE(buf.find("\r\nXxpect: 100-continue\r\n"), std::string::npos);
  // A Range header is kept for the routes that serve files and renamed for
  // the library, which would cut any reply by it; a repeated one counts for none.
  for (const auto& [head, range] : {std::pair<std::string, std::string>{"Range: bytes=0-9\r\n", "bytes=0-9"},
                                    {"range: bytes=1-\r\nRange: bytes=2-\r\n", ""}}) {
    RequestFraming g;
    buf = "GET /f HTTP/1.1\r\n" + head + "\r\n";
    EXPECT_EQ(g.feed(buf, {}, limit), Step::whole);
    EXPECT_EQ(g.range(), range);
    EXPECT_EQ(velso::text::to_lower_ascii(buf).find("\nrange:"), std::string::npos) << buf;
  }
}

}  // namespace
