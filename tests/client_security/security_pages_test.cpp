// The settings pages and the security page against a real in-process
// server: input checks that send nothing, a local copy of a backup, a
// restore that writes confirmed preferences back and ends the login, the
// start-up switch over a failing maker, the village page and the theme
// restart; the page rules as tables.
#include <QtTest>

#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QTextEdit>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "client/pages/security/security_page.hpp"
#include "client/pages/security/security_rules.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/pages/settings/settings_rules.hpp"
#include "client/ui/app.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/style.hpp"
#include "storage/db_crypto.hpp"
#include "storage/prefs.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "util/files.hpp"

namespace vc = velso::client;
namespace vs = velso::client::security;
namespace vset = velso::client::settings;
namespace vp = velso::platform;
namespace fs = std::filesystem;
using velso::json;
using velso::testing::press_in;
using velso::testing::open_dialog;

namespace {

// Used by fx_.open and by the direct posts to /api/login alike, so it has to match the admin
// account on the fixture's server or both ways in fail.
const char* kAdminPassword = "admin-pass-1";

// The root window without its boot, counting returns to the login page and restarts.
class TestApp : public vc::App {
 public:
  // Running totals since the window was built. The restore test waits until logins reaches 1; the
  // theme test compares restarts with exactly 1, so a second restart would show.
  int logins = 0, restarts = 0;
  void _start_background_boot() override {}
  void _maximize_on_start() override {}
  // Counts first and then runs the real method, because the restore test also checks that
  // _login_page has been created.
  void show_login() override {
    ++logins;
    App::show_login();
  }
  // Does not call the base method, so the test process keeps running and can still check what a
  // later refused question does to the count.
  void restart_app() override { ++restarts; }
};

// Reports failure and writes nothing, so the switch has to fall back to off by itself.
class FailingMaker : public vp::ShortcutMaker {
 public:
  bool make(const vp::ShortcutSpec&) override { return false; }
};
// Writes a real file at s.link, so that the autostart test can look for the entry on disk and see
// it removed again.
class FileMaker : public vp::ShortcutMaker {
 public:
  bool make(const vp::ShortcutSpec& s) override {
    velso::files::write_atomic(s.link, "[Desktop Entry]\n");
    return true;
  }
};

// Quietly does nothing when the dialog is null or has no line edit of that name. A changed object
// name therefore appears as a failed check further down, not here.
void type_into(QDialog* d, const char* name, const QString& text) {
  if (auto* e = d ? d->findChild<QLineEdit*>(name) : nullptr) e->setText(text);
}

}  // namespace

// The tests share one server, one backup folder and one preferences store, and Qt Test runs the
// slots in the order declared. The input checks expect an empty backup folder, so they come before
// the tests that make backups, and those delete their files at the end.
class SecurityPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  // Qt Test calls init and cleanup around each test, and around each row of a table test, while
  // initTestCase and cleanupTestCase run once for the whole class.
  void init();
  void cleanup();
  void cleanupTestCase();

  // A slot named like a test with _data added fills that test's table; Qt Test runs it first and
  // then calls the test once per row.
  void office_point_data();
  void office_point();
  void restored_prefs_data();
  void restored_prefs();

  void input_checks_send_nothing();
  void local_copy_is_the_servers_file_with_vbak_added();
  void restore_writes_confirmed_preferences_and_ends_the_login();
  void autostart_switch_follows_the_real_entry();
  void village_page_loads_and_saves();
  void theme_reapply_asks_and_restarts();
  void new_password_is_trimmed_and_key_rotation_ends_the_login();

 private:
  // Lets events queued by the newly opened main page run before the switch, and handles those of
  // the switch after it. The result tells whether a page of that kind now exists, so callers wrap
  // it in QVERIFY.
  bool show(vc::MainPage& m, const std::string& kind) {
    QTest::qWait(5);
    m.show_kind(kind);
    QCoreApplication::processEvents();
    return m.pages.count(kind) == 1;
  }
  vs::SecurityState& sec(vc::MainPage& m) { return m.state<vs::SecurityState>(); }
  // n is a total since the main page was opened, not an increase: after one backup (1), the
  // automatic check is awaited with 2. Returns false after 30 seconds.
  bool wait_jobs(vc::MainPage& m, int n) {
    return QTest::qWaitFor([&] { return sec(m).jobs >= n; }, 30000);
  }
  // A running total as well: opening the page gives 1, and the reload after a backup or a key
  // rotation gives 2.
  bool wait_loads(vc::MainPage& m, int n) {
    return QTest::qWaitFor([&] { return sec(m).loads >= n; }, 15000);
  }
  // With the error_code form a folder that can't be opened gives an empty list instead of an
  // exception. The order of the names is unspecified, so a test reads names[0] only after checking
  // that there is exactly one.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backup_dir_, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  long long logs(const char* action) { return fx_.count("op_logs", "action = %s", {action}); }

  velso::testing::RecordFixture fx_;
  // The hooks are shared by all main pages, so a copy is kept here and put back after each test.
  vc::MainPageOps saved_ops_;
  std::string backup_dir_, files_dir_;
};

