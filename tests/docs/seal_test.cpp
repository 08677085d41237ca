// The office seal through real HTTP on both databases: upload limits,
// replacement, the switch, documents with and without it, hostile names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "tests/docs/docs_fixture.hpp"

using velso::json;
using namespace velso::test;
namespace fs = std::filesystem;

// Uploads, switches and serves the office seal over HTTP and compares the replies with the files
// that lie in the seal folder. The stored file name is kept in the app_settings row
// docs_seal_file, and tests change that row or the files directly to reach states in which no seal
// may be served. An upload writes a file under a new name and removes the one before it, so
// seal_files() must be called again after each upload. Documents are read as well, because they
// carry the seal with them.
class Seal : public DocsTest {
 protected:
  std::vector<std::string> seal_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty range instead of an exception, so the
    // list is simply empty before the first upload.
    for (const auto& e : fs::directory_iterator(upload_dir + "/docs_seal", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  // Deleting first makes this work whether or not the key exists, without an upsert statement that
  // would have to suit both databases.
  void set_setting(const std::string& k, const std::string& v) {
    auto c = srv->connect();
    c->exec("DELETE FROM app_settings WHERE k=%s", {k});
    c->exec("INSERT INTO app_settings (k, v) VALUES (%s,%s)", {k, v});
    c->commit();
  }
};
VELSO_BOTH_BACKENDS(Seal);

namespace {

// The eight bytes of the PNG signature followed by plain text. It is no real picture; what matters
// is that exactly these bytes come back.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

}  // namespace

TEST_P(Seal, UploadReplaceAndServe) {
  auto none = http().get("/api/portal/docs/seal", token);
  ASSERT_EQ(none.status, 200) << none.raw;
  // The switch already counts as on before any upload, so a client has to look at has_seal to know
  // whether there is an image.
  EXPECT_EQ(none.body, json({{"enabled", true}, {"has_seal", false}, {"data_url", ""}}));
  EXPECT_EQ(http().get("/api/portal/docs/seal/file", token).body["detail"], "尚未上传印章");

  auto up = upload_seal("公章.PNG", kPng);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["enabled"], true);
  EXPECT_EQ(up.body["has_seal"], true);
  EXPECT_EQ(up.body["data_url"], "data:image/png;base64,iVBORw0KGgppbWFnZS1ieXRlcw==");
  auto first = seal_files();
  ASSERT_EQ(first.size(), 1u);
  // "seal_" has 5 characters, the generated part 32 and ".png" 4, so the extension starts at
  // offset 37. Of the uploaded name only the extension survives, in lower case.
  EXPECT_EQ(first[0].size(), 5 + 32 + 4u);
  EXPECT_TRUE(first[0].rfind("seal_", 0) == 0 && first[0].substr(37) == ".png") << first[0];

  auto file = http().get("/api/portal/docs/seal/file", token);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.raw, kPng);
  EXPECT_EQ(file.content_type, "image/png");

  // A second upload replaces the first file; enabled "false" switches the seal off.
  auto second = upload_seal("seal.jpeg", "jpeg-bytes", "false");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body["enabled"], false);
  // The uploaded bytes are plain text, so the image type can only have come from the file name.
  EXPECT_TRUE(std::string(second.body["data_url"]).rfind("data:image/jpeg;base64,", 0) == 0);
  auto now = seal_files();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_EQ(http().get("/api/portal/docs/seal/file", token).content_type, "image/jpeg");

  auto on = http().put("/api/portal/docs/seal/settings?enabled=true", json::object(), token);
  EXPECT_EQ(on.body["enabled"], true);
  auto logs = srv->connect()->query("SELECT action, target_type, detail FROM op_logs WHERE action='upload' ORDER BY id");
  ASSERT_EQ(logs.size(), 2u);
  // Ordered by id, the second entry belongs to the JPEG upload; its detail is the stored name and
  // not the name the client sent.
  EXPECT_EQ(logs[1], json({{"action", "upload"}, {"target_type", "docs_seal"}, {"detail", now[0]}}));
}

