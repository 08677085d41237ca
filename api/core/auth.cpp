/*
 * Hashes and checks passwords, signs and reads HS256 tokens, and makes random hex strings. A
 * bcrypt hash carries its own cost and salt, so checking a password means hashing it again with
 * the stored hash as the setting. Token claims are sorted by JSON type into the maps of
 * TokenClaims, and VerifiedTokens keeps decoded results in a map under a mutex. The functions that
 * create something throw when a library call fails, while the checking ones answer false or
 * nothing for bad input.
 */
#include "api/core/auth.hpp"

#include <crypt.h>
#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velso::api {

namespace {
// A value outside 4 to 12 is ignored, not clamped: "3", "20" and "abc" (read as 0) all give 12.
int bcrypt_cost() {
  const char* env = std::getenv("VELSO_BCRYPT_COST");
  if (env && *env) {
    int c = std::atoi(env);
    if (c >= 4 && c <= 12) return c;
  }
  return 12;
}
}  // namespace

std::string bcrypt_hash(const std::string& plain) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", bcrypt_cost(), nullptr, 0, salt, sizeof salt))
    throw std::runtime_error("bcrypt salt generation failed");
  // crypt_data is tens of kilobytes, so it lives on the heap rather than the stack; libxcrypt
  // wants it zeroed before its first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_rn(plain.c_str(), salt, data.get(), sizeof(crypt_data));
  if (!h || h[0] != '$') throw std::runtime_error("bcrypt hashing failed");
  return h;
}

bool bcrypt_verify(const std::string& plain, const std::string& hash) {
  // Seven characters is the length of a prefix such as "$2b$12$", so the indexes up to 5 read
  // below stay inside the string.
  if (hash.size() < 7 || hash.rfind("$2", 0) != 0) return false;
  // A cost past the bound is never computed (2^31 rounds hold a core for hours).
  if (hash[3] != '$' || hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' ||
      (hash[4] - '0') * 10 + (hash[5] - '0') > kBcryptMaxCost)
    return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_rn(plain.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (!h || h[0] != '$') return false;
  size_t n = std::strlen(h);
  // The lengths are compared first so that CRYPTO_memcmp reads n bytes within both strings; its
  // running time does not depend on where they differ.
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

bool bcrypt_hash_usable(std::string_view hash) {
  static constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The 60 characters are 7 of prefix, 22 of salt (7 to 28) and 31 of checksum (29 to 59). The
  // salt's 132 bits hold 128, leaving 4 spare, hence % 16 below; the checksum's 186 hold 184,
  // leaving 2, hence % 4.
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" || std::string_view("abxy").find(hash[2]) == std::string_view::npos ||
      hash[3] != '$' || hash[6] != '$')
    return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > kBcryptMaxCost) return false;
  for (char ch : hash.substr(7))
    if (kAlphabet.find(ch) == std::string_view::npos) return false;
  // The last character of the salt (22 characters for 16 bytes) and of the
  // checksum (31 for 23 bytes) carry unused low bits: crypt makes them zero,
  // so a hash with them set is never matched.
  return kAlphabet.find(hash[28]) % 16 == 0 && kAlphabet.find(hash[59]) % 4 == 0;
}

// No expiry is added here: the caller must put "exp" among the claims, or jwt_decode_hs256 will
// refuse the token.
std::string jwt_encode_hs256(const std::string& key, const TokenClaims& claims) {
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) throw std::runtime_error("jwt_new failed");
  std::unique_ptr<jwt_t, decltype(&jwt_free)> j(raw, &jwt_free);
  for (const auto& [k, v] : claims.text) jwt_add_grant(j.get(), k.c_str(), v.c_str());
  for (const auto& [k, v] : claims.ints) jwt_add_grant_int(j.get(), k.c_str(), v);
  // Fractional numbers go in as one JSON object, since the two grant calls above take only text
  // and integers.
  if (!claims.reals.empty()) {
    nlohmann::json reals = nlohmann::json::object();
    for (const auto& [k, v] : claims.reals) reals[k] = v;
    if (jwt_add_grants_json(j.get(), reals.dump().c_str()) != 0) throw std::runtime_error("jwt claims failed");
  }
  if (jwt_set_alg(j.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) != 0)
    throw std::runtime_error("jwt_set_alg failed");
  char* out = jwt_encode_str(j.get());
  if (!out) throw std::runtime_error("jwt encoding failed");
  std::string token(out);
  std::free(out);
  return token;
}

