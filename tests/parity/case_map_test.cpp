// The letter case mapping of the SQLite connections and of keyword patterns
// is MariaDB's own: LOWER and UPPER of every code point of the Basic
// Multilingual Plane (and of some beyond it) agree on both databases, and so
// does a keyword LIKE.
#include <gtest/gtest.h>

#include "api/db/listing.hpp"
#include "util/case_map.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Texts of 4096 code points each: the whole plane without surrogates, then
// Deseret, Adlam and an ideograph extension, which have case elsewhere.
std::vector<std::string> chunks() {
  std::vector<char32_t> all;
  for (char32_t c = 1; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  for (char32_t c = 0x10400; c < 0x10450; ++c) all.push_back(c);
  for (char32_t c = 0x1E900; c < 0x1E944; ++c) all.push_back(c);
  for (char32_t c = 0x20000; c < 0x20010; ++c) all.push_back(c);
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i += 4096) {
    std::string s;
    for (size_t j = i; j < std::min(all.size(), i + 4096); ++j) s += utf8(all[j]);
    out.push_back(std::move(s));
  }
  return out;
}

void expect_case_of(db::Connection& c, const std::string& collation) {
  for (const auto& s : chunks()) {
    auto r = c.one("SELECT LOWER(CONVERT(%s USING utf8mb4) COLLATE " + collation +
                       ") AS lo, UPPER(CONVERT(%s USING utf8mb4) COLLATE " + collation + ") AS up",
                   {s, s});
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)["lo"] == text::to_lower(s)) << collation;
    EXPECT_TRUE((*r)["up"] == text::to_upper(s)) << collation;
  }
}

}  // namespace

TEST(CaseMapping, IsMariadbsForEveryCollationOfTheTables) {
  if (!mysql_available()) GTEST_SKIP() << "no MariaDB test server (VELSO_TEST_MYSQL_*)";
  auto d = make_database(Backend::mysql, "case-pass");
  auto c = d->connect();
  for (const char* collation : {"utf8mb4_general_ci", "utf8mb4_unicode_ci", "utf8mb4_nopad_bin", "utf8mb4_bin"})
    expect_case_of(*c, collation);
}

TEST(CaseMapping, IsTheSqliteConnectionsLowerAndUpper) {
  auto d = make_database(Backend::sqlite, "case-pass");
  auto c = d->connect();
  for (const auto& s : chunks()) {
    auto r = c->one("SELECT LOWER(%s) AS lo, UPPER(%s) AS up", {s, s});
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)["lo"] == text::to_lower(s));
    EXPECT_TRUE((*r)["up"] == text::to_upper(s));
  }
  // MySQL's binary collation name orders bytes.
  EXPECT_EQ(c->scalar("SELECT 'B' < 'a' COLLATE utf8mb4_bin"), 1);
  EXPECT_EQ(text::to_lower("ＡＢＣ Ⅻ Ⓐ ΣΑΣ ДОМ ǅ"), "ａｂｃ ⅻ ⓐ σασ дом ǆ");
  EXPECT_EQ(text::to_upper("ａｂｃ ß ÿ"), "ＡＢＣ ß Ÿ");
  EXPECT_EQ(text::to_lower(std::string("A\xFF\xC3(") + "Ä"), std::string("a\xFF\xC3(") + "ä");  // bad bytes kept
}

// The condition of a keyword search with its patterns, written once and run
// on both databases (on SQLite through the connection's own LIKE).
TEST(KeywordLike, MatchesAlikeOnBothDatabases) {
  const struct {
    const char* subject;
    const char* pattern;  // as the caller writes it, "!" escaping
    bool hit;
  } cases[] = {
      {"Ａｂｃ村", "%ａＢｃ%", true}, {"ABC", "abc", true},     {"abcd", "abc", false},   {"abc", "a_c", true},
      {"a𠀀c", "a_c", true},           {"ac", "a_c", false},     {"abc", "a%", true},      {"abc", "%C", true},
      {"abc", "%b%c", true},           {"abc", "%c%b", false},   {"a%b", "a!%b", true},    {"axb", "a!%b", false},
      {"a_b", "a!_b", true},           {"a!b", "a!!b", true},    {"", "%", true},          {"x", "", false},
      {"mississippi", "%iss%ipp%", true}, {"abc", "%%%", true}, {"É村", "%é%", true},     {"e村", "%é%", false},
      {"𠀀", "%𡒄%", false},           {"ǅ", "ǆ", true},         {"ß", "SS", false},       {"Ⅻ号", "ⅻ%", true},
      // Keywords without letters of two cases (searched without LOWER on MariaDB).
      {"ÀB王c", "%王%", true},         {"1350X", "%1350%", true}, {"王", "_", true},       {"王五", "王_", true},
  };
  std::vector<db::ConnPtr> conns;
  auto lite = make_database(Backend::sqlite, "like-pass");
  conns.push_back(lite->connect());
  std::unique_ptr<TestDatabase> maria;
  if (mysql_available()) {
    maria = make_database(Backend::mysql, "like-pass");
    conns.push_back(maria->connect());
  }
  for (auto& c : conns)
    for (const auto& k : cases) {
      const std::string sql = "SELECT " + db::contains_sql("%s", k.pattern) + " AS hit";
      json hit = c->scalar(sql, {k.subject, text::to_lower(k.pattern)});
      EXPECT_EQ(hit, k.hit ? 1 : 0) << k.subject << " LIKE " << k.pattern << (c->is_sqlite() ? " on SQLite" : " on MariaDB");
    }
  EXPECT_TRUE(conns[0]->scalar("SELECT " + db::contains_sql("NULL", "a") + " AS hit", {"%a%"}).is_null());
}
