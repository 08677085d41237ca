// Backups through real HTTP on both databases: backup, change, restore and
// compare every table; a restore that fails halfway; a legacy backup with
// hostile tables and columns; backups made at once; clearing the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "api/core/auth.hpp"
#include "api/core/services.hpp"
#include "api/modules/backups/backups.hpp"
#include "tests/backups/backup_fixture.hpp"
#include "util/clock.hpp"

using velso::json;
using namespace velso::test;
namespace backups = velso::api::backups;

namespace {

// Common ground of the restore tests: a server on each database with its clock starting at
// 2026-06-15 10:00:00, private folders, and helpers that seed rows, call the backup and restore
// routes and read the index definitions. Most tests photograph the database with table_rows, act
// through HTTP and compare a second photograph.
class Backups : public RolesTest {
 protected:
  Backups() : RolesTest("2026-06-15 10:00:00") {}
  void SetUp() override {
    // The folders publish their paths through environment variables, so they come before the
    // server that RolesTest sets up and are removed only after it has been torn down.
    folders_ = std::make_unique<BackupFolders>();
    RolesTest::SetUp();
  }
  void TearDown() override {
    // These hooks hold for the whole process. They are cleared here because a test that stops at a
    // failed ASSERT never reaches its own last lines, and the next restore would then fail or
    // refuse rows for no visible reason.
    backups::testing::fail_restore_before("");
    backups::testing::lower_bounds(0, 0);
    RolesTest::TearDown();
    folders_.reset();
  }
  BackupFolders& folders() { return *folders_; }

  // Values that a careless dump would change: a coordinate with seven decimals, fractional areas,
  // timestamps that are not the default, quotes, an emoji and an explicit null. In a new database
  // the house and household get id 1 and the residents 1 and 2, which later expectations and
  // fill_every_table rely on.
  void seed() {
    long long house = row("houses", {{"building", "1栋"}, {"unit", "1单元"}, {"room_no", "101"},
                                     {"address", "青山村1栋101"}, {"lat", 28.1234567}, {"lng", 112.5}});
    long long hh = row("households", {{"house_id", house}, {"household_no", "H001"}, {"head_name", "张三"},
                                      {"land_area", 1.5}, {"created_at", "2024-03-04 05:06:07"}});
    row("residents", {{"household_id", hh}, {"name", "张三"}, {"id_card", "430521198005060012"},
                      {"birth_date", "1980-05-06"}, {"relation", "户主"}, {"created_at", "2024-03-04 05:06:07"}});
    row("residents", {{"household_id", hh}, {"name", "李\"四\"😀"}, {"phone", nullptr}, {"relation", "妻"}});
    // The key may already have a row, and a second one with the same key would be refused.
    srv->exec("DELETE FROM app_settings WHERE k = 'village_name'");
    row("app_settings", {{"k", "village_name"}, {"v", "青山村"}});
  }
  // One row in every table a backup holds that seed() leaves empty.
  void fill_every_table() {
    // Call it after seed() and after one backup: the rows point at household 1 and residents 1 and
    // 2, and many of the tables exist only once a backup has made them. Columns not named here
    // take their defaults.
    const json rows = json::parse(R"({
      "veterans": {"name": "赵六", "resident_id": 1, "id_card": "430521198005060012"},
      "party_members": {"name": "钱七", "resident_id": 1},
      "party_branches": {"name": "第一党支部", "secretary_name": "钱七"},
      "party_excellent_awards": {"name": "钱七", "award_year": 2025},
      "committee_members": {"name": "孙八"},
      "resident_benefits": {"resident_id": 1, "name": "张三", "benefit_type": "dibao"},
      "resident_links": {"resident_id": 1, "related_id": 2, "relation": "配偶"},
      "dibao_households": {"household_id": 1, "head_name": "张三", "monthly_amount": 350.5},
      "tekun_households": {"household_id": 1, "head_name": "张三"},
      "disabled_persons": {"name": "周九", "resident_id": 2},
      "visit_records": {"household_id": 1, "visit_date": "2025-03-04", "reason": "走访"},
      "change_logs": {"entity_type": "resident", "entity_id": 1, "action": "update", "field_name": "phone"},
      "attachments": {"entity_type": "resident", "entity_id": 1, "file_name": "a.jpg",
                      "stored_name": "20250102_0123456789abcdef0123456789abcdef.jpg"},
      "grids": {"name": "一网格"},
      "grid_buildings": {"grid_id": 1, "building": "1栋"},
      "grid_staff": {"grid_id": 1, "user_id": 1},
      "disputes": {"title": "邻里纠纷", "content": "内容"},
      "notices": {"title": "通知", "content": "内容"},
      "village_groups": {"name": "一组"},
      "head_onecards": {"household_id": 1, "head_name": "张三", "card_no": "6217"},
      "farm_plots": {"village": "青山村", "household": "张三", "land_area": 2.5},
      "farm_plantings": {"plot_id": 1, "planter_name": "张三", "area": 1.25},
      "farm_subsidies": {"household_id": 1, "year": 2025, "household_name": "张三"},
      "village_docs": {"title": "证明", "body_text": "正文", "doc_date": "2025-01-02"},
      "village_doc_templates": {"title": "模板", "body_text": "模板正文", "fields_json": "[]"},
      "id_documents": {"resident_id": 1, "doc_type": "身份证", "file_name": "id.jpg"},
      "only_children": {"resident_id": 1, "name": "张三"},
      "two_daughter_households": {"household_id": 1, "head_name": "张三"},
      "unsupported_children": {"resident_id": 2, "name": "李四"},
      "shidu_elderly": {"resident_id": 1, "name": "张三"},
      "shinen_elderly": {"resident_id": 2, "name": "李四"},
      "ledger_records": {"record_date": "2025-01-02", "amount": 12.5, "category": "办公"},
      "reimburse_categories": {"name": "办公用品"},
      "reimburse_records": {"created_by": 1, "occur_date": "2025-01-02", "amount": 8.5},
      "yibao_person": {"id_card": "430521198005060012", "name": "张三", "group_name": "一组", "phone": ""}
    })");
    for (auto it = rows.begin(); it != rows.end(); ++it) row(it.key(), it.value());
  }
  // Every index of the database as its definition.
  json index_definitions() {
    // The two databases keep index definitions in different catalogues, so the results are
    // comparable only within one of them. The fixed order makes two readings equal when nothing
    // has changed.
    return GetParam() == Backend::sqlite
               ? srv->query("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name")
               : srv->query("SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE FROM "
                            "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1, 2, 3");
  }
  Reply backup(const json& body) { return http().post("/api/backups", body, admin); }
  // The token is a parameter because a restore ends the tokens issued before it, so tests that
  // restore repeatedly have to pass a new one each time.
  Reply restore(const std::string& name, const json& body, const std::string& token) {
    return http().post("/api/backups/" + name + "/restore", body, token);
  }

  std::unique_ptr<BackupFolders> folders_;
};
VELSO_BOTH_BACKENDS(Backups);

