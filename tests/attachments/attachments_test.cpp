// Attachments through real HTTP on both databases: upload, list, download,
// preview and delete, the stored names of hostile uploads, stored names
// that lead out of the upload folder, the size limit and refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "util/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/link_race.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso::test;
namespace fs = std::filesystem;

namespace {

class Attachments : public RolesTest {
 protected:
  Attachments() : RolesTest("2026-03-15 09:00:00") {}
  void SetUp() override {
    RolesTest::SetUp();
    if (!srv) return;
    folder = srv->database().dir + "/uploads";
    setenv("VELSO_UPLOAD_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELSO_UPLOAD_DIR");
    RolesTest::TearDown();
  }

  // An upload of one file with the form fields; filename nullopt sends none.
  Reply upload(std::optional<std::string> filename, const std::string& bytes, const std::string& type = "",
               std::vector<FormPart> form = {{"entity_type", "household"}, {"entity_id", "7"}},
               const std::string& token = "") {
    form.push_back({"file", bytes, std::move(filename), type});
    return post_form(http(), "/api/attachments", form, token.empty() ? admin : token);
  }
  std::vector<std::string> stored_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }
  json row_of(long long id) { return srv->query("SELECT * FROM attachments WHERE id = %s", {id}).at(0); }
  std::string aid_path(long long id, const char* tail = "") { return "/api/attachments/" + std::to_string(id) + tail; }

  std::string folder;
};
VELSO_BOTH_BACKENDS(Attachments);

TEST_P(Attachments, UploadListDownloadPreviewDelete) {
  auto first = upload("x.JPG", "jpeg-bytes", "application/octet-stream",
                      {{"entity_type", "household"}, {"entity_id", "7"}, {"category", "户口本"}, {"remark", "首页"}}, staff);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["file_name"], "x.JPG");
  long long a = first.body["id"];
  auto second = upload("说明.txt", "plain text", "text/plain");
  ASSERT_EQ(second.status, 200) << second.raw;
  long long b = second.body["id"];
  upload("other.txt", "elsewhere", "", {{"entity_type", "household"}, {"entity_id", "8"}});

  std::string stored = row_of(a)["stored_name"];
  EXPECT_TRUE(std::regex_match(stored, std::regex("20260315_[0-9a-f]{32}\\.JPG"))) << stored;
  EXPECT_EQ(*velso::files::read_file(fs::path(folder) / stored), "jpeg-bytes");

  auto list = http().get("/api/attachments?entity_type=household&entity_id=7", viewer);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["items"].size(), 2u);
  EXPECT_EQ(list.body["items"][0]["id"], b);  // highest id first
  const json& item = list.body["items"][1];
  EXPECT_EQ(item["category"], "户口本");
  EXPECT_EQ(item["remark"], "首页");
  EXPECT_EQ(item["mime_type"], "application/octet-stream");
  EXPECT_EQ(item["file_size"], 10);
  EXPECT_EQ(item["user_id"], staff_id);
  EXPECT_EQ(item["operator_name"], srv->query("SELECT display_name FROM users WHERE id = %s", {staff_id})[0]["display_name"]);
  EXPECT_EQ(item["created_at"].get<std::string>().size(), 19u);

  auto down = http().get(aid_path(b, "/download"), viewer);
  ASSERT_EQ(down.status, 200) << down.raw;
  EXPECT_EQ(down.raw, "plain text");
  EXPECT_EQ(down.content_type, "text/plain");
  // The test client percent-decodes header values: filename* arrives decoded.
  EXPECT_EQ(down.header("Content-Disposition"), "attachment; filename=\"__.txt\"; filename*=UTF-8''说明.txt");
  EXPECT_EQ(down.header("X-Content-Type-Options"), "nosniff");

  // Declared as octet-stream, previewed by its suffix as a JPEG, with no download name.
  auto preview = http().get(aid_path(a, "/preview"), viewer);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.raw, "jpeg-bytes");
  EXPECT_EQ(preview.content_type, "image/jpeg");
  EXPECT_EQ(preview.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(preview.header("Content-Disposition"), "");
  auto not_image = http().get(aid_path(b, "/preview"), viewer);
  EXPECT_EQ(not_image.status, 400);
  EXPECT_EQ(not_image.body["detail"], "仅支持预览图片附件，其他类型请下载");

  EXPECT_EQ(http().del(aid_path(a), viewer).status, 403);
  auto del = http().del(aid_path(a), staff);
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body, json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(fs::path(folder) / stored));
  for (const char* tail : {"", "/download", "/preview"}) {
    auto gone = std::string(tail).empty() ? http().del(aid_path(a), staff) : http().get(aid_path(a, tail), staff);
    EXPECT_EQ(gone.status, 404) << tail;
    EXPECT_EQ(gone.body["detail"], "附件不存在") << tail;
  }

  // A row whose file went missing.
  fs::remove(fs::path(folder) / row_of(b)["stored_name"].get<std::string>());
  auto lost = http().get(aid_path(b, "/download"), staff);
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.body["detail"], "文件已丢失");

  auto logs = srv->query("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type = 'attachment' "
                         "ORDER BY id");
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], json({{"action", "upload"}, {"target_type", "attachment"}, {"target_id", a}, {"detail", "x.JPG"}}));
  EXPECT_EQ(logs[3], json({{"action", "delete"}, {"target_type", "attachment"}, {"target_id", a}, {"detail", "x.JPG"}}));
}

