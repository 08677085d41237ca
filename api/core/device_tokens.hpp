// Device tokens: handed out by every successful login, kept by the client
// per account name. A login that brings a valid one of its account is not
// held by the account-wide delay (the owner on a PC she logged in from
// before), only by the per-address count and by the token's own wrong
// passwords: the fifth in a row voids it. The database keeps only the
// SHA-256 of each token, so every server on it knows them all.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "api/db/db.hpp"

namespace velso::api {

class DeviceTokens {
 public:
  static constexpr int kWrongMax = 5;
  static constexpr long long kKeptPerAccount = 20;

  explicit DeviceTokens(std::function<db::ConnPtr()> connect) : connect_(std::move(connect)) {}

  // Before the password is compared: true when the token is a valid one of
  // the account; the try then counts as wrong at once (one of kWrongMax),
  // and exactly one of release() (no check happened), succeeded() or
  // failed() follows.
  bool claim(const std::string& account, const std::string& token);
  void release(const std::string& token);
  void succeeded(const std::string& token);
  void failed(const std::string& token);
  // A new token of the account (the oldest beyond kKeptPerAccount are
  // dropped); empty when the database failed.
  std::string issue(const std::string& account);

 private:
  // Runs f in a unit of work of its own with the table made; false when the database failed.
  bool with_table(const std::function<void(db::Connection&)>& f);

  std::function<db::ConnPtr()> connect_;
  std::once_flag table_once_;
  std::atomic<bool> table_ok_{false};
};

}  // namespace velso::api
