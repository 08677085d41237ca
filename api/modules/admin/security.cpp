// Security status and the token signing key. The key is stored as the
// jwt_secret setting and handed to the services at once, so every worker
// signs and checks with it from the next request; it is never returned or logged.
#include <openssl/rand.h>

#include <stdexcept>

#include "api/core/token_generations.hpp"
#include "api/modules/admin/admin.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::admin {

// Nine characters; make_rotated_key adds 32 more, which gives a key of 41.
const char* const kRotatedKeyPrefix = "velso-jwt";

// Compared in full with the stripped key, so a longer key that merely contains one of these is
// accepted.
const std::vector<std::string>& placeholder_keys() {
  static const std::vector<std::string> keys = {"change-me-to-a-long-random-secret", "velso-sample-jwt-secret-key"};
  return keys;
}

std::string make_rotated_key() {
  unsigned char raw[24];
  // Without this check a failed call would leave raw uninitialised and the key would be built from
  // whatever the stack held.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random bytes unavailable");
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = kRotatedKeyPrefix;
  for (size_t i = 0; i < sizeof raw; i += 3) {
    // Three bytes form one 24-bit number, read as four 6-bit indexes from the top. Bytes 0x00 0x10
    // 0x83 give the indexes 0, 1, 2, 3 and thus "ABCD". The size of raw must stay a multiple of 3,
    // or raw[i + 2] would read past its end; 24 bytes need no padding.
    unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

std::string fresh_signing_key(db::Connection& c, const Services& s) {
  const std::string& configured = s.config().jwt_secret;
  if (!configured.empty()) {
    c.exec("DELETE FROM app_settings WHERE k = %s", {"jwt_secret"});
    return configured;
  }
  std::string key = make_rotated_key();
  write_setting(c, "jwt_secret", key);
  return key;
}

long long refuse_earlier_tokens(db::Connection& c) {
  write_setting(c, kTokensValidAfterSetting, std::to_string(clock::now_unix_ms()));
  return raise_database_generation(c);
}

namespace {

namespace F = http::F;

// The length here is that of the text as sent; the handler strips the key and measures it again,
// so 10 characters padded with blanks to 16 are still refused.
const http::Model kJwtIn("JwtIn", {F::str("secret").required().not_null().min_length(16).max_length(4096)});

// Stores the key, then makes it the signing key of the process.
void install_key(Services& s, const std::string& key) {
  // Servers sharing the database may still hold the old key: the generation ends its tokens there too.
  s.tx([&](Connection& conn) {
    write_setting(conn, "jwt_secret", key);
    raise_database_generation(conn);
  });
  // Reached only when the unit of work has returned. If it throws, the process keeps the old key
  // instead of signing with one that was not stored.
  s.set_secret(key);
}

}  // namespace

void declare_security_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/security/status", {.guard = Guard::user}, [](Ctx& c) {
    const long long uid = c.me().id;
    struct Row {
      json hash;
      std::string jwt, last_backup, interval;
    };
    Row r = c.s.tx([&](Connection& conn) {
      return Row{conn.scalar("SELECT password_hash FROM users WHERE id=%s", {uid}), read_setting(conn, "jwt_secret"),
                 read_setting(conn, "last_backup_at"), read_setting(conn, "backup_interval_hours")};
    });
    const std::string initial = c.s.initial_admin_password();
    // Tests the caller's own hash, whatever the account, against the initial password. With no
    // initial password or no stored hash the verification is skipped and the answer is false.
    bool must_change = !initial.empty() && r.hash.is_string() && c.s.verify_password(initial, r.hash.get<std::string>());
    long long hours = 24;
    std::string t = text::strip(r.interval);
    // Fewer than 10 digits means at most 999999999, so stoll can't overflow. "48" gives 48, while
    // "2.5" or "1234567890" keeps the default of 24.
    if (text::is_ascii_digits(t) && t.size() < 10) hours = std::stoll(t);
    return ok({{"must_change_password", must_change},
               {"jwt_customized", !text::strip(r.jwt).empty()},
               {"last_backup_at", r.last_backup},
               {"backup_interval_hours", hours}});
  });

  // Captures s by reference, so the services must outlive the registered routes.
  declare(app, s, "PUT", "/api/security/jwt", {.guard = Guard::admin, .body = &kJwtIn}, [&s](Ctx& c) {
    std::string key = text::strip(c.body.str("secret"));
    if (text::utf8_length(key) < 16) fail(400, "密钥至少 16 位");
    for (const auto& p : placeholder_keys())
      if (key == p) fail(400, "请勿使用占位密钥");
    install_key(s, key);
    c.s.write_log(c.me().id, "update", "settings", std::nullopt, "jwt_secret");
    return ok({{"ok", true}, {"hint", "新密钥已生效，已签发令牌将在过期后失效"}});
  });

  declare(app, s, "POST", "/api/security/jwt/rotate", {.guard = Guard::admin}, [&s](Ctx& c) {
    install_key(s, make_rotated_key());
    c.s.write_log(c.me().id, "update", "settings", std::nullopt, "jwt_rotate");
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::admin
