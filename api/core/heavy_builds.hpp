// The bound on builds of workbooks, reports and replies of many megabytes:
// a few run at once, a short queue waits for a place, the rest are refused
// at once; a build whose client has gone stops at its next chunk.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velso::api {

inline constexpr const char* kHeavyBusyDetail = "导出任务较多，请稍后重试";

// The builds at once when none is configured: the cores this process may
// run on, at least 2 and at most 8.
std::size_t default_heavy_builds();

class HeavyBuilds {
 public:
  // running builds at once, waiting more in the queue.
  HeavyBuilds(std::size_t running, std::size_t waiting);
  HeavyBuilds(const HeavyBuilds&) = delete;
  HeavyBuilds& operator=(const HeavyBuilds&) = delete;

  // A place, given back when the last copy goes (a streamed reply keeps a
  // copy until it is sent).
  using Place = std::shared_ptr<void>;
  // Waits in the queue for a place. Throws HttpError 503 kHeavyBusyDetail at
  // once when the queue is full, and what stop_if_client_gone() throws when
  // the client leaves while it waits.
  Place enter();

 private:
  void leave();

  const std::size_t running_max_, waiting_max_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0, waiting_ = 0;
};

// Throws (an HttpError that no client reads) when the request's client has
// closed its connection: called between the chunks of a heavy build, so that
// the build stops and frees what it holds.
void stop_if_client_gone();

}  // namespace velso::api
