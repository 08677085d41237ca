// Writers that claim one name see each other: the second one's check runs
// after the first one's write, on both databases.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/test_server.hpp"

using namespace velso;
using namespace velso::test;

class Claim : public ServerTest {
 protected:
  // Counts the rows of the key, waits, then adds one and commits: a unit of
  // work that checks and then writes, as a route checking a number is free.
  static long long count_then_add(db::Connection& c, const std::string& key, bool claim,
                                  std::promise<void>* counted = nullptr) {
    if (claim) c.claim("claim-test");
    long long seen = c.scalar("SELECT COUNT(*) FROM op_logs WHERE action=%s", {key}).get<long long>();
    if (counted) counted->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.exec("INSERT INTO op_logs (action) VALUES (%s)", {key});
    c.commit();
    return seen;
  }
  // Two such units, the second begun once the first has counted: what each counted.
  std::pair<long long, long long> race(const std::string& key, bool claim) {
    std::promise<void> counted;
    auto ready = counted.get_future();
    auto first = std::async(std::launch::async, [&] {
      auto c = srv->connect();
      return count_then_add(*c, key, claim, &counted);
    });
    ready.wait();
    auto c = srv->connect();
    long long second = count_then_add(*c, key, claim);
    return {first.get(), second};
  }
};
VELSO_BOTH_BACKENDS(Claim);

TEST_P(Claim, SecondWriterChecksAfterTheFirstWrote) {
  EXPECT_EQ(race("unclaimed", false), std::make_pair(0LL, 0LL));
  EXPECT_EQ(race("claimed", true), std::make_pair(0LL, 1LL));
}

TEST_P(Claim, ComesFirstInItsUnitOnMysql) {
  auto c = srv->connect();
  c->claim("a");
  c->claim("b");  // further names in the same unit
  c->scalar("SELECT 1");
  c->commit();
  c->scalar("SELECT 1");
  if (GetParam() == Backend::mysql) {
    EXPECT_THROW(c->claim("a"), std::logic_error);
  } else {
    EXPECT_NO_THROW(c->claim("a"));
  }
  c->rollback();
}
