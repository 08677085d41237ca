// A compiled PCRE2 pattern over UTF-8 with Unicode character classes (UCP:
// \w, \d and \s of every script), shared by all threads; each call gets its
// own match data. Invalid UTF-8 in a subject never matches, it never fails.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velso::text {

class UnicodeRegex {
 public:
  // Throws std::logic_error when the pattern does not compile.
  explicit UnicodeRegex(const char* pattern);
  ~UnicodeRegex();
  UnicodeRegex(const UnicodeRegex&) = delete;
  UnicodeRegex& operator=(const UnicodeRegex&) = delete;

  // The whole match and its groups (an unset group is "").
  using Groups = std::vector<std::string_view>;

  // Every match replaced by rep.
  std::string replace_all(std::string_view s, std::string_view rep) const;
  // Every match replaced by what make returns for it.
  std::string replace_each(std::string_view s, const std::function<std::string(const Groups&)>& make) const;
  // The whole texts of every match, left to right.
  std::vector<std::string> find_all(std::string_view s) const;
  // The pieces between matches (empty pieces included).
  std::vector<std::string> split(std::string_view s) const;
  bool matches_at_start(std::string_view s) const;

 private:
  void for_each_match(std::string_view s, const std::function<void(size_t from, const Groups&)>& on_match,
                      const std::function<void(size_t from)>& on_tail) const;
  void* code_ = nullptr;  // pcre2_code
};

}  // namespace velso::text
