// Steps of a longer unit of work whose failure leaves none of their
// statements behind: a savepoint around each step on both databases.
#pragma once
#include <exception>

#include "api/db/db.hpp"

namespace velso::db {

namespace detail {

inline void begin_writer(Connection& conn) {
  if (conn.is_sqlite() && !conn.in_transaction()) conn.exec("BEGIN IMMEDIATE");
}

// Runs the step under the savepoint "step". On failure the step's statements
// are rolled back and the failure is returned; kept is then false when the
// transaction itself was gone (MySQL rolls back the whole transaction of a
// deadlock, and its savepoints with it).
template <class F>
std::exception_ptr under_savepoint(Connection& conn, F& step, bool& kept) {
  kept = true;
  conn.exec("SAVEPOINT step");
  try {
    step();
    // MySQL replaces a savepoint by the next of its name and drops it at the
    // commit: releasing it would be one more round trip a step.
    if (conn.is_sqlite()) conn.exec("RELEASE SAVEPOINT step");
    return nullptr;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    try {
      conn.exec("ROLLBACK TO SAVEPOINT step");
      conn.exec("RELEASE SAVEPOINT step");
    } catch (...) {
      kept = false;
    }
    return failure;
  }
}

}  // namespace detail

// A lock wait or deadlock ends a step for a reason that is not the step's:
// MySQL's 1205 and 1213, SQLite's busy and locked codes.
inline bool is_lock_failure(const Connection& conn, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return conn.is_sqlite() ? (e.code & 0xff) == 5 || (e.code & 0xff) == 6 : e.code == 1205 || e.code == 1213;
  } catch (...) {
  }
  return false;
}

// SQLite keeps the steps in the caller's transaction (begun here, as a
// writer, when none is open) until the caller commits; MySQL commits after
// each step, so that a transaction the server rolls back whole (a deadlock)
// never takes earlier steps with it.
template <class F>
void savepoint_step(Connection& conn, F&& step) {
  detail::begin_writer(conn);
  bool kept = true;
  std::exception_ptr failure = detail::under_savepoint(conn, step, kept);
  if (!conn.is_sqlite()) {
    try {
      conn.commit();
    } catch (...) {
      if (!failure) throw;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// A batch of n steps, step(i) for i in 0..n-1, each under its own savepoint
// in the caller's unit of work (begun here, as a writer, on SQLite when none
// is open): a failing step leaves none of its statements behind and is
// handed to failed(i, failure) while the batch goes on; nothing is
// committed, so the unit stays all or nothing. When the server rolled the
// whole transaction back (a deadlock), the steps done so far went with it,
// and a lock wait is no fault of the step: the failure is thrown, for the
// unit of work to fail or run again whole.
template <class Step, class Failed>
void savepoint_batch(Connection& conn, size_t n, Step&& step, Failed&& failed) {
  detail::begin_writer(conn);
  for (size_t i = 0; i < n; ++i) {
    bool kept = true;
    auto one = [&] { step(i); };
    std::exception_ptr failure = detail::under_savepoint(conn, one, kept);
    if (!failure) continue;
    if (!kept || is_lock_failure(conn, failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failed(i, e);
    }
  }
}

}  // namespace velso::db
