// Document numbers "{prefix}-{year}-{NNNN}". Every number is drawn under one
// lock row held until the unit of work commits, from the highest of the
// sequence's counter and every document number of that prefix and year, so
// numbers never repeat: not between clients issuing at once, not after the
// newest document was deleted, not past numbers typed in by hand.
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

std::string draw_doc_no(Connection& c, const std::string& prefix) {
  int year = clock::today().year;
  std::string head = prefix + "-" + std::to_string(year) + "-";
  std::string seq = text::to_upper_ascii(prefix) + "-" + std::to_string(year);

  std::string counter_sql = "SELECT last_no FROM village_doc_numbers WHERE seq_key=%s";
  if (!c.is_sqlite()) counter_sql += " FOR UPDATE";
  auto counter = c.one(counter_sql, {seq});
  long long last = counter && (*counter)["last_no"].is_number() ? (*counter)["last_no"].get<long long>() : 0;
  // LIKE ignores ASCII case on both databases, so "jz-…" and "JZ-…" share one sequence.
  for (const auto& r : c.query("SELECT doc_no FROM village_docs WHERE doc_no LIKE %s ESCAPE '!'",
                               {db::contains_pattern(head).substr(1)}))
    last = std::max(last, number_after_last_dash(db::text_of(r, "doc_no")));

  std::string doc_no = format_doc_no(prefix, year, last + 1);
  while (doc_no_taken(c, doc_no, std::nullopt)) doc_no = format_doc_no(prefix, year, ++last + 1);
  ++last;
  if (counter)
    c.exec("UPDATE village_doc_numbers SET last_no=%s WHERE seq_key=%s", {last, seq});
  else
    c.exec("INSERT INTO village_doc_numbers (seq_key, last_no) VALUES (%s, %s)", {seq, last});
  return doc_no;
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