TEST_P(Seal, UploadLimits) {
  // Only the last extension counts, so a.png.exe is refused, and "png" without a dot has no
  // extension at all.
  struct Case {
    std::string name, bytes;
    int status;
    std::string detail;
  } cases[] = {
      {"a.png", "", 400, "空文件"},
      {"a.bmp", "x", 400, "请上传 PNG/JPG 图片"},
      {"png", "x", 400, "请上传 PNG/JPG 图片"},
      {"a.png.exe", "x", 400, "请上传 PNG/JPG 图片"},
  };
  for (const auto& k : cases) {
    auto r = upload_seal(k.name, k.bytes);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body["detail"], k.detail) << k.name;
  }
  // A refused upload must not leave a file behind.
  EXPECT_TRUE(seal_files().empty());
  EXPECT_EQ(upload_seal("", "x").status, 200);  // no name counts as seal.png
  EXPECT_EQ(seal_files().size(), 1u);
  // post_file() always adds a file part, so this body is written out by hand with nothing but the
  // "enabled" field.
  auto no_file = http().send("POST", "/api/portal/docs/seal",
                             "--b\r\nContent-Disposition: form-data; name=\"enabled\"\r\n\r\n1\r\n--b--\r\n",
                             {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(no_file.status, 422);
  EXPECT_EQ(upload_seal("a.png", "x", nullptr, viewer_token()).status, 403);
}

// The size limit does not depend on the database.
TEST_P(Seal, SizeLimitIsFiveMebibytes) {
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "the size check runs before any database work";
  auto send = [&](size_t size) { return post_large_file("/api/portal/docs/seal", "a.webp", size); };
  // 5 × 1024 × 1024 is 5242880: one byte more is the smallest size to be refused, and the limit
  // itself must pass further down.
  auto over = send(5242881);
  // The result is empty when no response arrived, for example after a time-out, and must be tested
  // before it is dereferenced.
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(json::parse(over->body)["detail"], "印章图片不能超过 5MB");
  EXPECT_TRUE(seal_files().empty());
  auto exact = send(5242880);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  ASSERT_EQ(seal_files().size(), 1u);
  EXPECT_EQ(fs::file_size(upload_dir + "/docs_seal/" + seal_files()[0]), 5242880u);
}

TEST_P(Seal, DocumentsCarryTheSealOnlyWhenBothAllowIt) {
  ASSERT_EQ(upload_seal("a.gif", "GIF89a").status, 200);
  long long with_seal = issue_reside("甲");
  long long without = issue_reside("乙", {{"use_seal", false}});
  json d = doc(with_seal);
  EXPECT_EQ(d["use_seal"], true);
  EXPECT_EQ(d["seal"]["has_seal"], true);
  EXPECT_EQ(d["seal"]["data_url"], "data:image/gif;base64,R0lGODlh");
  // The general switch is still on here; enabled is false because this document declined the seal.
  EXPECT_EQ(doc(without)["seal"], json({{"enabled", false}, {"has_seal", false}, {"data_url", ""}}));

  ASSERT_EQ(http().put("/api/portal/docs/seal/settings?enabled=false", json::object(), token).status, 200);
  // The document itself was not saved again: the switch is applied when a document is read, so it
  // also affects those already issued.
  EXPECT_EQ(doc(with_seal)["seal"]["has_seal"], false);
  EXPECT_EQ(doc(with_seal)["seal"]["enabled"], false);

  // A seal file that disappeared gives no seal.
  http().put("/api/portal/docs/seal/settings", json::object(), token);
  // seal_files() returns a finished list, so removing files in the loop does not disturb a
  // directory iterator. The stored name stays and now points at nothing.
  for (const auto& f : seal_files()) fs::remove(upload_dir + "/docs_seal/" + f);
  EXPECT_EQ(http().get("/api/portal/docs/seal", token).body["has_seal"], false);
}

TEST_P(Seal, StoredNamesOutsideTheUploadFormAreNoSeal) {
  ASSERT_EQ(upload_seal("a.png", kPng).status, 200);
  std::string dir = upload_dir + "/docs_seal/";
  // A file outside the seal folder, and a well-formed name that links to it.
  std::string outside = srv->database().dir + "/secret.png";
  // The temporary stream closes at the end of the statement, so the content is on disk before any
  // request is sent.
  std::ofstream(outside) << "secret";
  std::string link = "seal_0123456789abcdef0123456789abcdef.png";
  // The link's name has the right form, so the name alone cannot rule it out; the file behind it
  // has to be looked at.
  fs::create_symlink(outside, dir + link);
  std::ofstream(dir + "seal_x.png") << "x";

  // The names fail in different ways: leaving the folder, an absolute path, too short a middle
  // part, a link, another extension, and a path added after a well-formed name.
  for (const std::string& name : std::vector<std::string>{"../secret.png", "/etc/passwd", "seal_x.png", link,
                                  "seal_0123456789abcdef0123456789abcdef.svg", "seal_0123456789abcdef0123456789abcdef.png/.."}) {
    set_setting("docs_seal_file", name);
    auto p = http().get("/api/portal/docs/seal", token);
    EXPECT_EQ(p.body["has_seal"], false) << name;
    EXPECT_EQ(http().get("/api/portal/docs/seal/file", token).status, 404) << name;
  }
  // Replacing a seal never deletes what a hostile name points at.
  set_setting("docs_seal_file", "../secret.png");
  // An upload removes the seal named in the setting, so this request would reach the outside file
  // if the name were used as it stands.
  ASSERT_EQ(upload_seal("b.png", kPng).status, 200);
  set_setting("docs_seal_file", link);
  ASSERT_EQ(upload_seal("c.png", kPng).status, 200);
  EXPECT_TRUE(fs::exists(outside));
  // is_symlink() looks at the link itself, while exists() would follow it; together the two checks
  // show that both the target and the link survived.
  EXPECT_TRUE(fs::is_symlink(dir + link));
}
