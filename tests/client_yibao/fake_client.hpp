// A stand-in for the embedded medical-insurance client: records what the
// page asks of it and lets a test deliver messages, from any thread.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/yibao/yibao.hpp"

namespace velso::testing {

struct FakeClientLog {
  std::mutex mu;
  std::vector<std::string> queries, urls;
  std::vector<bool> visible;
  int starts = 0;
  bool alive = true;
  yibao::MessageHandler handler;

  std::vector<std::string> queried() {
    std::lock_guard lk(mu);
    return queries;
  }
  // Delivers a message on a thread of its own, as the host's reader would.
  void deliver(const yibao::json& message) {
    yibao::MessageHandler h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    if (h) std::thread([h, message] { h(message); }).join();
  }
  void bundle(const std::string& id_card, const yibao::json& pages) {
    deliver({{"type", "yibao_capture_bundle"}, {"id_card", id_card}, {"pages", pages}});
  }
};

class FakeClient final : public yibao::EmbedClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeClientLog> log) : log_(std::move(log)) {}
  void start(void*, void*, std::function<void(std::function<void()>)>) override {
    std::lock_guard lk(log_->mu);
    ++log_->starts;
  }
  bool alive() const override { return log_->alive; }
  void set_web_message_handler(yibao::MessageHandler h) override {
    std::lock_guard lk(log_->mu);
    log_->handler = std::move(h);
  }
  void set_visible(bool v) override {
    std::lock_guard lk(log_->mu);
    log_->visible.push_back(v);
  }
  void sync_bounds() override {}
  void load_url(const std::string& url) override {
    std::lock_guard lk(log_->mu);
    log_->urls.push_back(url);
  }
  void enable_auto_capture(bool) override {}
  void query_and_capture(const std::string& id_card) override {
    std::lock_guard lk(log_->mu);
    log_->queries.push_back(id_card);
  }

 private:
  std::shared_ptr<FakeClientLog> log_;
};

}  // namespace velso::testing
