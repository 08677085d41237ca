// The attachment-folder row: placed above the login button while the local
// server starts and in remote mode; a folder chosen with 浏览 or 默认 is
// saved at once and the stored files move into it after the clerk agreed
// (none when the new folder has a file of a stored name or one cannot be
// moved), and the server serves them from there at once.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QBoxLayout>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/login_services.hpp"
#include "client/core/theme.hpp"
#include "client/ui/login_page.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "extensions/loaders.hpp"
#include "extensions/upload_dir/folder_move.hpp"
#include "extensions/upload_dir/upload_dir_ui.hpp"
#include "storage/prefs.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/recording_ui.hpp"
#include "tests/client/shots.hpp"
#include "tests/support/fixtures.hpp"
#include "util/files.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
namespace ud = velso::ext::upload_dir;
namespace fs = std::filesystem;
using velso::json;

namespace {

// Answers every address query with the one url that initTestCase fills in. Starting it launches
// nothing, so a login page in local mode gets the address of the test server that is already
// running.
class StandInServer : public vc::LocalServer {
 public:
  std::string url;
  std::string start_local_api() override { return url; }
  std::string local_api() override { return url; }
  std::vector<std::string> lan_api_urls() override { return {}; }
  std::string primary_lan_api() override { return url; }
  std::string firewall_note() override { return ""; }
};

// Answers the folder dialog at once with a preset path and records where it would have opened. No
// dialog waits for a person, so a click() on 浏览 has run to its end when it returns and the tests
// check the result on the next line.
class FolderUi : public velso::testing::RecordingUi {
 public:
  QString chosen;               // what the folder dialog answers ("": cancelled)
  std::vector<QString> starts;  // where the dialogs opened
  QString existing_folder_from(QWidget*, const QString&, const QString& start) override {
    starts.push_back(start);
    return chosen;
  }
};

// Empty stands for the default folder: 默认 is expected to clear the setting, not to store the
// default path in it.
std::string stored_upload_dir() { return velso::storage::load_prefs().upload_dir; }

}  // namespace

