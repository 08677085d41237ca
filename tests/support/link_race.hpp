// A race on a stored file's name: a thread swaps the name back and forth
// between a regular file of known bytes and a link to a file outside its
// folder while downloads of it run, and what each download got is counted.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/test_server.hpp"

namespace velso::test {

struct LinkRace {
  int served = 0;             // 200 with the file's own bytes
  int refused = 0;            // 404: the link was met and refused
  long long outside = 0;      // bytes of any other reply body served with 200
  int other = 0;              // any other status
};

// Runs `downloads` calls of get while `stored` is swapped between a file of
// `inside` and a link to `outside_file` (which must exist); the name holds
// the regular file again afterwards. The file stands for 0 to 7 ms at a
// time, so that on a loaded machine too some downloads find it throughout
// and others meet the swap.
inline LinkRace race_a_link(const std::filesystem::path& stored, const std::string& inside,
                            const std::filesystem::path& outside_file, int downloads,
                            const std::function<Reply()>& get) {
  namespace fs = std::filesystem;
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    std::error_code ec;
    const fs::path next = stored.parent_path() / ".swap";
    for (int i = 0; swapping; ++i) {
      fs::remove(next, ec);
      if (i % 2)
        fs::create_symlink(outside_file, next, ec);
      else
        std::ofstream(next, std::ios::binary) << inside;
      fs::rename(next, stored, ec);
      if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i / 2 % 8));
    }
    fs::remove(next, ec);
    std::ofstream(next, std::ios::binary) << inside;
    fs::rename(next, stored, ec);
  });
  LinkRace race;
  for (int i = 0; i < downloads; ++i) {
    const Reply r = get();
    if (r.status == 200 && r.raw == inside)
      ++race.served;
    else if (r.status == 200)
      race.outside += static_cast<long long>(r.raw.size());
    else if (r.status == 404)
      ++race.refused;
    else
      ++race.other;
  }
  swapping = false;
  swapper.join();
  return race;
}

}  // namespace velso::test