void SecurityPagesTest::initTestCase() {
  backup_dir_ = velso::testing::make_private_dir("sec-backups");
  files_dir_ = velso::testing::make_private_dir("sec-files");
  // The server runs in this process and shares its environment, so both folders are set before
  // fx_.start(). setenv copies the text, so the temporary string of the upload folder may end with
  // its statement.
  setenv("VELSO_BACKUP_DIR", backup_dir_.c_str(), 1);
  setenv("VELSO_UPLOAD_DIR", velso::testing::make_private_dir("sec-upload").c_str(), 1);
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  // Taken before any test can replace a hook, so cleanup restores the real ones.
  saved_ops_ = vc::MainPage::ops();
}

// Sets the defaults the tests rely on: no recorded boxes, file choosers that act as cancelled, and
// questions answered no. The remembered backup password is stored outside the fixture and would
// outlive a test, so it is cleared too; the automatic check's hint depends on there being none.
void SecurityPagesTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.file_to_save.clear();
  fx_.ui.file_to_open.clear();
  fx_.ui.answer = false;
  velso::storage::clear_remembered_backup_password();
}

void SecurityPagesTest::cleanup() {
  velso::testing::close_dialogs();
  QTest::qWait(20);
  // Qt Test calls cleanup after a failed check as well, so a replaced hook such as return_to_login
  // does not leak into the next test.
  vc::MainPage::ops() = saved_ops_;
}

void SecurityPagesTest::cleanupTestCase() {
  // Gives work still in the event queue time to finish while the server exists; the server is then
  // destroyed explicitly, ahead of the fixture's other members.
  QTest::qWait(300);
  fx_.srv.reset();
}

// "accepted" means that office_point returns a value at all; "cleared" means that the returned
// point has no latitude. Two blanks are a valid request to remove the point, which is different
// from a refused input.
void SecurityPagesTest::office_point_data() {
  QTest::addColumn<QString>("lat");
  QTest::addColumn<QString>("lng");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<bool>("cleared");
  QTest::newRow("both blank clear it") << " " << "" << true << true;
  QTest::newRow("both numbers") << " 28.12 " << "-112.5" << true << false;
  QTest::newRow("one blank") << "28.1" << "" << false << false;
  QTest::newRow("words") << "north" << "112" << false << false;
  // A general number parser would read this as 100 and the next row as infinity; the rule refuses
  // both notations.
  QTest::newRow("exponent") << "1e2" << "112" << false << false;
  QTest::newRow("infinity") << "inf" << "112" << false << false;
}

void SecurityPagesTest::office_point() {
  QFETCH(QString, lat);
  QFETCH(QString, lng);
  QFETCH(bool, accepted);
  QFETCH(bool, cleared);
  auto p = vset::office_point(lat.toStdString(), lng.toStdString());
  QCOMPARE(p.has_value(), accepted);
  // Compared only when there is a point, so "cleared" has no effect in the rejected rows.
  if (p) QCOMPARE(!p->lat.has_value(), cleared);
}

