// The export age filter: bounds taken out of export requests only, a row's
// age, the filtered workbook, and a real residents export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "client/core/api.hpp"
#include "extensions/export_age/export_age.hpp"
#include "extensions/export_age/export_age_rules.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"
#include "util/clock.hpp"

namespace ea = velso::ext::export_age;
namespace xlsx = velso::xlsx;
using velso::Date;
using velso::client::Params;

namespace {

// The rule tests pass this in as today's date, so expected ages don't depend on when they run. The
// ID cases sit around it: born 1956-06-15 gives 70, born a day later still gives 69.
const Date kToday{2026, 6, 15};

std::string temp_dir() {
  std::string tmpl = "/tmp/velso-export-age.XXXXXX";
  return mkdtemp(tmpl.data());
}

// The static makes one temporary folder serve every call in the process. The loaders get no
// built-in modules and no scheduler, because these tests call ea::install directly.
velso::ext::Loaders make_loaders() {
  static const std::string dir = temp_dir();
  return velso::ext::Loaders({dir, dir, "velso"}, {}, nullptr);
}

// A workbook shaped as the server writes a residents export.
std::string export_fixture() {
  // Row 0 is the title, row 1 the headings, rows 2 to 6 the residents; row 7 stays unwritten and
  // row 8 holds the watermark. Tests index these rows directly, so shifting one changes their
  // expectations.
  xlsx::Workbook book;
  auto& s = book.add_sheet("residents");
  s.merge(0, 0, 3, "岚禾系统导出 · 模块：residents");
  s.write_row(1, {std::string("姓名"), std::string("身份证号"), std::string("年龄"), std::string("备注")}, true);
  s.write_row(2, {std::string("老张"), std::string("110101194001010011"), 86.0, std::string("")});
  s.write_row(3, {std::string("小李"), std::string("110101200001010022"), 26.0, std::string("")});
  // With no age given, it has to come from the ID: born 1950-01-01 is 76 on 2026-06-15. That falls
  // outside both bounds used on this workbook, at least 80 and at most 30.
  s.write_row(4, {std::string("无龄"), std::string("110101195001010033"), std::string(""), std::string("")});
  s.write_row(5, {std::string("不明"), std::string("未登记"), std::string(""), std::string("")});
  s.write_row(6, {std::string("八十"), std::string(""), std::string("80岁"), std::string("")});
  s.write(8, 0, std::string("【水印】导出人 admin / 2026-06-15 / 仅限岚禾内部使用 请勿外传"));
  auto& info = book.add_sheet("导出信息");
  info.write_row(0, {std::string("系统"), std::string("岚禾系统")});
  info.write_row(1, {std::string("记录数"), 5.0});
  info.write_row(2, {std::string("年龄下限"), std::string("")});
  info.write_row(3, {std::string("年龄上限"), std::string("")});
  return book.bytes();
}

// Rows too short for the column yield an empty string instead of being skipped, so an index in the
// result is also the sheet's row index: entry 2 is the first resident.
std::vector<std::string> column(const xlsx::Sheet& s, size_t col) {
  std::vector<std::string> out;
  for (const auto& row : s.rows) out.push_back(col < row.size() ? row[col].text : "");
  return out;
}

// The results for a missing sheet and a missing key differ from each other and from the empty text
// of an unset bound, so a failed comparison shows which it was.
std::string info_value(const xlsx::Book& b, const std::string& key) {
  const xlsx::Sheet* info = b.find("导出信息");
  if (!info) return "<none>";
  for (size_t r = 0; r < info->rows.size(); ++r)
    if (info->text(r, 0) == key) return info->text(r, 1);
  return "<absent>";
}

}  // namespace

