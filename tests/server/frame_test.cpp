// The server frame through real HTTP: health, login, own user, guards,
// tokens, error replies and CORS, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include "api/core/auth.hpp"
#include "util/clock.hpp"
#include "util/json_bounds.hpp"
#include "util/json_read.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;

// Checks the server from two sides. The parameterised cases send HTTP requests through the
// fixture's client to its server and compare status, headers and JSON, reaching behind the replies
// through srv for accounts, signing keys and rows. The plain cases further down need no server and
// call the token, masking, password hash and JSON functions directly. Several cases set
// environment variables, which belong to the whole process, so a value left behind is seen by
// whatever runs later in it.
class Frame : public ServerTest {};
VELSO_BOTH_BACKENDS(Frame);

TEST_P(Frame, HealthAnswersOk) {
  auto r = http().get("/api/health");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so an extra field fails here just as a wrong value does.
  EXPECT_EQ(r.body, json({{"ok", true}, {"app", "岚禾系统"}}));
}

TEST_P(Frame, LoginReturnsTokenUserAndOrg) {
  // must_change_password below is true because this value equals the password that logs in;
  // MustChangePasswordFollowsTheInstallationPassword holds the opposite cases.
  setenv("VELSO_INITIAL_ADMIN_PASSWORD", "admin-pass-1", 1);
  // The blanks around the name are part of the check: the reply has to name the user "admin".
  // Passwords get no such trimming, as the last case of LoginRefusalsShareOneText shows.
  auto r = http().post("/api/login", {{"username", "  admin "}, {"password", "admin-pass-1"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body["token"].get<std::string>().empty());
  EXPECT_EQ(r.body["user"], json({{"id", 1}, {"username", "admin"}, {"display_name", "系统管理员"}, {"role", "admin"},
                                  {"is_reimburse_clerk", true}, {"has_portal_pin", false}}));
  EXPECT_EQ(r.body["must_change_password"], true);
  EXPECT_EQ(r.body["org"]["village_name"], "本村（单机版）");
  EXPECT_EQ(r.body["org"]["display_title"], "本村（单机版）");
  EXPECT_EQ(r.body["org"]["subtitle"], "岚禾系统");
  EXPECT_EQ(r.body["org"]["office_lat"], nullptr);
  EXPECT_EQ(r.body["org"]["office_label"], "村委会");
  unsetenv("VELSO_INITIAL_ADMIN_PASSWORD");

  // The login was logged after the request's own connection closed.
  auto c = srv->connect();
  auto rows = c->query("SELECT user_id, action, target_type, target_id FROM op_logs");
  // One login leaves exactly one row. The ASSERT ends the test on an empty result, before rows[0]
  // is read.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["action"], "login");
  EXPECT_EQ(rows[0]["target_type"], "user");
  EXPECT_EQ(rows[0]["target_id"], 1);
}

// A wrong password, an unknown name, a stopped account and a password with a leading blank get the
// same status and body, so the reply does not tell which of them it was.
TEST_P(Frame, LoginRefusalsShareOneText) {
  // This account later logs in with its right password, so only its being stopped can cause the
  // refusal.
  srv->add_user("stopped", "pw-123456", "staff", 0);
  struct Case {
    const char* user;
    const char* pass;
  } cases[] = {{"admin", "wrong"}, {"nobody", "admin-pass-1"}, {"stopped", "pw-123456"}, {"admin", " admin-pass-1"}};
  for (const auto& k : cases) {
    auto r = http().post("/api/login", {{"username", k.user}, {"password", k.pass}});
    EXPECT_EQ(r.status, 400) << k.user;
    EXPECT_EQ(r.body, json({{"detail", "账号或密码错误"}})) << k.user;
  }
}

TEST_P(Frame, MustChangePasswordFollowsTheInstallationPassword) {
  unsetenv("VELSO_INITIAL_ADMIN_PASSWORD");
  setenv("LOCALAPPDATA", srv->database().dir.c_str(), 1);  // no stored initial password here
  auto r = http().post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}});
  EXPECT_EQ(r.body["must_change_password"], false);
  // Only the variable changes between the two logins. A value that differs from the password in
  // use has to give the same answer as no value at all.
  setenv("VELSO_INITIAL_ADMIN_PASSWORD", "something-else", 1);
  r = http().post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}});
  EXPECT_EQ(r.body["must_change_password"], false);
  unsetenv("VELSO_INITIAL_ADMIN_PASSWORD");
  unsetenv("LOCALAPPDATA");
}

