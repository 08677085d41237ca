// Holds back reads of an access object: a GET whose query parameter `key`
// has the held value waits (at most 10 s) until released. Counts the reads
// in flight, the held key's reads answered, and notes when the thread of a
// held read has ended.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "client/core/api.hpp"

namespace velso::testing {

class HeldGets {
 public:
  explicit HeldGets(std::string key) : key_(std::move(key)) {}

  void wrap(client::Api& api) {
    api.wrap_get([this](client::Api::GetOp inner) -> client::Api::GetOp {
      return [this, inner](const std::string& path, const client::Params& params) -> json {
        ++in_flight_;
        struct Done {
          std::atomic<int>& n;
          ~Done() { --n; }
        } done{in_flight_};
        long long asked = 0;
        for (const auto& [k, v] : params)
          if (k == key_) asked = std::stoll(v);
        if (!asked) return inner(path, params);
        bool held = false;
        {
          std::unique_lock lk(mu_);
          held = held_ == asked;
          cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ != asked; });
        }
        json r = inner(path, params);
        ++answered_;
        if (held) {
          thread_local ThreadExitNote note;
          note.flag = &held_thread_done_;
        }
        return r;
      };
    });
  }
  void hold(long long value) {
    std::lock_guard lk(mu_);
    held_ = value;
    held_thread_done_ = false;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = 0;
    }
    cv_.notify_all();
  }
  int in_flight() const { return in_flight_; }
  int answered() const { return answered_; }
  bool held_thread_done() const { return held_thread_done_; }

 private:
  // Sets the flag when the thread that made it ends.
  struct ThreadExitNote {
    std::atomic<bool>* flag = nullptr;
    ~ThreadExitNote() {
      if (flag) *flag = true;
    }
  };

  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  long long held_ = 0;
  std::atomic<int> in_flight_{0}, answered_{0};
  std::atomic<bool> held_thread_done_{false};
};

}  // namespace velso::testing
