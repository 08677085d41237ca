// The external check store: the site list's load rules, the check record,
// the query address and the verdict words, over a private data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/external_check/external_check.hpp"

namespace ec = velso::ext::external_check;
namespace fs = std::filesystem;
using ec::json;

namespace {

// Runs the external check store against files in a temporary folder and compares what comes back
// with what was written. SetUp makes that folder with mkdtemp, points LOCALAPPDATA at it and
// unsets the host setting, so a host set in one test does not reach the next. The tests then save
// through the store or write raw text over its files, load again, and check values, file mode and
// stored bytes. The address and verdict rules run without the folder, as a plain TEST.
class ExternalCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/velso-external-check.XXXXXX";
    home_ = mkdtemp(tmpl.data());
    setenv("LOCALAPPDATA", home_.c_str(), 1);
    unsetenv(ec::HOST_SETTING);
  }
  void TearDown() override { fs::remove_all(home_); }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string home_;
};

// The length check also rejects an empty string, for which find_first_not_of alone would return
// npos and so pass. Upper-case hex digits fail.
bool is_hex10(const std::string& s) {
  return s.size() == 10 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(ExternalCheck, FirstLoadCreatesThePrivateDefaultList) {
  auto sites = ec::load_sites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].id, "custom-baidu");
  EXPECT_EQ(sites[0].name, "百度搜索（示例）");
  EXPECT_EQ(sites[0].url, "/s?wd={name}+{id_card}");  // no built-in host
  struct stat st {};
  ASSERT_EQ(stat(ec::sites_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(ec::sites_path());
  EXPECT_NE(text.find("百度搜索（示例）"), std::string::npos);  // UTF-8 kept, not escaped
  EXPECT_NE(text.find("\n  {"), std::string::npos);            // indent of 2
  EXPECT_EQ(ec::load_sites(), sites);

  setenv(ec::HOST_SETTING, "search.example.org/", 1);
  EXPECT_EQ(ec::DEFAULT_SITES()[0].url, "https://search.example.org/s?wd={name}+{id_card}");
}

// The stored texts cover an empty array, invalid JSON, an object in place of the array, entries
// that are all unusable, and arrays nested 200 deep.
TEST_F(ExternalCheck, StoredListRules) {
  // An empty list, a broken file and a list cleaned down to nothing all load
  // as the defaults and leave the file as it was.
  for (const std::string& stored : {std::string("[]"), std::string("{not json"), std::string("{\"a\":1}"),
                                    std::string("[{\"name\":\" \",\"url\":\"x\"}, 3]"),
                                    std::string(200, '[') + std::string(200, ']')}) {
    write(ec::sites_path(), stored);
    auto sites = ec::load_sites();
    ASSERT_EQ(sites.size(), 1u) << stored;
    EXPECT_EQ(sites[0].id, "custom-baidu") << stored;
    // Comparing the raw text shows that falling back to the defaults does not write them over the
    // user's file. It also catches a failed write, which would read back as empty text.
    EXPECT_EQ(read(ec::sites_path()), stored);
  }

  // Two of the four entries survive: 丙 has no url and "x" is not an object. Names and addresses
  // are trimmed, the number 7 becomes the text id "7", and a null note becomes empty text.
  write(ec::sites_path(),
        R"([{"name":" 甲 ","url":" https://a.example/?q={name} "},)"
        R"( {"id":7,"name":"乙","url":"u","note":null}, {"name":"丙"}, "x"])");
  auto first = ec::load_sites();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "甲");
  EXPECT_EQ(first[0].url, "https://a.example/?q={name}");
  EXPECT_TRUE(is_hex10(first[0].id)) << first[0].id;
  EXPECT_EQ(first[1].id, "7");
  EXPECT_EQ(first[1].note, "");
  // A new id at each load until the list is saved.
  auto second = ec::load_sites();
  EXPECT_NE(second[0].id, first[0].id);
  // Saving an entry without an id stores a generated one, so the two loads after it must agree.
  ec::save_sites(json::parse(R"([{"name":"甲","url":"u"}, {"name":"","url":"v"}])"));
  const std::string saved = ec::load_sites()[0].id;
  EXPECT_TRUE(is_hex10(saved));
  EXPECT_EQ(ec::load_sites()[0].id, saved);

  // Saving an empty list writes [] itself, although loading that file gives the defaults again.
  ec::save_sites(json::array());
  EXPECT_EQ(json::parse(read(ec::sites_path())), json::array());
}

TEST_F(ExternalCheck, CheckRecord) {
  auto empty = ec::load_session();
  EXPECT_EQ(empty.site_id, "");
  EXPECT_EQ(empty.rows, json::object());

  ec::save_session("custom-baidu", json{{"12", {{"status", "一致"}}}});
  struct stat st {};
  ASSERT_EQ(stat(ec::session_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = ec::load_session();
  EXPECT_EQ(s.site_id, "custom-baidu");
  EXPECT_EQ(s.rows["12"]["status"], "一致");

  // Rows must be an object. An array is replaced by an empty object, both when it was passed to
  // save_session and when it is found in the file.
  ec::save_session("", json::array());
  EXPECT_EQ(ec::load_session().rows, json::object());
  write(ec::session_path(), R"({"site_id": 5, "rows": [1]})");
  EXPECT_EQ(ec::load_session().site_id, "5");
  EXPECT_EQ(ec::load_session().rows, json::object());
  write(ec::session_path(), "[1, 2]");
  EXPECT_EQ(ec::load_session().site_id, "");
}

TEST(ExternalCheckRules, QueryAddressAndVerdicts) {
  struct Case {
    std::string tmpl, want;
  };
  // Values are percent-encoded but the template is not: the + between two placeholders stays,
  // while the + in the phone becomes %2B and a space becomes %20. Unknown placeholders stay as
  // written, and outer spaces are trimmed.
  const std::vector<Case> cases = {
      {"https://s.example/s?wd={name}+{id_card}", "https://s.example/s?wd=%E5%BC%A0%20%E4%B8%89%2F%E5%9B%9B+4301"},
      {" https://s.example/?n={姓名}&i={身份证}&p={手机}&x={phone} ",
       "https://s.example/?n=%E5%BC%A0%20%E4%B8%89%2F%E5%9B%9B&i=4301&p=138%2B1&x=138%2B1"},
      {"https://s.example/{other}", "https://s.example/{other}"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::build_query_url(c.tmpl, "张 三/四", "4301", "138+1"), c.want) << c.tmpl;
  EXPECT_EQ(ec::build_query_url("q={name}"), "q=");

  const std::vector<std::pair<std::optional<std::string>, std::string>> verdicts = {
      {"一致 ", "一致"}, {"不一致", "不一致"}, {"外网无", "外网无"}, {"已跳过", "已跳过"},
      {"其他", "待查"},  {"", "待查"},         {std::nullopt, "待查"}};
  for (const auto& [in, want] : verdicts) {
    // The view points into the text held by the case, which outlives the call. A case without a
    // value leaves v empty and must give 待查, as unknown words do.
    std::optional<std::string_view> v;
    if (in) v = *in;
    EXPECT_EQ(ec::normalize_status(v), want);
  }
}
