// One step of a longer unit of work whose failure leaves none of its
// statements behind: a savepoint around it on both databases.
#pragma once
#include "api/db/db.hpp"

namespace velso::db {

// SQLite keeps the steps in the caller's transaction (begun here, as a
// writer, when none is open) until the caller commits; MySQL commits after
// each step, so that a transaction the server rolls back whole (a deadlock)
// never takes earlier steps with it.
template <class F>
void savepoint_step(Connection& conn, F&& step) {
  if (conn.is_sqlite() && !conn.in_transaction()) conn.exec("BEGIN IMMEDIATE");
  conn.exec("SAVEPOINT step");
  try {
    step();
    conn.exec("RELEASE SAVEPOINT step");
  } catch (...) {
    try {
      conn.exec("ROLLBACK TO SAVEPOINT step");
      conn.exec("RELEASE SAVEPOINT step");
      if (!conn.is_sqlite()) conn.commit();
    } catch (...) {
    }
    throw;
  }
  if (!conn.is_sqlite()) conn.commit();
}

}  // namespace velso::db