TEST_P(Backups, BackupChangeRestoreGivesBackEveryTable) {
  seed();
  auto made = backup({{"password", " secret-pw "},
                      {"conn_prefs",
                       {{"mode", "LOCAL "}, {"db_backend", "mysql"}, {"mysql_host", " 10.0.0.5 "}, {"mysql_port", "3307"},
                        {"mysql_password", "hunter2"}, {"remember_password", 1}, {"not_a_pref", "x"}}}});
  ASSERT_EQ(made.status, 200) << made.raw;
  // Taken after the backup, not before it: the backup creates tables that were not there yet, and
  // an earlier reading would lack them and disagree with table_count.
  auto before = table_rows(*srv);  // every module's tables made by the backup
  before["op_logs"].erase(before["op_logs"].size() - 1);  // its own row, written after the dump
  const std::string name = made.body["name"];
  EXPECT_EQ(name, "velso_backup_20260615_100000.vbak");
  EXPECT_EQ(made.body["encrypted"], true);
  EXPECT_EQ(made.body["table_count"], before.size());
  EXPECT_EQ(made.body["has_conn_prefs"], true);
  EXPECT_EQ(made.body["mysql_host"], "10.0.0.5");
  EXPECT_EQ(srv->query("SELECT detail FROM op_logs WHERE action='backup'").at(0)["detail"],
            name + ";links=0;conn=10.0.0.5");

  // The file: sealed zip of one entry, the dump as nlohmann's own indented text.
  const std::string file = folders().bytes_of(name);
  EXPECT_EQ(made.body["size"], file.size());
  // The password was sent with blanks around it and opens the file without them, so it was trimmed
  // before sealing.
  auto entries = zip_entries(velso::storage::decrypt_backup_bytes(file, "secret-pw"));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries.begin()->first, "velso_backup_20260615_100000.json");
  const std::string& text = entries.begin()->second;
  json doc = json::parse(text);
  EXPECT_EQ(text, doc.dump(2));
  std::vector<std::string> keys;
  // The order of the keys is part of the format, so they are collected in file order and compared
  // as a list, not as a set.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exported_at", "version", "includes", "tables", "conn_prefs"}));
  // Each preference has been normalised: blanks cut and the mode kept as "LOCAL", the port "3307"
  // turned into a number, the flag 1 into true. The unknown key and the password are gone, and the
  // search for "hunter2" below makes sure that the password is nowhere else in the text.
  EXPECT_EQ(doc["conn_prefs"], json({{"mode", "LOCAL"}, {"db_backend", "mysql"}, {"mysql_host", "10.0.0.5"},
                                     {"mysql_port", 3307}, {"remember_password", true}}));
  EXPECT_EQ(doc["includes"]["conn_prefs"], true);
  EXPECT_EQ(doc["tables"].begin().key(), "users");
  // Whole numbers are written with a fraction, as 1.0, while real fractions such as 1.5 stay as
  // they are. Readers of the dump therefore have to accept a floating value for an id.
  EXPECT_NE(text.find("\"id\": 1.0"), std::string::npos);
  EXPECT_NE(text.find("\"land_area\": 1.5"), std::string::npos);
  EXPECT_NE(text.find("\"created_at\": \"2024-03-04 05:06:07\""), std::string::npos);
  EXPECT_NE(text.find("李\\\"四\\\"😀"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  auto list = http().get("/api/backups", admin);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["name"], name);
  EXPECT_EQ(list.body["items"][0]["encrypted"], true);
  EXPECT_EQ(list.body["dir"], folders().backups.string());
  auto down = http().get("/api/backups/" + name, admin);
  // The download is the stored file byte for byte; nothing is unsealed or sealed again on the way.
  EXPECT_EQ(down.raw, file);
  EXPECT_EQ(down.content_type, "application/octet-stream");

  // Changes after the backup, then the restore (with its safety backup).
  srv->exec("DELETE FROM residents WHERE name = %s", {"张三"});
  srv->exec("INSERT INTO houses (building, room_no) VALUES ('2栋', '201')");
  srv->exec("UPDATE app_settings SET v = '别的村' WHERE k = 'village_name'");
  // An account made after the backup. It must vanish with the restore, which is why users_restored
  // is three, the accounts of the dump, and not four.
  srv->add_user("later", "later-pass", "staff");
  // The confirmation is accepted with blanks around it. Nothing is said about backup_first, so the
  // safety backup checked below is what happens by default.
  auto r = restore(name, {{"confirm_text", " 恢复备份 "}, {"password", "secret-pw"}}, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["restored_from"], name);
  EXPECT_EQ(r.body["users_restored"], 3);
  EXPECT_EQ(r.body["restored"]["residents"], 2);
  EXPECT_EQ(r.body["restored"]["users_fallback"], 0);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["skipped"], json::object());
  EXPECT_EQ(r.body["conn_prefs"]["mysql_host"], "10.0.0.5");
  EXPECT_FALSE(r.body["conn_prefs"].contains("mysql_password"));
  EXPECT_TRUE(r.body["msg"].get<std::string>().find("请使用备份中的账号重新登录") != std::string::npos);
  const std::string safety = r.body["safety_backup"];
  EXPECT_NE(safety, name);
  EXPECT_EQ(folders().backup_names(), (std::vector<std::string>{name, safety}));

  auto after = table_rows(*srv);
  for (const auto& [table, rows] : before) {
    // These two tables are expected to differ, by the restore's own log entry and by the settings
    // it renews, so they are compared separately below.
    if (table == "op_logs" || table == "app_settings") continue;
    EXPECT_EQ(after[table], rows) << table;
  }
  json logs = after["op_logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back()["action"], "restore");
  EXPECT_EQ(logs.back()["detail"], name + ";safety=" + safety + ";links_only");
  // Once the restore's entry is taken off, the log must equal the one in the dump: entries written
  // between the backup and the restore, such as that of the safety backup, do not survive.
  logs.erase(logs.size() - 1);
  EXPECT_EQ(logs, before["op_logs"]);
  // The signing key is new; the time of the backup is set after its dump,
  // the time of the restore when it committed.
  auto without_key = [](json rows) {
    // Both sides pass through the same filter, so a key that exists on one side only does not
    // count as a difference either.
    json out = json::array();
    for (auto& r : rows)
      if (r["k"] != "jwt_secret" && r["k"] != "last_backup_at" && r["k"] != "tokens_valid_after_ms" &&
          r["k"] != "token_generation")
        out.push_back(r);
    return out;
  };
  EXPECT_EQ(without_key(after["app_settings"]), without_key(before["app_settings"]));
  // The fixture's clock does not advance by itself, so the stored time can be compared for
  // equality with the present one.
  EXPECT_EQ(scalar("SELECT v FROM app_settings WHERE k = 'tokens_valid_after_ms'"),
            std::to_string(velso::clock::now_unix_ms()));

  // Earlier tokens are refused; the restored accounts log in; counters follow the rows.
  EXPECT_EQ(http().get("/api/me", admin).status, 401);
  EXPECT_EQ(http().get("/api/me", staff).status, 401);
  EXPECT_FALSE(srv->login("staff1", "staff-pass").empty());
  // The call returns the new row's id. The dump holds house 1; house 2 was added after the backup
  // and wiped, so the counter has to fall back and hand out 2 again, not 3.
  EXPECT_EQ(srv->exec("INSERT INTO houses (building, room_no) VALUES ('3栋', '301')"), 2);
}

TEST_P(Backups, RestoreFailingHalfwayChangesNothing) {
  seed();
  auto made = backup({{"password", "secret-pw"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  srv->exec("DELETE FROM residents WHERE name = %s", {"张三"});
  srv->exec("INSERT INTO houses (building, room_no) VALUES ('2栋', '201')");
  // Photographed after the changes, not before: a failed restore must leave the state it found,
  // and these changes tell that state apart from the one in the backup.
  auto before = table_rows(*srv);
  const json indexes = index_definitions();

  // Makes the restore fail on reaching the residents, at a point where the refill has already
  // begun, so there is something to undo.
  backups::testing::fail_restore_before("residents");
  // Without a safety backup the failing restore has no reason to leave a log entry, and all tables
  // can be compared without exceptions.
  auto r = restore(made.body["name"], {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}},
                   admin);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("恢复失败，数据未改动：")) << r.raw;
  auto after = table_rows(*srv);
  for (const auto& [table, rows] : before) EXPECT_EQ(after[table], rows) << table;
  // table_rows sees rows only. A restore refills tables without some of their indexes, so a
  // failure halfway has to bring these back as well.
  EXPECT_EQ(index_definitions(), indexes);
  EXPECT_EQ(http().get("/api/me", admin).status, 200);  // the signing key stays
}

TEST_P(Backups, LegacyBackupTablesAndColumnsAreTheDatabasesOwn) {
  // The file below carries the server's current key, the one case where simply restoring the
  // settings would keep every earlier token valid.
  const std::string key = srv->services().get_secret();
  json tables = {
      {"users", json::array()},
      {"residents", json::array({{{"id", 7.0}, {"name", "李四"}, {"bogus; col", 1}, {"household_id", nullptr}},
                                 {{"id", 7.0}, {"name", "重复"}},
                                 {{"nothing", 1}}})},
      {"sqlite_sequence", json::array({{{"name", "residents"}, {"seq", 999}}})},
      {"no_such_table", json::array({{{"a", 1}}})},
      {"houses`; DROP TABLE residents; --", json::array({{{"id", 1}}})},
      {"visit_records", {{"error", "boom"}}},
      {"notices", "not a list"},
      {"app_settings", json::array({{{"k", "jwt_secret"}, {"v", key}}, {{"k", "village_name"}, {"v", "旧村"}}})}};
  // A legacy archive is not sealed, so any password of sufficient length is accepted for it.
  auto up = upload_backup(http(), "old.zip", legacy_backup(tables), "any-password", admin);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["encrypted"], false);
  EXPECT_EQ(up.body["exported_at"], "2025-01-02 03:04:05");
  // Counts every name in the file, including those that cannot be restored.
  EXPECT_EQ(up.body["table_count"], tables.size());
  auto r = restore(up.body["name"], {{"confirm_text", "恢复备份"}, {"password", "whatever"}, {"backup_first", false}}, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  // What became of each entry: an empty list gives 0, an error object -1 and a value that is no
  // list 0. Of the three residents one goes in: its unknown column is dropped, the second repeats
  // id 7 and the third has no known column. Names that are not the database's own tables get 0,
  // the one containing SQL included.
  EXPECT_EQ(r.body["restored"], json({{"users", 0},
                                      {"residents", 1},
                                      {"visit_records", -1},
                                      {"app_settings", 2},
                                      {"notices", 0},
                                      {"sqlite_sequence", 0},
                                      {"no_such_table", 0},
                                      {"houses`; DROP TABLE residents; --", 0},
                                      {"users_fallback", 1}}));
  // Rows the database could not take are named; the reply is not ok.
  EXPECT_EQ(r.body["skipped"], json({{"residents", 2},
                                     {"sqlite_sequence", 1},
                                     {"no_such_table", 1},
                                     {"houses`; DROP TABLE residents; --", 1}}));
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["msg"],
            "已从备份恢复（不含图片文件），请重新登录；以下数据表有行未能恢复：residents 2 行、sqlite_sequence 1 行、"
            "no_such_table 1 行、houses`; DROP TABLE residents; -- 1 行");
  EXPECT_EQ(r.body["conn_prefs"], nullptr);
  EXPECT_EQ(r.body["safety_backup"], nullptr);

  auto residents = srv->query("SELECT id, name, gender FROM residents");
  // The gender was not in the file and is filled by the column's default, so a restored row names
  // only the columns it has.
  EXPECT_EQ(residents, json::parse(R"([{"id":7,"name":"李四","gender":"未知"}])"));
  // The file had no accounts at all; the single one left is the caller's, which users_fallback
  // reported above.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM visit_records"), 0);
  // The caller still logs in; the restored key equal to the current one was replaced.
  EXPECT_FALSE(srv->admin_token().empty());
  EXPECT_NE(scalar("SELECT v FROM app_settings WHERE k='jwt_secret'"), key);
  EXPECT_EQ(http().get("/api/me", admin).status, 401);
  // The next resident continues after the restored ids.
  EXPECT_EQ(srv->exec("INSERT INTO residents (name) VALUES ('王五')"), 8);
}

