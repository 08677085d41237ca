// Backup files through real HTTP on SQLite (what they test does not depend
// on the database): names and refusals, downloads during a link race,
// uploads with their limits, hostile
// legacy zips, the automatic schedule, a backup that cannot be written, and
// the offline snapshot.
#include <gtest/gtest.h>

#include <set>

#include "tests/backups/backup_fixture.hpp"
#include "tests/support/link_race.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Runs every test against a server whose clock starts at 2026-06-15 12:00:00, which is why stored
// names carry 20260615_120000 and why several backups in one test collide on their name. Each test
// has folders of its own, and admin, staff and viewer tokens come from RolesTest.
class BackupFiles : public RolesTest {
 protected:
  BackupFiles() : RolesTest("2026-06-15 12:00:00") {}
  void SetUp() override {
    // The folders set the environment variables that say where backups and uploads go, so they
    // must exist before the base class sets up its server, and in TearDown they go only after the
    // base class has finished.
    folders_ = std::make_unique<BackupFolders>();
    RolesTest::SetUp();
  }
  void TearDown() override {
    // The bounds are set through test hooks and not per server, so they would carry over to the
    // next test. Resetting them here also covers a test that left early at a failed ASSERT; 0 puts
    // the built-in bound back.
    velso::api::backups::testing::lower_bounds(0, 0);
    velso::api::backups::testing::lower_entry_bound(0);
    RolesTest::TearDown();
    folders_.reset();
  }
  BackupFolders& folders() { return *folders_; }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string. On a failed request the reply has no name and the caller gets
  // an empty string.
  std::string make_backup(const std::string& password = "secret-pw") {
    auto r = http().post("/api/backups", {{"password", password}}, admin);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("name", "");
  }
  // Deleting first makes the call work whether or not the key already has a row, with the same SQL
  // on any database.
  void setting(const std::string& k, const std::string& v) {
    srv->exec("DELETE FROM app_settings WHERE k = %s", {k});
    srv->exec("INSERT INTO app_settings (k, v) VALUES (%s, %s)", {k, v});
  }
  // Sends the request bytes exactly as given, so a test can declare a body length that it never
  // delivers.
  std::string raw_reply(const std::string& head) {
    RawConn c(srv->port());
    c.send(head);
    return c.read_all();
  }

  std::unique_ptr<BackupFolders> folders_;
};
INSTANTIATE_TEST_SUITE_P(Db, BackupFiles, ::testing::Values(Backend::sqlite), backend_name);

TEST_P(BackupFiles, NamesAndRefusals) {
  const std::string good = make_backup();
  velso::files::write_atomic(folders().backups / "velso_backup_fake.vbak", "not sealed at all, long enough to pass");
  // The link's target is a properly sealed file under the right password. Had the link been
  // followed, the restore would have got past the format and password checks, so the 404 can only
  // come from refusing the link.
  velso::files::write_atomic(folders().root / "elsewhere.vbak", velso::storage::encrypt_backup_bytes("x", "secret-pw"));
  fs::create_symlink(folders().root / "elsewhere.vbak", folders().backups / "velso_backup_link.vbak");
  const json restore_ok = {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}};
  auto with = [](json body, const char* key, json value) {
    body[key] = std::move(value);
    return body;
  };
  // A null body makes the loop send a GET; the method text only labels failures. The two short
  // passwords stop at different checks: "12345" fails the field's own length rule with 422, while
  // " 12345 " is seven characters long, passes that rule and is refused with 400 once trimmed to
  // five.
  struct Case {
    const char* method;
    std::string path;
    json body;
    int status;
    std::string detail;  // "" when only the status matters
  } cases[] = {
      {"POST", "/api/backups", {{"password", " 12345 "}}, 400, "备份密码至少 6 位"},
      {"POST", "/api/backups", {{"password", "12345"}}, 422, ""},
      {"GET", "/api/backups/velso_backup_..vbak", nullptr, 400, "非法文件名"},
      {"GET", "/api/backups/other.vbak", nullptr, 400, "非法文件名"},
      {"GET", "/api/backups/velso_backup_missing.vbak", nullptr, 404, "备份不存在"},
      {"GET", "/api/backups/velso_backup_link.vbak", nullptr, 404, "备份不存在"},
      {"POST", "/api/backups/velso_backup_link.vbak/restore", restore_ok, 404, "备份不存在"},
      {"POST", "/api/backups/" + good + "/restore", with(restore_ok, "confirm_text", "恢复"), 400, "请输入「恢复备份」四字确认"},
      {"POST", "/api/backups/" + good + "/restore", with(restore_ok, "password", "wrong-pw"), 400, "备份密码错误或文件已损坏"},
      {"POST", "/api/backups/velso_backup_fake.vbak/restore", restore_ok, 400, "不是加密备份文件"},
      {"POST", "/api/backups/other.zip/restore", restore_ok, 400, "非法文件名"},
      {"POST", "/api/security/clear-database", json::object(), 400, "请输入「清空数据库」四字确认"},
  };
  for (const auto& c : cases) {
    Reply r = c.body.is_null() ? http().get(c.path, admin) : http().post(c.path, c.body, admin);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail) << c.path;
    }
  }
  EXPECT_EQ(http().get("/api/backups", staff).status, 403);
  EXPECT_EQ(http().post("/api/backups", {{"password", "secret-pw"}}, staff).status, 403);
  EXPECT_EQ(http().post("/api/security/clear-database", {{"confirm_text", "清空数据库"}}, staff).status, 403);

  // The listing goes by name and file kind, not by content: the unsealed fake is listed although a
  // restore refuses it.
  auto list = http().get("/api/backups", admin).body["items"];
  std::set<std::string> listed;
  for (const auto& it : list) listed.insert(it["name"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{good, "velso_backup_fake.vbak"}));  // never the link
  // The link's target is still there after all the refusals, so none of them removed a file
  // through the link.
  EXPECT_EQ(velso::files::read_file(folders().root / "elsewhere.vbak").has_value(), true);
}

