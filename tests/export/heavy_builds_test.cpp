// Heavy builds (exports, reports, the whole medical-insurance store) through
// real HTTP on both databases: a bound on builds at once with a short queue
// past which they are refused at once, and builds whose clients have gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/core/heavy_builds.hpp"
#include "api/core/server.hpp"
#include "api/core/services.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

class HeavyBuildsTest : public ServerTest {
 protected:
  // A second server on the same database: one build at once, one waiting.
  void SetUp() override {
    ServerTest::SetUp();
    if (!srv) return;
    api::Config cfg = srv->database().config;
    cfg.heavy_builds = 1;
    bounded_ = std::make_unique<api::Server>(cfg);
    ASSERT_TRUE(bounded_->bind("127.0.0.1", 0));
    bounded_->start_background();
    client_ = std::make_unique<Client>(bounded_->port());
    token_ = client_->post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).body.value("token", "");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    client_.reset();
    bounded_.reset();
    ServerTest::TearDown();
  }
  api::HeavyBuilds& gate() { return bounded_->services().heavy_builds(); }
  Reply call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return client_->send(method, path, body.is_null() ? "" : body.dump(),
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
  }
  // An export asked on a connection of its own, left open.
  std::unique_ptr<RawConn> start_export() {
    auto conn = std::make_unique<RawConn>(bounded_->port());
    EXPECT_TRUE(conn->send("GET /api/export/residents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                           "\r\n\r\n"));
    return conn;
  }
  long long exports_logged() {
    return srv->query("SELECT COUNT(*) AS n FROM op_logs WHERE action = 'export'").at(0)["n"].get<long long>();
  }
  void seed_residents(int n) {
    auto c = srv->connect();
    for (int first = 0; first < n; first += 500) {
      std::string sql = "INSERT INTO residents (name, id_card, relation) VALUES ";
      db::Args args;
      for (int i = first; i < std::min(n, first + 500); ++i) {
        sql += i == first ? "(%s,%s,'户主')" : ",(%s,%s,'户主')";
        args.insert(args.end(), {"村民" + std::to_string(i), "43052119800101" + std::to_string(1000 + i % 9000)});
      }
      c->exec(sql, args);
    }
    c->commit();
  }

  std::unique_ptr<api::Server> bounded_;
  std::unique_ptr<Client> client_;
  std::string token_;
};
VELSO_BOTH_BACKENDS(HeavyBuildsTest);

// With the one place taken, one export waits in the queue and every further
// heavy build is refused at once, while other requests are answered; the
// waiting export goes on once the place is free.
TEST_P(HeavyBuildsTest, BuildsPastTheBoundWaitOrAreRefusedAtOnce) {
  seed_residents(50);
  auto held = gate().enter();
  auto waiting = start_export();
  EXPECT_FALSE(waiting->answered_or_closed(400ms));

  struct Heavy {
    const char* method;
    const char* path;
    json body;
  };
  const std::vector<Heavy> heavy = {
      {"GET", "/api/export/residents", nullptr},
      {"GET", "/api/export/households", nullptr},
      {"GET", "/api/reports/population", nullptr},
      {"GET", "/api/reports/special", nullptr},
      {"GET", "/api/yibao/persons", nullptr},
      {"POST", "/api/yibao/export", {{"person_ids", json::array()}}},
      {"GET", "/api/farm/export", nullptr},
      {"GET", "/api/head-cards/export", nullptr},
  };
  for (const auto& h : heavy) {
    const auto started = clk::now();
    auto r = call(h.method, h.path, h.body);
    EXPECT_EQ(r.status, 503) << h.path << " " << r.raw.substr(0, 200);
    EXPECT_EQ(r.body.value("detail", ""), api::kHeavyBusyDetail) << h.path;
    EXPECT_LT(clk::now() - started, 1s) << h.path;
  }
  // Not heavy: answered meanwhile.
  EXPECT_EQ(call("GET", "/api/residents?page_size=20").status, 200);
  EXPECT_EQ(call("GET", "/api/yibao/persons?page_size=20").status, 200);
  EXPECT_EQ(call("GET", "/api/me").status, 200);

  held.reset();
  EXPECT_EQ(status_line(waiting->read_some(10s)), "HTTP/1.1 200 OK");

  // Many at once: each is built or refused, and at least one is built.
  std::vector<std::future<Reply>> at_once;
  for (int i = 0; i < 6; ++i)
    at_once.push_back(std::async(std::launch::async, [&] {
      Client own(bounded_->port());
      return own.get("/api/export/residents", token_);
    }));
  int built = 0;
  for (auto& f : at_once) {
    Reply r = f.get();
    EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status;
    built += r.status == 200;
  }
  EXPECT_GE(built, 1);
}

// A waiting export whose client leaves gives up its place in the queue.
TEST_P(HeavyBuildsTest, AWaitingExportWhoseClientLeftLeavesTheQueue) {
  auto held = gate().enter();
  auto left = start_export();
  EXPECT_FALSE(left->answered_or_closed(300ms));
  left.reset();
  std::this_thread::sleep_for(400ms);
  // The queue's one place is free again: the next export waits there.
  auto next = start_export();
  EXPECT_FALSE(next->answered_or_closed(400ms));
  held.reset();
  EXPECT_EQ(status_line(next->read_some(10s)), "HTTP/1.1 200 OK");
  EXPECT_EQ(exports_logged(), 1);
}

// An export whose client leaves while it is built stops at its next chunk:
// it never finishes (no log of it), and the export asked next is built at
// once rather than after it.
TEST_P(HeavyBuildsTest, AnExportWhoseClientLeftStopsAndFreesItsPlace) {
  seed_residents(6000);
  const auto started = clk::now();
  ASSERT_EQ(call("GET", "/api/export/residents").status, 200);
  const auto whole = clk::now() - started;
  ASSERT_GE(whole, 300ms) << "too few residents to leave in the middle";
  ASSERT_EQ(exports_logged(), 1);

  auto left = start_export();
  std::this_thread::sleep_for(whole / 3);
  left.reset();
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(call("GET", "/api/export/residents").status, 200);
  EXPECT_EQ(exports_logged(), 2);  // the one left was not finished
}

}  // namespace
