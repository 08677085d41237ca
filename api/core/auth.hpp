// Password hashing (bcrypt through libxcrypt) and HS256 tokens (libjwt,
// with the algorithm pinned and the expiry checked here).
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velso::api {

// The highest bcrypt cost computed: a hash of a higher one matches nothing.
inline constexpr int kBcryptMaxCost = 14;

// bcrypt "$2b$" at cost 12; VELSO_BCRYPT_COST (4-12) lowers it for tests.
std::string bcrypt_hash(const std::string& plain);
// False for a mismatch and for an empty or malformed hash or one of a cost
// above kBcryptMaxCost (refused without computing it).
bool bcrypt_verify(const std::string& plain, const std::string& hash);
// True when some password verifies against the hash: a bcrypt hash in the
// form crypt makes it ("$2a$", "$2b$", "$2x$" or "$2y$", a cost of 04 to
// kBcryptMaxCost, the salt and the checksum), read without computing it.
bool bcrypt_hash_usable(std::string_view hash);

struct TokenClaims {
  std::map<std::string, std::string> text;  // string claims
  std::map<std::string, long long> ints;    // integer claims (other numbers cut to integers)
  std::map<std::string, double> reals;      // numbers with a fraction, as sent
};

std::string jwt_encode_hs256(const std::string& key, const TokenClaims& claims);
// Claims of a token signed with key using HS256 and not expired at now_unix;
// nothing for any other token (bad signature, other algorithm, no or past exp).
std::optional<TokenClaims> jwt_decode_hs256(const std::string& key, const std::string& token, long long now_unix);

// jwt_decode_hs256 with the claims of tokens that verified kept: a token
// sent again with the same key is not decoded and verified again, only its
// expiry checked. At most kKept tokens, all dropped when more come.
class VerifiedTokens {
 public:
  std::optional<TokenClaims> decode(const std::string& key, const std::string& token, long long now_unix);

 private:
  static constexpr size_t kKept = 1024;
  struct Entry {
    std::string key;
    double exp;
    TokenClaims claims;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> kept_;
};

// Random bytes as lower-case hex (OpenSSL).
std::string random_hex(size_t bytes);

}  // namespace velso::api
