#include "api/core/heavy_builds.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "api/http/app.hpp"

namespace velso::api {

namespace {
constexpr const char* kClientGone = "客户端已断开";
}  // namespace

std::size_t default_heavy_builds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  // At most 8, so that running and waiting builds hold no more than a third
  // of the server's workers and their memory stays bounded on large machines.
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(cores, 0)), 2, 8);
}

HeavyBuilds::HeavyBuilds(std::size_t running, std::size_t waiting)
    : running_max_(std::max<std::size_t>(1, running)), waiting_max_(waiting) {}

HeavyBuilds::Place HeavyBuilds::enter() {
  // How often a waiting request looks whether its client is still there.
  constexpr auto kLook = std::chrono::milliseconds(100);
  std::unique_lock lk(mu_);
  if (running_ >= running_max_) {
    if (waiting_ >= waiting_max_) throw http::HttpError(503, kHeavyBusyDetail);
    ++waiting_;
    while (running_ >= running_max_) {
      if (!freed_.wait_for(lk, kLook, [&] { return running_ < running_max_; }) && http::peer_gone()) {
        --waiting_;
        throw http::HttpError(499, kClientGone);
      }
    }
    --waiting_;
  }
  ++running_;
  return Place(this, [](HeavyBuilds* self) { self->leave(); });
}

void HeavyBuilds::leave() {
  {
    std::lock_guard lk(mu_);
    --running_;
  }
  freed_.notify_one();
}

void stop_if_client_gone() {
  if (http::peer_gone()) throw http::HttpError(499, kClientGone);
}

}  // namespace velso::api