// Whatever the uploaded name, the file lands directly in the upload folder
// with a suffix of letters and digits only; the row keeps the name as sent.
TEST_P(Attachments, HostileNamesStayInTheFolder) {
  struct Case {
    std::optional<std::string> sent;
    std::string file_name, suffix;
  };
  const Case cases[] = {
      {"../../x", "../../x", ""},
      {"a.b/c", "a.b/c", ""},
      {"..\\..\\evil.exe", "..\\..\\evil.exe", ".exe"},
      {"x.JPG", "x.JPG", ".JPG"},
      {std::nullopt, "file.bin", ".bin"},
      {"", "file.bin", ".bin"},
      {".bashrc", ".bashrc", ""},
      {"report.p/../df", "report.p/../df", ""},
      {"a.tar.g%z", "a.tar.g%z", ".gz"},
      {"long.abcdefghijklmnopqrstuvwxyz", "long.abcdefghijklmnopqrstuvwxyz", ".abcdefghijklmnopqrst"},
      {"图.照片", "图.照片", ""},
      {"say \"hi\".txt", "say \"hi\".txt", ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto r = upload(c.sent, "bytes");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["file_name"], c.file_name);
    json row = row_of(r.body["id"]);
    EXPECT_EQ(row["file_name"], c.file_name);
    std::string stored = row["stored_name"];
    EXPECT_EQ(stored.substr(41), c.suffix);
    EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / stored));
  }
  EXPECT_EQ(stored_files().size(), std::size(cases));
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "x"));
}

// A name with CR, LF and quotes (as a restored backup may bring back) is
// sent without them, RFC 5987-encoded.
TEST_P(Attachments, DownloadNameDropsLineBreaksAndQuotes) {
  fs::create_directories(folder);
  std::ofstream(fs::path(folder) / "20260101_a.pdf") << "pdf";
  long long id = row("attachments", {{"entity_type", "resident"}, {"entity_id", 1}, {"file_name", "报\r\n告\"1\".pdf"},
                                     {"stored_name", "20260101_a.pdf"}, {"mime_type", ""}});
  auto r = http().get(aid_path(id, "/download"), admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.content_type, "application/octet-stream");
  // As decoded by the test client; the raw header carries %E6%8A%A5%E5%91%8A1.pdf.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"__1.pdf\"; filename*=UTF-8''报告1.pdf");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Stored names that lead out of the upload folder are neither served nor removed.
TEST_P(Attachments, StoredNameOutsideTheFolderIsRefused) {
  fs::create_directories(fs::path(folder) / "docs_seal");
  const fs::path outside = fs::path(folder).parent_path() / "secret.png";
  std::ofstream(outside) << "secret";
  std::ofstream(fs::path(folder) / "docs_seal" / "seal.png") << "seal";
  fs::create_symlink(outside, fs::path(folder) / "link.png");
  for (const std::string& name : {std::string("../secret.png"), outside.string(), std::string("docs_seal/seal.png"),
                                  std::string("link.png"), std::string(""), std::string(".")}) {
    SCOPED_TRACE(name);
    long long id = row("attachments", {{"entity_type", "house"}, {"entity_id", 1}, {"file_name", "a.png"},
                                       {"stored_name", name}, {"mime_type", "image/png"}});
    for (const char* tail : {"/download", "/preview"}) {
      auto r = http().get(aid_path(id, tail), admin);
      EXPECT_EQ(r.status, 404) << tail;
      EXPECT_EQ(r.body["detail"], "文件已丢失") << tail;
    }
    EXPECT_EQ(http().del(aid_path(id), admin).status, 200);
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "docs_seal" / "seal.png"));
  EXPECT_TRUE(fs::is_symlink(fs::path(folder) / "link.png"));
}

