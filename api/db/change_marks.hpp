// The change marks of a MySQL database: a counter per table in
// `change_marks`, moved by every unit of work that wrote the table in the
// same transaction as its rows (api/db/kept.hpp has the rule kept results
// rest on). What a statement writes is told from its text here.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velso::db {

// The counter that moves with any change the text of a statement cannot
// name a single table for; every mark includes it.
inline constexpr std::string_view kEveryTable = "*";

struct StatementWrites {
  // The table written (lower case), kEveryTable, or "" for none.
  std::string table;
  // A statement that ends the transaction before and after it runs
  // (CREATE, ALTER, DROP, RENAME, TRUNCATE of a table that is not temporary).
  bool ends_transaction = false;
};

// What a statement may change: the table of an INSERT or of an UPDATE of
// one table; every table for a DELETE or a REPLACE (the foreign keys'
// cascades reach other tables), an UPDATE of several, a change of the
// schema and any statement not known to be a read; nothing for reads, SET,
// the savepoints and temporary tables (which only their session sees).
StatementWrites statement_writes(std::string_view sql);

// The words of a text that may name a table, lower case, sorted, each once
// (quoted names without their backquotes).
std::vector<std::string> named_words(std::string_view text);

}  // namespace velso::db