TEST(ExportAgeRules, BoundsLeaveExportRequestsOnly) {
  struct Case {
    std::string path, want;
    std::optional<long long> lo, hi;
  };
  // A repeated key takes its last value, so age_min=1 then age_min=2 gives 2. Plus signs count as
  // spaces and are trimmed, so +70+ gives 70. Unreadable or empty bounds are removed but set
  // nothing, the question mark goes when no parameter remains, and other parameters keep their
  // percent-encoding.
  const std::vector<Case> cases = {
      {"/api/export/residents?q=a&age_min=80&page=1", "/api/export/residents?q=a&page=1", 80, std::nullopt},
      {"/api/export/residents?age_min=abc", "/api/export/residents", std::nullopt, std::nullopt},
      {"/api/export/residents?age_min=1&age_min=2&age_max=", "/api/export/residents", 2, std::nullopt},
      {"/api/export/residents?age_max=+70+&q=%E5%BC%A0", "/api/export/residents?q=%E5%BC%A0", std::nullopt, 70},
      {"/api/export/households?q=%E5%BC%A0", "/api/export/households?q=%E5%BC%A0", std::nullopt, std::nullopt},
      {"/api/residents?age_min=18&age_max=35", "/api/residents?age_min=18&age_max=35", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ea::AgeBounds b;
    EXPECT_EQ(ea::strip_bounds_from_path(c.path, b), c.want) << c.path;
    EXPECT_EQ(b.lo, c.lo) << c.path;
    EXPECT_EQ(b.hi, c.hi) << c.path;
  }
  ea::AgeBounds b;
  Params left = ea::strip_bounds_from_params({{"q", "x"}, {"age_min", " 60 "}, {"age_max", "x"}, {"page", "1"}}, b);
  EXPECT_EQ(left, (Params{{"q", "x"}, {"page", "1"}}));
  EXPECT_EQ(b.lo, 60);
  EXPECT_FALSE(b.hi);
}

TEST(ExportAgeRules, AgeFromIdNumber) {
  // Characters 7 to 14 hold the birth date, and a birthday still to come takes one year off: 2026
  // - 1956 = 70, less one for 16 June. The 15-digit form has a two-digit year, so 560615 reads as
  // 1956-06-15.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"110101195606150011", 70},   // birthday today
      {"110101195606160011", 69},   // birthday tomorrow
      {" 11010119560616001x ", 69}, // trimmed, lower-case check letter
      {"110101560615001", 70},      // 15 digits: 19YY
      {"11010119560230001X", std::nullopt},  // 30 February
      {"110101180001010011", std::nullopt},  // older than 120
      {"110101203001010011", std::nullopt},  // born later
      {"1101011956061", std::nullopt},       // too short
      {"11010119560615", 70},                // 14 characters are enough
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ea::age_from_id_number(id, kToday), want) << id;
}

