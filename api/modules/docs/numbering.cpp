// Document numbers "{prefix}-{year}-{NNNN}". Every number is drawn under one
// lock row held until the unit of work commits, from the highest of the
// sequence's counter and every document number of that prefix and year, so
// numbers never repeat: not between clients issuing at once, not after the
// newest document was deleted, not past numbers typed in by hand.
#include <algorithm>
#include <optional>

#include "api/db/listing.hpp"
#include "api/modules/docs/internal.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::docs {

void lock_numbering(Connection& c) {
  // An UPDATE takes the row lock on MySQL and the write lock (BEGIN IMMEDIATE) on SQLite.
  const char* lock = "UPDATE village_doc_numbers SET last_no=last_no WHERE seq_key='*'";
  if (c.exec(lock).rowcount > 0) return;
  // The lock row went missing (a cleared table): put it back, then hold it.
  c.exec("INSERT IGNORE INTO village_doc_numbers (seq_key, last_no) VALUES ('*', 0)");
  c.exec(lock);
}

namespace {

// A number may run at most this far ahead of the numbers drawn so far, so
// that one number typed by hand (JZ-2026-99999999…) cannot push every later
// one out of reach.
constexpr long long kAheadFloor = 9999;
constexpr long long kAhead = 1000;

std::string seq_key(const std::string& prefix, int year) { return text::to_upper_ascii(prefix) + "-" + std::to_string(year); }

std::optional<db::Row> read_counter(Connection& c, const std::string& seq) {
  std::string sql = "SELECT last_no FROM village_doc_numbers WHERE seq_key=%s";
  if (!c.is_sqlite()) sql += " FOR UPDATE";
  return c.one(sql, {seq});
}

long long last_drawn(const std::optional<db::Row>& counter) {
  return counter && (*counter)["last_no"].is_number() ? (*counter)["last_no"].get<long long>() : 0;
}

long long highest_allowed(long long drawn) { return std::max(kAheadFloor, drawn + kAhead); }

// "{prefix}-{year}-{digits}" with the prefix as the numbering makes it (1 to
// 8 ASCII letters and digits): the sequence key and the digits.
struct OwnForm {
  std::string seq;
  std::string digits;
};
std::optional<OwnForm> own_form(const std::string& doc_no) {
  const size_t first = doc_no.find('-');
  const size_t second = first == std::string::npos ? first : doc_no.find('-', first + 1);
  if (second == std::string::npos || first == 0 || first > 8 || second != first + 5 || second + 1 == doc_no.size())
    return std::nullopt;
  const std::string prefix = doc_no.substr(0, first), year = doc_no.substr(first + 1, 4), digits = doc_no.substr(second + 1);
  for (char ch : prefix)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return std::nullopt;
  if (!text::is_ascii_digits(year) || !text::is_ascii_digits(digits)) return std::nullopt;
  return OwnForm{text::to_upper_ascii(prefix) + "-" + year, digits};
}

}  // namespace

std::string draw_doc_no(Connection& c, const std::string& prefix) {
  int year = clock::today().year;
  std::string head = prefix + "-" + std::to_string(year) + "-";
  std::string seq = seq_key(prefix, year);

  auto counter = read_counter(c, seq);
  long long last = last_drawn(counter);
  const long long allowed = highest_allowed(last);
  // Letters of either case alike on both databases, so "jz-…" and "JZ-…"
  // share one sequence. A number beyond the reach of a typed one (kept from
  // before that bound) does not move the sequence.
  for (const auto& r : c.query("SELECT doc_no FROM village_docs WHERE " + db::contains_sql("doc_no", head),
                               {db::contains_pattern(head).substr(1)}))
    if (long long n = number_after_last_dash(db::text_of(r, "doc_no")); n <= allowed) last = std::max(last, n);

  std::string doc_no = format_doc_no(prefix, year, last + 1);
  while (doc_no_taken(c, doc_no, std::nullopt)) doc_no = format_doc_no(prefix, year, ++last + 1);
  ++last;
  if (counter)
    c.exec("UPDATE village_doc_numbers SET last_no=%s WHERE seq_key=%s", {last, seq});
  else
    c.exec("INSERT INTO village_doc_numbers (seq_key, last_no) VALUES (%s, %s)", {seq, last});
  return doc_no;
}

void check_typed_doc_no(Connection& c, const std::string& doc_no) {
  auto form = own_form(doc_no);
  if (!form) return;
  const long long allowed = highest_allowed(last_drawn(read_counter(c, form->seq)));
  std::string digits = form->digits;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Compared as digit strings: a sequence that fits no integer column is refused the same way.
  const std::string bound = std::to_string(allowed);
  if (digits.size() < bound.size() || (digits.size() == bound.size() && digits <= bound)) return;
  fail(400, "文号 " + doc_no + " 的序号超出编号范围（本年最大可用 " + bound + "），请更换文号");
}

bool doc_no_taken(Connection& c, const std::string& doc_no, std::optional<long long> except_id) {
  // The same comparison on both databases: ASCII case ignored (numbers are stored trimmed).
  std::string sql = c.is_sqlite() ? "SELECT id FROM village_docs WHERE doc_no = %s COLLATE NOCASE"
                                  : "SELECT id FROM village_docs WHERE doc_no = %s";
  db::Args args = {doc_no};
  if (except_id) {
    sql += " AND id <> %s";
    args.push_back(*except_id);
  }
  return c.one(sql + " LIMIT 1", args).has_value();
}

}  // namespace velso::api::docs
