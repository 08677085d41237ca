/*
 * Compiles a pattern once and searches subjects with it, mostly through one shared loop,
 * for_each_match. The loop hands each non-empty match to one callback, together with the offset
 * where the unmatched text before it begins, and passes the start of the remaining text to a
 * second callback. Replacing, finding and splitting differ only in what those callbacks append;
 * matches_at_start makes a single anchored attempt instead.
 */
#include "api/text/unicode_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace velso::text {

namespace {
pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
// Sized from the pattern, so there is room for every group and a successful pcre2_match never
// returns 0.
MatchData match_data(void* code) {
  return MatchData(pcre2_match_data_create_from_pattern(code_of(code), nullptr), pcre2_match_data_free);
}
}  // namespace

UnicodeRegex::UnicodeRegex(const char* pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
  if (!code_) throw std::logic_error(std::string("bad pattern: ") + pattern);
}

UnicodeRegex::~UnicodeRegex() { pcre2_code_free(code_of(code_)); }

void UnicodeRegex::for_each_match(std::string_view s, const std::function<void(size_t, const Groups&)>& on_match,
                                  const std::function<void(size_t)>& on_tail) const {
  MatchData md = match_data(code_);
  // from is the end of the last reported match and at is where the next search starts; they differ
  // only after an empty match.
  size_t from = 0, at = 0;
  Groups groups;
  while (at <= s.size()) {
    int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), at, 0, md.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    size_t a = ov[0], b = ov[1];
    if (b == a) {  // an empty match moves on by one byte
      // from stays put, so the byte stepped over remains in the unmatched text. Without the step
      // the same empty match would be found forever.
      at = a + 1;
      continue;
    }
    groups.clear();
    // rc is one more than the highest group that took part, so trailing unset groups get no entry:
    // (a)|(b) gives two views on "a", but three on "b", the second one empty.
    for (int g = 0; g < rc; ++g)
      groups.push_back(ov[2 * g] == PCRE2_UNSET ? std::string_view() : s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    on_match(from, groups);
    from = at = b;
  }
  on_tail(from);
}

std::string UnicodeRegex::replace_all(std::string_view s, std::string_view rep) const {
  // rep goes in literally; a "$1" in it is not expanded.
  return replace_each(s, [&](const Groups&) { return std::string(rep); });
}

std::string UnicodeRegex::replace_each(std::string_view s, const std::function<std::string(const Groups&)>& make) const {
  std::string out;
  for_each_match(
      s,
      [&](size_t from, const Groups& g) {
        // g[0] is a view into s, so the pointer difference is the offset of the match.
        out.append(s.substr(from, size_t(g[0].data() - s.data()) - from));
        out.append(make(g));
      },
      [&](size_t from) { out.append(s.substr(from)); });
  return out;
}

std::vector<std::string> UnicodeRegex::find_all(std::string_view s) const {
  std::vector<std::string> out;
  for_each_match(s, [&](size_t, const Groups& g) { out.emplace_back(g[0]); }, [](size_t) {});
  return out;
}

// Gives one piece more than there are matches: "a,,b" split on "," is "a", "" and "b", and an
// empty s yields one empty piece.
std::vector<std::string> UnicodeRegex::split(std::string_view s) const {
  std::vector<std::string> out;
  for_each_match(
      s, [&](size_t from, const Groups& g) { out.emplace_back(s.substr(from, size_t(g[0].data() - s.data()) - from)); },
      [&](size_t from) { out.emplace_back(s.substr(from)); });
  return out;
}

bool UnicodeRegex::matches_at_start(std::string_view s) const {
  MatchData md = match_data(code_);
  return pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, PCRE2_ANCHORED, md.get(),
                     nullptr) >= 0;
}

}  // namespace velso::text
