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

// A batch of n steps, step(i) for i in 0..n-1, each under its own savepoint:
// a failing step leaves none of its statements behind and is handed to
// failed(i, failure) while the batch goes on. SQLite keeps the batch in the
// caller's transaction (begun here, as a writer, when none is open) until
// the caller commits; MySQL commits once at the end of the batch. When the
// server rolls the whole transaction back (a deadlock), the steps done so
// far went with it: lost() is called and the batch runs again from its
// first step, each step then committed on its own, so that step(i) and
// failed(i) may be called again for an i and the last call tells what stayed.
template <class Step, class Failed, class Lost>
void savepoint_batch(Connection& conn, size_t n, Step&& step, Failed&& failed, Lost&& lost) {
  detail::begin_writer(conn);
  for (size_t i = 0; i < n; ++i) {
    bool kept = true;
    auto one = [&] { step(i); };
    std::exception_ptr failure = detail::under_savepoint(conn, one, kept);
    if (!kept && !conn.is_sqlite()) {
      try {
        conn.rollback();
      } catch (...) {
      }
      lost();
      for (size_t j = 0; j < n; ++j) {
        auto again = [&] { step(j); };
        try {
          savepoint_step(conn, again);
        } catch (const std::exception& e) {
          failed(j, e);
        }
      }
      return;
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        failed(i, e);
      }
    }
  }
  if (!conn.is_sqlite()) conn.commit();
}

}  // namespace velso::db