// A backup's name swapped back and forth between its file and a link to a
// file outside the folder while it is downloaded: the outside bytes are
// never served, the file being opened once, never through a link.
TEST_P(BackupFiles, BackupSwappedForALinkServesNothingOutside) {
  const std::string inside = velso::files::read_file(folders().backups / make_backup()).value_or("");
  // An empty expected content would make the race's sorting of replies meaningless, so the test
  // stops here if the backup could not be read.
  ASSERT_FALSE(inside.empty());
  const fs::path stored = folders().backups / "velso_backup_20260615_120000_upload.vbak";
  velso::files::write_atomic(stored, inside);
  velso::files::write_atomic(folders().root / "outside.txt", "the clerk's own file, outside the backup folder");
  const LinkRace race = race_a_link(stored, inside, folders().root / "outside.txt", 300,
                                    [&] { return http().get("/api/backups/" + stored.filename().string(), admin); });
  // Replies are counted in four kinds. No reply may carry the outside bytes or anything else
  // unexpected, and both served and refused must occur: if only one of them did, the downloads
  // never met both states of the name and the two zeros would prove nothing.
  EXPECT_EQ(race.outside, 0);
  EXPECT_EQ(race.other, 0);
  EXPECT_GT(race.served, 0);
  EXPECT_GT(race.refused, 0);
}

