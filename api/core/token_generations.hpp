// Generation numbers held in the database that every token carries: the
// database's (raised by a restore, a clear and a new signing key), the
// account's (raised by a password change or a stop) and the account's
// second password's. A token whose numbers are not the current ones is
// refused, whichever server issued it and whatever its clock said.
#pragma once
#include <optional>
#include <string>

#include "api/db/db.hpp"

namespace velso::api {

inline constexpr const char* kTokenGenerationSetting = "token_generation";

struct TokenGenerations {
  long long database = 0;
  long long user = 0;
  long long pin = 0;
  bool operator==(const TokenGenerations&) const = default;
};

// Columns to read with a users row (aliased u): the account's generations and
// the database's, in the same statement so that one consistent read yields them.
std::string generation_columns();
TokenGenerations generations_of(const db::Row& r);
// The current generations of one account (nothing when it is gone).
std::optional<TokenGenerations> read_generations(db::Connection& c, long long user_id);

// Raises the database's generation inside the caller's unit of work (the
// setting's row is locked until it commits); returns the new value.
long long raise_database_generation(db::Connection& c);
// Writes the database's generation (after a restore has replaced the settings).
void write_database_generation(db::Connection& c, long long generation);

}  // namespace velso::api
