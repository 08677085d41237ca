// Scanning one page with the first scanner this PC has: SANE on Linux. A
// scan blocks the calling thread (run it on a worker); scans are serialised.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace velso::platform {

// One scanned page, 8 bits a sample, rows packed.
struct ScannedPage {
  int width = 0, height = 0;
  int channels = 1;  // 1 grey, 3 RGB
  std::vector<unsigned char> pixels;
};

struct ScanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ScanError with a Chinese reason ("未检测到扫描仪" when there is none).
ScannedPage scan_page();

}  // namespace velso::platform
