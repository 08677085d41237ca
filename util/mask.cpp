// Number masking (see mask.hpp).
#include "util/mask.hpp"

#include "util/text.hpp"

namespace velso::mask {

std::string id_card(std::string_view v) {
  const size_t n = text::utf8_length(v);
  // The early return also keeps the unsigned n - 8 from wrapping.
  if (n < 8) return std::string(v);
  const std::string head = text::utf8_prefix(v, 4);
  // The byte size of the first n - 4 characters is where the tail starts: 1234567890 gives
  // 1234**7890.
  const size_t tail_at = text::utf8_prefix(v, n - 4).size();
  return head + std::string(n - 8, '*') + std::string(v.substr(tail_at));
}

std::string phone(std::string_view v) {
  const size_t n = text::utf8_length(v);
  // With fewer, head and tail would overlap.
  if (n < 7) return std::string(v);
  const std::string head = text::utf8_prefix(v, 3);
  const size_t tail_at = text::utf8_prefix(v, n - 4).size();
  return head + "****" + std::string(v.substr(tail_at));
}

}  // namespace velso::mask
