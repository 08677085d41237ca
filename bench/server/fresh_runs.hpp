// Timing of one request per iteration on a server made for that iteration.
#pragma once
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace velso::bench {

// start() makes the server and ready(server) prepares it, both untimed;
// send(server) is timed; the server is dropped untimed. The last reply's
// "created" (or "added") becomes the case's counter; a failed reply skips
// the case with the text given.
template <class Start, class Ready, class Send>
void time_on_fresh_servers(benchmark::State& state, const char* failure, Start start, Ready ready, Send send) {
  long long created = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = start();
    ready(*server);
    state.ResumeTiming();
    httplib::Result res = send(*server);
    state.PauseTiming();
    if (!res || res->status != 200) {
      state.SkipWithError(failure);
      break;
    }
    const auto reply = nlohmann::json::parse(res->body);
    created = reply.value("created", reply.value("added", 0LL));
    server.reset();
    state.ResumeTiming();
  }
  state.counters["created"] = static_cast<double>(created);
}

}  // namespace velso::bench
