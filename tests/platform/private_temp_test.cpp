// The private temporary folder: its place, its mode, unique names, plain
// file names only, and the suffix rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "util/files.hpp"
#include "platform/private_temp.hpp"

namespace fs = std::filesystem;
using namespace velso;

namespace {

// Checks the private temporary folder against the real file system, reading modes back with stat.
// private_temp_dir takes its place from XDG_RUNTIME_DIR and is made once per run, so the variable
// has to be set before its first call; write_private_temp then puts its files in that same folder.
// make_private_dir is driven directly with a base of its own, and the suffix rules are a plain
// table.
mode_t mode_of(const fs::path& p) {
  struct stat s {};
  EXPECT_EQ(stat(p.c_str(), &s), 0) << p;
  return s.st_mode & 0777;
}

// mkdtemp fills in the X's inside the buffer it is given, so the template is a writable string and
// holds the real path afterwards.
fs::path fresh_base() {
  std::string tmpl = (fs::temp_directory_path() / "velso-pt-test.XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(PrivateTemp, FolderOfTheRunIsPrivateUnderTheRuntimeFolder) {
  fs::path runtime = fresh_base();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  mode_t old = umask(0);  // a lax umask must not widen the folder
  const fs::path& dir = platform::private_temp_dir();
  umask(old);
  EXPECT_EQ(dir.parent_path().string(), runtime.string());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_NE(dir.filename().string(), "velso-XXXXXX");
  EXPECT_EQ(&platform::private_temp_dir(), &dir);  // made once per run

  fs::path page = platform::write_private_temp("velso_doc_7.html", "<p>一</p>");
  EXPECT_EQ(page.parent_path().string(), dir.string());
  EXPECT_EQ(files::read_file(page), "<p>一</p>");
  EXPECT_EQ(mode_of(page), 0600u);
  platform::write_private_temp("velso_doc_7.html", "<p>二</p>");  // replaces the older one
  EXPECT_EQ(files::read_file(page), "<p>二</p>");
  for (const char* bad : {"", "../x.html", "sub/x.html", "/tmp/x.html", ".."})
    EXPECT_THROW(platform::write_private_temp(bad, "x"), std::invalid_argument) << bad;
  // The private folder sits directly in runtime, so "../x.html" would have landed exactly here.
  EXPECT_FALSE(fs::exists(runtime / "x.html"));
}

TEST(PrivateTemp, EveryFolderGetsItsOwnName) {
  fs::path base = fresh_base();
  std::set<fs::path> made;
  for (int i = 0; i < 5; ++i) {
    fs::path d = platform::make_private_dir(base);
    EXPECT_EQ(d.parent_path().string(), base.string());
    EXPECT_EQ(mode_of(d), 0700u);
    made.insert(d);
  }
  EXPECT_EQ(made.size(), 5u);
  // A missing base is an error; it is not created on the way.
  EXPECT_THROW(platform::make_private_dir(base / "missing"), std::runtime_error);
}

struct SuffixCase {
  const char* in;
  size_t max;
  const char* out;
};

// One dot is kept, in front: ".tar.gz" becomes ".targz" and "JPG" gains a dot. max counts the
// characters after it, so ".png%00.exe" with 6 gives ".png00e". With nothing left after filtering,
// the result is empty and not a lone dot.
TEST(PrivateTemp, SuffixKeepsAsciiLettersAndDigits) {
  const SuffixCase cases[] = {
      {".jpg", 8, ".jpg"},       {"JPG", 8, ".JPG"},          {".tar.gz", 8, ".targz"},
      {"../../etc/pw", 8, ".etcpw"}, {".p h\\p", 8, ".php"},  {".中文", 8, ""},
      {"", 8, ""},               {".", 8, ""},                {".abcdefghijk", 4, ".abcd"},
      {".pdf\r\n", 8, ".pdf"},   {".png%00.exe", 6, ".png00e"}, {".docx", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::safe_suffix(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(platform::ascii_alnum("c12", 40), "c12");
  EXPECT_EQ(platform::ascii_alnum("../c 1/2", 40), "c12");
  EXPECT_EQ(platform::ascii_alnum("内置", 40), "");
}

}  // namespace