TEST(ExportAgeRules, RowAge) {
  auto cell = [](std::string t) {
    xlsx::Cell c;
    c.type = t.empty() ? xlsx::Cell::Type::empty : xlsx::Cell::Type::text;
    c.text = std::move(t);
    return c;
  };
  auto row = [&](std::vector<std::string> texts) {
    std::vector<xlsx::Cell> r;
    for (auto& t : texts) r.push_back(cell(t));
    return r;
  };
  const ea::AgeColumns cols = ea::age_columns(row({"姓名", "身份证号", "年龄"}));
  // Neither heading here names an age or ID column, which forces row_age into its search over the
  // cells. Both objects must outlive the cases, which hold pointers to them.
  const ea::AgeColumns none = ea::age_columns(row({"姓名", "备注"}));
  struct Case {
    std::vector<std::string> cells;
    const ea::AgeColumns* cols;
    std::optional<long long> want;
  };
  // In the first case the ID alone would give 70, so 85 shows that the age column wins. In the
  // last, the phone text is 14 characters but 18 bytes in UTF-8, and must not pass for an ID
  // number.
  const std::vector<Case> cases = {
      {{"a", "110101195606150011", " 85 "}, &cols, 85},   // the age column first
      {{"a", "", "约85岁"}, &cols, 85},                   // its first run of digits
      {{"a", "", "-3"}, &cols, -3},
      {{"a", "110101195606150011", ""}, &cols, 70},       // else the ID column
      {{"a", "", ""}, &cols, std::nullopt},
      {{"a", "110101195606150011"}, &none, 70},           // else any cell of 18 characters
      {{"a", "电话 13800000000"}, &none, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ea::row_age(row(c.cells), *c.cols, kToday), c.want) << c.cells[0];
}

TEST(ExportAgeRules, FilteredWorkbookKeepsMarksTypesAndCounts) {
  ea::AgeBounds b;
  b.lo = 80;
  ea::FilterResult r = ea::filter_workbook(export_fixture(), b, kToday);
  // 86 and 80 pass, so the lower bound is inclusive.
  EXPECT_EQ(r.kept, 2);
  xlsx::Book book = xlsx::read_book(r.bytes);
  ASSERT_EQ(book.sheets.size(), 2u);
  const xlsx::Sheet& s = book.sheets[0];
  EXPECT_EQ(s.name, "residents");
  // Removed rows close up: the blank row moves from index 7 to 4 and the watermark from 8 to 5.
  // Neither has an age, yet both must survive the filter.
  EXPECT_EQ(column(s, 0), (std::vector<std::string>{"岚禾系统导出 · 模块：residents", "姓名", "老张", "八十", "",
                                                   "【水印】导出人 admin / 2026-06-15 / 仅限岚禾内部使用 请勿外传"}));
  ASSERT_NE(s.cell(2, 1), nullptr);
  EXPECT_EQ(s.cell(2, 1)->type, xlsx::Cell::Type::text);  // the ID number stays text
  EXPECT_EQ(s.cell(2, 2)->type, xlsx::Cell::Type::number);
  EXPECT_EQ(info_value(book, "记录数"), "2");
  EXPECT_EQ(info_value(book, "年龄下限"), "80");
  EXPECT_EQ(info_value(book, "年龄上限"), "");

  // Without bounds the bytes stay as they came; bytes that are no workbook fail.
  const std::string raw = export_fixture();
  EXPECT_EQ(ea::filter_workbook(raw, {}, kToday).bytes, raw);
  EXPECT_THROW(ea::filter_workbook("not a workbook", b, kToday), std::exception);
}

TEST(ExportAgeWrappers, OnlyExportsChangeAndFailuresKeepTheServerBytes) {
  velso::client::Api api("http://127.0.0.1:1");
  struct Seen {
    std::string path;
    Params params;
  };
  std::vector<Seen> seen;
  std::string reply = "server bytes";
  // These wrappers drop the operation they are handed, so no request reaches the network. They
  // must go in before ea::install, whose wrappers then sit outside them: seen records what would
  // be sent after the bounds are stripped.
  api.wrap_get_bytes([&](velso::client::Api::GetBytesOp) {
    return [&](const std::string& p, const Params& ps) {
      seen.push_back({p, ps});
      return reply;
    };
  });
  api.wrap_get([&](velso::client::Api::GetOp) {
    return [&](const std::string& p, const Params& ps) {
      seen.push_back({p, ps});
      return velso::json::object();
    };
  });
  auto loaders = make_loaders();
  EXPECT_TRUE(ea::install(loaders, api));
  EXPECT_FALSE(ea::install(loaders, api));  // once

  // Not an export: sent exactly as built.
  api.get("/api/residents?age_min=18", {{"age_max", "35"}});
  EXPECT_EQ(seen.back().path, "/api/residents?age_min=18");
  EXPECT_EQ(seen.back().params, (Params{{"age_max", "35"}}));
  // An export without bounds: the server's bytes as they came.
  EXPECT_EQ(api.get_bytes("/api/export/households", {{"q", "x"}}), "server bytes");
  EXPECT_EQ(seen.back().params, (Params{{"q", "x"}}));
  // Bounds removed; a reply that is no workbook is handed over unchanged.
  EXPECT_EQ(api.get_bytes("/api/export/residents?age_max=70", {{"age_min", "abc"}, {"q", "x"}}), "server bytes");
  // Bounds are taken from the path and the parameters alike. age_max=70 is usable, so filtering is
  // attempted and fails on this reply; the caller gets the original bytes rather than an
  // exception.
  EXPECT_EQ(seen.back().path, "/api/export/residents");
  EXPECT_EQ(seen.back().params, (Params{{"q", "x"}}));
  // A workbook is filtered.
  reply = export_fixture();
  // The wrapper is given no date, unlike the direct filter_workbook calls, so the clock is pinned
  // for it.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  xlsx::Book book = xlsx::read_book(api.get_bytes("/api/export/residents", {{"age_max", "30"}}));
  velso::clock::clear_fixed();
  EXPECT_EQ(column(book.sheets[0], 0)[2], "小李");
  EXPECT_EQ(info_value(book, "记录数"), "1");
}

TEST(ExportAgeServer, ResidentsExportFilteredOnTheClient) {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  velso::test::TestServer srv(velso::test::Backend::sqlite);
  {
    auto c = srv.connect();
    // Ages on the fixed day are 85, 80, 30 and unknown. The second resident has a birth date but
    // no ID number, so the ID column cannot supply that age. The last has neither and must be
    // dropped.
    velso::test::insert_row(*c, "residents", {{"name", "八五"}, {"id_card", "110101194101010011"}});
    velso::test::insert_row(*c, "residents", {{"name", "八十"}, {"birth_date", "1946-01-01"}});
    velso::test::insert_row(*c, "residents", {{"name", "三十"}, {"id_card", "110101199601010022"}});
    velso::test::insert_row(*c, "residents", {{"name", "无据"}});
    c->commit();
  }
  velso::client::Api api("http://127.0.0.1:" + std::to_string(srv.port()));
  api.set_token(srv.admin_token());
  auto loaders = make_loaders();
  ASSERT_TRUE(ea::install(loaders, api));
  xlsx::Book book = xlsx::read_book(api.get_bytes("/api/export/residents", {{"age_min", "80"}}));
  velso::clock::clear_fixed();
  const xlsx::Sheet& s = book.sheets[0];
  // The server was asked without the bound (its title names none).
  EXPECT_EQ(s.text(0, 0).find("年龄80"), std::string::npos) << s.text(0, 0);
  // Guards the begin() + 2 below, which skips the title and heading rows; column returns one entry
  // per row.
  ASSERT_GE(s.rows.size(), 2u);
  EXPECT_EQ(s.text(1, 5), "姓名");
  std::vector<std::string> names = column(s, 5);
  std::vector<std::string> people(names.begin() + 2, names.end());
  // With both expected names found below, a count of four also rules out 三十, who is 30.
  EXPECT_EQ(people.size(), 4u);  // two residents, the blank row, the watermark
  EXPECT_NE(s.text(s.rows.size() - 1, 0).find("【水印】"), std::string::npos);
  EXPECT_NE(std::find(people.begin(), people.end(), "八五"), people.end());
  EXPECT_NE(std::find(people.begin(), people.end(), "八十"), people.end());
  EXPECT_EQ(std::find(people.begin(), people.end(), "无据"), people.end());
  EXPECT_EQ(info_value(book, "记录数"), "2");
  EXPECT_EQ(info_value(book, "年龄下限"), "80");
}
