// Results kept while the database is unchanged, so that a list read again
// (its next page, or the same page) does not count its rows again.
//
// The rule they rest on: a result is kept under the mark its connection gave
// (Connection::unchanged_mark) before the statements that made it, and only
// when the mark is still the same after them; it is served again to a read
// whose own mark, taken before its first statement, is that mark.
// - SQLite: marks exist outside a transaction only, where reads run in
//   autocommit and each statement sees what is committed when it starts.
//   The data version moves with every commit of another connection, the
//   change count with this connection's own writes; the mark names the
//   connection, so kept results serve the connection that made them.
// - MySQL: the mark is the database's change counters (`change_marks`, a
//   counter per table, the sum of its slots), read as the unit's first statement, which starts the
//   snapshot all the unit's reads see (InnoDB's repeatable read). Every
//   unit that writes a table moves its counter in the same transaction,
//   just before it commits (api/db/change_marks.hpp tells what a statement
//   writes; a change it cannot name one table for moves the counter of
//   every table, which every mark holds; a statement that ends the
//   transaction moves that one after it too). So a snapshot's counters
//   tell exactly which commits it holds, on every server sharing the
//   database. A read's mark (Connection::mark_of) holds only the counters
//   of the tables its text names, so writes to other tables, and to other
//   databases, leave what it kept in place. The mark names the server and
//   database, so kept results serve every connection to them; a unit that
//   has written has no mark. Writes of other programs that do not move the
//   counters are not seen.
// Anything else (a transaction already under way, no mark) keeps nothing.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/db/db.hpp"

namespace velso::db {

// Kept results by key (the mark and what was read); the newest few, all
// dropped at once when more arrive.
template <class T>
class Kept {
 public:
  std::optional<T> find(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  void keep(std::string key, T value) {
    std::lock_guard lk(mu_);
    if (kept_.size() >= kMax && !kept_.count(key)) kept_.clear();
    kept_[std::move(key)] = std::move(value);
  }

 private:
  static constexpr size_t kMax = 64;
  std::mutex mu_;
  std::unordered_map<std::string, T> kept_;
};

// The key of what a statement read under a mark: the mark, the text and
// each argument (texts byte for byte).
std::string kept_key(const std::string& mark, const std::string& sql, const Args& args);

// The rows of a query of few rows (counts, aggregates, short lists), kept
// by the rule above; run as it is when the connection has no mark.
std::vector<Row> kept_query(Connection& c, const std::string& sql, const Args& args = {});
// The first column of its first row, or null.
json kept_scalar(Connection& c, const std::string& sql, const Args& args = {});

}  // namespace velso::db
