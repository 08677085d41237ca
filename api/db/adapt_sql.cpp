// MySQL → SQLite rewrite of one statement: column listing, upsert, FIELD,
// INSERT IGNORE, CHAR_LENGTH, CAST AS UNSIGNED, GROUP_CONCAT options,
// case-folded keyword LIKEs, CURRENT_TIMESTAMP in local time and %s
// placeholders. Hand-written scanners: a statement without the construct
// costs one lower-casing pass and a few substring searches.
#include "api/db/adapt_sql.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace velso::db {
namespace {

using std::string;
using std::string_view;
constexpr size_t npos = string::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

string lower_copy(string_view s) {
  string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

string_view trim(string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Position of word (lower case) in low at or after from, with no identifier
// character before it and, when it ends in one, none after it.
size_t find_word(const string& low, string_view word, size_t from = 0) {
  bool check_after = is_ident(word.back());
  for (size_t p = low.find(word, from); p != npos; p = low.find(word, p + 1)) {
    if (p > 0 && is_ident(low[p - 1])) continue;
    size_t e = p + word.size();
    if (check_after && e < low.size() && is_ident(low[e])) continue;
    return p;
  }
  return npos;
}


// A cursor over a statement for the anchored forms (SHOW COLUMNS, upsert).
struct Scanner {
  string_view s;
  size_t i = 0;

  size_t ws() {
    size_t start = i;
    while (i < s.size() && is_space(s[i])) ++i;
    return i - start;
  }
  bool ws1() { return ws() > 0; }
  bool keyword(string_view kw) {
    if (s.size() - i < kw.size()) return false;
    for (size_t k = 0; k < kw.size(); ++k)
      if (lower(s[i + k]) != kw[k]) return false;
    if (i + kw.size() < s.size() && is_ident(s[i + kw.size()])) return false;
    i += kw.size();
    return true;
  }
  bool chr(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // `?\w+`? — the name without backquotes.
  std::optional<string_view> ident() {
    chr('`');
    size_t a = i;
    while (i < s.size() && is_ident(s[i])) ++i;
    if (i == a) return std::nullopt;
    string_view name = s.substr(a, i - a);
    chr('`');
    return name;
  }
  // "(" text without parentheses ")" — the text inside.
  std::optional<string_view> flat_parens() {
    if (!chr('(')) return std::nullopt;
    size_t a = i;
    while (i < s.size() && s[i] != '(' && s[i] != ')') ++i;
    if (i >= s.size() || s[i] != ')') return std::nullopt;
    string_view in = s.substr(a, i - a);
    ++i;
    return in;
  }
  bool end() const { return i == s.size(); }
};

// 1. SHOW COLUMNS FROM t [LIKE 'c'] as a whole statement.
std::optional<string> show_columns(string_view sql) {
  Scanner p{sql};
  p.ws();
  if (!p.keyword("show") || !p.ws1() || !p.keyword("columns") || !p.ws1() || !p.keyword("from") || !p.ws1())
    return std::nullopt;
  auto table = p.ident();
  if (!table) return std::nullopt;
  string head = "SELECT name AS Field FROM pragma_table_info('" + string(*table) + "')";
  size_t after_name = p.i;
  p.ws();
  if (p.end()) return head;
  p.i = after_name;
  if (!p.ws1() || !p.keyword("like") || !p.ws1() || !p.chr('\'')) return std::nullopt;
  size_t a = p.i;
  while (p.i < sql.size() && sql[p.i] != '\'') ++p.i;
  if (p.i >= sql.size()) return std::nullopt;
  string_view col = sql.substr(a, p.i - a);
  ++p.i;
  p.ws();
  if (!p.end()) return std::nullopt;
  return head + " WHERE name='" + string(col) + "'";
}

// In upsert assignments: col = VALUES(other) → col=excluded.other.
string rewrite_assignments(string_view s) {
  string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t e = skip_quoted(s, i);
      if (e == npos) e = s.size();
      out.append(s.substr(i, e - i));
      i = e;
      continue;
    }
    if ((c == '`' || is_ident(c)) && (i == 0 || !is_ident(s[i - 1]))) {
      Scanner p{s, i};
      auto col = p.ident();
      if (col) {
        p.ws();
        bool ok = p.chr('=');
        p.ws();
        ok = ok && p.keyword("values");
        p.ws();
        ok = ok && p.chr('(');
        p.ws();
        auto other = ok ? p.ident() : std::nullopt;
        p.ws();
        if (other && p.chr(')')) {
          out.append(*col).append("=excluded.").append(*other);
          i = p.i;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// 2. INSERT INTO t (cols) VALUES (vals) ON DUPLICATE KEY UPDATE assignments.
std::optional<string> upsert(string_view sql) {
  Scanner p{sql};
  p.ws();
  if (!p.keyword("insert") || !p.ws1() || !p.keyword("into") || !p.ws1()) return std::nullopt;
  auto table = p.ident();
  if (!table) return std::nullopt;
  p.ws();
  auto cols = p.flat_parens();
  if (!cols) return std::nullopt;
  p.ws();
  if (!p.keyword("values")) return std::nullopt;
  p.ws();
  auto vals = p.flat_parens();
  if (!vals) return std::nullopt;
  p.ws();
  if (!p.keyword("on") || !p.ws1() || !p.keyword("duplicate") || !p.ws1() || !p.keyword("key") || !p.ws1() ||
      !p.keyword("update") || !p.ws1())
    return std::nullopt;

  string col_list, first;
  size_t a = 0;
  for (size_t k = 0; k <= cols->size(); ++k) {
    if (k < cols->size() && (*cols)[k] != ',') continue;
    string name;
    for (char c : trim(cols->substr(a, k - a)))
      if (c != '`') name.push_back(c);
    name = string(trim(name));
    if (first.empty() && col_list.empty()) first = name;
    if (!col_list.empty()) col_list += ", ";
    col_list += name;
    a = k + 1;
  }

  string assigns = rewrite_assignments(sql.substr(p.i));
  while (!assigns.empty() && is_space(assigns.back())) assigns.pop_back();
  if (!assigns.empty() && assigns.back() == ';') assigns.pop_back();

  string out = "INSERT INTO ";
  out.append(*table).append(" (").append(col_list).append(") VALUES (").append(trim(*vals));
  out.append(") ON CONFLICT(").append(first).append(") DO UPDATE SET ").append(assigns);
  return out;
}

// Splits at commas outside quotes; each part trimmed.
std::vector<string_view> split_args(string_view s) {
  std::vector<string_view> parts;
  size_t a = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'' || s[i] == '"') {
      size_t e = skip_quoted(s, i);
      if (e == npos) break;
      i = e - 1;
    } else if (s[i] == ',') {
      parts.push_back(trim(s.substr(a, i - a)));
      a = i + 1;
    }
  }
  parts.push_back(trim(s.substr(a)));
  return parts;
}

// 3. One pass of FIELD(x, a1, a2 …) → (CASE x WHEN a1 THEN 1 … ELSE 0 END)
// over every FIELD whose argument list holds no parentheses.
string field_pass(const string& s, const string& low) {
  string out;
  size_t pos = 0;
  for (size_t p = find_word(low, "field(", 0); p != npos; p = find_word(low, "field(", p + 1)) {
    if (p < pos) continue;
    size_t open = p + 6;
    size_t k = s.find_first_of("()", open);
    if (k == npos || s[k] == '(') continue;
    auto args = split_args(string_view(s).substr(open, k - open));
    if (args.size() < 2) continue;
    out.append(s, pos, p - pos);
    out += "(CASE ";
    out.append(args[0]);
    for (size_t n = 1; n < args.size(); ++n) {
      out += " WHEN ";
      out.append(args[n]).append(" THEN ").append(std::to_string(n));
    }
    out += " ELSE 0 END)";
    pos = k + 1;
  }
  if (pos == 0) return s;
  out.append(s, pos, npos);
  return out;
}

// 4. INSERT IGNORE → INSERT OR IGNORE.
string insert_ignore(const string& s, const string& low) {
  string out;
  size_t pos = 0;
  for (size_t p = find_word(low, "insert"); p != npos; p = find_word(low, "insert", p + 1)) {
    size_t j = p + 6;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j == p + 6 || low.compare(j, 6, "ignore") != 0 || (j + 6 < s.size() && is_ident(s[j + 6]))) continue;
    out.append(s, pos, p - pos).append("INSERT OR IGNORE");
    pos = j + 6;
  }
  out.append(s, pos, npos);
  return out;
}

// 5. CHAR_LENGTH( → length(.
string char_length(const string& s, const string& low) {
  string out;
  size_t pos = 0;
  for (size_t p = find_word(low, "char_length("); p != npos; p = find_word(low, "char_length(", p + 1)) {
    out.append(s, pos, p - pos).append("length(");
    pos = p + 12;
  }
  out.append(s, pos, npos);
  return out;
}

// CURRENT_TIMESTAMP (or CURRENT_TIMESTAMP()) outside quotes → the local
// time, as a MySQL session set to local time gives it; SQLite's own is UTC.
// Parenthesised, so that it also serves as a column's DEFAULT.
string local_timestamp(const string& s, const string& low) {
  static constexpr string_view kWord = "current_timestamp";
  string out;
  size_t pos = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'' || s[i] == '"') {
      const size_t e = skip_quoted(s, i);
      if (e == npos) break;
      i = e;
      continue;
    }
    if (low.compare(i, kWord.size(), kWord) != 0 || (i > 0 && is_ident(low[i - 1])) ||
        (i + kWord.size() < s.size() && is_ident(low[i + kWord.size()]))) {
      ++i;
      continue;
    }
    size_t end = i + kWord.size();
    size_t k = end;
    while (k < s.size() && is_space(s[k])) ++k;
    if (k < s.size() && s[k] == '(') {
      size_t c = k + 1;
      while (c < s.size() && is_space(s[c])) ++c;
      if (c < s.size() && s[c] == ')') end = c + 1;
    }
    out.append(s, pos, i - pos).append("(datetime('now','localtime'))");
    pos = i = end;
  }
  if (pos == 0) return s;
  out.append(s, pos, npos);
  return out;
}

// Strips a trailing word (lower case) preceded by blanks; false when absent.
bool strip_last_word(string_view& s, string_view word) {
  string_view t = trim(s);
  if (t.size() <= word.size()) return false;
  string_view tail = t.substr(t.size() - word.size());
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(tail[k]) != word[k]) return false;
  if (!is_space(t[t.size() - word.size() - 1])) return false;
  s = t.substr(0, t.size() - word.size());
  return true;
}

// 6. CAST(expr AS UNSIGNED) → CAST(expr AS INTEGER), expr without parentheses.
string cast_unsigned(const string& s, const string& low) {
  string out;
  size_t pos = 0;
  for (size_t p = find_word(low, "cast"); p != npos; p = find_word(low, "cast", p + 1)) {
    size_t open = p + 4;
    while (open < s.size() && is_space(s[open])) ++open;
    if (open >= s.size() || s[open] != '(') continue;
    size_t k = s.find_first_of("()", open + 1);
    if (k == npos || s[k] == '(') continue;
    string_view inner = string_view(s).substr(open + 1, k - open - 1);
    if (!strip_last_word(inner, "unsigned") || !strip_last_word(inner, "as")) continue;
    string_view expr = trim(inner);
    if (expr.empty()) continue;
    out.append(s, pos, p - pos).append("CAST(").append(expr).append(" AS INTEGER)");
    pos = k + 1;
  }
  if (pos == 0) return s;
  out.append(s, pos, npos);
  return out;
}

// Index of the parenthesis that closes the one opened just before from
// (quotes respected); npos when unbalanced.
size_t matching_paren(string_view s, size_t from) {
  int depth = 1;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t e = skip_quoted(s, i);
      if (e == npos) return npos;
      i = e - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return npos;
}

// Positions in s of a word (lower case) at parenthesis depth 0, outside quotes.
std::vector<size_t> top_level_words(string_view s, string_view word) {
  std::vector<size_t> hits;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t e = skip_quoted(s, i);
      if (e == npos) break;
      i = e - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && (i == 0 || !is_ident(s[i - 1])) && s.size() - i >= word.size()) {
      bool eq = true;
      for (size_t k = 0; k < word.size() && eq; ++k) eq = lower(s[i + k]) == word[k];
      if (eq && (i + word.size() == s.size() || !is_ident(s[i + word.size()]))) hits.push_back(i);
    }
  }
  return hits;
}

