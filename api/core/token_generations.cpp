/*
 * Reads and raises the generation counters kept in app_settings and users. A row selected with the
 * column list built here goes through generations_of, which turns it into the three numbers.
 * Raising the database's number reads the setting, adds one and upserts it on the same connection.
 */
#include "api/core/token_generations.hpp"

#include <optional>

#include "util/text.hpp"

namespace velso::api {

namespace {

long long generation_number(const db::Row& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_string()) {
    const std::string t = text::strip(it->get<std::string>());
    // Fewer than 18 digits fit a long long, so std::stoll cannot overflow here; "12a" falls
    // through to 0.
    if (text::is_ascii_digits(t) && t.size() < 18) return std::stoll(t);
  }
  return 0;
}

}  // namespace

std::string generation_columns() {
  return std::string("u.token_generation, u.pin_generation, (SELECT v FROM app_settings WHERE k = '") +
         kTokenGenerationSetting + "') AS db_generation";
}

TokenGenerations generations_of(const db::Row& r) {
  return {generation_number(r, "db_generation"), generation_number(r, "token_generation"), generation_number(r, "pin_generation")};
}

std::optional<TokenGenerations> read_generations(db::Connection& c, long long user_id) {
  auto row = c.one("SELECT " + generation_columns() + " FROM users u WHERE u.id = %s", {user_id});
  if (!row) return std::nullopt;
  return generations_of(*row);
}

long long raise_database_generation(db::Connection& c) {
  // SQLite has no FOR UPDATE clause; elsewhere the row lock keeps a second raise from reading the
  // same number before this one commits.
  const std::string lock = c.is_sqlite() ? "" : " FOR UPDATE";
  auto row = c.one("SELECT v AS db_generation FROM app_settings WHERE k = %s" + lock, {kTokenGenerationSetting});
  // A missing row counts as 0, so the first raise writes 1.
  const long long next = (row ? generation_number(*row, "db_generation") : 0) + 1;
  write_database_generation(c, next);
  return next;
}

void write_database_generation(db::Connection& c, long long generation) {
  c.exec("INSERT INTO app_settings (k, v) VALUES (%s,%s) ON DUPLICATE KEY UPDATE v=VALUES(v)",
         {kTokenGenerationSetting, std::to_string(generation)});
}

}  // namespace velso::api