TEST_P(BackupFiles, UploadsAreCheckedStoredUnderNewNamesAndRemovedWhenRefused) {
  const std::string sealed = folders().bytes_of(make_backup());
  // Every refused upload below is held against this listing, so a stored file or a temporary one
  // left behind by any refusal shows up.
  const auto before = folders().backup_names();
  struct Case {
    std::string file, bytes, password;
    int status;
    std::string detail;
  } refused[] = {
      {"backup.txt", sealed, "secret-pw", 400, "请上传 .vbak 加密备份（或旧版 .zip）"},
      {"backup.vbak", "", "secret-pw", 400, "文件为空"},
      {"backup.vbak", sealed, "wrong-pw", 400, "备份密码错误或文件已损坏"},
      {"backup.vbak", sealed, "123", 400, "备份密码至少 6 位"},
      {"backup.zip", "PK\x03\x04 broken", "secret-pw", 400, ""},
  };
  for (const auto& c : refused) {
    auto r = upload_backup(http(), c.file, c.bytes, c.password, admin);
    EXPECT_EQ(r.status, c.status) << c.file << " " << r.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail) << c.file;
    }
  }
  // The form leaves out the password field altogether, which is a 422 from field checking, unlike
  // the too short password above that gets a 400 with a message.
  EXPECT_EQ(post_form(http(), "/api/backups/upload", {{"file", sealed, "x.vbak"}}, admin).status, 422);
  EXPECT_EQ(upload_backup(http(), "x.vbak", sealed, "secret-pw", staff).status, 403);
  EXPECT_EQ(folders().backup_names(), before);

  // Accepted: sealed under any name's case, stored under new names; a legacy zip.
  auto first = upload_backup(http(), "MY.VBAK", sealed, "secret-pw", admin);
  ASSERT_EQ(first.status, 200) << first.raw;
  // The stored name comes from the clock and a fixed suffix, not from the name sent. As the clock
  // stands still, the next sealed uploads want the same name and take _2 and _3 instead of
  // replacing the first file.
  EXPECT_EQ(first.body["name"], "velso_backup_20260615_120000_upload.vbak");
  EXPECT_EQ(first.body["encrypted"], true);
  EXPECT_EQ(first.body["size"], sealed.size());
  EXPECT_EQ(upload_backup(http(), "again.vbak", sealed, "secret-pw", admin).body["name"],
            "velso_backup_20260615_120000_upload_2.vbak");
  EXPECT_EQ(folders().bytes_of("velso_backup_20260615_120000_upload.vbak"), sealed);
  // A sealed file named .zip is still sealed; a legacy zip past the usual
  // body limit (a large stored entry beside its JSON) is taken.
  EXPECT_EQ(upload_backup(http(), "sealed.zip", sealed, "secret-pw", admin).body["name"],
            "velso_backup_20260615_120000_upload_3.vbak");
  // 22 MiB is over the usual body limit: the same amount of padding sent to the plain backup route
  // further down is answered with 413.
  const std::string blob(22u << 20, 'b');  // stored, so the file stays this large
  auto big = upload_backup(http(), "old.zip",
                           make_zip({{"velso_backup_1.json", R"({"tables":{"users":[]}})"}, {"uploads/a.bin", blob, true}}),
                           "placeholder", admin);
  ASSERT_EQ(big.status, 200) << big.raw;
  // No number is added although a .vbak with the same stem exists: the extension counts as part of
  // the name that has to be free.
  EXPECT_EQ(big.body["name"], "velso_backup_20260615_120000_upload.zip");
  EXPECT_EQ(big.body["encrypted"], false);
  EXPECT_EQ(big.body["exported_at"], nullptr);
  // Other routes keep the usual limit.
  EXPECT_EQ(http().post("/api/backups", {{"password", "secret-pw"}, {"pad", std::string(22u << 20, 'p')}}, admin).status,
            413);

  // A declared length past 200 MiB is refused before the body, as is a caller who may not upload.
  const std::string head = "POST /api/backups/upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 300000000\r\n";
  // The header announces 300,000,000 bytes against a limit of 209,715,200, and only the first
  // boundary line follows. An answer at all shows that the server did not wait for the rest of the
  // body.
  std::string over = raw_reply(head + "Authorization: Bearer " + admin + "\r\n\r\n--b\r\n");
  EXPECT_EQ(status_line(over), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(over.find("备份文件过大（超过 200MB）"), std::string::npos);
  // The length is just as excessive here, but without a token the reply is 401: the caller is
  // checked before the size.
  EXPECT_EQ(status_line(raw_reply(head + "\r\n--b\r\n")), "HTTP/1.1 401 Unauthorized");
  for (const auto& n : folders().backup_names()) EXPECT_FALSE(n.starts_with(velso::http::kSpoolPrefix)) << n;
}