// The value of a MySQL string literal body ("\'" and "''" are quotes).
string unescape_mysql(string_view body, char q) {
  string v;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      char n = body[++i];
      switch (n) {
        case 'n': v.push_back('\n'); break;
        case 't': v.push_back('\t'); break;
        case 'r': v.push_back('\r'); break;
        case '0': v.push_back('\0'); break;
        case '\\': case '\'': case '"': v.push_back(n); break;
        default: v.push_back('\\'); v.push_back(n);
      }
    } else if (c == q && i + 1 < body.size() && body[i + 1] == q) {
      v.push_back(q);
      ++i;
    } else {
      v.push_back(c);
    }
  }
  return v;
}

string sqlite_literal(const string& v) {
  string out = "'";
  for (char c : v) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// GROUP_CONCAT inner text → the SQLite call.
string rebuild_group_concat(string_view inner) {
  string sep = ",";
  string_view body = inner;
  // A trailing SEPARATOR 'x'.
  auto seps = top_level_words(body, "separator");
  if (!seps.empty()) {
    size_t at = seps.back();
    size_t q = at + 9;
    while (q < body.size() && is_space(body[q])) ++q;
    if (q < body.size() && at > 0 && is_space(body[at - 1]) && (body[q] == '\'' || body[q] == '"')) {
      size_t e = skip_quoted(body, q);
      if (e != npos && trim(body.substr(e)).empty()) {
        sep = unescape_mysql(body.substr(q + 1, e - q - 2), body[q]);
        body = body.substr(0, at);
      }
    }
  }
  // A trailing ORDER BY clause.
  for (size_t at : top_level_words(body, "order")) {
    size_t b = at + 5;
    size_t k = b;
    while (k < body.size() && is_space(body[k])) ++k;
    if (at > 0 && is_space(body[at - 1]) && k > b && body.size() - k >= 2 && lower(body[k]) == 'b' &&
        lower(body[k + 1]) == 'y' && (k + 2 == body.size() || !is_ident(body[k + 2]))) {
      body = body.substr(0, at);
      break;
    }
  }
  string_view expr = trim(body);
  string out = "GROUP_CONCAT(";
  string_view rest = expr;
  Scanner d{expr};
  bool distinct = d.keyword("distinct");
  if (distinct) rest = trim(expr.substr(d.i));
  if (distinct && sep == ",") {
    out.append(expr).append(")");
  } else {
    out.append(rest).append(", ").append(sqlite_literal(sep)).append(")");
  }
  return out;
}

// 7. GROUP_CONCAT with SEPARATOR or ORDER BY.
string group_concat(const string& s, const string& low) {
  bool wanted = find_word(low, "separator") != npos;
  for (size_t p = find_word(low, "group_concat("); !wanted && p != npos;
       p = find_word(low, "group_concat(", p + 1)) {
    size_t close = low.find(')', p);
    string seg = low.substr(p, close == npos ? npos : close - p);
    auto at = top_level_words(seg.substr(13), "order");
    for (size_t o : at) {
      size_t k = 13 + o + 5;
      size_t b = k;
      while (k < seg.size() && is_space(seg[k])) ++k;
      if (k > b && seg.compare(k, 2, "by") == 0 && (k + 2 == seg.size() || !is_ident(seg[k + 2]))) wanted = true;
    }
  }
  if (!wanted) return s;
  string out;
  size_t pos = 0;
  for (size_t p = find_word(low, "group_concat("); p != npos; p = find_word(low, "group_concat(", p + 1)) {
    if (p < pos) continue;
    size_t open = p + 13;
    size_t close = matching_paren(s, open);
    if (close == npos) break;
    out.append(s, pos, p - pos);
    out += rebuild_group_concat(string_view(s).substr(open, close - open));
    pos = close + 1;
  }
  out.append(s, pos, npos);
  return out;
}

string replace_all(const string& s, string_view from, string_view to) {
  string out;
  size_t pos = 0;
  for (size_t p = s.find(from); p != npos; p = s.find(from, pos)) {
    out.append(s, pos, p - pos).append(to);
    pos = p + from.size();
  }
  out.append(s, pos, npos);
  return out;
}

}  // namespace