// Each row gives the preferences found in a backup, then the names refused, the resulting mode and
// address, and the change lines. Names and lines are compared as joined text, so their order
// counts too.
void SecurityPagesTest::restored_prefs_data() {
  QTest::addColumn<QString>("prefs");
  QTest::addColumn<QString>("dropped");
  QTest::addColumn<QString>("mode");
  QTest::addColumn<QString>("remote_url");
  QTest::addColumn<QString>("lines");  // the changes listed, "|" between them
  const QString folder = QString::fromStdString(files_dir_);
  QTest::newRow("valid remote") << R"({"mode":"remote","remote_url":"http://192.168.1.9:18765"})" << ""
                                << "remote" << "http://192.168.1.9:18765"
                                << QStringLiteral("连接方式：本机当服务器 → 连接其他电脑|服务地址：（空） → http://192.168.1.9:18765");
  // A refused address takes the remote mode down with it: both names are listed, address first,
  // and the mode stays local. The next row sends no mode, so only the address is listed.
  QTest::newRow("address without host") << R"({"mode":"remote","remote_url":"http://:80"})" << "remote_url,mode"
                                        << "local" << "" << "";
  QTest::newRow("other scheme") << R"({"remote_url":"file:///etc"})" << "remote_url" << "local" << "" << "";
  // 70000 is above 65535, the highest TCP port.
  QTest::newRow("port out of range") << R"({"mysql_port":70000})" << "mysql_port" << "local" << "" << "";
  // A port given as text is converted, not refused: "3307" becomes a change from 3306. The line
  // carries a note because the database in use stays SQLite.
  QTest::newRow("port as text on SQLite") << R"({"mysql_port":"3307"})" << "" << "local" << ""
                                          << QStringLiteral("MySQL 端口：3306 → 3307（使用 MySQL 时才生效）");
  // These values equal the defaults they are compared with, so no change is listed. The login name
  // and the remember flag are in the backup too and give neither a line nor a refusal.
  QTest::newRow("SQLite set-up as this PC has it")
      << R"({"mode":"local","db_backend":"sqlite","mysql_host":"","mysql_port":3306,"mysql_user":"velso",)"
         R"("mysql_database":"velso","remote_url":"","username":"admin","remember_password":false,"upload_dir":""})"
      << "" << "local" << "" << "";
  QTest::newRow("MySQL set-up") << R"({"db_backend":"mysql","mysql_host":"10.0.0.5","mysql_user":"velso"})" << ""
                                << "local" << ""
                                << QStringLiteral("数据库：本机 SQLite 文件 → MySQL 服务器|MySQL 服务器地址：（空） → 10.0.0.5");
  // From here to the missing folder, the paths are refused: a relative one, the root, a system
  // folder, a folder inside one, and one that does not exist.
  QTest::newRow("relative folder") << R"({"upload_dir":"uploads"})" << "upload_dir" << "local" << "" << "";
  QTest::newRow("root folder") << R"({"upload_dir":"/"})" << "upload_dir" << "local" << "" << "";
  QTest::newRow("system folder") << R"({"upload_dir":"/etc"})" << "upload_dir" << "local" << "" << "";
  QTest::newRow("inside a system folder") << R"({"upload_dir":"/usr/share"})" << "upload_dir" << "local" << "" << "";
  QTest::newRow("missing folder") << R"({"upload_dir":"/nowhere/at/all"})" << "upload_dir" << "local" << "" << "";
  // files_dir_ is still empty at this point, because the test that saves a local copy into it is
  // declared later.
  QTest::newRow("existing folder") << QStringLiteral(R"({"upload_dir":"%1"})").arg(folder) << "" << "local" << ""
                                   << QStringLiteral("附件文件夹：默认位置（数据目录下的 uploads） → ") + folder;
  // Being an existing folder is not enough: the home folder is refused as a place for attachments.
  QTest::newRow("home folder") << QStringLiteral(R"({"upload_dir":"%1"})").arg(qEnvironmentVariable("HOME"))
                               << "upload_dir" << "local" << "" << "";
  // A folder of the program's files (attachments, the seal) is taken; one
  // that also holds a file of the clerk's own, or another folder, is not.
  auto folder_of = [](const char* tag, std::vector<std::string> names) {
    // Adds the same two program-style names to whatever is passed in, so a refused folder differs
    // from the accepted one just by its single extra file.
    const std::filesystem::path dir = velso::testing::make_private_dir(tag);
    names.push_back("20250102_0123456789abcdef0123456789abcdef.jpg");
    names.push_back("docs_seal/seal_0123456789abcdef0123456789abcdef.png");
    for (const auto& n : names) {
      // Names such as "docs_seal/..." need their subfolder first. Without it the stream would fail
      // to open without an exception, and the row would test a folder lacking that file.
      std::filesystem::create_directories((dir / n).parent_path());
      std::ofstream(dir / n) << "x";
    }
    return QString::fromStdString(dir.string());
  };
  // Kept in a variable because the path appears twice, in the preferences and in the expected
  // line; a second call would make another folder.
  const QString ours = folder_of("sec-ours", {});
  QTest::newRow("folder of the program's files")
      << QStringLiteral(R"({"upload_dir":"%1"})").arg(ours) << "" << "local" << ""
      << QStringLiteral("附件文件夹：默认位置（数据目录下的 uploads） → ") + ours;
  QTest::newRow("folder with a file of its own")
      << QStringLiteral(R"({"upload_dir":"%1"})").arg(folder_of("sec-theirs", {"a.docx"})) << "upload_dir" << "local"
      << "" << "";
  QTest::newRow("folder with a folder of its own")
      << QStringLiteral(R"({"upload_dir":"%1"})").arg(folder_of("sec-tax", {"tax/2026.xlsx"})) << "upload_dir"
      << "local" << "" << "";
}

void SecurityPagesTest::restored_prefs() {
  QFETCH(QString, prefs);
  QFETCH(QString, dropped);
  QFETCH(QString, mode);
  QFETCH(QString, remote_url);
  QFETCH(QString, lines);
  // Default ConnPrefs stand for this PC's current settings, which is where the old values in the
  // expected lines come from: SQLite, port 3306 and blank addresses.
  vs::RestoredPrefs r = vs::restored_prefs(json::parse(prefs.toStdString()), velso::storage::ConnPrefs{});
  QStringList names, changes;
  for (const auto& d : r.dropped) names << QString::fromStdString(d);
  for (const auto& l : r.lines) changes << QString::fromStdString(l);
  QCOMPARE(names.join(","), dropped);
  QCOMPARE(QString::fromStdString(r.update.mode), mode);
  QCOMPARE(QString::fromStdString(r.update.remote_url), remote_url);
  QCOMPARE(changes.join("|"), lines);
  // Each refused name must have a line that explains it to the user, so both lists have the same
  // length.
  QCOMPARE(r.dropped_lines.size(), r.dropped.size());
  // Nothing dropped is written.
  if (names.contains("upload_dir")) QVERIFY(!r.update.upload_dir);
  if (names.contains("mysql_port")) QVERIFY(!r.update.mysql_port);
}