TEST_P(Frame, MeAndTokenChecks) {
  std::string token = srv->admin_token();
  auto me = http().get("/api/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["username"], "admin");

  auto& s = srv->services();
  // Signs chosen claims with a chosen key, so that a case can be wrong in one point only: "other
  // key" has a good sub and an hour left, while "expired" has the right key and an exp ten seconds
  // in the past.
  auto forge = [&](const std::string& key, std::map<std::string, std::string> text, long long exp_offset) {
    velso::api::TokenClaims c;
    c.text = std::move(text);
    c.ints["exp"] = velso::clock::now_unix() + exp_offset;
    return velso::api::jwt_encode_hs256(key, c);
  };
  // The texts mark how far a request got: no bearer token at all, a token whose signature, expiry
  // or sub is refused, and a valid token whose user 999 does not exist.
  struct Case {
    std::string name, auth, detail;
  } cases[] = {
      {"no header", "", "未登录"},
      {"empty bearer", "Bearer ", "未登录"},
      {"other scheme", "Basic abc", "未登录"},
      {"garbage", "Bearer abc.def.ghi", "登录已失效"},
      {"other key", "Bearer " + forge("another-key", {{"sub", "1"}}, 3600), "登录已失效"},
      {"expired", "Bearer " + forge(s.get_secret(), {{"sub", "1"}}, -10), "登录已失效"},
      {"sub not a number", "Bearer " + forge(s.get_secret(), {{"sub", "abc"}}, 3600), "登录已失效"},
      {"no sub", "Bearer " + forge(s.get_secret(), {{"username", "admin"}}, 3600), "登录已失效"},
      {"unknown user", "Bearer " + forge(s.get_secret(), {{"sub", "999"}}, 3600), "账号不可用"},
  };
  for (const auto& k : cases) {
    std::multimap<std::string, std::string> h;
    // An empty auth means that no Authorization header is sent, not one with an empty value.
    if (!k.auth.empty()) h.emplace("Authorization", k.auth);
    auto r = http().send("GET", "/api/me", "", h);
    EXPECT_EQ(r.status, 401) << k.name;
    EXPECT_EQ(r.body, json({{"detail", k.detail}})) << k.name;
  }
}

TEST_P(Frame, UnlockTokenIsNoLoginToken) {
  std::string token = srv->admin_token();
  auto& s = srv->services();
  velso::api::CurrentUser u;
  u.id = 1;
  // The token is bound to user 1 and to the generations u holds now; the checks below change one
  // of these at a time.
  std::string unlock = s.create_portal_unlock_token(u);
  velso::api::CurrentUser other = u;
  other.id = 2;
  EXPECT_TRUE(s.verify_portal_unlock_token(unlock, u));
  EXPECT_FALSE(s.verify_portal_unlock_token(unlock, other));
  EXPECT_FALSE(s.verify_portal_unlock_token(token, u));  // a login token is no unlock token
  // Each generation it carries must still hold.
  for (auto changed : {&velso::api::TokenGenerations::database, &velso::api::TokenGenerations::user,
                       &velso::api::TokenGenerations::pin}) {
    // Each round starts from a fresh copy of u, so exactly one generation differs and a check that
    // skipped one of the three would show.
    velso::api::CurrentUser later = u;
    later.generations.*changed += 1;
    EXPECT_FALSE(s.verify_portal_unlock_token(unlock, later));
  }
  // The other direction: an unlock token sent as a bearer token must not log anyone in, although
  // the server issued it itself.
  auto r = http().get("/api/me", unlock);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], "登录已失效");
}