// Index just past the quoted literal that opens at s[i] (backslash escapes
// and doubled quotes allowed); npos when it does not close.
size_t skip_quoted(std::string_view s, size_t i) {
  char q = s[i];
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return npos;
}

namespace {

// "LOWER(x) COLLATE utf8mb4_bin LIKE" (db::contains_sql) → "x LIKE": the
// connection's LIKE folds letter case as MySQL's LOWER does (one function
// call a row instead of two).
constexpr string_view kFoldedLike = ") COLLATE utf8mb4_bin LIKE";

string folded_like(const string& s, const string&) {
  string out;
  size_t i = 0, copied = 0;
  while (i < s.size()) {
    if (s[i] == '\'' || s[i] == '"') {
      const size_t e = skip_quoted(s, i);
      i = e == npos ? s.size() : e;
      continue;
    }
    if (s.compare(i, 6, "LOWER(") != 0 || (i > 0 && is_ident(s[i - 1]))) {
      ++i;
      continue;
    }
    // The matching parenthesis, quoted literals passed over.
    size_t j = i + 6;
    int depth = 1;
    while (j < s.size() && depth > 0) {
      if (s[j] == '\'' || s[j] == '"') {
        const size_t e = skip_quoted(s, j);
        j = e == npos ? s.size() : e;
        continue;
      }
      if (s[j] == '(') ++depth;
      if (s[j] == ')') --depth;
      ++j;
    }
    if (depth != 0 || s.compare(j - 1, kFoldedLike.size(), kFoldedLike) != 0) {
      i += 6;
      continue;
    }
    out.append(s, copied, i - copied);
    out.append(s, i + 6, j - 1 - (i + 6));
    out += " LIKE";
    i = copied = j - 1 + kFoldedLike.size();
  }
  if (copied == 0) return s;
  out.append(s, copied, npos);
  return out;
}

}  // namespace