// Goes through the dialogs on one open page, giving each a bad input, a cancelled chooser or a
// refused question. The totals are checked once at the end, so a request slipping out of any step
// fails the test.
void SecurityPagesTest::input_checks_send_nothing() {
  auto m = fx_.open("admin", kAdminPassword);
  QVERIFY(show(*m, "security"));
  QVERIFY(wait_loads(*m, 1));
  auto& ui = fx_.ui;
  // Boxes pile up during the whole test, so a hint proves its own press only because each expected
  // text here is different.
  auto hinted = [&](const QString& text) { return ui.has(QStringLiteral("提示"), text); };

  vc::MainPage::ops().create_backup_now(*m);  // the update dialog's opener
  QDialog* d = open_dialog(QStringLiteral("加密备份"));
  QVERIFY(d);
  // Seven characters with the blanks but five without, so the minimum of six is measured after
  // trimming. Both fields match, which leaves the length as the one thing wrong.
  type_into(d, "backup_pw", QStringLiteral(" 12345 "));
  type_into(d, "backup_pw2", QStringLiteral(" 12345 "));
  QVERIFY(press_in(d, QStringLiteral("开始备份")));
  QVERIFY(hinted(QStringLiteral("备份密码至少 6 位")));
  // Both are long enough now and differ in the last digit, so this press gets past the length
  // check to the comparison.
  type_into(d, "backup_pw", QStringLiteral("secret-1"));
  type_into(d, "backup_pw2", QStringLiteral("secret-2"));
  QVERIFY(press_in(d, QStringLiteral("开始备份")));
  QVERIFY(hinted(QStringLiteral("两次密码不一致")));
  QVERIFY(d->isVisible());
  d->close();

  // Backup to disk: a cancelled chooser returns to the dialog.
  vs::backup_to_local_disk(*m);
  d = open_dialog(QStringLiteral("备份到本机盘"));
  QVERIFY(d);
  // The passwords are valid here, so the empty file_to_save, which plays the cancelled chooser, is
  // what stops the backup.
  type_into(d, "backup_pw", QStringLiteral("secret-1"));
  type_into(d, "backup_pw2", QStringLiteral("secret-1"));
  QVERIFY(press_in(d, QStringLiteral("选择位置并备份")));
  QVERIFY(d->isVisible());
  d->close();

  fx_.insert("app_settings", {{"k", "probe"}, {"v", "x"}});  // a row the clear would take
  vs::clear_database_dialog(*m);
  d = open_dialog(QStringLiteral("清空数据库"));
  QVERIFY(d);
  // Half the phrase, with the password still blank: the hint is about the phrase, so that is
  // checked first.
  type_into(d, "clear_confirm", QStringLiteral("清空"));
  QVERIFY(press_in(d, QStringLiteral("确认清空")));
  QVERIFY(hinted(QStringLiteral("请输入「清空数据库」四字确认")));
  type_into(d, "clear_confirm", QStringLiteral("清空数据库"));
  type_into(d, "clear_pw", QStringLiteral("123"));
  QVERIFY(press_in(d, QStringLiteral("确认清空")));
  QVERIFY(hinted(QStringLiteral("勾选备份时请填写至少 6 位备份密码")));
  // With the backup switched off, the short password left in the field no longer matters and the
  // press reaches the final question.
  d->findChild<QCheckBox*>("clear_backup_first")->setChecked(false);
  ui.answer = false;  // "再次确认" answered no
  QVERIFY(press_in(d, QStringLiteral("确认清空")));
  QVERIFY(ui.has(QStringLiteral("再次确认"), QStringLiteral("确定清空全部业务数据？清空后无法恢复（除非有备份）。")));
  QVERIFY(d->isVisible());
  d->close();

  // Opens the dialog by server file name, with no local file. The backup need not exist, as the
  // checks stop before anything is sent.
  vs::_restore_backup_dialog(*m, std::nullopt, std::string("velso_backup_x.vbak"));
  d = open_dialog(QStringLiteral("恢复备份"));
  QVERIFY(d);
  type_into(d, "restore_pw", QStringLiteral("12345"));
  QVERIFY(press_in(d, QStringLiteral("确认恢复")));
  QVERIFY(hinted(QStringLiteral("请填写备份密码（至少 6 位）")));
  type_into(d, "restore_pw", QStringLiteral("secret-1"));
  type_into(d, "restore_confirm", QStringLiteral("恢复"));
  QVERIFY(press_in(d, QStringLiteral("确认恢复")));
  QVERIFY(hinted(QStringLiteral("请输入「恢复备份」四字确认")));
  d->close();

  // The list is empty, so nothing can be selected; both calls must answer with a hint instead of a
  // dialog or a download.
  vs::restore_selected_backup(*m);
  QVERIFY(hinted(QStringLiteral("请先选择备份，或点「从本机盘恢复」")));
  vs::download_selected_backup(*m);
  QVERIFY(hinted(QStringLiteral("请先选择备份文件")));
  vs::auto_backup_check(*m);
  QVERIFY(hinted(QStringLiteral("自动备份需要先「立即备份」并勾选「记住本机」。")));

  // The village page's office point, checked before sending.
  QVERIFY(show(*m, "village"));
  auto& vil = m->state<vset::VillageState>();
  QVERIFY(QTest::qWaitFor([&] { return vil.loads >= 1; }, 10000));
  // The name is filled in so that the half-given point, a latitude without a longitude, is the one
  // thing wrong with the form.
  vil.village_entries[QStringLiteral("village_name")]->setText(QStringLiteral("青山村"));
  vil.village_entries[QStringLiteral("office_lat")]->setText(QStringLiteral("28.1"));
  vil.village_entries[QStringLiteral("office_lng")]->clear();
  vset::save_village(*m);
  QVERIFY(ui.has(QStringLiteral("失败"), QStringLiteral("村委会经纬度格式不正确")));

  // A request sent by mistake needs time to reach the server; counting at once could pass before
  // its effects show.
  QTest::qWait(200);
  QCOMPARE(vil.saves, 0);
  QVERIFY(backups().empty());
  // Counts can't be negative, so a sum of zero means that none of the four actions was logged.
  QCOMPARE(logs("backup") + logs("restore") + logs("clear_database") + logs("update"), 0LL);
  QCOMPARE(fx_.count("app_settings", "k = 'probe'"), 1LL);
}

