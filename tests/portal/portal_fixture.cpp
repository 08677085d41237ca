#include "tests/portal/portal_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "api/core/auth.hpp"
#include "util/clock.hpp"

namespace velso::test {

void PortalTest::TearDown() {
  clock::clear_fixed();
  ServerTest::TearDown();
}

long long PortalTest::add_clerk(const std::string& name, const std::string& role, const std::string& pin, bool flag) {
  long long id = srv->add_user(name, kUserPassword, role);
  sql("UPDATE users SET is_reimburse_clerk=%s, portal_pin_hash=%s WHERE id=%s",
      {flag ? 1 : 0, pin.empty() ? std::string() : api::bcrypt_hash(pin), id});
  return id;
}

Session PortalTest::unlocked(const std::string& name, const std::string& role) {
  Session s;
  s.id = add_clerk(name, role);
  s.token = srv->login(name, kUserPassword);
  auto r = http().post("/api/portal/auth/unlock", {{"pin", "1234"}}, s.token);
  EXPECT_EQ(r.status, 200) << r.raw;
  s.unlock = r.body.value("unlock_token", "");
  return s;
}

Reply PortalTest::call(const Session& who, const std::string& method, const std::string& path, const json& body) {
  return call(http(), who, method, path, body);
}

Reply PortalTest::call(Client& client, const Session& who, const std::string& method, const std::string& path,
                       const json& body) {
  std::multimap<std::string, std::string> h = {{"Authorization", "Bearer " + who.token},
                                               {"Content-Type", "application/json"}};
  if (!who.unlock.empty()) h.emplace("X-Portal-Unlock", who.unlock);
  return client.send(method, path, body.is_null() ? "" : body.dump(), h);
}

void PortalTest::sql(const std::string& statement, const db::Args& args) {
  auto c = srv->connect();
  c->exec(statement, args);
  c->commit();
}

std::vector<db::Row> PortalTest::rows(const std::string& statement, const db::Args& args) {
  auto c = srv->connect();
  auto r = c->query(statement, args);
  c->commit();
  return r;
}

namespace {

std::vector<std::future<Reply>> launch(int port, const std::vector<std::function<Reply(Client&)>>& requests) {
  std::vector<std::future<Reply>> out;
  for (const auto& f : requests)
    out.push_back(std::async(std::launch::async, [port, f] {
      Client client(port);
      return f(client);
    }));
  return out;
}

std::vector<Reply> collect(std::vector<std::future<Reply>>& futures) {
  std::vector<Reply> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

}  // namespace

std::vector<Reply> PortalTest::side_by_side(const std::vector<std::function<Reply(Client&)>>& requests) {
  auto futures = launch(srv->port(), requests);
  return collect(futures);
}

std::vector<Reply> PortalTest::meet_at_lock(const std::string& lock_sql, const std::string& blocked,
                                            const std::vector<std::function<Reply(Client&)>>& requests) {
  auto holder = srv->connect();
  holder->query(lock_sql);
  auto futures = launch(srv->port(), requests);
  auto watch = srv->connect();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long long waiting = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    waiting = watch
                  ->scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND ID<>CONNECTION_ID() "
                           "AND INFO REGEXP %s",
                           {blocked})
                  .get<long long>();
    watch->commit();
    if (waiting >= static_cast<long long>(requests.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(waiting, static_cast<long long>(requests.size())) << "requests never met at the lock";
  holder->commit();
  return collect(futures);
}

}  // namespace velso::test