TEST_P(Backups, BackupsAtOnceGetNamesOfTheirOwn) {
  seed();
  // Sized before any thread starts: each thread keeps a reference to its own element, and a vector
  // that grew would move them.
  std::vector<Reply> replies(4);
  std::vector<std::thread> threads;
  for (auto& reply : replies)
    threads.emplace_back([&, port = srv->port()] {
      // Each thread has a connection of its own, so the four requests can really overlap.
      Client c(port);
      reply = c.post("/api/backups", {{"password", "secret-pw"}}, admin);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.raw;
    names.insert(r.body["name"].get<std::string>());
  }
  const std::string stem = "velso_backup_20260615_100000";
  // Compared as a set, because which request gets which number depends on timing. With the clock
  // standing still all four ask for the same stem, and only the claiming of names keeps them
  // apart.
  EXPECT_EQ(names, (std::set<std::string>{stem + ".vbak", stem + "_2.vbak", stem + "_3.vbak", stem + "_4.vbak"}));
  EXPECT_EQ(folders().backup_names().size(), 4u);  // no temporary file left
  // Unsealing each file shows that no two requests wrote into the same one.
  for (const auto& n : names) EXPECT_NO_THROW(velso::storage::decrypt_backup_bytes(folders().bytes_of(n), "secret-pw"));
}

TEST_P(Backups, ClearKeepsTheCallerThreeSettingsAndTheUsersCounter) {
  seed();
  // The values are replaced by known ones of a form the program would not make, so that each key
  // is certain to have a row before the clear.
  for (const char* k : {"jwt_secret", "backup_interval_hours", "last_backup_at"}) {
    srv->exec("DELETE FROM app_settings WHERE k = %s", {k});
    row("app_settings", {{"k", k}, {"v", std::string(k) + "-value-long-enough"}});
  }
  // Remembered before the clear, as the accounts holding the higher ids are about to be deleted.
  const long long highest_user = scalar("SELECT MAX(id) FROM users").get<long long>();
  // The upload folder is one of the clerk's own: beside the program's files
  // (an uploaded attachment, the seal the settings name) it holds theirs,
  // some under names of the program's forms, and files rows name that no
  // upload made (a link, a name of another form).
  const fs::path up = folders().uploads;
  // This file goes in through the route, so it has both a generated name and a row naming it. It
  // and the seal are the two files that the clear is expected to remove.
  auto attached = post_form(http(), "/api/attachments",
                            {{"entity_type", "household"}, {"entity_id", "1"}, {"file", "jpeg", "照片.jpg", "image/jpeg"}},
                            admin);
  ASSERT_EQ(attached.status, 200) << attached.raw;
  const std::string generated = "20240102_0123456789abcdef0123456789abcdef.png";
  for (const char* named : {"old.jpg", "20240102_0123456789abcdef0123456789abcdef.png"})
    row("attachments", {{"entity_type", "resident"}, {"entity_id", 1}, {"file_name", "旧.jpg"}, {"stored_name", named}});
  const std::string seal = "seal_0123456789abcdef0123456789abcdef.png";
  srv->exec("DELETE FROM app_settings WHERE k = 'docs_seal_file'");
  row("app_settings", {{"k", "docs_seal_file"}, {"v", seal}});
  fs::create_directories(up / "tax");
  fs::create_directories(up / "docs_seal");
  // Near misses that must stay: a row names old.jpg, but not in a form the program makes; a seal
  // of the right form that the settings do not name; generated-looking names that no row mentions,
  // or that lie in another folder; and names differing from a known one only in the case of their
  // letters.
  const std::set<std::string> hers = {"old.jpg",
                                      "docs_seal/seal_fedcba9876543210fedcba9876543210.png",
                                      "docs_seal/mine.png",
                                      "20261217_0123456789abcdef0123456789abcdef.docx",
                                      "19991231_ffffffffffffffffffffffffffffffff.pdf",
                                      "a.docx",
                                      "tax/2026.xlsx",
                                      "tax/" + generated,
                                      "OLD.JPG",
                                      "20240102_0123456789ABCDEF0123456789ABCDEF.png"};
  for (const auto& f : hers) velso::files::write_atomic(up / f, "keep");
  velso::files::write_atomic(up / "docs_seal" / seal, "seal");
  velso::files::write_atomic(folders().root / "outside.txt", "keep");
  // Here the name has the right form and a row mentions it, but it is a link. The clear must leave
  // both the link and its target.
  fs::create_symlink(folders().root / "outside.txt", up / generated);

  // backup_first is not sent and counts as true, so a password of five characters stops the
  // request before anything is cleared.
  auto refused = http().post("/api/security/clear-database", {{"confirm_text", "清空数据库"}, {"password", "12345"}}, admin);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "勾选备份时，请填写至少 6 位备份密码");

  auto r = http().post("/api/security/clear-database", {{"confirm_text", " 清空数据库 "}, {"password", "secret-pw"}}, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["msg"], "数据库已清空（已保留当前管理员账号）");
  EXPECT_EQ(r.body["cleared_tables"]["residents"], 2);
  // The staff and viewer accounts; the caller's own is kept and not counted.
  EXPECT_EQ(r.body["cleared_tables"]["users_other"], 2);
  EXPECT_EQ(r.body["upload_files_removed"], 2);  // the uploaded attachment and the seal
  const std::string safety = r.body["backup_name"];
  EXPECT_EQ(folders().backup_names(), std::vector<std::string>{safety});

  EXPECT_EQ(srv->query("SELECT username FROM users"), json::parse(R"([{"username":"admin"}])"));
  // Besides the three settings kept there is token_generation, which belongs to the clear ending
  // all tokens: the old token is refused further down.
  EXPECT_EQ(srv->query("SELECT k FROM app_settings ORDER BY k"),
            json::parse(R"([{"k":"backup_interval_hours"},{"k":"jwt_secret"},{"k":"last_backup_at"},{"k":"token_generation"}])"));
  auto logs = srv->query("SELECT action, target_type, target_id, detail FROM op_logs");
  // The log is emptied too, and the clear's entry is written afterwards, so it is the only one and
  // names the safety backup.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], json({{"action", "clear_database"}, {"target_type", "system"}, {"target_id", nullptr},
                           {"detail", "backup=" + safety}}));
  // The walk records directories and does not descend through links, so the two folders and the
  // link itself have to be added to the expected names.
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(up)) left.insert(e.path().lexically_relative(up).string());
  std::set<std::string> kept = hers;
  kept.insert({"tax", "docs_seal", generated});
  EXPECT_EQ(left, kept);
  EXPECT_EQ(velso::files::read_file(folders().root / "outside.txt"), "keep");
  // No new account takes a deleted one's id; other tables count again from 1.
  EXPECT_GT(srv->add_user("newbie", "newbie-pass", "staff"), highest_user);
  EXPECT_EQ(srv->exec("INSERT INTO residents (name) VALUES ('新人')"), 1);

  // An upload folder that holds this PC's data folder is left alone.
  setenv("VELSO_UPLOAD_DIR", folders().root.c_str(), 1);
  EXPECT_EQ(http().get("/api/me", admin).status, 401);  // the clear ended every token
  auto again = http().post("/api/security/clear-database", {{"confirm_text", "清空数据库"}, {"backup_first", false}},
                           srv->admin_token());
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["upload_files_removed"], 0);
  EXPECT_EQ(again.body["backup_name"], nullptr);
  EXPECT_TRUE(fs::exists(folders().root / "outside.txt"));
}

// Another connection holds SQLite's write lock: the clear stops at the
// first busy time-out and answers 503 (before: one wait for each table),
// with no safety backup made and nothing cleared, rows and files alike; so
// does the clear's own unit when the lock is taken after the route's first
// look. Once the lock is free the clear goes through.
TEST_P(Backups, ClearMeetingABusyDatabaseStopsAtOnce) {
  // The lock taken below covers the whole database and belongs to SQLite, so the other backend has
  // nothing to show here.
  if (GetParam() != Backend::sqlite) GTEST_SKIP() << "SQLite's write lock";
  seed();
  auto attached = post_form(http(), "/api/attachments",
                            {{"entity_type", "household"}, {"entity_id", "1"}, {"file", "jpeg", "照片.jpg", "image/jpeg"}},
                            admin);
  ASSERT_EQ(attached.status, 200) << attached.raw;
  constexpr auto kBusy = std::chrono::milliseconds(400);
  // A second server runs on the same database with a copied configuration, so the short time-out
  // does not touch the fixture's own server.
  velso::api::Config cfg = srv->database().config;
  cfg.sqlite_busy_timeout = kBusy;
  velso::api::Server server(cfg);
  // Port 0 lets the system choose a free port, so two servers never compete for one.
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start_background();
  Client client(server.port());
  // The login, and the photographs after it, are done before the lock is taken, so that the only
  // thing that can meet it is the clear.
  const std::string token = client.post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}})
                                .body.value("token", "");
  const auto before = table_rows(*srv);
  const auto files_before = std::distance(fs::directory_iterator(folders().uploads), fs::directory_iterator());

  auto holder = srv->connect();
  // Takes the write lock at once, without a write having to come first. It is held until the
  // rollback further down.
  holder->exec("BEGIN IMMEDIATE");
  for (bool backup_first : {true, false}) {
    const auto started = std::chrono::steady_clock::now();
    auto busy = client.post("/api/security/clear-database",
                            {{"confirm_text", "清空数据库"}, {"backup_first", backup_first}, {"password", "secret-pw"}},
                            token);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(busy.status, 503) << busy.raw;
    EXPECT_EQ(busy.body["detail"], "数据库繁忙，请稍后重试");
    // At least one full wait of 400 ms proves that the lock was met, and less than 1200 ms that
    // the clear gave up at the first one. With a wait for each of the many tables it would take
    // far longer.
    EXPECT_GE(took, kBusy);
    EXPECT_LT(took, 3 * kBusy) << "one wait, not one for each table";
  }
  const auto started = std::chrono::steady_clock::now();
  // Calls the clear directly, past the route's first look at the database, so its own transaction
  // has to run into the lock and report it as Busy.
  EXPECT_THROW(backups::clear_database(server.services(), 1, ""), velso::db::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * kBusy);
  holder->rollback();

  EXPECT_EQ(table_rows(*srv), before);
  EXPECT_TRUE(folders().backup_names().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(folders().uploads), fs::directory_iterator()), files_before);
  // The same token still works: a clear that failed has not ended any tokens.
  auto done = client.post("/api/security/clear-database", {{"confirm_text", "清空数据库"}, {"backup_first", false}}, token);
  EXPECT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["upload_files_removed"], 1);
  server.stop();
}