// Follows one backup from the chooser to the server's file, the local copy, the remembered
// password and the reloaded list, then uses that state for the automatic check and a second
// proposal.
void SecurityPagesTest::local_copy_is_the_servers_file_with_vbak_added() {
  auto m = fx_.open("admin", kAdminPassword);
  QVERIFY(show(*m, "security"));
  QVERIFY(wait_loads(*m, 1));
  // Chosen without an extension on purpose: the copy is then expected at this path with ".vbak"
  // added.
  const QString chosen = QString::fromStdString(files_dir_ + "/本机副本");
  fx_.ui.file_to_save = chosen;
  // Stops the clock so that the proposed name can be compared in full: 9:30:00 becomes 093000.
  fx_.ui.fixed_now = QDateTime(QDate(2026, 6, 15), QTime(9, 30, 0));
  vs::backup_to_local_disk(*m);
  QDialog* d = open_dialog(QStringLiteral("备份到本机盘"));
  QVERIFY(d);
  // Blanks in just one of the fields: the two match because they are trimmed before the
  // comparison, and the remembered password is checked below in its trimmed form.
  type_into(d, "backup_pw", QStringLiteral(" secret-1 "));
  type_into(d, "backup_pw2", QStringLiteral("secret-1"));
  QVERIFY(press_in(d, QStringLiteral("选择位置并备份")));
  QVERIFY(wait_jobs(*m, 1));
  QVERIFY2(fx_.ui.find(QStringLiteral("完成")), qPrintable(fx_.ui.last_text()));
  // The new backup's whole name, in the home folder before any local copy.
  QCOMPARE(fx_.ui.save_titles.back(), QStringLiteral("选择本机保存位置"));
  QCOMPARE(fx_.ui.save_suggested.back(), QDir::home().filePath("velso_backup_20260615_093000.vbak"));
  const auto names = backups();
  QCOMPARE(names.size(), size_t(1));
  const std::string copy = velso::files::read_file(velso::files::to_path(chosen.toStdString() + ".vbak")).value_or("");
  QVERIFY(!copy.empty());
  // The fallbacks differ, "" for the copy and "-" for the server's file, so two failed reads can't
  // pass as equal contents.
  QCOMPARE(copy, velso::files::read_file(fs::path(backup_dir_) / names[0]).value_or("-"));
  QVERIFY(fx_.ui.find(QStringLiteral("完成"))->text.startsWith(QStringLiteral("已备份到本机：\n") + chosen + ".vbak"));
  QCOMPARE(velso::storage::try_load_remembered_backup_password().value_or(""), std::string("secret-1"));

  // The page reloads: the row of the new backup, and the last backup time.
  QVERIFY(wait_loads(*m, 2));
  QTreeWidget* tree = m->findChild<QTreeWidget*>("tree_backups");
  QCOMPARE(tree->topLevelItemCount(), 1);
  QCOMPARE(tree->topLevelItem(0)->text(0).toStdString(), names[0]);
  QCOMPARE(tree->topLevelItem(0)->text(3), QStringLiteral("是"));
  QVERIFY(tree->topLevelItem(0)->text(1).endsWith(" KB"));
  QVERIFY(!m->findChild<QLabel*>("sec_tip")->text().contains(QStringLiteral("上次备份：无")));

  // The remembered password now serves the automatic check, which skips.
  vs::auto_backup_check(*m);
  // The skipped check counts as a finished job as well, so the total is 2: the backup and this
  // check.
  QVERIFY(wait_jobs(*m, 2));
  const auto* box = fx_.ui.find(QStringLiteral("自动备份"));
  QVERIFY(box && box->text.startsWith(QStringLiteral("未到间隔，跳过。上次：")));
  QCOMPARE(backups().size(), size_t(1));

  // The next local copy is proposed in the folder of the last one; cancelling keeps the dialog.
  fx_.ui.file_to_save.clear();
  fx_.ui.fixed_now = QDateTime(QDate(2026, 6, 16), QTime(8, 5, 9));
  vs::backup_to_local_disk(*m);
  d = open_dialog(QStringLiteral("备份到本机盘"));
  QVERIFY(d);
  type_into(d, "backup_pw", QStringLiteral("secret-1"));
  type_into(d, "backup_pw2", QStringLiteral("secret-1"));
  QVERIFY(press_in(d, QStringLiteral("选择位置并备份")));
  // The folder now comes from the earlier save, and 8:05:09 is padded to 080509. The server still
  // holds one file afterwards, so the chooser comes before the backup is made.
  QCOMPARE(fx_.ui.save_suggested.back(), QDir(QString::fromStdString(files_dir_)).filePath("velso_backup_20260616_080509.vbak"));
  QVERIFY(d->isVisible());
  QCOMPARE(backups().size(), size_t(1));
  // init does not reset the clock, so the fixed time has to be ended here for the tests that
  // follow.
  fx_.ui.fixed_now = QDateTime();
  // backups() returns a finished list, so files are not deleted under a running directory
  // iterator. The restore test selects the first row of the list and so needs these files gone.
  for (const auto& n : backups()) fs::remove(fs::path(backup_dir_) / n);
}