TEST_P(BackupFiles, HostileLegacyZipsAreRefused) {
  const std::string ok_doc = R"({"tables":{"users":[]}})";
  // 30 MiB of spaces deflates at close to the format's ceiling of about 1032 to 1, which puts the
  // entry over the ratio of 1000 that is refused. The document itself is valid, so nothing else
  // can be the reason.
  std::string bomb = ok_doc + std::string(30u << 20, ' ');
  // A header that says less than the entry holds: the size fields of the
  // local and central headers patched to 10 bytes.
  std::string lying = make_zip({{"velso_backup_1.json", ok_doc + std::string(5000, ' ')}});
  // The entry's name stands in the archive twice, after its local header and after its central
  // one. The signature 30 or 46 bytes before the name tells which it is, and the uncompressed size
  // lies at offset 22 or 24 of that header. The entry really holds 5023 bytes.
  for (size_t at = 0; (at = lying.find("velso_backup_1.json", at)) != std::string::npos; ++at) {
    bool central = at >= 46 && lying.compare(at - 46, 4, "PK\x01\x02") == 0;
    bool local = at >= 30 && lying.compare(at - 30, 4, "PK\x03\x04") == 0;
    size_t size_field = central ? at - 46 + 24 : local ? at - 30 + 22 : std::string::npos;
    // The length 4 is passed explicitly because the text contains NUL bytes and would otherwise
    // end after the first one.
    if (size_field != std::string::npos) lying.replace(size_field, 4, std::string("\x0a\x00\x00\x00", 4));
  }
  // The bytes a dump may run without a value lowered to 1 MiB (64 MiB reads
  // too long here), the rows to 3000.
  velso::api::backups::testing::lower_bounds(3000, 1u << 20);
  std::string lists = R"({"tables":{"users":[]},"includes":[)", rows = R"({"tables":{"users":[)";
  // Counting up to and including 3000 gives 3001 elements, one past the lowered bound. The empty
  // lists sit under includes, outside the tables, so that elements there have to be counted too.
  for (int i = 0; i <= 3000; ++i) {
    lists += i ? ",[]" : "[]";
    rows += i ? ",{}" : "{}";
  }
  lists += "]}";
  rows += "]}}";
  std::string tables = R"({"tables": {)";
  // Names t0 to t1000 make 1001 tables, one more than is allowed.
  for (int i = 0; i <= 1000; ++i) tables += (i ? ",\"t" : "\"t") + std::to_string(i) + "\": []";
  tables += "}}";
  struct Case {
    const char* what;
    std::string bytes;
    std::string detail;  // its start
  } cases[] = {
      {"a stretch without a value", make_zip({{"a.json", ok_doc + std::string(2u << 20, ' '), true}}),
       "备份格式无效：一项内容超过 1MB"},
      {"a table name past 64 bytes", make_zip({{"a.json", "{\"tables\":{\"" + std::string(65, 't') + "\":[]}}"}}),
       "备份格式无效：数据表名超过 64 字节"},
      {"over 1000 tables", make_zip({{"a.json", tables}}), "备份格式无效：数据表超过 1000 个"},
      {"tables twice", make_zip({{"a.json", R"({"tables":{"users":[]},"tables":{"users":[]}})"}}),
       "备份格式无效：tables 出现两次"},
      {"inflates past 1000 times its size", make_zip({{"velso_backup_1.json", bomb}}), "无法打开备份包：备份内容过大"},
      {"header says less than it holds", lying, "无法打开备份包："},
      {"not a zip", "just some text that is not a zip", "无法打开备份包："},
      {"no JSON entry", make_zip({{"readme.txt", ok_doc}, {"uploads/x.json", ok_doc}}), "备份包内没有 JSON 数据"},
      {"no tables", make_zip({{"a.json", R"({"tables":{}})"}}), "备份格式无效：缺少 tables"},
      {"not JSON", make_zip({{"a.json", "{\"tables\": "}}), "备份格式无效："},
      {"nested too deep", make_zip({{"a.json", "{\"tables\":" + std::string(100, '[') + std::string(100, ']') + "}"}}),
       "备份格式无效："},
      {"32 MB of numbers under a key of its own",
       streamed_zip(R"({"tables":{"residents":[]},"x":[)", "0,", 32u << 20, "0]}"),
       "备份格式无效：含有备份格式以外的内容「x」"},
      {"empty rows past the bound", make_zip({{"a.json", rows}}), "备份行数过多：超过 3000 行（数据表 users 处超出）"},
      {"lists outside the tables past the bound", make_zip({{"a.json", lists}}), "备份行数过多：超过 3000 行，"},
      {"none of this system's tables", make_zip({{"a.json", R"({"tables":{"notices":[],"users":5,"x":{}}})"}}),
       "不是本系统的备份文件"},
  };
  for (const auto& c : cases) {
    auto r = upload_backup(http(), "legacy.zip", c.bytes, "placeholder", admin);
    EXPECT_EQ(r.status, 400) << c.what << " " << r.raw;
    // Only the start of the message is compared, since some messages end in the words of a
    // library. The type is checked first because get would throw on a detail that is not a string.
    EXPECT_TRUE(r.body["detail"].is_string() && r.body["detail"].get<std::string>().starts_with(c.detail))
        << c.what << " " << r.raw;
  }
  // An entry that unpacks past the bound is refused from its header.
  velso::api::backups::testing::lower_entry_bound(1u << 20);
  // The entry is stored, not deflated, so its ratio is 1 and only the lowered bound of 1 MiB can
  // refuse it; the text is 1 MiB and 24 bytes long.
  auto r = upload_backup(http(), "legacy.zip", make_zip({{"a.json", ok_doc + std::string((1u << 20) + 1, ' '), true}}),
                         "placeholder", admin);
  velso::api::backups::testing::lower_entry_bound(0);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["detail"], "无法打开备份包：备份内容过大");
  EXPECT_TRUE(folders().backup_names().empty());
}