// The tests share one server, one database and the default attachment folder on disk. Those that
// move files therefore empty their folders first, as a file left by an earlier test would change
// the counts in the boxes.
class UploadDirTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    srv_ = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, "admin-pass-1");
    srv_->add_user("clerk", "clerk-pass-1", "staff");
    auto local = std::make_unique<StandInServer>();
    local->url = "http://127.0.0.1:" + std::to_string(srv_->port());
    vc::set_local_server(std::move(local));
    auto ui = std::make_unique<FolderUi>();
    // Taken before the move below, after which the unique_ptr here is empty. The tests use this
    // pointer to preset answers and read the boxes.
    ui_ = ui.get();
    vc::set_ui(std::move(ui));
    vc::apply_theme_to(vc::C, "yinxin");
    vc::apply_client_look(*qApp);
    const std::string dir = velso::storage::data_dir();
    loaders_ = std::make_unique<velso::ext::Loaders>(velso::ext::Places{dir, dir, "velso"},
                                                     std::map<std::string, velso::ext::ModuleFactory>{}, nullptr);
    QVERIFY(ud::install(*loaders_));
    // A second install on the same loaders must answer false.
    QVERIFY(!ud::install(*loaders_));
  }

  // QtTest runs this before each test function. Without the preferences file no folder is set, so
  // each test starts from the default one; the error_code form keeps a file that is already absent
  // from throwing. The clerk's answer and VELSO_UPLOAD_DIR are not reset here, so a test that
  // depends on one sets it itself.
  void init() {
    std::error_code ec;
    fs::remove(velso::storage::prefs_path(), ec);
    ui_->chosen.clear();
    ui_->starts.clear();
    ui_->boxes.clear();
  }

  void row_above_the_button_while_starting_and_in_remote_mode() {
    for (const char* mode : {"local", "remote"}) {
      velso::storage::PrefsUpdate u;
      u.mode = mode;
      u.remote_url = std::string(mode) == "remote" ? "http://192.168.1.100:18765" : "";
      velso::storage::save_prefs(u);
      auto page = make_page();
      // Checked before the wait below runs the event loop, which could let the start-up go on and
      // change the text.
      QCOMPARE(page->btn->text(), QStringLiteral("启动中…"));
      QWidget* row = nullptr;
      QTRY_VERIFY((row = page->findChild<QWidget*>("uploadDirRow")) != nullptr);
      auto* col = qobject_cast<QBoxLayout*>(page->btn->parentWidget()->layout());
      // With the row at index 3 the button must be at 4: both in the same layout, with nothing
      // between them.
      QCOMPARE(col->indexOf(row) + 1, col->indexOf(page->btn));
      QCOMPARE(entry(*page)->text().toStdString(), velso::storage::default_upload_dir());
    }
  }

  // Takes one page through three clicks: 浏览 refused, 浏览 agreed, then 默认. Each step starts from the
  // files as the step before left them.
  void chosen_folder_saved_at_once_and_files_moved() {
    namespace vt = velso::testing;
    const fs::path old_dir = velso::storage::default_upload_dir();
    // A sibling of the data folder, with a Chinese name so that the path has to survive each
    // conversion between QString, std::string and the file system.
    const fs::path chosen = fs::path(velso::storage::data_dir()).parent_path() / "附件";
    fs::remove_all(old_dir);
    fs::remove_all(chosen);
    fs::create_directories(old_dir / "docs_seal");
    fs::create_directories(chosen);
    write(old_dir / "photo_1.jpg", "photo");
    write(old_dir / "cert_2.pdf", "old cert");
    write(old_dir / "docs_seal" / "seal.png", "seal");
    const long long aid = attachment("photo_1.jpg");
    const long long cert = attachment("cert_2.pdf");
    setenv("VELSO_UPLOAD_DIR", old_dir.c_str(), 1);  // as the local server started
    // Shows that the server finds the file in the old folder, so the downloads further down really
    // test the move.
    QCOMPARE(served(aid), 200);

    auto page = make_page();
    QTRY_VERIFY(entry(*page));
    QVERIFY(entry(*page)->isReadOnly());
    // The clerk says no: nothing changes.
    ui_->chosen = QString::fromStdString(chosen.string());
    ui_->answer = false;
    button(*page, "uploadDirBrowse")->click();
    QCOMPARE(ui_->boxes.size(), size_t(1));
    QCOMPARE(ui_->boxes[0].title, QStringLiteral("更换附件目录"));
    // The three are photo_1.jpg, cert_2.pdf and docs_seal/seal.png: files in subfolders count, the
    // subfolder itself does not.
    QVERIFY2(ui_->boxes[0].text.contains(QStringLiteral("中有 3 个附件文件")), qPrintable(ui_->boxes[0].text));
    vt::box_shot(page.get(), ui_->boxes[0], "upload_dir_move_question");
    QCOMPARE(stored_upload_dir(), std::string());
    QVERIFY(fs::exists(old_dir / "photo_1.jpg"));

    // Yes: saved at once (no login), moved, and served from the new folder.
    ui_->answer = true;
    // Drops the question of the refused round, so that the find below can only meet a box of this
    // one.
    ui_->boxes.clear();
    button(*page, "uploadDirBrowse")->click();
    QCOMPARE(stored_upload_dir(), chosen.string());
    QCOMPARE(entry(*page)->text().toStdString(), chosen.string());
    QCOMPARE(read(chosen / "photo_1.jpg"), std::string("photo"));
    QCOMPARE(read(chosen / "cert_2.pdf"), std::string("old cert"));
    QCOMPARE(read(chosen / "docs_seal" / "seal.png"), std::string("seal"));
    QVERIFY(!fs::exists(old_dir / "photo_1.jpg"));
    QVERIFY(ui_->find(QStringLiteral("已更换附件目录")));
    // The running process must have the new folder in its environment too; the download below then
    // works without a restart of the server.
    QCOMPARE(std::string(getenv("VELSO_UPLOAD_DIR")), chosen.string());
    QCOMPARE(downloaded(aid), std::string("photo"));
    vt::shot(page.get(), "upload_dir_changed");

    // 默认 moves them back the same way.
    ui_->boxes.clear();
    // The way back meets no file of the same name, because the first move took these files out of
    // the default folder.
    button(*page, "uploadDirDefault")->click();
    QCOMPARE(stored_upload_dir(), std::string());
    QCOMPARE(read(old_dir / "photo_1.jpg"), std::string("photo"));
    QCOMPARE(read(old_dir / "cert_2.pdf"), std::string("old cert"));
    QVERIFY(ui_->find(QStringLiteral("已更换附件目录")));
    QCOMPARE(downloaded(cert), std::string("old cert"));
  }

  // Of the three stored files two clash, f3.jpg and docs_seal/seal.png, while f1.jpg is free. The
  // different contents on each side would show an overwrite.
  void folder_holding_a_stored_name_is_refused_before_any_move() {
    namespace vt = velso::testing;
    const fs::path old_dir = velso::storage::default_upload_dir();
    const fs::path chosen = fs::path(velso::storage::data_dir()).parent_path() / "同名";
    fs::remove_all(old_dir);
    fs::remove_all(chosen);
    fs::create_directories(old_dir / "docs_seal");
    fs::create_directories(chosen / "docs_seal");
    write(old_dir / "f1.jpg", "scan one");
    write(old_dir / "f3.jpg", "household book scan");
    write(old_dir / "docs_seal" / "seal.png", "seal");
    write(chosen / "f3.jpg", "someone else");
    write(chosen / "docs_seal" / "seal.png", "another seal");
    const long long f1 = attachment("f1.jpg"), f3 = attachment("f3.jpg");
    setenv("VELSO_UPLOAD_DIR", old_dir.c_str(), 1);

    auto page = make_page();
    QTRY_VERIFY(entry(*page));
    ui_->chosen = QString::fromStdString(chosen.string());
    // Yes on purpose: if the question were asked after all, the files would move and the checks
    // below would fail.
    ui_->answer = true;
    button(*page, "uploadDirBrowse")->click();
    // Refused before the question: nothing moved, the setting and the server's folder kept.
    QCOMPARE(ui_->boxes.size(), size_t(1));
    const vt::RecordingUi::Box& box = ui_->boxes[0];
    QCOMPARE(box.title, QStringLiteral("未更换附件目录"));
    for (const QString& part : {QStringLiteral("f3.jpg"), QString::fromStdString((fs::path("docs_seal") / "seal.png").string()),
                                QStringLiteral("已有 2 个"), QStringLiteral("请另选一个目录"), QStringLiteral("清理")})
      QVERIFY2(box.text.contains(part), qPrintable(box.text));
    // The box names only the files in the way; f1.jpg has no counterpart in the new folder.
    QVERIFY2(!box.text.contains(QStringLiteral("f1.jpg")), qPrintable(box.text));
    vt::box_shot(page.get(), box, "upload_dir_same_name_refused");
    QCOMPARE(stored_upload_dir(), std::string());
    QCOMPARE(entry(*page)->text().toStdString(), old_dir.string());
    QCOMPARE(std::string(getenv("VELSO_UPLOAD_DIR")), old_dir.string());
    QCOMPARE(read(old_dir / "f1.jpg"), std::string("scan one"));
    QVERIFY(!fs::exists(chosen / "f1.jpg"));
    QCOMPARE(read(chosen / "f3.jpg"), std::string("someone else"));
    // Every attachment is still served from its own file.
    QCOMPARE(downloaded(f1), std::string("scan one"));
    QCOMPARE(downloaded(f3), std::string("household book scan"));
  }

  // Checks the failure twice, first through the page and then through move_files itself, where the
  // order of the files is fixed.
  void folder_that_cannot_take_the_files_is_not_chosen() {
    const fs::path old_dir = velso::storage::default_upload_dir();
    fs::remove_all(old_dir);
    fs::create_directories(old_dir / "docs_seal");
    write(old_dir / "a.jpg", "a");
    write(old_dir / "docs_seal" / "seal.png", "seal");
    // The seal's folder cannot be made there: a file holds its name.
    const fs::path target = fs::path(velso::storage::data_dir()).parent_path() / "不能用";
    fs::remove_all(target);
    fs::create_directories(target);
    write(target / "docs_seal", "not a folder");
    auto page = make_page();
    QTRY_VERIFY(entry(*page));
    ui_->chosen = QString::fromStdString(target.string());
    ui_->answer = true;
    button(*page, "uploadDirBrowse")->click();
    QVERIFY(ui_->find(QStringLiteral("未更换附件目录")));
    QCOMPARE(stored_upload_dir(), std::string());
    QCOMPARE(read(old_dir / "a.jpg"), std::string("a"));  // put back
    QCOMPARE(read(old_dir / "docs_seal" / "seal.png"), std::string("seal"));
    QVERIFY(!fs::exists(target / "a.jpg"));
    QCOMPARE(entry(*page)->text().toStdString(), velso::storage::default_upload_dir());
    // Half-way: the file moved before the failing one goes back.
    const ud::MoveOutcome half = ud::move_files(old_dir, target, {"a.jpg", fs::path("docs_seal") / "seal.png"});
    QVERIFY(!half.done());
    QCOMPARE(half.failed.size(), size_t(1));
    // moved is empty although a.jpg was across for a moment: a file that was put back does not
    // count as moved.
    QVERIFY(half.moved.empty() && half.stranded.empty());
    QVERIFY(!half.error.empty());
    QCOMPARE(read(old_dir / "a.jpg"), std::string("a"));
    QVERIFY(!fs::exists(target / "a.jpg"));
  }

  // Ends the server here; left to the destructor it would go last, being the first member
  // declared.
  void cleanupTestCase() { srv_.reset(); }

 private:
  // The page has no parent, so the caller's unique_ptr alone owns it. Its login callback writes to
  // user_ of this test object.
  std::unique_ptr<vc::LoginPage> make_page() {
    auto page = std::make_unique<vc::LoginPage>(nullptr, [this](const json& u) { user_ = u; });
    page->resize(1280, 780);
    page->show();
    return page;
  }
  // Null until the row has been added, which is why the tests wait with QTRY_VERIFY before they
  // use the result.
  static QLineEdit* entry(vc::LoginPage& p) { return p.findChild<QLineEdit*>("uploadDirEntry"); }
  static QPushButton* button(vc::LoginPage& p, const char* name) { return p.findChild<QPushButton*>(name); }
  bool login(vc::LoginPage& p, const char* name, const char* password) {
    user_ = json();
    p.set_boot_status(QStringLiteral("本地服务已就绪"), true);
    p.user->setText(name);
    p.pwd->setText(password);
    p.do_login();
    QElapsedTimer t;
    t.start();
    while (!user_.is_object() && t.elapsed() < 10000) QTest::qWait(20);
    return user_.is_object();
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line runs. The parent folder must exist, as a stream that fails to open reports nothing
  // here.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A missing file yields a text that no test writes, so the comparison fails and says why.
  static std::string read(const fs::path& p) { return velso::files::read_file(p).value_or("<missing>"); }
  // Adds the database row without an upload. Only stored_name links it to a file the test wrote
  // itself, and the commit makes the row visible to the server's other connections.
  long long attachment(const std::string& stored_name) {
    auto c = srv_->connect();
    long long id = velso::test::insert_row(*c, "attachments", {{"entity_type", "resident"}, {"entity_id", 1},
                                                                {"file_name", "照片.jpg"}, {"stored_name", stored_name},
                                                                {"mime_type", "image/jpeg"}});
    c->commit();
    return id;
  }
  // A failure comes back as text, for instance "<status 404>", so that QCOMPARE prints the status
  // in place of the expected content.
  std::string downloaded(long long aid) {
    auto r = velso::test::Client(srv_->port()).get("/api/attachments/" + std::to_string(aid) + "/download", srv_->admin_token());
    return r.status == 200 ? r.raw : "<status " + std::to_string(r.status) + ">";
  }
  int served(long long aid) {
    return velso::test::Client(srv_->port()).get("/api/attachments/" + std::to_string(aid) + "/preview", srv_->admin_token()).status;
  }

  std::unique_ptr<velso::test::TestServer> srv_;
  std::unique_ptr<velso::ext::Loaders> loaders_;
  FolderUi* ui_ = nullptr;
  json user_;
};

VELSO_QTEST_MAIN(UploadDirTest)
#include "upload_dir_test.moc"