TEST_P(Frame, KeyChangeAndStoppedAccountRevokeTokens) {
  long long id = srv->add_user("clerk", "pw-123456", "staff");
  std::string token = srv->login("clerk", "pw-123456");
  ASSERT_EQ(http().get("/api/me", token).status, 200);
  {
    auto c = srv->connect();
    c->exec("UPDATE users SET status=0 WHERE id=%s", {id});
    // The server reads through connections of its own, so the change has to be committed before
    // the next request can see it.
    c->commit();
  }
  // The token itself is unchanged and was accepted a moment ago; the refusal has to come from the
  // account's present status, not from claims kept since.
  auto r = http().get("/api/me", token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["detail"], "账号不可用");

  std::string admin = srv->admin_token();
  ASSERT_EQ(http().get("/api/me", admin).status, 200);  // verified once, and kept
  srv->services().set_secret("rotated-key-0123456789");
  // The token was accepted under the old key just before, so claims kept from that check must not
  // outlive the key.
  r = http().get("/api/me", admin);
  EXPECT_EQ(r.body["detail"], "登录已失效");
}

// A kept token holds only for the key it verified with and until its expiry;
// a token that differs from it in any byte is verified on its own.
TEST(VerifiedTokens, KeptClaimsHoldForTheirKeyUntilExpiry) {
  const std::string key = "key-0123456789abcdef";
  const long long now = velso::clock::now_unix();
  velso::api::TokenClaims c;
  c.text["sub"] = "7";
  c.ints["exp"] = now + 60;
  const std::string token = velso::api::jwt_encode_hs256(key, c);
  std::string tampered = token;
  // The replacement always differs from the old character. An HS256 signature is 32 bytes, written
  // as 43 base64url characters, so the last one has two spare bits: turning A into B changes only
  // those, and a decoder that ignored them would still accept the token.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  velso::api::VerifiedTokens kept;
  // Fills the store that all the cases below share; their order therefore matters.
  ASSERT_TRUE(kept.decode(key, token, now));
  struct Case {
    const char* name;
    std::string key, token;
    // The time is passed in, so expiry is tested without waiting. At now + 60, equal to exp, the
    // token is already expired; the last row goes back to now and must succeed even after that
    // refusal.
    long long now;
    bool holds;
  } cases[] = {
      {"again", key, token, now, true},
      {"other key", "another-key-0123456789", token, now, false},
      {"tampered signature", key, tampered, now, false},
      {"at its expiry", key, token, now + 60, false},
      {"before its expiry again", key, token, now, true},
  };
  for (const auto& k : cases) {
    auto got = kept.decode(k.key, k.token, k.now);
    EXPECT_EQ(got.has_value(), k.holds) << k.name;
    if (got) EXPECT_EQ(got->text.at("sub"), "7") << k.name;
  }
}

TEST_P(Frame, ErrorReplies) {
  auto r = http().get("/api/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, json({{"detail", "Not Found"}}));
  // The path exists but not for this method, which gives 405 where an unknown path gives 404.
  r = http().send("DELETE", "/api/login", "", {});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, json({{"detail", "Method Not Allowed"}}));

  r = http().send("POST", "/api/login", "{not json", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 422);
  // For a 422, detail is a list with one entry per problem; the 404 and 405 above carry a plain
  // string.
  EXPECT_EQ(r.body["detail"][0]["type"], "json_invalid");

  r = http().post("/api/login", {{"username", "admin"}});
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.body["detail"][0]["loc"], json({"body", "password"}));
  EXPECT_EQ(r.body["detail"][0]["msg"], "Field required");

  r = http().post("/api/login", {{"username", json::array()}, {"password", nullptr}});
  ASSERT_EQ(r.status, 422);
  // Both fields are wrong and both are reported: checking does not stop at the first.
  EXPECT_EQ(r.body["detail"].size(), 2u);
  EXPECT_EQ(r.body["detail"][0]["type"], "string_type");
}