void SecurityPagesTest::restore_writes_confirmed_preferences_and_ends_the_login() {
  // Known local values, different from those put in the backup, so that each setting gives a line
  // with an old and a new value. They are saved before the page opens, since the question compares
  // against them.
  velso::storage::PrefsUpdate mine;
  mine.mode = "local";
  mine.db_backend = "sqlite";
  mine.mysql_host = "10.0.0.1";
  mine.mysql_port = velso::storage::PortArg(3306);
  mine.mysql_user = "u0";
  mine.mysql_password = "local-secret";
  mine.mysql_database = "d0";
  velso::storage::save_prefs(mine);
  vc::Api api(fx_.base);
  json login = api.post("/api/login", json{{"username", "admin"}, {"password", kAdminPassword}});
  api.set_token(login["token"].get<std::string>());
  // Made directly through the API so that the test can choose the stored preferences. They include
  // a database password and the root folder, neither of which may reach this PC's settings.
  json made = api.post("/api/backups", json{{"password", "secret-1"},
                                            {"conn_prefs",
                                             {{"mode", "local"}, {"db_backend", "mysql"}, {"mysql_host", "192.168.1.20"},
                                              {"mysql_port", 3307}, {"mysql_user", "office"}, {"mysql_database", "village"},
                                              {"mysql_password", "leaked?"}, {"upload_dir", "/"}}}});
  const std::string name = made["name"];
  // Added after the backup, so this account must be gone once the restore has replaced the data.
  fx_.srv->add_user("after", "after-pass", "staff");

  TestApp app;
  app.resize(1280, 780);
  app.show();
  vc::Api page_api(fx_.base);
  page_api.set_token(login["token"].get<std::string>());
  // The page sits inside a real root window, so ending the login reaches TestApp::show_login. It
  // gets its own client, whose token is checked after the restore.
  auto* m = new vc::MainPage(app.container, login["user"], page_api, &fx_.ui);
  app.container->layout()->addWidget(m);
  QVERIFY(show(*m, "security"));
  QVERIFY(wait_loads(*m, 1));
  QTreeWidget* tree = m->findChild<QTreeWidget*>("tree_backups");
  QVERIFY(tree->topLevelItemCount() >= 1);
  // restore_selected_backup works on the selected row and would just show a hint without one.
  tree->topLevelItem(0)->setSelected(true);
  vs::restore_selected_backup(*m);
  QDialog* d = open_dialog(QStringLiteral("恢复备份"));
  QVERIFY(d);
  // The dialog says what is lost, when the backup was made and what is kept first.
  QString notes;
  for (QLabel* l : d->findChildren<QLabel*>()) notes += l->text() + "\n";
  QVERIFY2(notes.contains(QStringLiteral("备份之后新录入、修改的记录都会丢失")), qPrintable(notes));
  QVERIFY(notes.contains(QString::fromStdString(vs::backup_time_line(name)).trimmed()));
  QVERIFY(notes.contains(QStringLiteral("先把当前数据另存为一份安全备份")));
  type_into(d, "restore_pw", QStringLiteral("secret-1"));
  type_into(d, "restore_confirm", QStringLiteral(" 恢复备份 "));
  // Has to be set before the press, because one answer serves all questions, including the one
  // about writing the settings back.
  fx_.ui.answer = true;
  QVERIFY(press_in(d, QStringLiteral("确认恢复")));
  // The return to the login page ends the chain of restore, question and saved settings, so this
  // one wait covers them before the boxes and preferences are read.
  QVERIFY(QTest::qWaitFor([&] { return app.logins >= 1; }, 60000));

  // The question names each change with its old and new value, and the
  // folder it will not write; its default answer is 否.
  const auto* confirm = fx_.ui.find(QStringLiteral("确认"));
  QVERIFY(confirm);
  QCOMPARE(confirm->kind, QStringLiteral("ask_no_default"));
  QCOMPARE(confirm->text,
           QStringLiteral("备份中带有连接设置。写回本机将改动以下设置（本机现值 → 备份中的值）：\n\n"
                          "数据库：本机 SQLite 文件 → MySQL 服务器\n"
                          "MySQL 服务器地址：10.0.0.1 → 192.168.1.20\n"
                          "MySQL 端口：3306 → 3307\n"
                          "MySQL 数据库名：d0 → village\n"
                          "MySQL 用户名：u0 → office\n\n"
                          "以下设置不会写回，保持本机原值：\n"
                          "附件文件夹「/」不存在、本机无法写入、是系统文件夹，或存有本系统以外的文件\n\n"
                          "是否写回本机？"));
  const auto* done = fx_.ui.find(QStringLiteral("完成"));
  QVERIFY2(done && done->text.contains(QStringLiteral("连接设置：已写回本机（192.168.1.20）")),
           qPrintable(fx_.ui.last_text()));
  QVERIFY(done->text.contains(QStringLiteral("来源：") + QString::fromStdString(name)));
  QVERIFY2(done->text.contains(QStringLiteral("恢复前的安全备份：velso_backup_")), qPrintable(done->text));
  // Loaded again from storage, so the checks below see what was really written and not what the
  // page holds.
  velso::storage::ConnPrefs p = velso::storage::load_prefs();
  QCOMPARE(p.db_backend, std::string("mysql"));
  QCOMPARE(p.mysql_host, std::string("192.168.1.20"));
  QCOMPARE(p.mysql_port, 3307);
  QCOMPARE(p.mysql_user, std::string("office"));
  QCOMPARE(p.mysql_database, std::string("village"));
  // The backup's password is neither listed in the question nor written: the local one stays
  // although host, user and database changed.
  QCOMPARE(p.mysql_password, std::string("local-secret"));
  QCOMPARE(p.upload_dir, std::string());
  QVERIFY(page_api.token().empty());
  QVERIFY(app._login_page != nullptr);
  QCOMPARE(fx_.count("users", "username = 'after'"), 0LL);
  // The restored accounts log in at once.
  vc::Api again(fx_.base);
  QVERIFY(again.post("/api/login", json{{"username", "admin"}, {"password", kAdminPassword}}).contains("token"));
  // Later tests share the preferences, so the local settings go back in place of the restored
  // MySQL ones.
  mine.mysql_port = velso::storage::PortArg(3306);
  velso::storage::save_prefs(mine);
  for (const auto& n : backups()) fs::remove(fs::path(backup_dir_) / n);
}

