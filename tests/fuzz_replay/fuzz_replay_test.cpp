// Every seed and every crash input found by the fuzzing harnesses, fed
// through the same entry points in the ordinary build: one table row per
// parser, so that a fixed crash stays fixed; and the workbook inputs read
// as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "api/xlsx/reader.hpp"
#include "fuzz/entries.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> inputs_of(const std::string& name) {
  std::vector<fs::path> out;
  for (const char* kind : {"corpus", "crashes"}) {
    fs::path dir = fs::path(VELSO_FUZZ_DIR) / kind / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzReplay : public ::testing::TestWithParam<velso::fuzz::NamedEntry> {};

TEST_P(FuzzReplay, EveryInputPasses) {
  auto files = inputs_of(GetParam().name);
  ASSERT_FALSE(files.empty()) << "no seed corpus for " << GetParam().name;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    GetParam().entry(read_file(f));
  }
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzReplay, ::testing::ValuesIn(velso::fuzz::entries()),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything read_book gives, as one digest: the active sheet, the names,
// the rows and each cell's type, text, number and exactness.
std::string book_digest(const velso::xlsx::Book& b) {
  std::string s = std::to_string(b.active);
  for (const auto& sheet : b.sheets) {
    s += "\n[" + sheet.name + "]";
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      s += "\n" + std::to_string(r) + ":";
      for (const auto& c : sheet.rows[r]) {
        char num[32];
        std::snprintf(num, sizeof num, "%.17g", c.number);
        s += " " + std::to_string(static_cast<int>(c.type)) + "|" + c.text + "|" + num + "|" + (c.exact ? "1" : "0");
      }
    }
  }
  unsigned long long h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", h);
  return out;
}

// The workbook inputs read as the reader built on a document tree read them.
TEST(XlsxCorpus, ReadsAsTheTreeReaderDid) {
  const std::map<std::string, std::string> digests = {
      {"0e30230615434dea", "c596dbf8e181999c"},
      {"1bf7633b28f2f43c", "09e56615add109e2"},
      {"24087c4739e656d6", "8182ba814d31816a"},
      {"2be48590a87686c8", "93582370e771e5c5"},
      {"a9fdd47bfc861c3b", "8e7061f49f74c3b6"},
      {"ff6a2d3a17477a68", "c0a2d9367111c54a"},
      {"crash-0fe58674251468173b7b705d713c13083b50212c", "649c8667b391795f"},
      // Invalid UTF-8 in an attribute: the tree reader let it through.
      {"crash-2f4f87481c9c93de0d7c5bc105b4497d83311083", "refused"},
      {"crash-93f9fc7d7e3fd9151dc1b0a2c4a5c8d88d4a0059", "e55aadb7702f9f33"},
  };
  auto files = inputs_of("xlsx_reader");
  EXPECT_EQ(files.size(), digests.size());
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::string got;
    try {
      got = book_digest(velso::xlsx::read_book(velso::fuzz::xlsx_input_workbook(read_file(f))));
    } catch (const velso::xlsx::ReadError&) {
      got = "refused";
    }
    auto it = digests.find(f.filename().string());
    ASSERT_NE(it, digests.end());
    EXPECT_EQ(got, it->second);
  }
}

}  // namespace