// The snapshot reply and the dump are written as text while the rows are
// read: byte for byte what the library makes of the same rows.
TEST_P(Backups, TextsWrittenWhileRowsAreReadAreTheLibrarysOwn) {
  seed();
  // SQLite stores text without checking its encoding, so there a byte that is no UTF-8 can reach
  // the writers. The other database gets an emoji in its place.
  const bool sqlite = GetParam() == Backend::sqlite;
  row("houses", {{"building", "2栋"}, {"room_no", "2\"01\\\n\t\x01"}, {"remark", sqlite ? "坏\xff字" : "好😀"},
                 {"lat", -0.5}, {"lng", nullptr}});
  row("dibao_households", {{"household_id", -5}, {"head_name", "王五"}, {"id_card", "430521198005060012"},
                           {"phone", "13800001234"}, {"member_count", 3}, {"monthly_amount", 350.5}});
  row("veterans", {{"name", "赵六"}, {"id_card", "x"}, {"phone", nullptr}});
  // The replace handler turns ill-formed bytes into U+FFFD; the library's default would throw on
  // the row with the \xff byte.
  auto dumped = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };

  // Builds the expected lists independently of the route, with queries of its own and masking
  // applied afterwards. No filter for deleted or dead rows is needed, because this test creates
  // none; adding such rows would require one.
  auto parts = [&](bool plain) {
    auto rows = [&](const std::string& sql, bool mask) {
      json out = srv->query(sql);
      for (auto& r : out) {
        // Masking goes by column name, so lists without these columns pass through unchanged even
        // when it is asked for.
        if (mask && r.contains("id_card")) r["id_card"] = velso::api::Services::mask_id_card(r["id_card"], false);
        if (mask && r.contains("phone")) r["phone"] = velso::api::Services::mask_phone(r["phone"], false);
      }
      return out;
    };
    json specials = json::object();
    for (auto [table, columns] : std::vector<std::pair<std::string, std::string>>{
             {"veterans", "id, resident_id, name, id_card, phone, gender, military_type, rank_title, address"},
             {"party_members", "id, resident_id, name, id_card, phone, gender, party_branch, party_status, duty, address"},
             {"dibao_households",
              "id, household_id, head_name, id_card, phone, member_count, category, monthly_amount, address"},
             {"tekun_households", "id, household_id, head_name, id_card, phone, support_type, monthly_amount, address"},
             {"disabled_persons",
              "id, resident_id, name, id_card, phone, gender, disability_type, disability_level, address"}})
      specials[table] = rows("SELECT " + columns + " FROM " + table + " ORDER BY id DESC", !plain);
    return json{
        {"residents",
         rows("SELECT r.id, r.name, r.id_card, r.phone, r.gender, r.relation, r.household_id, h.household_no, "
              "h.head_name, ho.building, ho.unit, ho.room_no, ho.address AS house_address FROM residents r "
              "LEFT JOIN households h ON h.id = r.household_id LEFT JOIN houses ho ON ho.id = h.house_id "
              "ORDER BY r.id DESC",
              !plain)},
        {"households", rows("SELECT h.id, h.household_no, h.head_name, h.house_id, ho.building, ho.unit, ho.room_no, "
                            "ho.address AS house_address FROM households h LEFT JOIN houses ho ON ho.id = h.house_id "
                            "ORDER BY h.id DESC",
                            false)},
        {"houses", rows("SELECT id, building, unit, room_no, address, remark, lat, lng FROM houses "
                        "ORDER BY building, unit, room_no, id",
                        false)},
        {"specials", specials}};
  };
  // The admin sees the numbers in full and the viewer masked, so both ways of writing the lists
  // are compared.
  for (bool plain : {true, false}) {
    auto r = http().get("/api/sync/offline", plain ? admin : viewer);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.content_type, "application/json");
    json doc = json::parse(r.raw);
    // Parsing the reply and dumping it again must give the same bytes, which settles spacing,
    // escapes and the form of numbers without a stored sample.
    EXPECT_EQ(r.raw, dumped(doc));  // the compact text of the library
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"residents", "households", "houses", "specials", "synced_at", "org",
                                              "policy"}));
    json want = parts(plain);
    // Only the four lists built above are compared by value; of synced_at, org and policy just the
    // position was checked. Both sides are dumped so that ill-formed text compares in its replaced
    // form.
    for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ(dumped(doc[it.key()]), dumped(*it)) << it.key();
  }

  auto made = backup({{"password", "secret-pw"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  auto entries = zip_entries(velso::storage::decrypt_backup_bytes(folders().bytes_of(made.body["name"]), "secret-pw"));
  ASSERT_EQ(entries.size(), 1u);
  const std::string& text = entries.begin()->second;
  // The dump differs from the snapshot in layout, two blanks of indent, but handles ill-formed
  // bytes in the same way.
  EXPECT_EQ(text, json::parse(text).dump(2, ' ', false, json::error_handler_t::replace));
  EXPECT_NE(text.find("\"household_id\": -5.0"), std::string::npos);
  EXPECT_NE(text.find("\"room_no\": \"2\\\"01\\\\\\n\\t\\u0001\""), std::string::npos);
  // On SQLite the stray byte has become EF BF BD, the UTF-8 form of the replacement character,
  // with its neighbours intact.
  EXPECT_NE(text.find(sqlite ? "\"remark\": \"坏\xEF\xBF\xBD字\"" : "\"remark\": \"好😀\""), std::string::npos);
}

// Restored rows go in batches; a batch the database refuses goes again
// row by row, so that only the refused rows stay out.
TEST_P(Backups, RestoreInBatchesSkipsOnlyTheRefusedRows) {
  json residents = json::array();
  // Enough rows for more than one batch, with ids equal to the index plus one: element 700 has id
  // 701 until the next statement changes it.
  for (int i = 1; i <= 1200; ++i)
    residents.push_back({{"id", static_cast<double>(i)}, {"name", "村民" + std::to_string(i)}, {"household_id", nullptr}});
  residents[700]["id"] = 700.0;                  // the id of the row before it
  residents[900]["not_a_column"] = 1;            // the same columns once unknown keys are dropped
  residents[1000].erase("household_id");         // other columns
  json tables = {{"users", json::array()}, {"residents", residents}};
  auto up = upload_backup(http(), "batches.zip", legacy_backup(tables), "any-password", admin);
  ASSERT_EQ(up.status, 200) << up.raw;
  auto r = restore(up.body["name"], {{"confirm_text", "恢复备份"}, {"password", "whatever"}, {"backup_first", false}}, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Of 1200 rows only the repeated id stays out. A batch given up as a whole would lose its good
  // rows too and show a much lower number.
  EXPECT_EQ(r.body["restored"]["residents"], 1199);
  EXPECT_EQ(r.body["skipped"]["residents"], 1);
  // Rows lost: no success, and the message names the table.
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_NE(r.body["msg"].get<std::string>().find("以下数据表有行未能恢复：residents 1 行"), std::string::npos)
      << r.body["msg"];
  // The row that came first keeps the id; the later one neither replaces it nor moves to the free
  // id 701.
  EXPECT_EQ(scalar("SELECT name FROM residents WHERE id = 700"), "村民700");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM residents WHERE id = 701"), 0);
  EXPECT_EQ(scalar("SELECT name FROM residents WHERE id = 1200"), "村民1200");
  // The row with the unknown column and the one lacking household_id both went in, so a difference
  // in columns costs no rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM residents WHERE id IN (901, 1001)"), 2);
}

// A restore over a database of the backup's own size: each batch of rows
// rewrites pages the wipe freed, in every index of long, scattered keys, so
// that the journal of one statement passes several MiB.
TEST_P(Backups, RestoreOverItsOwnSizeRewritesMegabytesInOneStatement) {
  constexpr int kRows = 20000;
  // A fixed start and unsigned arithmetic that wraps give the same rows on every run, so a failure
  // can be repeated.
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  auto cjk = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // The shift drops the low bits, which repeat with short periods in a generator of this kind.
      // The result lies between U+4E00 and U+9DFF, where UTF-8 always takes three bytes: U+4E2D,
      // for instance, becomes E4 B8 AD.
      const unsigned cp = 0x4E00 + (next() >> 8) % 0x5000;
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  };
  {
    auto c = srv->connect();
    for (int first = 0; first < kRows; first += 250) {
      std::string sql =
          "INSERT INTO change_logs (entity_type, entity_id, action, field_name, old_value, new_value, detail, user_id, "
          "created_at) VALUES ";
      velso::db::Args args;
      // 250 rows go into one statement, so 80 statements fill the table. The text opens without a
      // comma for the first row of each and with one for the rest.
      for (int i = first; i < first + 250; ++i) {
        sql += i == first ? "(%s,%s,%s,'','','','',1,%s)" : ",(%s,%s,%s,'','','','',1,%s)";
        const unsigned t = next() % 300000000;
        char stamp[32];
        // Each part is kept within limits that hold for every month, days 1 to 28 included, so all
        // stamps are real times. They scatter over 2010 to 2024 instead of rising with the id,
        // which spreads the index entries over its pages.
        std::snprintf(stamp, sizeof stamp, "20%02u-%02u-%02u %02u:%02u:%02u", 10 + t % 15, 1 + t % 12, 1 + t % 28,
                      t % 24, t / 24 % 60, t / 1440 % 60);
        args.insert(args.end(), {cjk(16), static_cast<double>(next() % 100000), cjk(32), std::string(stamp)});
      }
      c->exec(sql, args);
    }
    c->commit();
  }
  auto made = backup({{"password", "secret-pw"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  // A count and two extremes stand in for comparing 20,000 rows value by value.
  const std::string facts = "SELECT COUNT(*) AS n, MAX(action) AS a, MIN(entity_type) AS e FROM change_logs";
  const json before = srv->query(facts);
  const json indexes = index_definitions();

  auto r = restore(made.body["name"], {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}},
                   admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["restored"]["change_logs"], kRows);
  EXPECT_EQ(srv->query(facts), before);
  // The indexes the refill was made without are back as they were, and hold every row.
  EXPECT_EQ(index_definitions(), indexes);
  if (GetParam() == Backend::sqlite) {
    // Asks SQLite itself to check the file, which would report an index that disagrees with its
    // table.
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    // INDEXED BY forces the named index and is an error if that is gone. Counting through it shows
    // that it holds every row, where a plain count might read the table instead.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM change_logs INDEXED BY change_logs_idx_created_at WHERE created_at > ''"), kRows);
  }
}

// A backup of a database with rows in every module's tables, restored into
// a fresh database where no module has run yet (on the other database kind
// when there is one), comes back there whole; backed up again and restored
// into a fresh database of the first kind it gives back every row.
TEST_P(Backups, EveryModulesRowsComeBackOnAFreshDatabase) {
  seed();
  // The result is not used further; this backup only has to create the tables that
  // fill_every_table writes to.
  ASSERT_EQ(backup({{"password", "secret-pw"}}).status, 200);  // makes every module's tables
  fill_every_table();
  auto made = backup({{"password", "secret-pw"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const auto original = table_rows(*srv);
  // An empty table would come back equal whatever the restore did, so each one in the dump list
  // must hold a row. A table newly added to that list fails here until fill_every_table has a row
  // for it.
  for (auto t : backups::dump_tables()) EXPECT_FALSE(original.at(std::string(t)).empty()) << t;

  // The dump: every table of DUMP_TABLES in its order, none an error object.
  const json doc = json::parse(zip_entries(velso::storage::decrypt_backup_bytes(
                                               folders().bytes_of(made.body["name"]), "secret-pw"))
                                   .begin()
                                   ->second);
  std::vector<std::string> first;
  for (auto it = doc["tables"].begin(); it != doc["tables"].end(); ++it) {
    // A table that could not be read is dumped as an error object, so being an array means that
    // its rows were really read.
    EXPECT_TRUE(it->is_array()) << it.key();
    // The listed tables lead the dump and others may follow, so only as many names are collected
    // as the list is long.
    if (first.size() < backups::dump_tables().size()) first.push_back(it.key());
  }
  EXPECT_EQ(first, std::vector<std::string>(backups::dump_tables().begin(), backups::dump_tables().end()));

  // Addresses the backup by name on another server. This works because the backup folder comes
  // from an environment variable that all servers in this process share.
  auto restore_on = [&](TestServer& to, const std::string& name) {
    Client c(to.port());
    auto r = c.post("/api/backups/" + name + "/restore",
                    {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}}, to.admin_token());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["ok"], true) << r.raw;
    EXPECT_EQ(r.body["skipped"], json::object());
    return r;
  };
  // The subtraction turns one kind of database into the other. From MariaDB that is SQLite, which
  // needs no server; from SQLite it happens only when MariaDB can be reached, and otherwise the
  // test stays with one kind.
  const Backend other = GetParam() == Backend::mysql || mysql_available() ? Backend(1 - int(GetParam())) : GetParam();
  TestServer fresh(other);
  {
    auto c = fresh.connect();
    auto tables = backups::read_tables(*c);
    // Makes sure that the start is really bare: the restore has to create the farm tables itself
    // before it can fill them.
    EXPECT_EQ(backups::find_table(tables, "farm_plots"), nullptr);  // the farm module never ran there
  }
  restore_on(fresh, made.body["name"]);
  // Only row counts are compared here, since two kinds of database may give the same value in
  // different forms. The values are compared after the way back, on the kind they came from.
  for (const auto& [table, rows] : table_rows(fresh))
    if (table != "op_logs" && table != "app_settings") EXPECT_EQ(rows.size(), original.at(table).size()) << table;

  Client fc(fresh.port());
  auto again = fc.post("/api/backups", {{"password", "secret-pw"}}, fresh.admin_token());
  ASSERT_EQ(again.status, 200) << again.raw;
  // A third server, again empty, so nothing left over from the first one can make the comparison
  // succeed.
  TestServer back(GetParam());
  restore_on(back, again.body["name"]);
  const auto returned = table_rows(back);
  for (const auto& [table, rows] : original) {
    if (table == "op_logs" || table == "app_settings") continue;
    EXPECT_EQ(returned.at(table), rows) << table;
  }
}

// Backups that break the limits the routes apply are refused before
// anything is wiped, with the table named.
TEST_P(Backups, CraftedBackupsAreRefusedBeforeAnythingIsWiped) {
  seed();
  // The bound lowered to 3000 rows, as a backup over 5,000,000 reads too long here.
  backups::testing::lower_bounds(3000, 0);
  std::string many = R"({"tables": {"users": [{"username": "u"}], "notices": [)";
  // Together with the one account this makes 3001 rows, so the bound is crossed inside notices and
  // that table has to be named. The count runs over all tables and does not start again for each.
  for (int i = 0; i < 3000; ++i) many += i ? ",{}" : "{}";
  many += "]}}";
  // Each text goes wrong in one way and is otherwise fit to restore. The limits are met just past
  // their edge: 9999999999.995 fits twelve digits as written, but rounds to 10000000000.00, which
  // has one too many.
  struct Case {
    const char* what;
    std::string text;
    std::string detail;  // a part of it
  } cases[] = {
      {"over the rows a restore takes", many, "备份行数过多：超过 3000 行（数据表 notices 处超出）"},
      {"16 MB of numbers under a key of its own",
       streamed_zip(R"({"tables": {"residents": []}, "x": [)", "0,", 16u << 20, "0]}"),
       "备份格式无效：含有备份格式以外的内容「x」"},
      {"a title longer than the route takes",
       json{{"tables", {{"notices", json::array({{{"title", "通知"}}, {{"title", std::string(201 * 3, 'x')}}})}}}}
           .dump(),
       "数据表 notices 的 title（第 2 行）超过 200 个字符"},
      {"a NUL byte in a farm name",
       json{{"tables", {{"farm_plots", json::array({{{"village", std::string("青山\0村", 10)}}})}}}}.dump(),
       "数据表 farm_plots 的 village（第 1 行）含空字符"},
      {"a table given twice", R"({"tables": {"users": [], "notices": [], "users": []}})", "数据表 users 出现两次"},
      {"none of this system's tables", R"({"tables": {"notices": [{"title": "通知"}]}})", "不是本系统的备份文件"},
      {"a death cause longer than the life-event routes take",
       json{{"tables", {{"residents", json::array({{{"name", "甲"}, {"death_cause", std::string(256, 'x')}}})}}}}
           .dump(),
       "备份数据超出限制：数据表 residents 的 death_cause（第 1 行）超过 255 个字符"},
      {"a birth date that is none",
       json{
           {"tables", {{"residents", json::array({{{"name", "甲"}}, {{"name", "乙"}, {"birth_date", "1990-02-30"}}})}}}}
           .dump(),
       "备份数据无效：数据表 residents 的 birth_date（第 2 行）不是有效日期"},
      {"a stamp that is no time",
       json{{"tables", {{"notices", json::array({{{"title", "通知"}, {"created_at", "2026-01-01 24:00:00"}}})}}}}
           .dump(),
       "备份数据无效：数据表 notices 的 created_at（第 1 行）不是有效时间"},
      {"an amount past DECIMAL(12,2) once rounded",
       json{{"tables", {{"resident_benefits", json::array({{{"amount", 9999999999.995}}})}}}}.dump(),
       "备份数据超出限制：数据表 resident_benefits 的 amount（第 1 行）超出范围"},
      {"an area past DECIMAL(16,6)",
       json{{"tables", {{"households", json::array({{{"head_name", "丙"}, {"land_area", 1e12}}})}}}}.dump(),
       "数据表 households 的 land_area（第 1 行）超出范围"},
      // A clear removes the files the attachments rows name: only names an upload makes are taken.
      {"an attachment stored under a name no upload makes",
       json{{"tables",
             {{"attachments", json::array({{{"stored_name", "20250102_0123456789abcdef0123456789abcdef.png"}},
                                           {{"stored_name", "a.docx"}}})}}}}
           .dump(),
       "备份数据无效：数据表 attachments 的 stored_name（第 2 行）不是系统生成的文件名"},
      {"an attachment stored under a path",
       json{{"tables", {{"attachments", json::array({{{"stored_name", "../20250102_0123456789abcdef0123456789abcdef"}}})}}}}
           .dump(),
       "数据表 attachments 的 stored_name（第 1 行）不是系统生成的文件名"},
      {"an id past its INT column",
       json{{"tables", {{"residents", json::array({{{"name", "丁"}, {"household_id", 1e12}}})}}}}.dump(),
       "数据表 residents 的 household_id（第 1 行）超出范围"},
  };
  // Text that is no JSON, after rows that went in (past the first 64 KiB
  // read for the last): refused in the words of the JSON library's parser.
  const std::string rows = R"({"tables": {"users": [{"username": "u"}], "residents": [{"name": "甲"}, )";
  // 600 rows of more than 150 bytes each come to over 90,000 bytes, so the fault at the end lies
  // beyond the first read of 65,536.
  std::string many_rows = rows;
  for (int i = 0; i < 600; ++i) many_rows += R"({"name": "乙", "remark": ")" + std::string(150, 'x') + "\"}, ";
  const std::string no_json[] = {
      rows + "{\"name\": \"\x01\"}]}}",
      rows + R"({"name": "\q"}]}})",
      rows + R"({"name": "\udc00"}]}})",
      rows + R"({"name": "\ud800x"}]}})",
      rows + R"({"name": "\u12g4"}]}})",
      rows + "{\"name\": \"\xC0\x80\"}]}}",
      rows + "{\"name\": \"\xED\xA0\x80\"}]}}",
      rows + "{\"name\": \"\xF4\x90\x80\x80\"}]}}",
      rows + "{\"name\": \"\xE4\xB8\"}]}}",
      rows + "{\"name\": \"\xFF\"}]}}",
      rows + R"({"name": "丙", "household_id": 01}]}})",
      rows + R"({"name": "丙", "household_id": 1.}]}})",
      rows + R"({"name": "丙", "household_id": -}]}})",
      rows + R"({"name": "丙", "household_id": 1e+}]}})",
      rows + R"({"name": "丙", "household_id": 1e999}]}})",
      rows + R"({"name": "丙", "household_id": tru}]}})",
      rows + R"({"name": "丙" "household_id": 1}]}})",
      rows + R"({"name": "丙",}]}})",
      rows + R"({"name": "丙"},]}})",
      rows + R"({"name": "丙"}]}} x)",
      rows + R"({"name": "丙)",
      "\xEF\xBB" + rows + "]}}",
      many_rows + "{\"name\": \"\x1f\"}]}}",
  };
  // The expected words are taken from the library at run time, so they stay right whichever
  // release is linked. If a sample is valid JSON after all, the text returned matches no reply and
  // the case fails.
  auto library_refusal = [](const std::string& text) {
    try {
      (void)json::parse(text);
    } catch (const json::exception& e) {
      // As the reply carries it: ill-formed bytes of the text quoted replaced.
      const std::string reply = json(std::string("备份格式无效：") + e.what()).dump(-1, ' ', false, json::error_handler_t::replace);
      return json::parse(reply).get<std::string>();
    }
    return std::string("taken as JSON");
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& text : no_json) all.push_back({"no JSON", text, library_refusal(text)});
  const auto before = table_rows(*srv);
  int n = 0;
  for (const auto& c : all) {
    const std::string name = "velso_backup_crafted_" + std::to_string(++n) + ".zip";
    // Entries made by streamed_zip are archives already and are recognised by their first two
    // letters; all other texts are wrapped here. The files go straight into the folder, since an
    // upload would refuse some of them before a restore could see them.
    velso::files::write_atomic(folders().backups / name, c.text.starts_with("PK") ? c.text
                                                                                   : make_zip({{"velso_backup_1.json", c.text, true}}));
    // Checked before a safety backup, or while the rows go in without one.
    for (const bool backup_first : {true, false}) {
      // With a safety backup the contents are checked beforehand; without one they are checked
      // while rows go in. Both ways have to end with the same status and message.
      auto r = restore(name, {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", backup_first}},
                       admin);
      EXPECT_EQ(r.status, 400) << c.what << " " << backup_first << " " << r.raw.substr(0, 300);
      EXPECT_NE(r.body.value("detail", "").find(c.detail), std::string::npos)
          << c.what << " #" << n << " " << backup_first << " " << r.raw.substr(0, 300);
    }
  }
  auto after = table_rows(*srv);  // the tables modules make on first use now exist, empty
  // Walks the earlier photograph only, so tables that did not exist then are not compared.
  for (const auto& [table, rows] : before) EXPECT_EQ(after[table], rows) << table;
  // Any other name would be a safety backup made for a restore that was going to be refused, or a
  // temporary file.
  for (const auto& name : folders().backup_names()) EXPECT_TRUE(name.starts_with("velso_backup_crafted_")) << name;
  EXPECT_EQ(http().get("/api/me", admin).status, 200);
}

// A dump written by hand: a BOM, blanks of every kind, escapes and numbers
// in their other spellings, and texts, escapes and literals cut by the
// 64 KiB reads of the entry, all read as JSON reads them.
TEST_P(Backups, HandWrittenDumpComesBackValueForValue) {
  // The size of one read of the entry, 65,536 bytes. The rows below are placed by it, so a
  // different size in the reader would leave this test passing without any text being cut.
  constexpr size_t kRead = 64 << 10;
  std::string text = "\xEF\xBB\xBF{\r\n\t\"tables\" :\n{\"users\": [],\t\"residents\": [";
  json expected = json::array();
  int id = 0;
  // A row whose remark holds `cut` with its byte `at` starting the read after `boundary`.
  auto row = [&](size_t boundary, const std::string& before, const std::string& cut, size_t at,
                 const std::string& after, const json& remark) {
    const std::string sep = id ? ", " : "";
    const std::string head = sep + "{\"id\": " + std::to_string(++id) +
                             ".0, \"name\": \"甲\", \"remark\": \"" + before;
    if (boundary) text += std::string(boundary - at - text.size() - head.size(), ' ');
    text += head + cut + after + "\"}";
    // The text says 1.0 and a whole number is expected back, so the id has to pass through as a
    // number, not as its spelling.
    expected.push_back({{"id", id}, {"remark", remark}});
  };
  row(0, "a\\\"\\/\\b\\f\\n\\r\\t", "\\u0041\\u00e9\\u4E2D\\ud83d\\ude00", 0, "", "a\"/\b\f\n\r\tAé中😀");
  // The first of the three bytes of 中 ends one read and the other two start the next. The four
  // rows after it cut an emoji before its last byte, an escape among its digits, a pair between
  // its halves and a backslash from its quote.
  row(kRead, "x", "中", 1, "y", "x中y");
  row(2 * kRead, "", "😀", 3, "", "😀");
  row(3 * kRead, "", "\\u4e2d", 3, "", "中");
  row(4 * kRead, "", "\\ud83d\\ude00", 6, "", "😀");
  row(5 * kRead, "", "\\\"", 1, "", "\"");
  // Nothing is cut inside the text here: its 990 letters end exactly with the read, and the
  // closing quote is the first byte of the next.
  row(6 * kRead, std::string(990, 'z'), "", 0, "", std::string(990, 'z'));
  // The id is written as 1e1 and must arrive as 10. The padding on the next line then splits the
  // literal, leaving "nu" at the end of one read and "ll" at the start of the next.
  text += ", {\"id\": 1e1, \"name\": \"乙\", \"household_id\":";
  text += std::string(7 * kRead - 2 - text.size(), ' ') + "null, \"remark\": \"\"}";
  expected.push_back({{"id", 10}, {"remark", ""}});
  text += ", {\"id\": 11, \"name\": \"丙\", \"remark\":" + std::string(8 * kRead - 1 - text.size(), ' ') + "\"b\"}";
  expected.push_back({{"id", 11}, {"remark", "b"}});
  text += "\r\n]}}\n";
  ASSERT_EQ(text.size() > 8 * kRead, true);
  const std::string name = "velso_backup_by_hand.zip";
  // Stored without compression, written straight into the folder under a name of the accepted
  // form.
  velso::files::write_atomic(folders().backups / name, make_zip({{"velso_backup_1.json", text, true}}));
  for (const bool backup_first : {true, false}) {
    auto r = restore(name, {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", backup_first}},
                     admin);
    ASSERT_EQ(r.status, 200) << backup_first << " " << r.raw.substr(0, 300);
    EXPECT_EQ(r.body["restored"]["residents"], expected.size()) << backup_first;
    EXPECT_EQ(srv->query("SELECT id, remark FROM residents ORDER BY id"), expected) << backup_first;
    // The restore has ended the token just used, so the second round needs a new one.
    admin = srv->admin_token();
  }
}

// After a restore no earlier token works, neither one of the key before
// nor one of the key in the file, also after a restart.
TEST_P(Backups, RestoreLeavesASigningKeyNobodyOutsideHas) {
  // Sets a key the test knows, so that it can later sign a token with the very key that the backup
  // contains.
  auto set = call("PUT", "/api/security/jwt", {{"secret", "file-key-0123456789"}}, admin);
  ASSERT_EQ(set.status, 200) << set.raw;
  const std::string file_token = srv->admin_token();
  auto made = http().post("/api/backups", {{"password", "secret-pw"}}, file_token);
  ASSERT_EQ(made.status, 200) << made.raw;
  // After this the server's key is no longer the one in the file. There are now two earlier
  // tokens, one for each key, and a restore must not bring either back to life.
  ASSERT_EQ(http().post("/api/security/jwt/rotate", json::object(), file_token).status, 200);
  const std::string old_token = srv->admin_token();
  velso::api::TokenClaims forged;
  forged.text = {{"sub", "1"}, {"username", "admin"}, {"role", "admin"}};
  // Valid for another hour and signed with the file's key: the server would accept it if the
  // restore had put that key to use.
  forged.ints = {{"exp", velso::clock::now_unix() + 3600}};
  const std::string file_forged = velso::api::jwt_encode_hs256("file-key-0123456789", forged);

  auto r = restore(made.body["name"], {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}},
                   old_token);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json key = scalar("SELECT v FROM app_settings WHERE k='jwt_secret'");
  ASSERT_TRUE(key.is_string());
  EXPECT_NE(key, "file-key-0123456789");
  // The second pass runs after a restart, when the key is read from the database again. A refusal
  // that lived only in the server's memory would be gone by then.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto* t : {&file_token, &old_token, &file_forged})
      EXPECT_EQ(http().get("/api/users", *t).status, 401) << "pass " << pass;
    // A new login has to work in the same pass; otherwise a server that refuses everybody would
    // satisfy the lines above.
    EXPECT_EQ(http().get("/api/users", srv->admin_token()).status, 200);
    srv->restart();
  }
}

// A backup whose accounts hold no administrator anyone can log in as
// leaves the caller's own account usable; one that holds one leaves the
// caller out.
TEST_P(Backups, RestoreWithoutAnActiveAdministratorPutsTheCallerBack) {
  const std::string hash = srv->services().hash_password("file-pass-1");
  // Every account shares one valid hash unless a case passes its own, so the cases with a bad hash
  // fail to provide an administrator for that reason alone.
  auto user = [&](int id, const char* name, const char* role, int status, const std::string& h = "") {
    return json{{"id", id}, {"username", name}, {"password_hash", h.empty() ? hash : h}, {"display_name", name},
                {"role", role}, {"status", status}};
  };
  // With fallback 1 the caller's account is put back beside the restored ones: two users with
  // roles staff and "Admin" give three accounts. When the file has a viewer named admin, the total
  // of two shows that the caller took that account's place. The password tells whose admin account
  // is left.
  struct Case {
    const char* what;
    json users;
    int fallback;
    const char* admin_password;  // what logs in as admin afterwards
    long long users_after;
  } cases[] = {
      {"every account stopped", {user(1, "admin", "admin", 0), user(5, "clerk", "admin", 0)}, 1, "admin-pass-1", 2},
      {"only viewers, one of the caller's name", {user(7, "admin", "viewer", 1), user(8, "v2", "viewer", 1)}, 1,
       "admin-pass-1", 2},
      {"another account holds the caller's id", {user(1, "other", "staff", 1)}, 1, "admin-pass-1", 2},
      {"an administrator whose hash is x", {user(3, "chief", "admin", 1, "x")}, 1, "admin-pass-1", 2},
      {"an administrator whose hash is cut short", {user(3, "chief", "admin", 1, hash.substr(0, 59))}, 1,
       "admin-pass-1", 2},
      {"an administrator named \"\"", {user(3, "", "admin", 1)}, 1, "admin-pass-1", 2},
      {"an administrator named \" admin\"", {user(3, " admin", "admin", 1)}, 1, "admin-pass-1", 2},
      {"an administrator named \"chief \"", {user(3, "chief ", "admin", 1)}, 1, "admin-pass-1", 2},
      {"a staff account and a role of \"Admin\"", {user(3, "chief", "staff", 1), user(4, "boss", "Admin", 1)}, 1,
       "admin-pass-1", 3},
      {"an administrator whose hash is of cost 31", {user(3, "chief", "admin", 1, std::string(hash).replace(4, 2, "31"))},
       1, "admin-pass-1", 2},
      {"an active administrator", {user(3, "admin", "admin", 1)}, 0, "file-pass-1", 1},
      // Her stamp is taken as now: she logs in and her token is accepted.
      {"an administrator whose password changes in the far future",
       {[&] {
         json u = user(3, "admin", "admin", 1);
         u["password_changed_ms"] = 9'000'000'000'000'000LL;
         return u;
       }()},
       0, "file-pass-1", 1},
  };
  int n = 0;
  // The cases run on one database in this order, and each restore replaces the accounts that the
  // one before it left.
  for (const auto& c : cases) {
    const std::string name = "velso_backup_users_" + std::to_string(++n) + ".zip";
    velso::files::write_atomic(folders().backups / name, legacy_backup({{"users", c.users}}));
    // A token is fetched for every case, since the previous restore ended the last one. That login
    // needs the caller's usual password, which is why it is set back at the end of the loop.
    auto r = restore(name, {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}},
                     srv->admin_token());
    ASSERT_EQ(r.status, 200) << c.what << " " << r.raw;
    EXPECT_EQ(r.body["restored"]["users_fallback"], c.fallback) << c.what;
    EXPECT_EQ(r.body["msg"].get<std::string>().find("已保留当前管理员账号") != std::string::npos, c.fallback == 1)
        << c.what;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), c.users_after) << c.what;
    const std::string token = srv->login("admin", c.admin_password);
    // Login succeeding is not enough: the role must be admin too, or the restored viewer of the
    // same name would pass.
    EXPECT_EQ(http().get("/api/me", token).body["user"]["role"], "admin") << c.what;
    // Back to the caller's own password for the next case.
    srv->exec("UPDATE users SET password_hash = %s WHERE username = 'admin'",
              {srv->services().hash_password("admin-pass-1")});
  }
  // A query without a row gives a null value, which is what json() compares equal to.
  EXPECT_EQ(scalar("SELECT id FROM users WHERE username = 'other'"), json());  // the last case replaced them
  // The last file set this stamp far in the future. Left as it was, it would put every token
  // issued now before the password change, so it must have been lowered to the present at most.
  EXPECT_LE(scalar("SELECT password_changed_ms FROM users WHERE username = 'admin'").get<long long>(),
            velso::clock::now_unix_ms());
}