// The clock stands at 12:00:00 on 15 June. With interval "0" taken as one hour, 11:30:00 is 30
// minutes ago and skipped, while 10:59:59 is an hour and a second ago and due. Reaching the
// interval exactly counts as due, and a last time that is empty, unreadable or in the future never
// holds a backup back.
TEST_P(BackupFiles, AutomaticBackupFollowsTheSchedule) {
  struct Case {
    const char* last;
    const char* interval;
    bool skipped;
  } cases[] = {
      {"2026-06-14 13:00:00", "24", true},    // 23 hours
      {"2026-06-14 12:00:00", "24", false},   // 24 hours
      {"2026-06-15 11:30:00", "0", true},     // 0 counts as 1 hour
      {"2026-06-15 10:59:59", "0", false},
      {"2026-06-15 00:00:00", "never", true},  // unreadable interval: 24
      {"2026-06-16 12:00:00", "24", false},   // in the future: a clock set back
      {"yesterday", "24", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Both settings are written again for every case, because a backup that is made moves
    // last_backup_at to the current time.
    setting("last_backup_at", c.last);
    setting("backup_interval_hours", c.interval);
    auto r = http().post("/api/backups/auto", {{"password", "secret-pw"}}, admin);
    ASSERT_EQ(r.status, 200) << c.last << " " << r.raw;
    EXPECT_EQ(r.body["skipped"], c.skipped) << c.last << " / " << c.interval;
    if (c.skipped) {
      EXPECT_EQ(r.body["last_backup_at"], c.last);
    } else {
      // Only the start of the name is fixed: several cases make a backup in the same frozen
      // second, and the later ones get a number.
      EXPECT_TRUE(r.body["name"].get<std::string>().starts_with("velso_backup_20260615_120000"));
      EXPECT_EQ(scalar("SELECT v FROM app_settings WHERE k='last_backup_at'"), "2026-06-15 12:00:00");
    }
  }
}

TEST_P(BackupFiles, BackupThatCannotBeWrittenLeavesNoTrace) {
  const std::string earlier = make_backup();
  // The successful backup above has just set this time, so it is moved to a date that the failed
  // attempt would visibly overwrite.
  setting("last_backup_at", "2026-06-01 08:00:00");
  velso::files::write_atomic(folders().root / "a-file", "x");
  // A path that leads through a regular file cannot be created under any permissions, so the
  // failure does not depend on which user runs the tests.
  setenv("VELSO_BACKUP_DIR", (folders().root / "a-file" / "backups").c_str(), 1);
  auto r = http().post("/api/backups", {{"password", "secret-pw"}}, admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("备份失败：")) << r.raw;
  EXPECT_EQ(scalar("SELECT v FROM app_settings WHERE k='last_backup_at'"), "2026-06-01 08:00:00");
  setenv("VELSO_BACKUP_DIR", folders().backups.c_str(), 1);
  EXPECT_EQ(folders().backup_names(), std::vector<std::string>{earlier});
}

// A backup that never finished (its server stopped while writing it)
// leaves its temporary file: the next start removes it, but not one that a
// writer still holds, nor a file of another kind.
TEST_P(BackupFiles, UnfinishedBackupsAreRemovedAtStart) {
  const fs::path left = folders().backups / ("velso_backup_20260601_080000.vbak" + std::string(velso::files::kTempMark) + "0123456789ab");
  velso::files::write_atomic(left, "half a backup");
  velso::files::write_atomic(folders().backups / "notes.tmp-1", "the clerk's");
  // The writer stays open across the restart, so its temporary file is one that is in use, next to
  // the abandoned one written above.
  velso::files::NewFileWriter writing([&](int) { return folders().backups / "velso_backup_20260615_120000.vbak"; }, 1);
  writing.write("being written");
  srv->restart();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folders().backups)) names.insert(e.path().filename().string());
  EXPECT_FALSE(names.count(left.filename().string()));
  EXPECT_TRUE(names.count("notes.tmp-1"));
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find(".tmp-") != std::string::npos; }),
            2);  // the file being written, and the clerk's
  // The commit has to succeed after the restart: it would fail, or yield another name, if the
  // start had taken the writer's file away.
  EXPECT_EQ(writing.commit().filename(), "velso_backup_20260615_120000.vbak");
}

