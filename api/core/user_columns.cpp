#include "api/core/user_columns.hpp"

namespace velso::api {

namespace {

struct UserColumn {
  const char* name;
  const char* sqlite_stmt;
  const char* mysql_stmt;
};

const UserColumn kUserColumns[] = {
    {"committee_member_id", "ALTER TABLE users ADD COLUMN committee_member_id INTEGER DEFAULT NULL",
     "ALTER TABLE users ADD COLUMN committee_member_id INT UNSIGNED DEFAULT NULL COMMENT '绑定村干部'"},
    {"is_reimburse_clerk", "ALTER TABLE users ADD COLUMN is_reimburse_clerk INTEGER NOT NULL DEFAULT 0",
     "ALTER TABLE users ADD COLUMN is_reimburse_clerk TINYINT(1) NOT NULL DEFAULT 0 COMMENT '报账员'"},
    {"portal_pin_hash", "ALTER TABLE users ADD COLUMN portal_pin_hash VARCHAR(255) NOT NULL DEFAULT ''",
     "ALTER TABLE users ADD COLUMN portal_pin_hash VARCHAR(255) NOT NULL DEFAULT '' COMMENT '账本/报账二次密码'"},
    // When the password last changed (Unix milliseconds); kept for older backups.
    {"password_changed_ms", "ALTER TABLE users ADD COLUMN password_changed_ms INTEGER NOT NULL DEFAULT 0",
     "ALTER TABLE users ADD COLUMN password_changed_ms BIGINT NOT NULL DEFAULT 0 COMMENT '密码修改时间（毫秒）'"},
    // Raised by a password change or a stop: older tokens of the account are refused.
    {"token_generation", "ALTER TABLE users ADD COLUMN token_generation INTEGER NOT NULL DEFAULT 0",
     "ALTER TABLE users ADD COLUMN token_generation BIGINT NOT NULL DEFAULT 0 COMMENT '令牌代次'"},
    // Raised by a change of the second password: older unlock tokens are refused.
    {"pin_generation", "ALTER TABLE users ADD COLUMN pin_generation INTEGER NOT NULL DEFAULT 0",
     "ALTER TABLE users ADD COLUMN pin_generation BIGINT NOT NULL DEFAULT 0 COMMENT '二次密码代次'"},
};

}  // namespace

void ensure_user_columns(db::Connection& c) {
  for (const auto& col : kUserColumns) {
    if (c.try_exec(std::string("SELECT ") + col.name + " FROM users LIMIT 1")) continue;
    const char* first = c.is_sqlite() ? col.sqlite_stmt : col.mysql_stmt;
    const char* second = c.is_sqlite() ? col.mysql_stmt : col.sqlite_stmt;
    if (!c.try_exec(first)) c.try_exec(second);
  }
  try {
    auto flag = c.query("SELECT v FROM app_settings WHERE k=%s", {"reimburse_clerk_flag_v1"});
    if (!flag.empty()) return;
    c.exec("UPDATE users SET is_reimburse_clerk=1 WHERE role='admin' AND (is_reimburse_clerk=0 OR is_reimburse_clerk IS NULL)");
    if (!c.try_exec("INSERT INTO app_settings (k, v) VALUES (%s, %s)", {"reimburse_clerk_flag_v1", "1"}))
      c.try_exec("INSERT IGNORE INTO app_settings (k, v) VALUES (%s, %s)", {"reimburse_clerk_flag_v1", "1"});
  } catch (...) {
    // An unreadable setting counts as done.
  }
}

}  // namespace velso::api