// With VELSO_JWT_SECRET set, a restore leaves that key, whatever the file
// holds, and still refuses every login token issued before it (on the real
// clock): one retired by a rotation made after the backup included, also
// after a restart.
class RestoreTokens : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::mysql && !mysql_available()) GTEST_SKIP() << "no MariaDB";
  }
};
VELSO_BOTH_BACKENDS(RestoreTokens);

TEST_P(RestoreTokens, NoEarlierTokenOutlivesARestoreWithTheConfiguredKey) {
  BackupFolders folders;
  auto database = make_database(GetParam(), "admin-pass-1");
  velso::api::Config config = database->config;
  // Set in a copy of the configuration before any server is made from it; each restart uses the
  // same copy and therefore the same key.
  config.jwt_secret = "configured-signing-key-0001";
  {
    auto c = database->connect();
    insert_row(*c, "users", {{"username", "viewer1"}, {"password_hash", velso::api::bcrypt_hash("viewer-pass")},
                             {"display_name", "viewer1"}, {"role", "viewer"}, {"status", 1}});
    c->commit();
  }
  std::unique_ptr<velso::api::Server> server;
  // Serves for the first start and for restarts alike. Each new server gets another free port, so
  // whoever connects afterwards has to ask for the port again. A failed ASSERT leaves only this
  // lambda, not the test.
  auto start = [&] {
    if (server) server->stop();
    server = std::make_unique<velso::api::Server>(config);
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    server->start_background();
  };
  start();
  auto login = [&](const char* user, const char* password) {
    Client c(server->port());
    return c.post("/api/login", {{"username", user}, {"password", password}}).body.value("token", "");
  };
  const std::string viewer = login("viewer1", "viewer-pass");
  const std::string retired = login("admin", "admin-pass-1");
  Client c(server->port());
  auto made = c.post("/api/backups", {{"password", "secret-pw"}}, retired);
  ASSERT_EQ(made.status, 200) << made.raw;
  // The key comes from the configuration and cannot change, yet the rotation has to end the
  // earlier token, which the next line confirms. That state must not be lost when an older backup
  // is restored.
  ASSERT_EQ(c.post("/api/security/jwt/rotate", json::object(), retired).status, 200);
  ASSERT_EQ(c.get("/api/me", retired).status, 401);
  const std::string caller = login("admin", "admin-pass-1");
  velso::files::write_atomic(
      folders.backups / "velso_backup_key.zip",
      legacy_backup({{"users", json::array()}, {"app_settings", {{{"k", "jwt_secret"}, {"v", "file-key-0123456789"}}}}}));
  velso::api::TokenClaims forged;
  forged.text = {{"sub", "1"}};
  // Dated a minute ahead, so no cut-off at the time of the restore could refuse it. What remains
  // to refuse it is the signature.
  forged.reals = {{"iat", static_cast<double>(velso::clock::now_unix_ms()) / 1000.0 + 60}};
  forged.ints = {{"exp", velso::clock::now_unix() + 3600}};
  const std::string file_forged = velso::api::jwt_encode_hs256("file-key-0123456789", forged);

  // The first file holds a key and no accounts, so the viewer disappears with it; the second is
  // the server's own backup, which brings the viewer back together with the state from before the
  // rotation.
  for (const char* name : {"velso_backup_key.zip", made.body["name"].get_ref<const std::string&>().c_str()}) {
    // A login just before the restore gives the youngest token there can be. It has to be refused
    // like the old ones even though almost no time has passed.
    const std::string before = login("admin", "admin-pass-1");
    auto r = Client(server->port()).post("/api/backups/" + std::string(name) + "/restore",
                    {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}}, before);
    ASSERT_EQ(r.status, 200) << name << " " << r.raw;
    for (int pass = 0; pass < 2; ++pass) {
      Client now(server->port());
      for (const auto* t : {&viewer, &retired, &caller, &before, &file_forged}) {
        auto refused = now.get("/api/users", *t);
        EXPECT_EQ(refused.status, 401) << name << " pass " << pass;
        // The viewer's account is gone after the first file.
        if (t != &viewer && t != &file_forged) EXPECT_EQ(refused.body["detail"], "登录已失效") << name << " pass " << pass;
      }
      const std::string fresh = login("admin", "admin-pass-1");
      EXPECT_EQ(now.get("/api/users", fresh).status, 200) << name << " pass " << pass;
      // The configured key signs, and no stored key replaces it at the next start.
      EXPECT_TRUE(velso::api::jwt_decode_hs256(config.jwt_secret, fresh, velso::clock::now_unix())) << name;
      // The first file brought a jwt_secret row; with a configured key it must not be stored, or a
      // later start could find it.
      EXPECT_EQ(database->connect()->scalar("SELECT COUNT(*) FROM app_settings WHERE k='jwt_secret'"), 0) << name;
      // Also runs after the second pass, so the next file meets a server that has just been
      // started.
      start();
    }
  }
  server->stop();
}