TEST_P(Attachments, Refusals) {
  auto locs = [](const Reply& r) {
    json out = json::array();
    for (const auto& e : r.body["detail"]) out.push_back(e["loc"]);
    return out;
  };
  auto missing = post_form(http(), "/api/attachments", {{"entity_id", "x"}}, admin);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(locs(missing), json::parse(R"([["body","entity_type"],["body","entity_id"],["body","file"]])"));
  auto long_category =
      upload("a.txt", "x", "", {{"entity_type", "visit"}, {"entity_id", "1"}, {"category", std::string(65, 'c')}});
  EXPECT_EQ(long_category.status, 422);
  auto no_query = http().get("/api/attachments?entity_type=house", admin);
  EXPECT_EQ(no_query.status, 422);
  EXPECT_EQ(locs(no_query), json::parse(R"([["query","entity_id"]])"));

  struct Case {
    Reply reply;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {upload("a.txt", "x", "", {{"entity_type", "person"}, {"entity_id", "1"}}), 400, "不支持的附件对象"},
      {upload("a.txt", ""), 400, "空文件"},
      {upload("a.txt", "x", "", {{"entity_type", "house"}, {"entity_id", "1"}}, viewer), 403, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.reply.raw;
    if (c.detail) {
      EXPECT_EQ(c.reply.body["detail"], c.detail);
    }
  }
  EXPECT_TRUE(stored_files().empty());

  // A long remark is cut to 255 characters, not refused.
  auto remark = upload("a.txt", "x", "", {{"entity_type", "visit"}, {"entity_id", "1"}, {"remark", std::string(300, 'r')}});
  ASSERT_EQ(remark.status, 200) << remark.raw;
  EXPECT_EQ(row_of(remark.body["id"])["remark"].get<std::string>().size(), 255u);
}

// A file written whose row insert then fails is removed again.
TEST_P(Attachments, FailedInsertRemovesTheFile) {
  srv->exec("DROP TABLE attachments");
  auto r = upload("a.txt", "bytes");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(stored_files().empty());
}

// A stored name swapped back and forth between its file and a link to a
// file outside the folder while downloads run: the outside bytes are never
// served (the file is opened once, never through a link). The race is the
// same on both databases: run on SQLite only.
TEST_P(Attachments, StoredNameSwappedForALinkServesNothingOutside) {
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "a race of files, not of the database";
  const std::string inside(4096, 'i');
  auto up = upload("a.bin", inside);
  ASSERT_EQ(up.status, 200) << up.raw;
  const fs::path stored = fs::path(folder) / row_of(up.body["id"].get<long long>())["stored_name"].get<std::string>();
  const fs::path outside = fs::path(folder).parent_path() / "outside.bin";
  std::ofstream(outside) << std::string(4096, 'o');
  const LinkRace race = race_a_link(stored, inside, outside, 300, [&] {
    return http().get(aid_path(up.body["id"].get<long long>(), "/download"), admin);
  });
  EXPECT_EQ(race.outside, 0);
  EXPECT_EQ(race.other, 0);
  EXPECT_GT(race.served, 0);
  EXPECT_GT(race.refused, 0);  // the link was met, and refused
}

// The limit is the same on both databases: checked on SQLite only.
TEST_P(Attachments, SizeLimitIsTwentyMebibytes) {
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "the size check runs before any database work";
  auto over = upload("big.bin", std::string(20971521, 'x'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["detail"], "文件不能超过 20MB");
  EXPECT_TRUE(stored_files().empty());
  auto exact = upload("big.bin", std::string(20971520, 'x'));
  ASSERT_EQ(exact.status, 200) << exact.raw;
  ASSERT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(fs::file_size(fs::path(folder) / stored_files()[0]), 20971520u);
}

}  // namespace
