// Steps of a longer unit of work whose failure leaves none of their
// statements behind: a savepoint around each step on both databases.
#pragma once
#include <exception>
#include <string>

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
std::exception_ptr under_savepoint(Connection& conn, F& step, bool& kept, const std::string& name = "step") {
  kept = true;
  conn.exec("SAVEPOINT " + name);
  try {
    step();
    // MySQL replaces a savepoint by the next of its name and drops it at the
    // commit: releasing it would be one more round trip a step.
    if (conn.is_sqlite()) conn.exec("RELEASE SAVEPOINT " + name);
    return nullptr;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    try {
      conn.exec("ROLLBACK TO SAVEPOINT " + name);
      conn.exec("RELEASE SAVEPOINT " + name);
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
// never takes earlier steps with it. A step that begins with nothing
// pending and fails so (the transaction lost) has lost only itself, which
// its failure tells: the connection is then ready for the next step
// (lost_transaction cleared).
template <class F>
void savepoint_step(Connection& conn, F&& step) {
  detail::begin_writer(conn);
  const bool alone = !conn.is_sqlite() && !conn.in_transaction();
  bool kept = true;
  std::exception_ptr failure = detail::under_savepoint(conn, step, kept);
  if (!conn.is_sqlite()) {
    try {
      if (failure && alone && conn.lost_transaction())
        conn.rollback();
      else
        conn.commit();
    } catch (...) {
      if (!failure) throw;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// A step of the caller's unit of work whose failure must not undo the rest
// of it (a follow-up of the unit's own write): its statements are rolled
// back and the failure swallowed. A failure that lost the transaction is
// left for the unit's commit to report.
template <class F>
void quiet_step(Connection& conn, F&& step) {
  bool kept = true;
  try {
    (void)detail::under_savepoint(conn, step, kept, "quiet");
  } catch (...) {
  }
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

// The n steps and then finish() under one savepoint, as one piece (a batch
// of rows whose own INSERTs finish() writes as one statement). When any of
// it fails, the piece is rolled back, undone() is told, and the steps run
// again as savepoint_batch runs them: a failing step is still handed over
// alone. A lost transaction or a lock failure is thrown.
template <class Step, class Finish, class Undone, class Failed>
void savepoint_batch_at_once(Connection& conn, size_t n, Step&& step, Finish&& finish, Undone&& undone,
                             Failed&& failed) {
  detail::begin_writer(conn);
  bool kept = true;
  auto all = [&] {
    for (size_t i = 0; i < n; ++i) step(i);
    finish();
  };
  std::exception_ptr failure = detail::under_savepoint(conn, all, kept, "batch");
  if (!failure) return;
  if (!kept || is_lock_failure(conn, failure)) std::rethrow_exception(failure);
  undone();
  savepoint_batch(conn, n, step, failed);
}

}  // namespace velso::db