// Logins as a viewer sent while a restore that gives her id to an
// administrator runs and commits (on MariaDB the login reads the account in
// a unit of its own): no token of them works afterwards, as her or as him.
TEST_P(RestoreTokens, LoginsDuringARestoreKeepNoToken) {
  BackupFolders folders;
  auto database = make_database(GetParam(), "admin-pass-1");
  long long viewer_id = 0;
  {
    auto c = database->connect();
    viewer_id = insert_row(*c, "users", {{"username", "viewer1"}, {"password_hash", velso::api::bcrypt_hash("viewer-pass")},
                                         {"display_name", "viewer1"}, {"role", "viewer"}, {"status", 1}});
    c->commit();
  }
  // Every account is an active administrator. One of them takes over the viewer's id under another
  // name, so a token that identified its holder by id alone would turn into an administrator's.
  auto account = [](long long id, const char* name, const char* password) {
    return json{{"id", id}, {"username", name}, {"password_hash", velso::api::bcrypt_hash(password)},
                {"display_name", name}, {"role", "admin"}, {"status", 1}};
  };
  json houses = json::array();
  // The rows keep the restore busy for a while, so that logins fall before, during and after it.
  for (int i = 1; i <= 3000; ++i) houses.push_back({{"id", i}, {"building", "1栋"}, {"room_no", std::to_string(i)}});
  velso::api::Server server(database->config);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start_background();
  velso::files::write_atomic(
      folders.backups / "velso_backup_ids.zip",
      legacy_backup({{"users", {account(1, "admin", "admin-pass-1"), account(viewer_id, "clerk", "viewer-pass")}},
                     {"houses", houses}}));
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> tokens;
  std::thread viewer([&] {
    Client c(server.port());
    while (!done) {
      auto r = c.post("/api/login", {{"username", "viewer1"}, {"password", "viewer-pass"}});
      // The request is made without the lock, and only the list is guarded. Once the viewer's
      // account is replaced the logins fail, so replies other than 200 are passed over.
      std::lock_guard lk(mu);
      if (r.status == 200) tokens.push_back(r.body["token"]);
    }
  });
  Client c(server.port());
  const std::string admin = c.post("/api/login", {{"username", "admin"}, {"password", "admin-pass-1"}}).body["token"];
  auto r = c.post("/api/backups/velso_backup_ids.zip/restore",
                  {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}}, admin);
  // The thread is told to stop and joined before the first ASSERT that follows: leaving the test
  // with a thread still joinable would end the whole program.
  done = true;
  viewer.join();
  ASSERT_EQ(r.status, 200) << r.raw;
  // With no token collected, the loop below would check nothing and still pass.
  EXPECT_FALSE(tokens.empty());
  for (const auto& t : tokens) {
    EXPECT_EQ(c.get("/api/me", t).status, 401);
    EXPECT_EQ(c.get("/api/users", t).status, 401);
  }
  // The new holder of the id can log in and is seen as himself, so the id as such has not been
  // blocked.
  const std::string clerk = c.post("/api/login", {{"username", "clerk"}, {"password", "viewer-pass"}}).body.value("token", "");
  EXPECT_EQ(c.get("/api/me", clerk).body["user"]["username"], "clerk");
  server.stop();
}

