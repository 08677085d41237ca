// A libFuzzer harness around one entry of fuzz/entries.hpp, chosen at build
// time (VELSO_FUZZ_ENTRY).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velso::fuzz::VELSO_FUZZ_ENTRY(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