std::string adapt_sql(const std::string& sql) {
  {
    size_t i = 0;
    while (i < sql.size() && is_space(sql[i])) ++i;
    if (sql.size() - i >= 4 && lower(sql[i]) == 's' && lower(sql[i + 1]) == 'h' && lower(sql[i + 2]) == 'o' &&
        lower(sql[i + 3]) == 'w') {
      if (auto r = show_columns(sql)) return *r;
    }
  }
  const string low = lower_copy(sql);
  const bool has_upsert = low.find("duplicate") != npos;
  const bool has_field = low.find("field(") != npos;
  const bool has_ignore = low.find("ignore") != npos;
  const bool has_char_length = low.find("char_length(") != npos;
  const bool has_unsigned = low.find("unsigned") != npos;
  const bool has_group_concat = low.find("group_concat(") != npos;
  const bool has_placeholder = sql.find("%s") != npos;
  const bool has_folded_like = sql.find(kFoldedLike) != npos;
  const bool has_now = low.find("current_timestamp") != npos;

  string s = sql;
  string cur_low = low;  // kept in step with s
  auto apply = [&](string (*step)(const string&, const string&)) {
    string next = step(s, cur_low);
    if (next.size() != s.size() || next != s) {
      s = std::move(next);
      cur_low = lower_copy(s);
    }
  };
  if (has_upsert) {
    if (auto r = upsert(s)) {
      s = std::move(*r);
      cur_low = lower_copy(s);
    }
  }
  // FIELD is rewritten until the text stops changing; one pass is enough,
  // since a CASE it writes is parenthesised and so never completes a match.
  if (has_field) apply(field_pass);
  if (has_ignore) apply(insert_ignore);
  if (has_char_length) apply(char_length);
  if (has_unsigned) apply(cast_unsigned);
  if (has_group_concat) apply(group_concat);
  if (has_folded_like) apply(folded_like);
  if (has_now) apply(local_timestamp);
  if (has_placeholder) s = replace_all(s, "%s", "?");
  return s;
}

}  // namespace velso::db