TEST_P(Frame, CorsIsOpen) {
  auto r = http().send("OPTIONS", "/api/login", "",
                       {{"Origin", "http://192.168.1.5:3000"}, {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(r.status, 200);
  // The caller's origin is sent back instead of "*", because browsers refuse "*" on requests with
  // credentials.
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://192.168.1.5:3000");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_NE(r.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "authorization,content-type");
  // An ordinary request needs the header too; a browser withholds the reply from the page without
  // it, even after a good preflight.
  auto g = http().send("GET", "/api/health", "", {{"Origin", "http://x.example"}});
  EXPECT_EQ(g.header("Access-Control-Allow-Origin"), "http://x.example");
}

TEST(Masking, Table) {
  using S = velso::api::Services;
  // Id numbers of up to 8 characters stay as they are; longer ones keep 4 at each end with a star
  // for each character between, so 11 characters give 4 + 3 stars + 4. Phones change from 7
  // characters on and always get four stars between the first 3 and last 4, so 18 characters come
  // out as 11.
  struct Case {
    std::string in, id_masked, phone_masked;
  } cases[] = {
      {"", "", ""},
      {"123456", "123456", "123456"},
      {"1234567", "1234567", "123****4567"},
      {"12345678", "12345678", "123****5678"},
      {"13812345678", "1381***5678", "138****5678"},
      {"43010219900101123X", "4301**********123X", "430****123X"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(S::mask_id_card(k.in, false), k.id_masked) << k.in;
    EXPECT_EQ(S::mask_phone(k.in, false), k.phone_masked) << k.in;
    EXPECT_EQ(S::mask_id_card(k.in, true), k.in);
    EXPECT_EQ(S::mask_phone(k.in, true), k.in);
  }
  velso::api::CurrentUser viewer, staff;
  viewer.role = "viewer";
  staff.role = "staff";
  // The role outweighs the flag: a viewer is refused even with true, while staff get what the flag
  // says.
  EXPECT_FALSE(S::can_see_plain(viewer, true));
  EXPECT_TRUE(S::can_see_plain(staff, true));
  EXPECT_FALSE(S::can_see_plain(staff, false));
}

TEST(Passwords, BcryptRoundTrip) {
  // The final 0 keeps a cost already set from outside. Otherwise 4 applies, the lowest bcrypt
  // allows, which keeps the test quick.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  std::string h = velso::api::bcrypt_hash("密码 with blank ");
  EXPECT_EQ(h.rfind("$2b$", 0), 0u);
  EXPECT_TRUE(velso::api::bcrypt_verify("密码 with blank ", h));
  // The trailing blank belongs to the password, so leaving it out must fail.
  EXPECT_FALSE(velso::api::bcrypt_verify("密码 with blank", h));
  // An empty or malformed hash must give a plain false, not an exception.
  EXPECT_FALSE(velso::api::bcrypt_verify("x", ""));
  EXPECT_FALSE(velso::api::bcrypt_verify("x", "not-a-hash"));
}

// A hash counts as usable exactly when the verifier can match it: each
// variant of a real hash is usable when, and only when, its password still
// verifies.
TEST(Passwords, UsableHashesAreTheOnesTheVerifierMatches) {
  setenv("VELSO_BCRYPT_COST", "4", 0);
  const std::string h = velso::api::bcrypt_hash("pw-1");
  // Overwrites as many characters as part has, so the length stays 60 and only the content is at
  // fault.
  auto with = [&](size_t at, const std::string& part) { return std::string(h).replace(at, part.size(), part); };
  struct Case {
    const char* what;
    // Positions in the 60 characters: the cost at 4 and 5, the salt at 7 to 28, the checksum at 29
    // to 59. The salt's 16 bytes leave 4 unused bits in its last character, the checksum's 23
    // bytes leave 2. In bcrypt's alphabet P is 17 and / is 1, so each sets an unused bit.
    std::string hash;
    bool usable;
  } cases[] = {
      {"as made", h, true},
      {"$2a$", with(0, "$2a$"), true},
      {"$2y$", with(0, "$2y$"), true},
      {"$2c$", with(0, "$2c$"), false},
      {"cost 03", with(4, "03"), false},
      // Past the bound: refused without computing (cost 31 would hold a core for hours).
      {"cost 15", with(4, "15"), false},
      {"cost 31", with(4, "31"), false},
      {"one character short", h.substr(0, 59), false},
      {"a salt whose last character carries unused bits", with(28, "P"), false},
      {"a checksum whose last character carries unused bits", with(59, "/"), false},
      {"a character outside the alphabet", with(40, "+"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velso::api::bcrypt_hash_usable(c.hash), c.usable) << c.what;
    // The same flag is expected of both functions, so a change to one that the other does not
    // follow fails here.
    EXPECT_EQ(velso::api::bcrypt_verify("pw-1", c.hash), c.usable) << c.what;
  }
}

// Objects grow as their keys arrive: every key keeps its place and every
// value its content, nested tables included; a repeated key keeps its
// first place and its last value.
TEST(JsonRead, GrowingObjectsKeepKeysAndValues) {
  json want = json::object();
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    json rows = json::array();
    // Adding 0.0 makes the ids floating-point, written as 1.0. The names differ across all tables
    // (table 12 has 120 to 122), so a row that ended up in another table would show.
    for (int r = 0; r < 3; ++r) rows.push_back({{"id", r + 0.0}, {"name", "村民" + std::to_string(i * 10 + r)}});
    const std::string key = "t" + std::to_string(i);
    want[key] = rows;
    text += (i ? "," : "") + json(key).dump() + ":" + rows.dump();
  }
  // t5 comes again after t39, this time as a string in place of a table.
  text += ",\"t5\":\"again\"}";
  want["t5"] = "again";
  json doc;
  ASSERT_EQ(velso::jsonread::parse(text, doc), velso::jsonread::Outcome::ok);
  // Text is stricter than values here: 1 and 1.0 compare equal but print differently, and the
  // order of the keys shows as well.
  EXPECT_EQ(doc.dump(), want.dump());
}

// The bounds checked before a body is parsed: nesting, entries at every
// level (a container's first one included, an empty one holding none) and
// the bytes of each string as written, signs inside strings counting for
// nothing; the first bound passed in the text is the answer, whether the
// text comes whole or a byte at a time.
TEST(JsonBounds, FirstBoundPassed) {
  using velso::jsonbounds::Excess;
  struct Case {
    std::string text;
    // Reaching a bound is allowed, passing it is not: {"a": [1, 2], "b": {}} has four entries, a,
    // b, 1 and 2, so it passes with 4 and fails with 3.
    size_t entries, string_bytes, depth;
    // When one byte passes two bounds, depth is the answer: in [[[[[[0,0,0]]]]]] with 2 entries
    // and depth 3, the fourth bracket is both the third entry and the fourth level.
    Excess want;
  } cases[] = {
      {"{}", 0, 8, 4, Excess::none},
      {"[ ]", 0, 8, 4, Excess::none},
      {"[0]", 0, 8, 4, Excess::entries},
      {"[0]", 1, 8, 4, Excess::none},
      {"{\"a\": [1, 2], \"b\": {}}", 4, 8, 4, Excess::none},
      {"{\"a\": [1, 2], \"b\": {}}", 3, 8, 4, Excess::entries},
      {"[[[[]]]]", 3, 8, 4, Excess::none},
      {"[[[[]]]]", 2, 8, 4, Excess::entries},
      {"[[[[]]]]", 9, 8, 3, Excess::depth},
      {"[[[[[[0,0,0]]]]]]", 2, 8, 3, Excess::depth},   // deep before wide
      {"[0,0,0,[[[[[[]]]]]]]", 2, 8, 3, Excess::entries},  // wide before deep
      {"[\"[[[[,,{,,\", \"]]\"]", 2, 16, 1, Excess::none},
      {"[\"a\\\",,,\"]", 1, 8, 4, Excess::none},       // an escaped quote does not end the string
      {"[\"a\\\\\", \"b\"]", 1, 8, 4, Excess::entries},  // an escaped backslash does
      {"{\"12345678\": \"12345678\"}", 1, 8, 4, Excess::none},
      {"{\"123456789\": 1}", 1, 8, 4, Excess::string},
      {"[\"12345678\\n\"]", 1, 8, 4, Excess::string},  // escapes count as written
      {"[\"unterminated", 1, 8, 4, Excess::string},
  };
  for (const auto& c : cases) {
    // The order must follow the members of Bounds; all three values are size_t, so a swap would
    // still compile.
    const velso::jsonbounds::Bounds b{c.entries, c.string_bytes, c.depth};
    EXPECT_EQ(velso::jsonbounds::first_excess(c.text, b), c.want) << c.text;
    velso::jsonbounds::Scan bytes(b);
    // State has to carry over between calls, since a backslash and the quote it escapes arrive
    // separately. Feeding also goes on after a bound is passed, so the first answer must stay:
    // [0,0,0,[[[[ goes too deep only after it has too many entries.
    for (char ch : c.text) bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.excess(), c.want) << c.text << " a byte at a time";
  }
}
