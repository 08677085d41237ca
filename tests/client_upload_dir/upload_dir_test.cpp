// The attachment-folder row: placed above the login button while the local
// server starts and in remote mode; 浏览 and 默认 only fill the entry, and
// the folder is saved by an administrator's login, never by a clerk's.
#include <filesystem>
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
#include "extensions/upload_dir/upload_dir_ui.hpp"
#include "storage/prefs.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
namespace ud = velso::ext::upload_dir;
namespace fs = std::filesystem;
using velso::json;

namespace {

class StandInServer : public vc::LocalServer {
 public:
  std::string url;
  std::string start_local_api() override { return url; }
  std::string local_api() override { return url; }
  std::vector<std::string> lan_api_urls() override { return {}; }
  std::string primary_lan_api() override { return url; }
  std::string firewall_note() override { return ""; }
};

class FolderUi : public vc::UiServices {
 public:
  QString chosen;               // what the folder dialog answers ("": cancelled)
  std::vector<QString> starts;  // where the dialogs opened
  QString existing_folder_from(QWidget*, const QString&, const QString& start) override {
    starts.push_back(start);
    return chosen;
  }
};

std::string stored_upload_dir() { return velso::storage::load_prefs().upload_dir; }

}  // namespace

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
    ui_ = ui.get();
    vc::set_ui(std::move(ui));
    vc::apply_theme_to(vc::C, "yinxin");
    vc::apply_client_look(*qApp);
    const std::string dir = velso::storage::data_dir();
    loaders_ = std::make_unique<velso::ext::Loaders>(velso::ext::Places{dir, dir, "velso"},
                                                     std::map<std::string, velso::ext::ModuleFactory>{}, nullptr);
    QVERIFY(ud::install(*loaders_));
    QVERIFY(!ud::install(*loaders_));
  }

  void init() {
    std::error_code ec;
    fs::remove(velso::storage::prefs_path(), ec);
    ui_->chosen.clear();
    ui_->starts.clear();
  }

  void row_above_the_button_while_starting_and_in_remote_mode() {
    for (const char* mode : {"local", "remote"}) {
      velso::storage::PrefsUpdate u;
      u.mode = mode;
      u.remote_url = std::string(mode) == "remote" ? "http://192.168.1.100:18765" : "";
      velso::storage::save_prefs(u);
      auto page = make_page();
      QCOMPARE(page->btn->text(), QStringLiteral("启动中…"));
      QWidget* row = nullptr;
      QTRY_VERIFY((row = page->findChild<QWidget*>("uploadDirRow")) != nullptr);
      auto* col = qobject_cast<QBoxLayout*>(page->btn->parentWidget()->layout());
      QCOMPARE(col->indexOf(row) + 1, col->indexOf(page->btn));
      QCOMPARE(entry(*page)->text().toStdString(), velso::storage::default_upload_dir());
    }
  }

  void choice_waits_for_an_administrator() {
    const fs::path chosen = fs::path(velso::storage::data_dir()).parent_path() / "附件";
    fs::create_directories(chosen);
    auto page = make_page();
    QTRY_VERIFY(entry(*page));
    ui_->chosen = QString::fromStdString(chosen.string());
    button(*page, "uploadDirBrowse")->click();
    QCOMPARE(ui_->starts.size(), size_t(1));
    QCOMPARE(entry(*page)->text(), ui_->chosen);
    QCOMPARE(stored_upload_dir(), std::string());  // nothing saved by browsing

    QVERIFY(login(*page, "clerk", "clerk-pass-1"));
    QCOMPARE(stored_upload_dir(), std::string());  // a clerk's login saves nothing

    auto again = make_page();
    QTRY_VERIFY(entry(*again));
    entry(*again)->setText(ui_->chosen + "  ");
    QVERIFY(login(*again, "admin", "admin-pass-1"));
    QCOMPARE(stored_upload_dir(), chosen.string());
    QCOMPARE(velso::storage::load_prefs().username, std::string("admin"));

    // The next page shows the stored folder; cancelling the dialog changes nothing.
    auto third = make_page();
    QTRY_VERIFY(entry(*third));
    QCOMPARE(entry(*third)->text(), ui_->chosen);
    ui_->chosen.clear();
    button(*third, "uploadDirBrowse")->click();
    QCOMPARE(ui_->starts.back().toStdString(), chosen.string());
    QCOMPARE(entry(*third)->text().toStdString(), chosen.string());
  }

  void default_folder_saves_empty() {
    velso::storage::PrefsUpdate u;
    u.mode = "local";
    u.upload_dir = "/srv/old-uploads";
    velso::storage::save_prefs(u);
    // 默认, and browsing to the default folder, both store "" at the admin's login.
    for (bool by_browsing : {false, true}) {
      auto page = make_page();
      QTRY_VERIFY(entry(*page));
      QCOMPARE(entry(*page)->text(), QStringLiteral("/srv/old-uploads"));
      if (by_browsing) {
        ui_->chosen = QString::fromStdString(velso::storage::default_upload_dir() + "/");
        button(*page, "uploadDirBrowse")->click();
      } else {
        button(*page, "uploadDirDefault")->click();
        QCOMPARE(entry(*page)->text().toStdString(), velso::storage::default_upload_dir());
      }
      QCOMPARE(stored_upload_dir(), std::string("/srv/old-uploads"));
      QVERIFY(login(*page, "admin", "admin-pass-1"));
      QCOMPARE(stored_upload_dir(), std::string());
      velso::storage::save_prefs(u);
    }
  }

  void cleanupTestCase() { srv_.reset(); }

 private:
  std::unique_ptr<vc::LoginPage> make_page() {
    auto page = std::make_unique<vc::LoginPage>(nullptr, [this](const json& u) { user_ = u; });
    page->resize(1280, 780);
    page->show();
    return page;
  }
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

  std::unique_ptr<velso::test::TestServer> srv_;
  std::unique_ptr<velso::ext::Loaders> loaders_;
  FolderUi* ui_ = nullptr;
  json user_;
};

VELSO_QTEST_MAIN(UploadDirTest)
#include "upload_dir_test.moc"