TEST_P(BackupFiles, OfflineSnapshotIsCappedAndMasked) {
  long long house = row("houses", {{"building", "1栋"}, {"unit", "2单元"}, {"room_no", "101"}, {"address", "青山村1栋"}});
  long long hh = row("households", {{"house_id", house}, {"household_no", "H1"}, {"head_name", "张三"}});
  row("households", {{"household_no", "H2"}, {"head_name", "已删"}, {"deleted_at", "2026-01-01 00:00:00"}});
  {
    auto c = srv->connect();
    std::vector<velso::db::Args> rows;
    // 3001 villagers and the resident added after them make 3002 that qualify, two more than the
    // 3000 the snapshot holds.
    for (int i = 0; i < 3001; ++i) rows.push_back({"村民" + std::to_string(i), hh});
    c->run_many("INSERT INTO residents (name, household_id) VALUES (%s, %s)", rows);
    c->commit();
  }
  long long last = row("residents", {{"name", "张三"}, {"household_id", hh}, {"id_card", "430521198005060012"},
                                     {"phone", "13800001234"}, {"relation", "户主"}});
  // The dead resident and the one in the recycle bin are added last and so have the highest ids.
  // The snapshot lists the newest first, so finding the resident before them at index 0 shows that
  // both were filtered out.
  row("residents", {{"name", "已故"}, {"life_status", "去世"}});
  row("residents", {{"name", "回收站"}, {"deleted_at", "2026-01-01 00:00:00"}});
  row("veterans", {{"name", "张三"}, {"id_card", "430521198005060012"}, {"phone", "13800001234"}});

  auto plain = http().get("/api/sync/offline", admin);
  ASSERT_EQ(plain.status, 200) << plain.raw;
  const json& rs = plain.body["residents"];
  ASSERT_EQ(rs.size(), 3000u);
  EXPECT_EQ(rs[0]["id"], last);
  // The whole object is compared, so an extra column would fail as well. The gender was never
  // given and comes from the column's default.
  EXPECT_EQ(rs[0], json({{"id", last}, {"name", "张三"}, {"id_card", "430521198005060012"}, {"phone", "13800001234"},
                         {"gender", "未知"}, {"relation", "户主"}, {"household_id", hh}, {"household_no", "H1"},
                         {"head_name", "张三"}, {"building", "1栋"}, {"unit", "2单元"}, {"room_no", "101"},
                         {"house_address", "青山村1栋"}}));
  EXPECT_EQ(plain.body["households"].size(), 1u);
  EXPECT_EQ(plain.body["houses"].size(), 1u);
  EXPECT_EQ(plain.body["specials"]["veterans"][0]["phone"], "13800001234");
  EXPECT_EQ(plain.body["specials"]["dibao_households"], json::array());
  EXPECT_EQ(plain.body["policy"], json({{"sensitive", "single_query_only"}, {"export", false}, {"browse_all", false},
                                        {"special_lists", true}, {"house_map", true}}));
  EXPECT_EQ(plain.body["synced_at"], "2026-06-15 12:00:00");
  EXPECT_TRUE(plain.body["org"].contains("display_title"));

  auto masked = http().get("/api/sync/offline", viewer);
  ASSERT_EQ(masked.status, 200);
  // The viewer gets the same lists, but the numbers must differ from the stored ones; the exact
  // masked form is not fixed here.
  EXPECT_NE(masked.body["residents"][0]["id_card"], "430521198005060012");
  EXPECT_NE(masked.body["residents"][0]["phone"], "13800001234");
  EXPECT_NE(masked.body["specials"]["veterans"][0]["id_card"], "430521198005060012");
  EXPECT_EQ(http().get("/api/sync/offline").status, 401);
}

}  // namespace
