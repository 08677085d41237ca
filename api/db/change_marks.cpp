// What a statement writes, told from its text, for the change marks
// (api/db/change_marks.hpp).
#include "api/db/change_marks.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace velso::db {
namespace {

struct Token {
  std::string_view text;  // a quoted name without its backquotes
  bool word = false;
};

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Words (runs of name characters, or a backquoted name) and every other
// character that is not blank, one token each.
std::vector<Token> tokens(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '`') {
      const size_t end = s.find('`', i + 1);
      const size_t stop = end == std::string_view::npos ? s.size() : end;
      out.push_back({s.substr(i + 1, stop - i - 1), true});
      i = stop + 1;
    } else if (word_char(c)) {
      size_t j = i;
      while (j < s.size() && word_char(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({s.substr(i, j - i), true});
      i = j;
    } else {
      out.push_back({s.substr(i, 1), false});
      ++i;
    }
  }
  return out;
}

std::string upper(std::string_view s) { return text::to_upper_ascii(s); }

bool is(const std::vector<Token>& t, size_t i, std::string_view keyword) {
  return i < t.size() && t[i].word && upper(t[i].text) == keyword;
}

// A table's name as the counters hold it; "" for anything else (a name
// with its database, characters no table of the program has).
std::string table_name(const std::vector<Token>& t, size_t i) {
  if (i >= t.size() || !t[i].word || t[i].text.empty() || (i + 1 < t.size() && t[i + 1].text == ".")) return "";
  for (unsigned char c : t[i].text)
    if (!(std::isalnum(c) || c == '_')) return "";
  return text::to_lower_ascii(t[i].text);
}

StatementWrites every(bool ends_transaction = false) { return {std::string(kEveryTable), ends_transaction}; }

StatementWrites writes_of(const std::vector<Token>& t, size_t i) {
  while (i < t.size() && t[i].text == "(") ++i;
  if (i >= t.size()) return {};
  if (!t[i].word) return every();
  const std::string w = upper(t[i].text);
  if (w == "SET") {
    // SET STATEMENT a=b FOR statement: what the statement writes.
    if (!is(t, i + 1, "STATEMENT")) return {};
    for (size_t k = i + 2; k < t.size(); ++k)
      if (is(t, k, "FOR")) return writes_of(t, k + 1);
    return {};
  }
  static const char* const kReads[] = {"SELECT", "WITH",   "SHOW", "SAVEPOINT", "RELEASE", "ROLLBACK",
                                       "COMMIT", "BEGIN", "START", "EXPLAIN",   "DESCRIBE", "DESC"};
  for (const char* r : kReads)
    if (w == r) return {};
  if (w == "INSERT") {
    size_t k = i + 1;
    while (is(t, k, "LOW_PRIORITY") || is(t, k, "DELAYED") || is(t, k, "HIGH_PRIORITY") || is(t, k, "IGNORE") ||
           is(t, k, "INTO"))
      ++k;
    std::string name = table_name(t, k);
    return name.empty() ? every() : StatementWrites{name, false};
  }
  if (w == "UPDATE") {
    size_t k = i + 1;
    while (is(t, k, "LOW_PRIORITY") || is(t, k, "IGNORE")) ++k;
    std::string name = table_name(t, k);
    size_t after = k + 1;
    if (is(t, after, "AS")) ++after;
    if (!is(t, after, "SET") && after < t.size() && t[after].word) ++after;  // an alias
    if (name.empty() || !is(t, after, "SET")) return every();
    return {name, false};
  }
  if (w == "DELETE" || w == "REPLACE") {
    // Rows of the logins' and writers' upkeep tables have no dependants: their
    // deletes touch no other table. Any other delete may cascade.
    static const char* const kNoDependants[] = {"auth_throttle", "login_account_tries", "login_devices",
                                                "write_guards"};
    size_t k = i + 1;
    while (is(t, k, "LOW_PRIORITY") || is(t, k, "QUICK") || is(t, k, "IGNORE") || is(t, k, "FROM") ||
           is(t, k, "INTO"))
      ++k;
    const std::string name = table_name(t, k);
    for (const char* n : kNoDependants)
      if (name == n && (k + 1 >= t.size() || t[k + 1].word || t[k + 1].text == "(")) return {name, false};
    return every();
  }
  if (w == "CREATE" || w == "ALTER" || w == "DROP" || w == "RENAME" || w == "TRUNCATE") {
    for (size_t k = i + 1; k < t.size() && k <= i + 3; ++k)
      if (is(t, k, "TEMPORARY")) return {};
    return every(true);
  }
  return every();
}

}  // namespace

StatementWrites statement_writes(std::string_view sql) {
  // A read is told by its first word alone: a long SELECT is not split up.
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && word_char(static_cast<unsigned char>(sql[j]))) ++j;
  const std::string first = upper(sql.substr(i, j - i));
  if (first == "SELECT" || first == "WITH") return {};
  return writes_of(tokens(sql), 0);
}

std::vector<std::string> named_words(std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : tokens(text))
    if (t.word && !t.text.empty()) out.push_back(text::to_lower_ascii(t.text));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velso::db