void SecurityPagesTest::autostart_switch_follows_the_real_entry() {
  const fs::path folder = fs::path(velso::testing::make_private_dir("sec-autostart"));
  bool working = false;
  // The page gets its Autostart through this hook. The lambda reads "working" by reference, so
  // changing the flag alters the next attempt without reopening the page.
  vset::autostart_source() = [&] {
    // The makers are moved into the returned object, so a new list is built on each call.
    std::vector<std::unique_ptr<vp::ShortcutMaker>> makers;
    if (working)
      makers.push_back(std::make_unique<FileMaker>());
    else
      makers.push_back(std::make_unique<FailingMaker>());
    return vp::Autostart(folder, "/opt/velso/velso", "/opt/velso", std::move(makers), false);
  };
  auto m = fx_.open("admin", kAdminPassword);
  QVERIFY(show(*m, "autostart"));
  auto& st = m->state<vset::AutostartState>();
  QVERIFY(!st.toggle->isChecked());
  // The click turns the switch on, writing fails, and both switch and status text must return to
  // off beside the error box.
  st.toggle->click();
  QVERIFY(fx_.ui.has(QStringLiteral("开机启动"), QStringLiteral("写入启动项失败，请检查权限")));
  QCOMPARE(fx_.ui.boxes.back().kind, QStringLiteral("error"));
  QVERIFY(!st.toggle->isChecked());
  QCOMPARE(st.status->text(), QStringLiteral("当前：未开启"));

  working = true;
  st.toggle->click();
  QVERIFY(st.toggle->isChecked());
  QCOMPARE(st.status->text(), QStringLiteral("当前：已开启"));
  QCOMPARE(fx_.ui.boxes.back().kind, QStringLiteral("info"));
  QVERIFY(fs::exists(folder / "岚禾系统.desktop"));
  st.toggle->click();
  QVERIFY(fx_.ui.has(QStringLiteral("开机启动"), QStringLiteral("已取消开机自动启动")));
  QVERIFY(!fs::exists(folder / "岚禾系统.desktop"));
  QCOMPARE(st.status->text(), QStringLiteral("当前：未开启"));
  // The lambda above refers to local variables of this test, so it must be replaced before they go
  // out of scope.
  vset::autostart_source() = [] { return vp::Autostart::for_this_user(); };
}

void SecurityPagesTest::village_page_loads_and_saves() {
  // Blanks the stored code first, so the empty field below shows that the page displays the
  // server's value.
  fx_.srv->exec("UPDATE app_settings SET v = '' WHERE k = 'village_code'");
  auto m = fx_.open("admin", kAdminPassword);
  QVERIFY(show(*m, "village"));
  auto& st = m->state<vset::VillageState>();
  QVERIFY(QTest::qWaitFor([&] { return st.loads >= 1; }, 10000));
  QVERIFY(st.village_entries[QStringLiteral("village_code")]->text().isEmpty());
  st.village_entries[QStringLiteral("village_name")]->setText(QStringLiteral(" 青山村 "));
  st.village_entries[QStringLiteral("village_code")]->setText(QStringLiteral("430521"));
  st.village_entries[QStringLiteral("office_lat")]->setText(QStringLiteral("28.2"));
  st.village_entries[QStringLiteral("office_lng")]->setText(QStringLiteral("112.9"));
  st.village_intro_box->setPlainText(QStringLiteral("  本村概况  "));
  vset::save_village(*m);
  // Waits for the save and the reload that follows it: loads is 1 from opening the page and 2
  // after the save. The preview shows the saved data after that.
  QVERIFY(QTest::qWaitFor([&] { return st.saves >= 1 && st.loads >= 2; }, 10000));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("村名已更新为：青山村")));
  QCOMPARE(st.preview->text(), QStringLiteral("预览：青山村（编码 430521） · 村委会 28.2, 112.9"));
  // The main page's own user record is updated as well, with the trimmed text, so no new login is
  // needed to see it.
  QCOMPARE(m->user["_org"]["village_intro"], json("本村概况"));

  // Both coordinates blank clear the office point.
  st.village_entries[QStringLiteral("office_lat")]->clear();
  st.village_entries[QStringLiteral("office_lng")]->setText(QStringLiteral("  "));
  vset::save_village(*m);
  QVERIFY(QTest::qWaitFor([&] { return st.saves >= 2 && st.loads >= 3; }, 10000));
  // Clearing leaves the row in place with a blank value; at(0) would throw if the row had been
  // deleted.
  QCOMPARE(fx_.rows("SELECT v FROM app_settings WHERE k = 'office_lat'").at(0)["v"], json(""));
  QVERIFY(st.village_entries[QStringLiteral("office_lat")]->text().isEmpty());
}

