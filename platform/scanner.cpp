// Scanning through SANE (see scanner.hpp).
#include "platform/scanner.hpp"

#include <mutex>

#ifndef _WIN32
#include <sane/sane.h>
#endif

namespace velso::platform {

#ifndef _WIN32

namespace {

// SANE is started and ended for the whole process, so two overlapping sessions would let one
// sane_exit end the other's scan.
std::mutex& scan_lock() {
  static std::mutex m;
  return m;
}

// sane_init / sane_exit around one scan, the device closed first.
struct SaneSession {
  SANE_Handle handle = nullptr;
  SaneSession() {
    SANE_Int version = 0;
    // A throw here leaves the destructor unrun, so sane_exit is not called for a failed start.
    if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) throw ScanError("扫描组件初始化失败");
  }
  ~SaneSession() {
    if (handle) {
      sane_cancel(handle);
      sane_close(handle);
    }
    sane_exit();
  }
};

[[noreturn]] void fail(const char* what, SANE_Status st) {
  throw ScanError(std::string(what) + "：" + sane_strstatus(st));
}

// Rows of 1-, 8- or 16-bit samples made 8-bit.
std::vector<unsigned char> to_8bit(const std::vector<unsigned char>& raw, const SANE_Parameters& p, int rows,
                                   int channels) {
  // Input rows are bytes_per_line apart and may carry padding, while output rows are packed. An
  // RGB row of 100 pixels gives 300 output bytes whatever its input stride.
  const size_t samples = static_cast<size_t>(p.pixels_per_line) * channels;
  std::vector<unsigned char> out(samples * rows);
  for (int r = 0; r < rows; ++r) {
    const unsigned char* line = raw.data() + static_cast<size_t>(r) * p.bytes_per_line;
    unsigned char* dst = out.data() + samples * r;
    for (size_t i = 0; i < samples; ++i) {
      if (p.depth == 8) dst[i] = line[i];
      else if (p.depth == 16) dst[i] = line[i * 2 + 1];  // little-endian: the high byte
      else dst[i] = (line[i / 8] & (0x80 >> (i % 8))) ? 0 : 255;  // lineart: 1 is black
    }
  }
  return out;
}

}  // namespace

ScannedPage scan_page() {
  std::lock_guard<std::mutex> lock(scan_lock());
  // Declared after the lock, so it is destroyed first and sane_exit still runs under the lock.
  SaneSession s;
  const SANE_Device** devices = nullptr;
  SANE_Status st = sane_get_devices(&devices, SANE_FALSE);
  if (st != SANE_STATUS_GOOD) fail("查找扫描仪失败", st);
  if (!devices || !devices[0]) throw ScanError("未检测到扫描仪");
  st = sane_open(devices[0]->name, &s.handle);
  if (st != SANE_STATUS_GOOD) {
    // Keeps the destructor from cancelling and closing a device that was not opened.
    s.handle = nullptr;
    fail("打开扫描仪失败", st);
  }
  st = sane_start(s.handle);
  if (st != SANE_STATUS_GOOD) fail("扫描失败", st);
  SANE_Parameters p{};
  st = sane_get_parameters(s.handle, &p);
  if (st != SANE_STATUS_GOOD) fail("扫描失败", st);
  // Only images delivered in a single frame are taken. The positive bytes_per_line matters below,
  // where it is the divisor.
  if ((p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB) || !p.last_frame ||
      (p.depth != 1 && p.depth != 8 && p.depth != 16) || p.pixels_per_line <= 0 || p.bytes_per_line <= 0)
    throw ScanError("扫描仪的图像格式不支持");
  const int channels = p.format == SANE_FRAME_RGB ? 3 : 1;
  if (p.depth == 1 && channels != 1) throw ScanError("扫描仪的图像格式不支持");
  // A page of at most 300 megabytes.
  constexpr size_t kMaxBytes = 300u * 1024 * 1024;
  std::vector<unsigned char> raw;
  // lines is -1 when the height is not known beforehand; the buffer then simply grows.
  if (p.lines > 0) raw.reserve(std::min(kMaxBytes, static_cast<size_t>(p.lines) * p.bytes_per_line));
  unsigned char buf[64 * 1024];
  for (;;) {
    SANE_Int len = 0;
    st = sane_read(s.handle, buf, sizeof buf, &len);
    if (st == SANE_STATUS_EOF) break;
    if (st != SANE_STATUS_GOOD) fail("扫描失败", st);
    raw.insert(raw.end(), buf, buf + len);
    if (raw.size() > kMaxBytes) throw ScanError("扫描的图像过大");
  }
  // The height comes from the bytes received, and an incomplete last row is dropped: 1000 bytes at
  // 300 a row give 3 rows.
  const int rows = static_cast<int>(raw.size() / static_cast<size_t>(p.bytes_per_line));
  if (rows <= 0) throw ScanError("扫描仪未返回图像");
  ScannedPage page;
  page.width = p.pixels_per_line;
  page.height = rows;
  page.channels = channels;
  page.pixels = to_8bit(raw, p, rows, channels);
  return page;
}

#else

ScannedPage scan_page() {
  // Windows Image Acquisition is not built into this client yet.
  throw ScanError("本机未提供扫描接口");
}

#endif

}  // namespace velso::platform
