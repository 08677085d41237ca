// Connection preferences: the data folder, normalisation on read, saving,
// the environment export and the remembered login password.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "storage/prefs.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using namespace velso;
using storage::ConnPrefs;

namespace {

// Follows the connection preferences from conn_prefs.json to the program's environment. load_prefs
// turns what the file holds into usable values, save_prefs merges an update into the stored ones
// and writes them normalised, and apply_db_environ_from_prefs exports the result as VELSO_
// variables. The data folder and the defaults depend on environment variables, so several tests
// set or clear these before calling. The remembered login password has a file of its own, but its
// update depends on the remember flag in the preferences.
class Prefs : public test::TempHome {
 protected:
  void write_prefs(const std::string& text) {
    fs::create_directories(data());
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // test reads it.
    std::ofstream(data() / "conn_prefs.json") << text;
  }
  std::string read_prefs_file() { return files::read_file(data() / "conn_prefs.json").value_or(""); }
};

// expect makes just the changes the input should cause; an empty function says that the defaults
// stand.
struct ReadCase {
  const char* name;
  const char* file;  // nullptr: no file
  std::function<void(ConnPrefs&)> expect;  // applied to the defaults
};

TEST_F(Prefs, NormalisesEveryKeyOnRead) {
  setenv("VELSO_DEFAULT_DB_HOST", "10.0.0.5", 1);
  setenv("VELSO_DEFAULT_DB_PASSWORD", "install-pw", 1);
  // A bad port spoils only itself: 70000 is above the highest port, 65535, and gives the default.
  // Text that is not a JSON object, or a mode that is not text, drops the whole file: with mode 5
  // even the username bob is ignored. For the remember flag non-empty text counts as true, so the
  // word no switches it on.
  const std::vector<ReadCase> cases = {
      {"missing file", nullptr, [](ConnPrefs&) {}},
      {"not json", "{mode: remote", [](ConnPrefs&) {}},
      {"not an object", "[\"remote\"]", [](ConnPrefs&) {}},
      {"mode upper case with blank", R"({"mode": " REMOTE "})", [](ConnPrefs& p) { p.mode = "remote"; }},
      {"mode empty", R"({"mode": ""})", [](ConnPrefs&) {}},
      {"mode unknown word", R"({"mode": "server"})", [](ConnPrefs&) {}},
      {"mode a number spoils the file", R"({"mode": 5, "db_backend": "mysql", "username": "bob"})", [](ConnPrefs&) {}},
      {"backend alias feiniu", R"({"db_backend": "feiniu"})", [](ConnPrefs& p) { p.db_backend = "mysql"; }},
      {"backend alias Server", R"({"db_backend": " Server "})", [](ConnPrefs& p) { p.db_backend = "mysql"; }},
      {"backend alias remote_db", R"({"db_backend": "remote_db"})", [](ConnPrefs& p) { p.db_backend = "mysql"; }},
      {"backend unlisted word", R"({"db_backend": "postgres"})", [](ConnPrefs&) {}},
      {"port text not a number, rest read",
       R"({"mysql_port": "abc", "username": "  bob ", "remote_url": " http://10.0.0.9:18765 ", "mode": "remote"})",
       [](ConnPrefs& p) {
         // The port has no line here because abc leaves the default in place, while the other
         // three values are still read.
         p.username = "bob";
         p.remote_url = "http://10.0.0.9:18765";
         p.mode = "remote";
       }},
      {"port as text", R"({"mysql_port": " 3307 "})", [](ConnPrefs& p) { p.mysql_port = 3307; }},
      {"port as number", R"({"mysql_port": 3308})", [](ConnPrefs& p) { p.mysql_port = 3308; }},
      {"port zero", R"({"mysql_port": 0})", [](ConnPrefs&) {}},
      {"port empty", R"({"mysql_port": ""})", [](ConnPrefs&) {}},
      {"port out of range", R"({"mysql_port": 70000})", [](ConnPrefs&) {}},
      {"empty password stays empty", R"({"mysql_password": ""})", [](ConnPrefs& p) { p.mysql_password = ""; }},
      {"null password takes the default", R"({"mysql_password": null})", [](ConnPrefs&) {}},
      {"clear password of an older file", R"({"mysql_password": " old pw "})",
       [](ConnPrefs& p) { p.mysql_password = " old pw "; }},
      {"blank host takes the default", R"({"mysql_host": "   "})", [](ConnPrefs&) {}},
      {"host trimmed", R"({"mysql_host": " nas.local "})", [](ConnPrefs& p) { p.mysql_host = "nas.local"; }},
      {"blank user, database and username", R"({"mysql_user": " ", "mysql_database": "", "username": " "})",
       [](ConnPrefs&) {}},
      {"database trimmed", R"({"mysql_database": " village "})", [](ConnPrefs& p) { p.mysql_database = "village"; }},
      {"remember flag from a number", R"({"remember_password": 1})", [](ConnPrefs& p) { p.remember_password = true; }},
      {"remember flag from a text", R"({"remember_password": "no"})", [](ConnPrefs& p) { p.remember_password = true; }},
      {"remember flag from empty text", R"({"remember_password": ""})", [](ConnPrefs&) {}},
      {"upload folder trimmed", R"({"upload_dir": "  /srv/附件  "})", [](ConnPrefs& p) { p.upload_dir = "/srv/附件"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, so that a nullptr case really reads none.
    fs::remove(data() / "conn_prefs.json");
    if (c.file) write_prefs(c.file);
    ConnPrefs want = ConnPrefs::defaults();
    c.expect(want);
    EXPECT_EQ(storage::load_prefs(), want);
  }
  // Both sides of the comparison above start from defaults(), so an ignored variable would go
  // unnoticed there; these two lines pin the values.
  EXPECT_EQ(ConnPrefs::defaults().mysql_host, "10.0.0.5");
  EXPECT_EQ(ConnPrefs::defaults().mysql_password, "install-pw");
}

TEST_F(Prefs, DataFolderFallsBackToRoamingThenHome) {
  EXPECT_EQ(storage::data_dir(), (root / "local" / "岚禾系统" / "data").string());
  EXPECT_TRUE(fs::is_directory(data()));
  // Each step takes away the variable that won before, which shows the order LOCALAPPDATA,
  // APPDATA, HOME.
  unsetenv("LOCALAPPDATA");
  setenv("APPDATA", (root / "roaming").c_str(), 1);
  EXPECT_EQ(storage::data_dir(), (root / "roaming" / "岚禾系统" / "data").string());
  unsetenv("APPDATA");
  // HOME is put back by hand at the end. The check in between is an EXPECT, which does not leave
  // the test on failure, so the restore is still reached.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", (root / "home").c_str(), 1);
  EXPECT_EQ(storage::data_dir(), (root / "home" / "岚禾系统" / "data").string());
  setenv("HOME", home.c_str(), 1);
}

TEST_F(Prefs, SaveWritesAllKeysInOrderWithTheSecretProtected) {
  // Each value shows a rule applied on the way to the file and back: the mode is trimmed and
  // lower-cased, feiniu becomes mysql, port 0 becomes 3306 and the empty user becomes velso.
  storage::PrefsUpdate u;
  u.mode = " Remote ";
  u.remote_url = " http://192.168.1.20:18765 ";
  u.username = " 张三 ";
  u.remember_password = true;
  u.db_backend = "feiniu";
  u.mysql_host = " 192.168.1.2 ";
  u.mysql_port = 0;
  u.mysql_user = "";
  u.mysql_password = " s3cret ";
  u.mysql_database = " cun ";
  u.upload_dir = " D:/附件 ";
  storage::save_prefs(u);

  std::string text = read_prefs_file();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"upload_dir\": \"D:/附件\""), std::string::npos) << text;  // non-ASCII unescaped
  EXPECT_NE(text.find("\n  \"mode\": \"remote\",\n  \"db_backend\": \"mysql\""), std::string::npos) << text;
  // ordered_json keeps the order of the file; the plain json type sorts its keys and would lose
  // what is tested here.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "db_backend", "mysql_host", "mysql_port", "mysql_user",
                                            "mysql_password", "mysql_database", "remote_url", "username",
                                            "remember_password", "upload_dir"}));
  // Read from the file itself, which shows that the port is corrected on saving and not just on
  // reading.
  EXPECT_EQ(j["mysql_port"], 3306);

  ConnPrefs p = storage::load_prefs();
  EXPECT_EQ(p.mode, "remote");
  EXPECT_EQ(p.remote_url, "http://192.168.1.20:18765");
  EXPECT_EQ(p.username, "张三");
  EXPECT_TRUE(p.remember_password);
  EXPECT_EQ(p.db_backend, "mysql");
  EXPECT_EQ(p.mysql_host, "192.168.1.2");
  EXPECT_EQ(p.mysql_user, "velso");
  EXPECT_EQ(p.mysql_password, " s3cret ");  // passwords are not trimmed
  EXPECT_EQ(p.mysql_database, "cun");
  EXPECT_EQ(p.upload_dir, "D:/附件");
  // No temporary file is left beside it.
  for (auto& e : fs::directory_iterator(data())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

TEST_F(Prefs, SaveWithModeAndUrlKeepsEverythingElse) {
  storage::PrefsUpdate full;
  full.mode = "local";
  full.db_backend = "mysql";
  full.mysql_host = "nas";
  full.mysql_port = "3310";
  full.mysql_password = "";
  full.username = "li";
  full.remember_password = true;
  full.upload_dir = "/srv/up";
  storage::save_prefs(full);
  ConnPrefs before = storage::load_prefs();
  EXPECT_EQ(before.mysql_password, "");  // empty stays empty
  EXPECT_EQ(before.mysql_port, 3310);

  // Fields left unset in an update keep their stored values, here among others the port, the empty
  // password and the remember flag.
  storage::PrefsUpdate small;
  small.mode = "remote";
  small.remote_url = "http://pc2:18765";
  storage::save_prefs(small);
  ConnPrefs after = storage::load_prefs();
  // The earlier state gets the same two changes, so the comparison covers the keys that should
  // have stayed.
  before.mode = "remote";
  before.remote_url = "http://pc2:18765";
  EXPECT_EQ(after, before);
}

TEST_F(Prefs, FailedSaveLeavesTheOldFileAndNoTemporary) {
  storage::PrefsUpdate u;
  u.mode = "remote";
  storage::save_prefs(u);
  std::string old = read_prefs_file();
  // A folder in the way of the rename makes the write fail.
  fs::rename(data() / "conn_prefs.json", data() / "saved.json");
  // A file cannot be renamed onto a folder, so saving has to throw and remove its temporary file,
  // which the loop below looks for.
  fs::create_directories(data() / "conn_prefs.json" / "x");
  EXPECT_THROW(storage::save_prefs(u), std::runtime_error);
  for (auto& e : fs::directory_iterator(data())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
  EXPECT_EQ(files::read_file(data() / "saved.json").value_or(""), old);
}

TEST_F(Prefs, UploadFolderResolution) {
  ConnPrefs p;
  p.upload_dir = "   ";
  EXPECT_EQ(storage::resolve_upload_dir(p), (data() / "uploads").string());
  p.upload_dir = "/srv/attach";
  EXPECT_EQ(storage::resolve_upload_dir(p), "/srv/attach");
  EXPECT_EQ(storage::resolve_upload_dir(), (data() / "uploads").string());  // from the (missing) file
  // Resolving the path creates nothing; the folder appears with the export, as the next test
  // checks.
  EXPECT_FALSE(fs::exists(data() / "uploads"));
}

TEST_F(Prefs, EnvironmentExportPerModeAndBackend) {
  // Cleared first, so that values left by the shell or another test cannot satisfy the checks.
  for (const char* v : {"VELSO_DB_MODE", "VELSO_STANDALONE", "VELSO_DB_HOST", "VELSO_DB_PASSWORD", "VELSO_UPLOAD_DIR"})
    unsetenv(v);
  // With no preferences saved, the defaults lead to a local SQLite database. The export also
  // creates the upload folder.
  EXPECT_EQ(storage::apply_db_environ_from_prefs(), "sqlite");
  EXPECT_STREQ(getenv("VELSO_DB_MODE"), "sqlite");
  EXPECT_STREQ(getenv("VELSO_STANDALONE"), "1");
  EXPECT_EQ(std::string(getenv("VELSO_SQLITE_PATH")), (data() / "velso.db").string());
  EXPECT_EQ(std::string(getenv("VELSO_UPLOAD_DIR")), (data() / "uploads").string());
  EXPECT_TRUE(fs::is_directory(data() / "uploads"));

  storage::PrefsUpdate u;
  u.mode = "local";
  u.db_backend = "server";
  u.mysql_host = " nas ";
  u.mysql_port = "x";
  u.mysql_user = "cun";
  u.mysql_password = "pw 1";
  u.mysql_database = "";
  u.upload_dir = (root / "att").string();
  storage::save_prefs(u);
  EXPECT_EQ(storage::apply_db_environ_from_prefs(), "mysql");
  EXPECT_STREQ(getenv("VELSO_DB_MODE"), "mysql");
  // The first export set this to 1, so switching to MySQL has to remove it, not merely leave it
  // alone.
  EXPECT_EQ(getenv("VELSO_STANDALONE"), nullptr);
  EXPECT_STREQ(getenv("VELSO_DB_HOST"), "nas");
  // Port x and the empty database name have become 3306 and velso by the time they are exported.
  EXPECT_STREQ(getenv("VELSO_DB_PORT"), "3306");
  EXPECT_STREQ(getenv("VELSO_DB_USER"), "cun");
  EXPECT_STREQ(getenv("VELSO_DB_PASSWORD"), "pw 1");
  EXPECT_STREQ(getenv("VELSO_DB_NAME"), "velso");
  EXPECT_EQ(std::string(getenv("VELSO_UPLOAD_DIR")), (root / "att").string());

  // The MySQL export left a value here. Clearing it lets the last check show that remote mode sets
  // no database mode.
  unsetenv("VELSO_DB_MODE");
  u.mode = "remote";
  storage::save_prefs(u);
  EXPECT_EQ(storage::apply_db_environ_from_prefs(), "remote");
  EXPECT_EQ(getenv("VELSO_DB_MODE"), nullptr);
}

TEST_F(Prefs, RememberedLoginPassword) {
  EXPECT_FALSE(storage::try_load_remembered_login_password());
  storage::save_remembered_login_password("密码 pw1");
  EXPECT_EQ(storage::try_load_remembered_login_password(), "密码 pw1");
  std::string raw = files::read_file(data() / "login_pass.remember").value_or("");
  EXPECT_EQ(raw.find("pw1"), std::string::npos);

  // Remember flag off, or a blank new password: untouched.
  storage::update_remembered_login_if_enabled("newpass");
  // No preferences file exists yet, so the remember flag has its default, off, and the new
  // password is ignored.
  EXPECT_EQ(storage::try_load_remembered_login_password(), "密码 pw1");
  storage::PrefsUpdate u;
  u.mode = "local";
  u.remember_password = true;
  storage::save_prefs(u);
  // Blanks alone would wipe a good password and are ignored even with the flag on, while the next
  // call stores newpass without its blanks.
  storage::update_remembered_login_if_enabled("    ");
  EXPECT_EQ(storage::try_load_remembered_login_password(), "密码 pw1");
  storage::update_remembered_login_if_enabled("  newpass ");
  EXPECT_EQ(storage::try_load_remembered_login_password(), "newpass");

  // A damaged file reads as nothing.
  std::ofstream(data() / "login_pass.remember", std::ios::trunc) << "garbage";
  EXPECT_FALSE(storage::try_load_remembered_login_password());
  storage::clear_remembered_login_password();
  EXPECT_FALSE(fs::exists(data() / "login_pass.remember"));
  storage::clear_remembered_login_password();  // nothing to delete: no failure
}

}  // namespace