std::optional<TokenClaims> jwt_decode_hs256(const std::string& key, const std::string& token, long long now_unix) {
  if (token.empty() || key.empty()) return std::nullopt;
  jwt_t* raw = nullptr;
  if (jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) != 0 || !raw)
    return std::nullopt;
  std::unique_ptr<jwt_t, decltype(&jwt_free)> j(raw, &jwt_free);
  // The token's own header names the algorithm, so a valid signature is not enough; anything but
  // HS256 is turned away here.
  if (jwt_get_alg(j.get()) != JWT_ALG_HS256) return std::nullopt;
  char* grants = jwt_get_grants_json(j.get(), nullptr);
  if (!grants) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which the is_object() test also
  // rejects.
  nlohmann::json g = nlohmann::json::parse(grants, nullptr, false);
  std::free(grants);
  if (!g.is_object()) return std::nullopt;
  auto exp = g.find("exp");
  if (exp == g.end() || !exp->is_number()) return std::nullopt;
  // A token is already expired in the second its exp names: exp 100 fails at now_unix 100, while
  // 100.5 still passes.
  if (exp->get<double>() <= static_cast<double>(now_unix)) return std::nullopt;
  TokenClaims c;
  for (auto it = g.begin(); it != g.end(); ++it) {
    if (it->is_string()) c.text[it.key()] = it->get<std::string>();
    else if (it->is_number_integer() || it->is_number_unsigned()) c.ints[it.key()] = it->get<long long>();
    else if (it->is_number_float()) {
      const double v = it->get<double>();
      // The negated test also skips NaN. A kept value goes into both maps: 1.5 becomes 1 in ints
      // and 1.5 in reals.
      if (!(std::fabs(v) < 9e18)) continue;  // no claim of ours comes near; keeps the cast defined
      c.ints[it.key()] = static_cast<long long>(v);
      c.reals[it.key()] = v;
    }
  }
  return c;
}

// Verification runs outside the lock, so two threads may verify the same new token at once; the
// later insert simply replaces the earlier one. A token kept under a different key is verified
// afresh.
std::optional<TokenClaims> VerifiedTokens::decode(const std::string& key, const std::string& token, long long now_unix) {
  if (token.empty() || key.empty()) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    auto it = kept_.find(token);
    if (it != kept_.end() && it->second.key == key) {
      if (it->second.exp > static_cast<double>(now_unix)) return it->second.claims;
      kept_.erase(it);
      return std::nullopt;
    }
  }
  auto claims = jwt_decode_hs256(key, token, now_unix);
  if (!claims) return claims;
  // Kept with its expiry read back as the decode judged it; a token whose
  // expiry the claims do not hold as it was (far out of range) is not kept.
  double exp = 0;
  // reals is asked first because ints holds the cut value: an exp of 100.5 would look expired at
  // 100 if read from ints.
  if (auto real = claims->reals.find("exp"); real != claims->reals.end())
    exp = real->second;
  else if (auto n = claims->ints.find("exp"); n != claims->ints.end())
    exp = static_cast<double>(n->second);
  if (!(exp > static_cast<double>(now_unix))) return claims;
  std::lock_guard lk(mu_);
  // Dropping everything costs only a new verification for tokens that come again.
  if (kept_.size() >= kKept) kept_.clear();
  kept_.insert_or_assign(token, Entry{key, exp, *claims});
  return claims;
}

// Each byte gives two digits, high half first, so 32 bytes make 64 characters.
std::string random_hex(size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("random bytes unavailable");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace velso::api