// Two servers on one database whose clocks stand 300 s apart (the test
// clock is set to a server's time before each request to it): a restore
// or a password change on one ends on both the tokens issued before it,
// and none issued after it, whichever clock is ahead.
TEST_P(RestoreTokens, ServersWithClocksApartAgreeOnEveryToken) {
  BackupFolders folders;
  auto database = make_database(GetParam(), "admin-pass-1");
  velso::api::Config config = database->config;
  config.jwt_secret = "configured-signing-key-0001";  // tokens of one server are good on the other
  {
    auto c = database->connect();
    insert_row(*c, "users", {{"username", "viewer1"}, {"password_hash", velso::api::bcrypt_hash("viewer-pass")},
                             {"display_name", "viewer1"}, {"role", "viewer"}, {"status", 1}});
    c->commit();
  }
  const long long viewer_id = database->connect()->scalar("SELECT id FROM users WHERE username='viewer1'").get<long long>();
  std::unique_ptr<velso::api::Server> servers[2];
  for (auto& s : servers) {
    s = std::make_unique<velso::api::Server>(config);
    ASSERT_TRUE(s->bind("127.0.0.1", 0));
    s->start_background();
  }
  const auto real = velso::clock::now();
  // Gives the real clock back on every way out of the test, including a failed ASSERT, so that
  // later tests do not run at a frozen time.
  struct Unfreeze {
    ~Unfreeze() { velso::clock::clear_fixed(); }
  } unfreeze;
  std::chrono::seconds skew{0};  // of the first server's clock
  // Both servers live in this process and share one test clock. Asking for a server's port sets
  // the clock to that server's time, so each request must go through here. Where a login is an
  // argument of another request, both must name the same server, or the request would run at the
  // wrong time.
  auto at = [&](int pc) {
    velso::clock::set_fixed(real + (pc == 0 ? skew : std::chrono::seconds(0)));
    return servers[pc]->port();
  };
  auto login = [&](int pc, const char* user, const char* password) {
    auto r = Client(at(pc)).post("/api/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << user << " on " << pc << ": " << r.raw;
    return r.body.value("token", "");
  };
  auto me = [&](int pc, const std::string& token) { return Client(at(pc)).get("/api/me", token); };
  auto made = Client(at(1)).post("/api/backups", {{"password", "secret-pw"}}, login(1, "admin", "admin-pass-1"));
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string name = made.body["name"];

  // With 300 the restoring server is ahead, and a plain comparison of times would refuse the new
  // tokens of the other one. With -300 it is behind, and the same comparison would go on accepting
  // the old ones.
  for (int ahead : {300, -300}) {
    skew = std::chrono::seconds(ahead);
    // The first round ends by changing this password, so the second starts with the changed one.
    // The restore then brings back the password of the backup, which is why the later login in the
    // loop uses the first one in both rounds.
    const std::string viewer = login(1, "viewer1", ahead > 0 ? "viewer-pass" : "viewer-pass-2");
    const std::string admin = login(1, "admin", "admin-pass-1");
    auto r = Client(at(0)).post("/api/backups/" + name + "/restore",
                                {{"confirm_text", "恢复备份"}, {"password", "secret-pw"}, {"backup_first", false}},
                                login(0, "admin", "admin-pass-1"));
    ASSERT_EQ(r.status, 200) << ahead << " " << r.raw;
    for (int pc : {0, 1})
      for (const auto* t : {&viewer, &admin}) {
        auto refused = me(pc, *t);
        EXPECT_EQ(refused.status, 401) << ahead << " on " << pc;
        EXPECT_EQ(refused.body["detail"], "登录已失效") << ahead << " on " << pc;
      }
    // Issued by the server that did not run the restore, so it depends on that server having
    // learnt of the restore through the database.
    const std::string fresh = login(1, "admin", "admin-pass-1");
    for (int pc : {0, 1}) EXPECT_EQ(me(pc, fresh).status, 200) << ahead << " on " << pc;

    // A password change on the first server.
    const std::string before = login(1, "viewer1", "viewer-pass");
    auto changed = Client(at(0)).put("/api/users/" + std::to_string(viewer_id), {{"password", "viewer-pass-2"}},
                                     login(0, "admin", "admin-pass-1"));
    ASSERT_EQ(changed.status, 200) << changed.raw;
    const std::string after = login(1, "viewer1", "viewer-pass-2");
    // Both servers are asked about both tokens, so neither may answer from what it knew before the
    // change.
    for (int pc : {0, 1}) {
      EXPECT_EQ(me(pc, before).status, 401) << ahead << " on " << pc;
      EXPECT_EQ(me(pc, after).status, 200) << ahead << " on " << pc;
    }
  }
  for (auto& s : servers) s->stop();
}

}  // namespace
