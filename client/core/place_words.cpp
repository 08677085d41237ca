// Building and unit names on screen (see place_words.hpp).
#include "client/core/place_words.hpp"

#include <cctype>
#include <string_view>

#include "util/text.hpp"

namespace velso::client {

namespace {

// The name ends in a number or a letter (ASCII, a Chinese numeral or a
// Heavenly Stem): it needs its word.
bool bare_ending(const std::string& name) {
  const unsigned char last = static_cast<unsigned char>(name.back());
  if (last < 0x80) return std::isalnum(last) != 0;
  static constexpr std::string_view kBare[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十",
                                               "百", "零", "〇", "甲", "乙", "丙", "丁", "戊", "己", "庚"};
  for (std::string_view w : kBare)
    if (text::ends_with(name, w)) return true;
  return false;
}

std::string with_word(const std::string& raw, const char* word) {
  const std::string name = text::strip(raw);
  if (name.empty() || text::ends_with(name, word) || !bare_ending(name)) return name;
  return name + word;
}

}  // namespace

std::string building_label(const std::string& name) { return with_word(name, "栋"); }

std::string unit_label(const std::string& name) { return with_word(name, "单元"); }

}  // namespace velso::client