void SecurityPagesTest::theme_reapply_asks_and_restarts() {
  vc::set_theme_id("yinxin");
  auto m = fx_.open("admin", kAdminPassword);
  QVERIFY(show(*m, "theme"));
  fx_.ui.answer = true;
  vset::apply_selected_theme(*m);  // no root window: saved for a manual restart
  QVERIFY(fx_.ui.has(QStringLiteral("确认"), QStringLiteral("当前已是「政务朱红」。仍要重新应用并重启吗？")));
  QVERIFY(fx_.ui.has(QStringLiteral("已保存"), QStringLiteral("风格已保存，请手动重启客户端后生效")));

  TestApp app;
  vc::Api api(fx_.base);
  // The same page inside a root window: applying a theme now restarts the client instead of asking
  // for a manual restart.
  auto* hosted = new vc::MainPage(app.container, m->user, api, &fx_.ui);
  app.container->layout()->addWidget(hosted);
  QVERIFY(show(*hosted, "theme"));
  QRadioButton* sea = hosted->findChild<QRadioButton*>("theme_pick_haiyan");
  QVERIFY(sea);
  sea->click();
  vset::apply_selected_theme(*hosted);
  QVERIFY(fx_.ui.has(QStringLiteral("确认"), QStringLiteral("将切换为「政务海蓝」并重启客户端，是否继续？")));
  QCOMPARE(app.restarts, 1);
  QCOMPARE(vc::get_theme_id(), std::string("haiyan"));
  fx_.ui.answer = false;
  vset::apply_selected_theme(*hosted);
  // Still 1 after the question was answered no, so a refusal stops before the restart.
  QCOMPARE(app.restarts, 1);
  // The saved choice and the colours in use are separate, so both are set back for the tests that
  // follow.
  vc::set_theme_id("yinxin");
  vc::apply_theme_to(vc::C, "yinxin");
}

void SecurityPagesTest::new_password_is_trimmed_and_key_rotation_ends_the_login() {
  std::vector<QString> returns;
  // Records the notice instead of going to a login page, as this main page has no root window
  // around it.
  vc::MainPage::ops().return_to_login.replace(
      [&returns](vc::MainPage&, const QString& notice) { returns.push_back(notice); });
  // A separate account, so that changing its password does not lock the other tests out of admin.
  fx_.srv->add_user("clerk", "clerk-pass", "admin");
  auto m = fx_.open("clerk", "clerk-pass");
  m->change_password_dialog();
  QDialog* d = open_dialog(QStringLiteral("修改密码"));
  QVERIFY(d);
  type_into(d, "old_password", QStringLiteral("clerk-pass"));
  // The new passwords are compared as typed: two trailing blanks in one field make a mismatch.
  // Trimming comes afterwards, unlike in the backup dialog, so the login below works without the
  // blanks.
  type_into(d, "new_password", QStringLiteral("fresh-pass  "));
  type_into(d, "new2", QStringLiteral("fresh-pass"));
  QVERIFY(press_in(d, QStringLiteral("确定")));
  QVERIFY(fx_.ui.has(QStringLiteral("失败"), QStringLiteral("两次新密码不一致")));
  type_into(d, "new2", QStringLiteral("fresh-pass  "));
  QVERIFY(press_in(d, QStringLiteral("确定")));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("密码已修改。若勾选了记住密码，下次登录将使用新密码。")));
  QVERIFY(!d->isVisible());
  vc::Api check(fx_.base);
  QVERIFY(check.post("/api/login", json{{"username", "clerk"}, {"password", "fresh-pass"}}).contains("token"));

  QVERIFY(show(*m, "security"));
  QVERIFY(wait_loads(*m, 1));
  fx_.ui.answer = true;
  vs::rotate_jwt(*m);
  // The second load is the reload after the rotation; it still carries the token signed with the
  // old key, and that is what leads to the refusal below.
  QVERIFY(QTest::qWaitFor([&] { return sec(*m).loads >= 2; }, 10000));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("新密钥已生效\n\n请重新登录各客户端。")));
  // The old token is refused: back to the login page, no error box.
  QTRY_COMPARE(returns.size(), size_t(1));
  QCOMPARE(returns[0], QStringLiteral("登录已失效，请重新登录"));
  QVERIFY(!fx_.ui.find(QStringLiteral("错误")));
}

// The class is declared in a .cpp file with Q_OBJECT, so its moc output is included here at the
// end, after the full declaration.
VELSO_QTEST_MAIN(SecurityPagesTest)
#include "security_pages_test.moc"
