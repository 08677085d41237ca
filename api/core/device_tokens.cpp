/*
 * Issues random login tokens and counts wrong passwords against each one in the login_devices
 * table, with no copy in memory. claim() books a wrong try before the password is compared;
 * release() takes it back, succeeded() sets the count to zero, and failed() deletes the row once
 * the count is full. Each of them finds the row by the token's SHA-256 and runs in its own
 * connection and commit through with_table().
 */
#include "api/core/device_tokens.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "api/core/auth.hpp"
#include "util/clock.hpp"

namespace velso::api {

namespace {

constexpr const char* kMysqlDeviceTable =
    "CREATE TABLE IF NOT EXISTS `login_devices` ("
    "`token_hash` CHAR(64) NOT NULL PRIMARY KEY,"
    "`account` VARCHAR(191) NOT NULL,"
    "`wrong` INT NOT NULL DEFAULT 0,"
    "`created_ms` BIGINT NOT NULL DEFAULT 0,"
    "KEY `idx_login_devices_account` (`account`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
constexpr const char* kSqliteDeviceTable =
    "CREATE TABLE IF NOT EXISTS login_devices ("
    "token_hash CHAR(64) NOT NULL PRIMARY KEY,"
    "account VARCHAR(191) NOT NULL,"
    "wrong INTEGER NOT NULL DEFAULT 0,"
    "created_ms INTEGER NOT NULL DEFAULT 0)";

// Tokens are 64 hex digits; anything else is no token of ours.
bool device_token_form(const std::string& token) {
  // This is exactly what random_hex(32) produces; upper-case digits are refused.
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The 32 bytes of SHA-256 become 64 hex digits, the width of token_hash. Callers hash inside the
// function they pass to with_table(), so a throw here ends as a database failure would.
std::string device_token_hash(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace

bool DeviceTokens::with_table(const std::function<void(db::Connection&)>& f) {
  try {
    auto c = connect_();
    std::call_once(table_once_, [&] {
      table_ok_ = c->try_exec(c->is_sqlite() ? kSqliteDeviceTable : kMysqlDeviceTable);
      // The MySQL statement declares this index within the table. Its result is not checked,
      // because the queries work without it, only slower.
      if (table_ok_ && c->is_sqlite())
        c->try_exec("CREATE INDEX IF NOT EXISTS idx_login_devices_account ON login_devices (account)");
      c->commit();
    });
    if (!table_ok_) return false;
    f(*c);
    c->commit();
    return true;
  } catch (...) {
    return false;
  }
}

bool DeviceTokens::claim(const std::string& account, const std::string& token) {
  if (!device_token_form(token)) return false;
  bool valid = false;
  with_table([&](db::Connection& c) {
    // Test and count are one statement, so parallel claims cannot share the last place. At wrong =
    // 4 one claim raises it to 5 and matches one row; the next matches none.
    valid = c.exec("UPDATE login_devices SET wrong = wrong + 1 WHERE token_hash=%s AND account=%s AND wrong < %s",
                   {device_token_hash(token), account, kWrongMax})
                .rowcount == 1;
  });
  return valid;
}

void DeviceTokens::release(const std::string& token) {
  with_table([&](db::Connection& c) {
    // The bound keeps the count from going negative when a parallel login has just set it to zero.
    c.exec("UPDATE login_devices SET wrong = wrong - 1 WHERE token_hash=%s AND wrong > 0", {device_token_hash(token)});
  });
}

void DeviceTokens::succeeded(const std::string& token) {
  with_table([&](db::Connection& c) { c.exec("UPDATE login_devices SET wrong = 0 WHERE token_hash=%s", {device_token_hash(token)}); });
}

void DeviceTokens::failed(const std::string& token) {
  with_table([&](db::Connection& c) {
    c.exec("DELETE FROM login_devices WHERE token_hash=%s AND wrong >= %s", {device_token_hash(token), kWrongMax});
  });
}

std::string DeviceTokens::issue(const std::string& account) {
  const std::string token = random_hex(32);
  const bool stored = with_table([&](db::Connection& c) {
    c.exec("INSERT INTO login_devices (token_hash, account, wrong, created_ms) VALUES (%s, %s, 0, %s)",
           {device_token_hash(token), account, clock::now_unix_ms()});
    // The offset of 19 picks the twentieth newest row, or none if there are fewer. Only strictly
    // older rows are deleted, so rows sharing its millisecond stay.
    auto oldest_kept = c.one("SELECT created_ms FROM login_devices WHERE account=%s ORDER BY created_ms DESC LIMIT 1 OFFSET " +
                                 std::to_string(kKeptPerAccount - 1),
                             {account});
    if (oldest_kept)
      c.exec("DELETE FROM login_devices WHERE account=%s AND created_ms < %s", {account, (*oldest_kept)["created_ms"]});
  });
  // The token is returned only after its row is committed; the table holds just the hash, so it
  // cannot be read back later.
  return stored ? token : "";
}

}  // namespace velso::api
