// What a clerk meets on a first day, against a real in-process server on a
// 1280 x 780 offscreen screen: small dialogs that show their whole content,
// pages and windows whose widgets sit inside them without overlapping or
// cutting their texts, key columns that are not cut, Qt's own texts in
// Chinese, date entries
// checked before sending, printing that says why it failed, "暂未开放" for
// buttons without a handler, Enter and Escape as in any desktop program, and
// the theme's switches, choice boxes and trees.
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QWindow>

#include <nlohmann/json.hpp>

#include "api/core/auth.hpp"
#include "client/card/person_card.hpp"
#include "client/core/tab_defs.hpp"
#include "client/core/theme.hpp"
#include "client/dashboard/dashboard_page.hpp"
#include "client/lifeops/lifeops.hpp"
#include "client/listio/listio.hpp"
#include "client/office/office.hpp"
#include "client/pages/documents/docs_page.hpp"
#include "client/pages/farm/farm_page.hpp"
#include "client/pages/ledger/ledger_page.hpp"
#include "client/pages/quality/quality_pages.hpp"
#include "client/pages/quality/screen_window.hpp"
#include "client/pages/onecards/onecards_page.hpp"
#include "client/pages/reimburse/reimburse_page.hpp"
#include "client/pages/rosters/roster_page.hpp"
#include "client/pages/security/security_page.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/pages/yibao/yibao_page.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/ui/translations.hpp"
#include "client/views/builtin_views.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/loaders.hpp"
#include "extensions/simple_add/simple_add.hpp"
#include "storage/prefs.hpp"
#include "util/files.hpp"
#include "tests/client/layout_faults.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client_yibao/fake_client.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace vt = velso::testing;
namespace fs = std::filesystem;
using velso::json;
using velso::testing::layout_faults;
using velso::testing::shot;

namespace {

const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

using Opener = std::function<void(vc::MainPage&)>;

// The texts shown under w that name Windows on a system that is not Windows.
QStringList foreign_platform_words(QWidget* w) {
  QStringList out;
#ifndef _WIN32
  for (QLabel* l : w->findChildren<QLabel*>())
    if (l->isVisibleTo(w) && l->text().contains(QStringLiteral("Windows"))) out << l->text();
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(w) && b->text().contains(QStringLiteral("Windows"))) out << b->text();
#else
  (void)w;
#endif
  return out;
}

// The scroll area of a toolkit dialog.
QScrollArea* field_area(QDialog* d) {
  QWidget* box = d ? d->findChild<QWidget*>("dialogBox") : nullptr;
  return box ? qobject_cast<QScrollArea*>(box->parentWidget()->parentWidget()) : nullptr;
}

// Waits until the dialog stopped growing (it settles once the event loop ran).
void settle(QDialog* d) {
  QSize last;
  for (int i = 0; i < 20; ++i) {
    QTest::qWait(20);
    if (d->size() == last) return;
    last = d->size();
  }
}

// Whether a cell's text is shown whole in its column.
bool shown_whole(QTreeWidget* tree, QTreeWidgetItem* item, int col) {
  const int need = QFontMetrics(tree->font()).horizontalAdvance(item->text(col)) + 12;
  return tree->header()->sectionSize(col) >= need;
}

// The cells of the columns headed so (every column for none) that a table
// shows cut, as "heading: text"; a heading cut (empty table or not) as
// "heading".
QStringList cut_cells(QTreeView* table, const QStringList& headings = {}) {
  QStringList cut;
  const QAbstractItemModel* model = table->model();
  const QFontMetrics fm(table->font());
  QFont bold = table->header()->font();
  bold.setBold(true);
  const QFontMetrics head(bold);
  for (int c = 0; c < model->columnCount(); ++c) {
    const QString heading = model->headerData(c, Qt::Horizontal).toString();
    if (!headings.isEmpty() && !headings.contains(heading)) continue;
    if (table->header()->sectionSize(c) < head.horizontalAdvance(heading) + 12) cut << heading;
    for (int r = 0; r < model->rowCount(); ++r) {
      const QString text = model->index(r, c).data().toString();
      if (!text.isEmpty() && table->header()->sectionSize(c) < fm.horizontalAdvance(text) + 12)
        cut << heading + ": " + text;
    }
  }
  return cut;
}

}  // namespace

class UxTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void small_dialogs_show_their_content_data();
  void small_dialogs_show_their_content();
  void pages_fit_the_window_data();
  void pages_fit_the_window();
  void big_screen_fits_the_screen();
  void key_columns_not_cut_and_header_filled_data();
  void key_columns_not_cut_and_header_filled();
  void page_tables_show_key_columns_whole_data();
  void page_tables_show_key_columns_whole();
  void qt_texts_in_chinese();
  void date_entries_checked_before_sending();
  void enter_saves_and_escape_asks();
  void window_close_asks_as_escape();
  void list_search_runs_on_enter();
  void print_failure_says_why();
  void failing_opener_told_in_chinese();
  void boxes_stay_above_their_window();
  void buttons_without_handler_say_not_open();
  void theme_widgets_are_styled();
  void person_card_and_dossier_fit();
  void short_add_form_fits_and_sorts_groups();

 private:
  QDialog* open_and_settle(const Opener& open, const QString& title);
  void open_page(const std::string& user, const std::string& password);

  vt::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  long long household_ = 0, resident_ = 0, residents_ = 0;
};

void UxTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  setenv("VELSO_BACKUP_DIR", vt::make_private_dir("ux-backups").c_str(), 1);
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_widget_rules();  // as the client's window installs them
  vc::install_builtin_views();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  long long group = fx_.insert("village_groups", {{"name", "茶场组"}, {"sort_order", 1}});
  household_ = fx_.insert("households", {{"household_no", "CHA-2024-000118"}, {"head_name", "李秀英"},
                                         {"group_id", group}, {"land_area", 2.5}});
  resident_ = fx_.insert("residents", {{"name", "李秀英"}, {"relation", "户主"}, {"id_card", "430102196207121222"},
                                       {"phone", "13807310001"}, {"household_id", household_},
                                       {"work_info", "本地务农"}, {"education", "初中"}});
  fx_.insert("dibao_households", {{"household_id", household_}, {"head_name", "李秀英"}, {"monthly_amount", 300}});
  fx_.insert("residents", {{"name", "王建国"}, {"relation", "配偶"}, {"id_card", "430102196001011234"},
                           {"phone", "13907310002"}, {"household_id", household_}});
  // A household of long texts: a head with a four-character name, a separated
  // household living in town, special registers.
  long long group3 = fx_.insert("village_groups", {{"name", "河西茶场组"}, {"sort_order", 3}});
  long long far = fx_.insert("households", {{"household_no", "CHA-2024-000231"}, {"head_name", "欧阳明华"},
                                            {"group_id", group3}, {"land_area", 3.75}, {"is_separated", 1},
                                            {"actual_address", "长沙市岳麓区麓谷街道枫林三路88号"}});
  const char* members[][3] = {{"欧阳明华", "户主", "430102195808083217"}, {"陈桂兰", "配偶", "430102196011114526"},
                              {"欧阳志强", "长子", "430102198503153018"}};
  long long head = 0;
  for (const auto& [name, relation, id_card] : members) {
    long long rid = fx_.insert("residents", {{"name", name}, {"relation", relation}, {"id_card", id_card},
                                             {"phone", "13873100231"}, {"household_id", far}});
    if (!head) head = rid;
  }
  residents_ = 5;
  // Groups as a village names them, in the order they were made.
  for (const char* name : {"3组", "10组", "5组", "12组"}) fx_.insert("village_groups", {{"name", name}});
  // The separated household lives in the grid's first building.
  long long house = fx_.insert("houses", {{"building", "1栋"}, {"unit", "2单元"}, {"room_no", "河西-231"},
                                          {"address", "岚溪村河西茶场组枫林三路88号"}});
  fx_.srv->exec("UPDATE households SET house_id=%s WHERE id=%s", {house, far});
  fx_.insert("veterans", {{"resident_id", head}, {"name", "欧阳明华"}, {"id_card", "430102195808083217"},
                          {"service_status", "退役军人"}, {"enlist_date", "1976-12-01"}, {"discharge_date", "1981-10-01"}});
  fx_.insert("party_members", {{"resident_id", head}, {"name", "欧阳明华"}, {"party_status", "正式党员"}});
  fx_.insert("dibao_households", {{"household_id", far}, {"head_name", "欧阳明华"}, {"monthly_amount", 320}});

  // The pages' own rows: a grid with two workers, a backup, plantings and a clerk's register.
  long long staff = fx_.srv->add_user("wangge1", kPassword, "staff");
  fx_.srv->exec("UPDATE users SET display_name=%s WHERE id=%s", {"周晓燕", staff});
  long long grid = fx_.insert("grids", {{"name", "茶场一网格"}, {"buildings", "1栋,2栋,3栋"}});
  fx_.insert("grid_staff", {{"grid_id", grid}, {"user_id", staff}, {"is_leader", 1}});
  fx_.insert("grid_staff", {{"grid_id", grid}, {"user_id", 1}, {"is_leader", 0}});
  vc::Api admin(fx_.base);
  admin.set_token(admin.post("/api/login", json{{"username", "admin"}, {"password", kAdmin}}).value("token", std::string()));
  admin.post("/api/backups", json{{"password", "secret-1"}});
  admin.post("/api/head-cards/sync-from-residents", json::object());
  admin.get("/api/farm/filters");  // makes the farm tables
  long long plot = fx_.insert("farm_plots", {{"village", "岚溪村"}, {"group_name", "茶场组"}, {"household", "李秀英"},
                                             {"land_area", 2.5}, {"id_card", "430102196207121222"}});
  fx_.insert("farm_plantings", {{"plot_id", plot}, {"planter_name", "欧阳明华"}, {"area", 2.5}, {"middle_rice", 2.5}});
  admin.put("/api/org", json{{"village_name", "岚溪村"}, {"village_code", "430102001"},
                             {"village_intro", "岚溪村位于湘江西岸，辖 12 个村民小组，以茶叶和水稻为主业。"}});
  long long clerk = fx_.srv->add_user("clerk1", kPassword, "staff");
  fx_.srv->exec("UPDATE users SET is_reimburse_clerk=1, portal_pin_hash=%s WHERE id=%s",
                {velso::api::bcrypt_hash("2468"), clerk});

  vc::yibao_check::embed_factory() = [] {
    return std::unique_ptr<velso::yibao::EmbedClient>(new vt::FakeClient(std::make_shared<vt::FakeClientLog>()));
  };
  // The retired-veteran view, as the loaders install it at start.
  ve::Places places;
  places.program_dir = vt::make_private_dir("ux-addons");
  places.data_dir = places.program_dir;
  ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(), [](int ms, std::function<void()> f) {
    QTimer::singleShot(ms, qApp, std::move(f));
  }));
  const ve::Module* youfu = ve::loaders().load("youfu_veteran_patch");
  QVERIFY(youfu && youfu->call("install_youfu_veteran_patch"));
  saved_ops_ = vc::MainPage::ops();
}

void UxTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.answer = false;
  fx_.ui.url_fails = false;
  open_page("admin", kAdmin);
}

// A main page after its first look (the workbench, shown just after login).
void UxTest::open_page(const std::string& user, const std::string& password) {
  page_ = fx_.open(user, password);
  QTRY_VERIFY(page_->shown_page());
}

void UxTest::cleanup() {
  vt::close_dialogs();
  QTest::qWait(30);
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void UxTest::cleanupTestCase() {
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

QDialog* UxTest::open_and_settle(const Opener& open, const QString& title) {
  open(*page_);
  QDialog* d = nullptr;
  if (!QTest::qWaitFor([&] { return (d = vt::open_dialog(title)) != nullptr; }, 5000)) return nullptr;
  settle(d);
  return d;
}

void UxTest::small_dialogs_show_their_content_data() {
  QTest::addColumn<Opener>("open");
  QTest::addColumn<QString>("title");
  const long long rid = resident_;
  QTest::newRow("去世登记") << Opener([rid](vc::MainPage& m) { vc::lifeops::decease_resident_dialog(m, rid, "李秀英", {}); })
                         << "去世登记";
  QTest::newRow("迁入迁出") << Opener([](vc::MainPage& m) { vc::lifeops::move_resident_dialog(m); }) << "迁入 / 迁出";
  QTest::newRow("记收入") << Opener([](vc::MainPage& m) { vc::ledger_form(m, "income"); }) << "记收入";
  QTest::newRow("查询户籍") << Opener([](vc::MainPage& m) { vc::_docs_pick_resident(m, "issue"); })
                         << "从户籍选择当事人";
  QTest::newRow("登记巡查") << Opener([](vc::MainPage& m) { vc::office::add_visit_dialog(m, {}, {}); }) << "登记巡查";
  QTest::newRow("居民条件导出") << Opener([](vc::MainPage& m) { vc::listio::export_residents_dialog(m); })
                           << "居民条件导出";
  QTest::newRow("修改密码") << Opener([](vc::MainPage& m) { vc::settings::change_password_dialog(m); }) << "修改密码";
  QTest::newRow("数据库加密") << Opener([](vc::MainPage& m) { vc::security::db_encryption_dialog(m); })
                           << "数据库加密";
  QTest::newRow("加密备份") << Opener([](vc::MainPage& m) { vc::security::_backup_dialog(m, false); }) << "加密备份";
  QTest::newRow("恢复备份") << Opener([](vc::MainPage& m) {
    vc::security::_restore_backup_dialog(m, std::nullopt, "velso_backup_20260615_100000.vbak");
  }) << "恢复备份";
  QTest::newRow("清空数据库") << Opener([](vc::MainPage& m) { vc::security::clear_database_dialog(m); }) << "清空数据库";
  QTest::newRow("费用项设置") << Opener([](vc::MainPage& m) { vc::reimburse_categories_dialog(m); }) << "费用项设置";
  QTest::newRow("编辑军人") << Opener([](vc::MainPage& m) {
    vc::ListPage* lp = vt::shown_list(m, "veterans");
    QTRY_VERIFY(lp->tree()->property("_velso_vet_dbl_bound_v3").toBool());
    QTreeWidgetItem* row = lp->tree()->topLevelItem(0);
    QTest::mouseDClick(lp->tree()->viewport(), Qt::LeftButton, Qt::NoModifier, lp->tree()->visualItemRect(row).center());
  }) << "编辑 · 欧阳明华";
  QTest::newRow("登记待遇") << Opener([rid](vc::MainPage& m) {
    vc::add_benefit_dialog(m, rid, json{{"name", "李秀英"}}, nullptr);
  }) << "登记待遇";
  QTest::newRow("添加村委成员") << Opener([](vc::MainPage& m) {
    m.show_kind("committee_members");
    vc::add_committee_member(m);
  }) << "添加村委成员";
  QTest::newRow("添加网格员") << Opener([](vc::MainPage& m) {
    m.show_kind("grid_workers");
    vc::add_committee_member(m);
  }) << "添加网格员";
  QTest::newRow("更新调解") << Opener([](vc::MainPage& m) {
    m.http().post("/api/disputes", json{{"title", "邻里占道"}, {"occur_date", "2026-06-01"}});
    m.show_kind("disputes");
    auto* tree = m.findChild<QTreeWidget*>("tree_disputes");
    QTRY_VERIFY(tree && tree->topLevelItemCount() > 0);
    tree->setCurrentItem(tree->topLevelItem(0));
    vc::MainPage::ops().edit_dispute_dialog(m);
  }) << "更新调解/诉求";
  // The pick-then-fill form of every register kind.
  for (const vc::TabDef& def : vc::special_tabs()) {
    if (!def.team_type.empty()) continue;  // the rosters have their own form
    const std::string kind(def.kind);
    const QString title = QString::fromUtf8(def.add_label.data(), qsizetype(def.add_label.size())) + " → " +
                          QString::fromUtf8(def.title.data(), qsizetype(def.title.size()));
    QTest::newRow(kind.c_str()) << Opener([kind](vc::MainPage& m) { m.add_item(kind); }) << title;
  }
}

// No scroll bar, every field inside the visible area, the first entry focused.
void UxTest::small_dialogs_show_their_content() {
  QFETCH(Opener, open);
  QFETCH(QString, title);
  QDialog* d = open_and_settle(open, title);
  QVERIFY(d);
  shot(d, QStringLiteral("dialog-") + QTest::currentDataTag());
  vt::screen_shot(QStringLiteral("screen-dialog-") + QTest::currentDataTag());
  QScrollArea* area = field_area(d);
  QVERIFY(area);
  QVERIFY2(!area->verticalScrollBar()->isVisible(), qPrintable(QString("%1 x %2").arg(d->width()).arg(d->height())));
  QVERIFY(!area->horizontalScrollBar()->isVisible());
  const QRect view = area->viewport()->rect();
  for (QWidget* w : area->widget()->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(d) || !(qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w))) continue;
    const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
    QVERIFY2(view.contains(r), qPrintable(w->objectName()));
  }
  const QRect screen = d->screen()->availableGeometry();
  QVERIFY(screen.contains(d->frameGeometry().adjusted(1, 1, -1, -1)) || screen.contains(d->geometry()));
  QWidget* focus = d->focusWidget();
  QVERIFY(focus && (qobject_cast<QLineEdit*>(focus) || qobject_cast<QComboBox*>(focus) ||
                    qobject_cast<QComboBox*>(focus->parentWidget())));
  const QStringList faults = layout_faults(d);
  QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
  QVERIFY2(foreign_platform_words(d).isEmpty(), qPrintable(foreign_platform_words(d).join("; ")));
  // The actions are in sight: in the footer, or beside the fields they act on (not below them).
  int actions = 0;
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->isVisibleTo(d) && (!area->isAncestorOf(b) || view.contains(QRect(b->mapTo(area->viewport(), QPoint(0, 0)), b->size()))))
      ++actions;
  QVERIFY(actions > 0);
}


void UxTest::pages_fit_the_window_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("user");
  QTest::newRow("报账登记") << "reimburse" << "clerk1";
  QTest::newRow("一卡通") << "head_card" << "admin";
  QTest::newRow("网格管理") << "grids" << "admin";
  QTest::newRow("安全备份") << "security" << "admin";
  QTest::newRow("村名设置") << "village" << "admin";
  for (const char* kind : {"workbench", "dashboard", "yibao_check", "ledger", "docs", "farm_subsidy", "disputes", "visits",
                           "users", "cert_archive", "update_log", "party_members", "buildings", "duplicates", "checkup"})
    QTest::newRow(kind) << kind << (std::string(kind) == "ledger" ? "clerk1" : "admin");
  QTest::newRow("开机启动") << "autostart" << "admin";
}

// Every widget of the page inside it, none over another, no text cut.
void UxTest::pages_fit_the_window() {
  QFETCH(QString, kind);
  QFETCH(QString, user);
  if (user != "admin") {
    open_page(user.toStdString(), kPassword);
    json reply = fx_.last_api().post("/api/portal/auth/unlock", json{{"pin", "2468"}});
    fx_.last_api().set_portal_unlock(reply.value("unlock_token", std::string()));
    page_->_portal_unlocked = true;
    fx_.last_api().post("/api/portal/reimburse/records", json{{"occur_date", "2026-06-02"}, {"category", "办公用品"},
                                                             {"amount", 1280.5}, {"summary", "村部打印纸与墨盒"}});
  }
  page_->show_kind(kind.toStdString());
  QTRY_COMPARE(QString::fromStdString(page_->current_kind), kind);
  QTest::qWait(400);  // the page's load
  if (kind == "dashboard") QTRY_VERIFY(page_->state<vc::DashboardState>().paints > 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QWidget* shown = page_->shown_page();
  QVERIFY(shown);
  shot(page_.get(), "page-" + kind);
  const QStringList faults = layout_faults(shown);
  QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
  QVERIFY2(foreign_platform_words(page_.get()).isEmpty(), qPrintable(foreign_platform_words(page_.get()).join("; ")));
  // The page asks no more of the window than the screen has.
  QVERIFY2(page_->height() <= 780 && page_->width() <= 1280,
           qPrintable(QString("%1 x %2").arg(page_->width()).arg(page_->height())));
}

void UxTest::big_screen_fits_the_screen() {
  vc::MainPage::ops().open_analytics_screen(*page_);
  QWidget* screen = nullptr;
  QTRY_VERIFY((screen = page_->state<vc::quality::QualityState>().screen) && screen->isVisible());
  QTRY_VERIFY(page_->state<vc::quality::QualityState>().screen->refreshes_painted() > 0);
  QTest::qWait(50);
  shot(screen, "big-screen");
  // Maximised or not (a display without a window manager keeps its own size), it fits the screen.
  const QRect avail = screen->screen()->availableGeometry();
  for (const QRect& r : {screen->geometry(), screen->normalGeometry()})
    QVERIFY2(r.width() <= avail.width() && r.height() <= avail.height(),
             qPrintable(QString("%1x%2 on %3x%4").arg(r.width()).arg(r.height()).arg(avail.width()).arg(avail.height())));
  const QStringList faults = layout_faults(screen);
  QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
  screen->close();
}

void UxTest::key_columns_not_cut_and_header_filled_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QStringList>("keys");
  QTest::newRow("residents") << "residents" << QStringList{"household_no", "id_card", "phone", "house_address"};
  QTest::newRow("households") << "households" << QStringList{"household_no", "house_address"};
  QTest::newRow("groups") << "groups" << QStringList{"name", "code"};
}

void UxTest::key_columns_not_cut_and_header_filled() {
  QFETCH(QString, kind);
  QFETCH(QStringList, keys);
  vc::ListPage* lp = vt::shown_list(*page_, kind.toStdString());
  QVERIFY(lp);
  QTreeWidget* tree = lp->tree();
  QTRY_VERIFY(tree->topLevelItemCount() > 0);
  QTest::qWait(30);
  auto columns_sum = [tree] {
    int sum = 0;
    for (int i = 0; i < tree->columnCount(); ++i) sum += tree->header()->sectionSize(i);
    return sum;
  };
  // At 1280 x 780 the key columns are whole; the columns fill the header or the table scrolls.
  const auto& cols = lp->def().columns;
  for (const QString& key : keys) {
    const auto at = std::find(cols.begin(), cols.end(), key.toStdString());
    QVERIFY(at != cols.end());
    const int col = int(at - cols.begin());
    for (int r = 0; r < tree->topLevelItemCount(); ++r) {
      QTreeWidgetItem* item = tree->topLevelItem(r);
      if (!item->text(col).isEmpty()) QVERIFY2(shown_whole(tree, item, col), qPrintable(key + ": " + item->text(col)));
    }
  }
  QVERIFY(columns_sum() >= tree->viewport()->width());
  shot(page_.get(), "list-" + kind);
  if (tree->horizontalScrollBar()->maximum() > 0) {
    tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum());
    shot(page_.get(), "list-" + kind + "-right");
    tree->horizontalScrollBar()->setValue(0);
  }
  if (kind == "households" && qEnvironmentVariableIsSet("VELSO_UX_SHOTS")) {
    QDialog* dossier = open_and_settle([this](vc::MainPage& m) { m.open_dossier(household_); }, "一户一档");
    QTest::qWait(1500);  // its history and attachments load after the cards
    shot(dossier, "dossier");
  }
  // Wider, the columns fill the header exactly: no empty block after the last one.
  page_->resize(1600, 1000);
  QTRY_COMPARE(columns_sum(), tree->viewport()->width());
}

using TableOpener = std::function<QTreeView*(vc::MainPage&)>;

void UxTest::page_tables_show_key_columns_whole_data() {
  QTest::addColumn<TableOpener>("open");
  QTest::addColumn<QStringList>("headings");  // none: every column
  QTest::addColumn<bool>("scrolls");          // whether the table may scroll sideways
  QTest::addColumn<QString>("least");         // "heading=px,…": columns at least that wide
  auto on_page = [](const char* kind, const char* table) {
    return TableOpener([kind, table](vc::MainPage& m) -> QTreeView* {
      m.show_kind(kind);
      QTest::qWait(400);
      auto* t = m.findChild<QTreeView*>(table);
      return t && QTest::qWaitFor([t] { return t->model()->rowCount() > 0; }, 5000) ? t : nullptr;
    });
  };
  // Before its first load or scan: the headings alone.
  auto empty_on_page = [](const char* kind, const char* table) {
    return TableOpener([kind, table](vc::MainPage& m) -> QTreeView* {
      m.show_kind(kind);
      QTest::qWait(400);
      return m.findChild<QTreeView*>(table);
    });
  };
  QTest::newRow("湘医保核对") << on_page("yibao_check", "tree_yibao_check") << QStringList{"身份证号", "小组"} << true << QString();
  QTest::newRow("智能查重(扫描前)") << empty_on_page("duplicates", "tree_duplicates") << QStringList{} << false
                                  << QString("类型=120,说明=280,涉及姓名=200");
  QTest::newRow("数据质检(扫描前)") << empty_on_page("checkup", "tree_checkup") << QStringList{} << false
                                  << QString("类型=140,问题=520");
  QTest::newRow("党支部") << empty_on_page("party_members", "tree_party_branch") << QStringList{} << false << QString();
  QTest::newRow("巡查记录") << TableOpener([this, on_page](vc::MainPage& m) -> QTreeView* {
    m.http().post("/api/visits", json{{"household_id", household_}, {"visit_date", "2026-06-01"}, {"visit_type", "入户走访"}, {"reason", "了解危房改造进度"},
                                      {"result", "已登记，待镇里复核"}, {"staff_name", "王网格"}});
    return on_page("visits", "tree_visits")(m);
  }) << QStringList{} << false << QString("事由=170,结果=170");
  QTest::newRow("网格管理") << on_page("grids", "tree_grids") << QStringList{} << false << QString();
  QTest::newRow("网格户") << TableOpener([](vc::MainPage& m) -> QTreeView* {
    m.show_kind("grids");
    auto* grids = m.findChild<QTreeWidget*>("tree_grids");
    auto* households = m.findChild<QTreeWidget*>("tree_grid_hh");
    if (!grids || !households || !QTest::qWaitFor([grids] { return grids->topLevelItemCount() > 0; }, 5000)) return nullptr;
    grids->setCurrentItem(grids->topLevelItem(0));
    return QTest::qWaitFor([households] { return households->topLevelItemCount() > 0; }, 5000) ? households : nullptr;
  }) << QStringList{"户号", "户主", "楼栋", "门牌"} << true << QString();
  QTest::newRow("备份列表") << on_page("security", "tree_backups") << QStringList{} << false << QString();
  QTest::newRow("种植人汇总") << TableOpener([](vc::MainPage& m) -> QTreeView* {
    vc::farm_show_planter_summary(m);
    QDialog* d = nullptr;
    if (!QTest::qWaitFor([&] { return (d = vt::open_dialog("种植人汇总")) != nullptr; }, 5000)) return nullptr;
    settle(d);
    return d->findChild<QTreeView*>("farm_summary_table");
  }) << QStringList{} << false << QString();
}

void UxTest::page_tables_show_key_columns_whole() {
  QFETCH(TableOpener, open);
  QFETCH(QStringList, headings);
  QFETCH(bool, scrolls);
  QFETCH(QString, least);
  QTreeView* table = open(*page_);
  QVERIFY(table);
  QTest::qWait(50);
  shot(table->window(), QStringLiteral("table-") + QTest::currentDataTag());
  const QStringList cut = cut_cells(table, headings);
  QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
  if (!scrolls) QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
  for (const QString& pair : least.split(',', Qt::SkipEmptyParts)) {
    int col = 0;
    while (col < table->model()->columnCount() && table->model()->headerData(col, Qt::Horizontal).toString() != pair.section('=', 0, 0))
      ++col;
    QVERIFY2(col < table->model()->columnCount(), qPrintable(pair));
    QVERIFY2(table->header()->sectionSize(col) >= pair.section('=', 1).toInt(),
             qPrintable(pair + QString(" but %1").arg(table->header()->sectionSize(col))));
  }
  // The columns use the table's width: no empty block after the last one.
  int sum = 0;
  for (int i = 0; i < table->model()->columnCount(); ++i) sum += table->header()->sectionSize(i);
  QVERIFY2(sum >= table->viewport()->width(), qPrintable(QString("%1 < %2").arg(sum).arg(table->viewport()->width())));
}

void UxTest::qt_texts_in_chinese() {
  QVERIFY(vc::install_qt_translations());
  QVERIFY(vc::install_qt_translations());  // once
  for (const auto& [context, text] : {std::pair{"QFileDialog", "Look in:"}, std::pair{"QFileDialog", "File &name:"},
                                      std::pair{"QPlatformTheme", "Cancel"}, std::pair{"QPlatformTheme", "Save"},
                                      std::pair{"QAbstractFileIconProvider", "Folder"}}) {
    const QString zh = QCoreApplication::translate(context, text);
    QVERIFY2(zh != QString::fromLatin1(text) && !zh.isEmpty(), text);
  }
  QCOMPARE(QLocale().language(), QLocale::Chinese);
  if (qEnvironmentVariableIsSet("VELSO_UX_SHOTS")) {
    // Qt's own file dialog as the export's "save as" shows it.
    QFileDialog dialog(page_.get(), QStringLiteral("导出"), QString(), QStringLiteral("Excel 文件 (*.xlsx)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.show();
    vt::screen_shot("qt-file-dialog");
  }
}

// "去世登记" with 2026-13-45 says so in Chinese and sends nothing; the same
// check covers a date entry of any toolkit form.
void UxTest::date_entries_checked_before_sending() {
  QDialog* d = open_and_settle(
      [this](vc::MainPage& m) { vc::lifeops::decease_resident_dialog(m, resident_, "李秀英", {}); }, "去世登记");
  QVERIFY(d);
  auto* date = d->findChild<QLineEdit*>("entry_death_date");
  QVERIFY(date);
  date->setText("2026-13-45");
  vt::button_in(d, "确认登记")->click();
  QVERIFY2(fx_.ui.boxes.size() == 1, qPrintable(fx_.ui.last_text()));
  QCOMPARE(fx_.ui.boxes[0].title, QString("提示"));
  QCOMPARE(fx_.ui.boxes[0].text, QString("「去世日期」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10"));
  QCOMPARE(d->focusWidget(), date);
  QVERIFY(d->isVisible());
  QCOMPARE(fx_.count("residents", "life_status='去世'"), 0LL);

  fx_.ui.boxes.clear();
  date->setText("2026-03-10");
  vt::button_in(d, "确认登记")->click();  // passes the check: the form asks its own question
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QCOMPARE(fx_.ui.boxes[0].title, QString("确认"));
}

void UxTest::enter_saves_and_escape_asks() {
  QDialog* d = open_and_settle(
      [this](vc::MainPage& m) { vc::lifeops::decease_resident_dialog(m, resident_, "李秀英", {}); }, "去世登记");
  QVERIFY(d);
  auto* date = d->findChild<QLineEdit*>("entry_death_date");
  auto* cause = d->findChild<QLineEdit*>("entry_death_cause");
  QCOMPARE(d->focusWidget(), date);  // the first entry
  // Enter in any single-line entry presses the default button once.
  QTest::keyClick(cause, Qt::Key_Return);
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QCOMPARE(fx_.ui.boxes[0].title, QString("确认"));

  // Escape with a changed entry asks, "否" keeps the dialog.
  fx_.ui.boxes.clear();
  QTest::keyClicks(cause, "abc");
  QTest::keyClick(cause, Qt::Key_Escape);
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QCOMPARE(fx_.ui.boxes[0].kind, QString("ask_no_default"));
  QCOMPARE(fx_.ui.boxes[0].title, QString("放弃修改"));
  QVERIFY(d->isVisible());
  QPointer<QDialog> guard(d);
  fx_.ui.answer = true;
  QTest::keyClick(cause, Qt::Key_Escape);
  QTRY_VERIFY(!guard || !guard->isVisible());

  // Unchanged: Escape closes without a question.
  fx_.ui.boxes.clear();
  QDialog* again = open_and_settle([](vc::MainPage& m) { vc::lifeops::move_resident_dialog(m); }, "迁入 / 迁出");
  QVERIFY(again);
  QPointer<QDialog> second(again);
  QTest::keyClick(again->focusWidget(), Qt::Key_Escape);
  QTRY_VERIFY(!second || !second->isVisible());
  QVERIFY(fx_.ui.boxes.empty());
}

// The window's close button, Alt+F4 and the window manager close a dialog
// by a spontaneous close event. QWindow::close has the window system deliver
// one to the dialog's window, which hands the widget a programmatic close of
// its own: a copy of the spontaneous one is handed to the dialog instead,
// once the window's close is over (as a window manager's close arrives).
static void close_by_window_manager(QDialog* d) {
  struct Copy : QCloseEvent {
    explicit Copy(const QCloseEvent& e) : QCloseEvent(e) {}
  };
  struct Catch : QObject {
    std::optional<Copy> got;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::Close || !e->spontaneous()) return false;
      got.emplace(*static_cast<QCloseEvent*>(e));
      e->ignore();
      return true;
    }
  } catcher;
  QPointer<QWindow> window = d->windowHandle();
  QVERIFY(window);
  window->installEventFilter(&catcher);
  window->close();
  window->removeEventFilter(&catcher);
  QVERIFY(catcher.got && catcher.got->spontaneous());
  static_cast<QObject*>(d)->event(&*catcher.got);
}

void UxTest::window_close_asks_as_escape() {
  const Opener edit_veteran = [](vc::MainPage& m) {
    vc::ListPage* lp = vt::shown_list(m, "veterans");
    QTRY_VERIFY(lp->tree()->property("_velso_vet_dbl_bound_v3").toBool());
    QTreeWidgetItem* row = lp->tree()->topLevelItem(0);
    QTest::mouseDClick(lp->tree()->viewport(), Qt::LeftButton, Qt::NoModifier, lp->tree()->visualItemRect(row).center());
  };
  QDialog* d = open_and_settle(edit_veteran, "编辑 · 欧阳明华");
  QVERIFY(d);
  QLineEdit* discharge = nullptr;
  for (QLineEdit* e : d->findChildren<QLineEdit*>())
    if (e->text() == "1981-10-01") discharge = e;
  QVERIFY(discharge);
  discharge->selectAll();
  QTest::keyClicks(discharge, "1982-03-15");
  QPointer<QDialog> guard(d);
  close_by_window_manager(d);
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QCOMPARE(fx_.ui.boxes[0].kind, QString("ask_no_default"));
  QCOMPARE(fx_.ui.boxes[0].title, QString("放弃修改"));
  QCOMPARE(fx_.ui.boxes[0].text, QString("填写的内容尚未保存，确定关闭吗？"));
  QVERIFY(guard && guard->isVisible());  // "否": the edit stays
  QCOMPARE(discharge->text(), QString("1982-03-15"));
  fx_.ui.answer = true;
  close_by_window_manager(d);
  QTRY_VERIFY(!guard || !guard->isVisible());
  QCOMPARE(fx_.ui.boxes.size(), size_t(2));
  QCOMPARE(fx_.count("veterans", "discharge_date=%s", {"1982-03-15"}), 0LL);

  // Unchanged: closed at once, no question.
  fx_.ui.boxes.clear();
  QDialog* again = open_and_settle(edit_veteran, "编辑 · 欧阳明华");
  QVERIFY(again);
  QPointer<QDialog> second(again);
  close_by_window_manager(again);
  QTRY_VERIFY(!second || !second->isVisible());
  QVERIFY(fx_.ui.boxes.empty());
}

void UxTest::list_search_runs_on_enter() {
  vc::ListPage* lp = vt::shown_list(*page_, "residents");
  QVERIFY(lp);
  QTRY_COMPARE(lp->last_items().size(), size_t(residents_));
  lp->q_entry()->setText("王建国");
  QTest::keyClick(lp->q_entry(), Qt::Key_Return);
  QTRY_COMPARE(lp->last_items().size(), size_t(1));
  QCOMPARE(QString::fromStdString(lp->last_items()[0]["name"].get<std::string>()), QString("王建国"));
}

void UxTest::print_failure_says_why() {
  vt::shown_list(*page_, "residents");
  fx_.ui.url_fails = true;
  page_->print_kind("residents");
  const auto* box = fx_.ui.find("打开失败");
  QVERIFY(box);
  QCOMPARE(box->kind, QString("warning"));
  // Why, then the page's path to copy.
  QVERIFY2(box->text.startsWith("无法打开文件：" + fx_.ui.open_failure), qPrintable(box->text));
  const QString path = QUrl(fx_.ui.opened.back()).toLocalFile();
  QVERIFY(path.endsWith("velso_print_residents.html"));
  QVERIFY(box->text.contains("文件位置：\n" + path + "\n"));
  vt::box_shot(page_.get(), *box, "open_failed_print_page");
  fx_.ui.boxes.clear();
  fx_.ui.url_fails = false;
  page_->print_kind("residents");
  QVERIFY(!fx_.ui.find("打开失败"));
}

// The real opener fails with xdg-open's English words: the clerk reads the
// Chinese reason alone, the opener's words go to the start log.
void UxTest::failing_opener_told_in_chinese() {
  struct RealOpener : vt::RecordingUi {
    QString open_target(const QString& target) override { return UiServices::open_target(target); }
  } ui;
  const fs::path bin = vt::make_private_dir("ux-opener");
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  const QString page_file = QString::fromStdString((bin / "velso_print_residents.html").string());
  const bool opened_page = vc::open_print_page(ui, page_.get(), page_file);
  const bool opened_url = vc::open_or_warn(ui, page_.get(), "http://127.0.0.1:9/download/velso-setup.exe");
  setenv("PATH", old_path.c_str(), 1);
  QVERIFY(!opened_page && !opened_url);
  QCOMPARE(ui.boxes.size(), size_t(2));
  const QString reason = QStringLiteral("本机没有可用于打开的程序（浏览器或文件关联）");
  QCOMPARE(ui.boxes[0].title, QString("打开失败"));
  QCOMPARE(ui.boxes[0].text, "无法打开文件：" + reason + "\n\n文件位置：\n" + page_file + "\n\n可复制上面的位置，手动打开。");
  QVERIFY2(ui.boxes[1].text.startsWith("无法打开网址：" + reason + "\n"), qPrintable(ui.boxes[1].text));
  for (const auto& box : ui.boxes) QVERIFY2(!box.text.contains("no method"), qPrintable(box.text));
  vt::box_shot(page_.get(), ui.boxes[0], "open_failed_chinese_only");
  const std::string log = velso::files::read_file(velso::storage::data_file("local_api.log")).value_or("");
  QVERIFY2(log.find("xdg-open: no method available for opening 'file://") != std::string::npos, log.c_str());
}

// The real boxes: over their parent's window, modal, raised again when
// another window of the program comes up while they are open, the newest on
// top, the text selectable for copying.
void UxTest::boxes_stay_above_their_window() {
  vc::UiServices real;
  QWidget card;
  card.setWindowTitle("人员卡片");
  auto* inside = new QPushButton("编辑本人", &card);
  card.resize(600, 400);
  card.show();
  QWidget other;
  other.resize(300, 200);
  other.show();
  QVERIFY(QTest::qWaitForWindowExposed(&card) && QTest::qWaitForWindowExposed(&other));

  // The order in which the boxes are raised.
  struct Raises : QObject {
    std::vector<QObject*> order;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::ZOrderChange) order.push_back(o);
      return false;
    }
  } raises;
  auto box_titled = [](const QString& title) -> QMessageBox* {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->windowTitle() == title) return b;
    return nullptr;
  };
  QPointer<QMessageBox> first, second;
  QWidget* first_parent = nullptr;
  bool first_found = false, second_found = false;
  bool first_modal = false, first_selectable = false, covered_again = false, newest_on_top = false;
  QTimer::singleShot(100, [&] {
    first = box_titled("完成");
    if (!first) return;
    first_found = true;
    first_parent = first->parentWidget();
    first_modal = first->windowModality() == Qt::ApplicationModal;
    for (QLabel* l : first->findChildren<QLabel*>())
      first_selectable |= l->text() == "已保存" && (l->textInteractionFlags() & Qt::TextSelectableByMouse);
    first->installEventFilter(&raises);
    other.raise();  // a window painted again in place raises itself
    other.activateWindow();
    QTest::qWait(100);
    covered_again = std::count(raises.order.begin(), raises.order.end(), first.data()) > 0;
    // A second box over the first: it stays the top one when another window rises.
    QTimer::singleShot(100, [&] {
      second = box_titled("打开失败");
      if (!second) return;
      second_found = true;
      second->installEventFilter(&raises);
      raises.order.clear();
      other.raise();
      QTest::qWait(100);
      newest_on_top = !raises.order.empty() && raises.order.back() == second.data();
      second->buttons().front()->click();
    });
    real.show_warning(first, "打开失败", "无法打开网址");
    first->buttons().front()->click();
  });
  QTimer guard;  // a box left open by a failed check is closed, not waited on
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&guard, &box_titled] {
    QMessageBox* box = box_titled("打开失败");
    if (!box) box = box_titled("完成");
    if (!box) return;
    box->buttons().front()->click();
    guard.start(100);
  });
  guard.start(10000);
  real.show_info(inside, "完成", "已保存");
  guard.stop();
  QVERIFY(first_found);
  QCOMPARE(first_parent, &card);
  QVERIFY(first_modal);
  QVERIFY(first_selectable);
  QVERIFY(covered_again);
  QVERIFY(second_found);
  QVERIFY(newest_on_top);
}

void UxTest::buttons_without_handler_say_not_open() {
  auto not_open = [this] {
    const bool shown = fx_.ui.has("提示", "暂未开放");
    fx_.ui.boxes.clear();
    return shown;
  };
  // Pages whose builders other branches install: without one, a press says so.
  for (const char* kind : {"farm_subsidy", "update_log"}) {
    vc::MainPage::ops().pages.erase(kind);
    const std::string before = page_->current_kind;
    page_->open_pressed(kind);
    QVERIFY2(not_open(), kind);
    QCOMPARE(page_->current_kind, before);  // the page shown stays
  }
  {
    // The update check as it stands before its page is installed.
    auto& hook = vc::MainPage::ops().check_for_updates;
    const auto installed = hook;
    hook.replace([](vc::MainPage& m, bool quiet) {
      if (!quiet) vc::show_not_open(m);
    });
    page_->check_for_updates(true);  // the quiet check at start says nothing
    QVERIFY(fx_.ui.boxes.empty());
    page_->check_for_updates(false);
    QVERIFY(not_open());
    hook = installed;
  }
  // A handler installed later takes over by itself.
  int opened = 0;
  vc::MainPage::ops().change_password_dialog.replace([&opened](vc::MainPage&) { ++opened; });
  page_->change_password_dialog();
  QCOMPARE(opened, 1);
  QVERIFY(fx_.ui.boxes.empty());

  // An administrators' page stays silent for others.
  auto viewer = fx_.open("viewer1", kPassword);
  fx_.ui.boxes.clear();
  viewer->open_pressed("update_log");
  QVERIFY(fx_.ui.boxes.empty());
  page_->show_kind("farm_subsidy");  // not a press: the start-up and the counters' jumps stay silent
  QVERIFY(fx_.ui.boxes.empty());
}

void UxTest::theme_widgets_are_styled() {
  // A renamed segmented switch keeps its look.
  vc::SegmentedSwitch seg({"正式党员", "预备党员"});
  seg.setObjectName("party_seg");
  seg.resize(240, 36);
  seg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&seg));
  const QImage seg_img = seg.grab().toImage();
  const QColor accent = vc::qcolor(vc::C.accent);
  const QPoint checked = seg.button("正式党员")->geometry().center();
  QCOMPARE(seg_img.pixelColor(checked.x() - 30, checked.y()), accent);

  // A choice box draws an accent chevron on white, not an accent block.
  QComboBox box;
  box.addItems({"全部性别", "男"});
  box.setStyleSheet(vc::choice_box_style());
  box.resize(140, 32);
  box.show();
  QVERIFY(QTest::qWaitForWindowExposed(&box));
  const QImage img = box.grab().toImage();
  int accent_px = 0, area = 0;
  for (int x = img.width() - 26; x < img.width() - 2; ++x)
    for (int y = 4; y < img.height() - 4; ++y, ++area) {
      const QColor c = img.pixelColor(x, y);
      accent_px += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                       std::abs(c.blue() - accent.blue()) <
                   90;
    }
  QVERIFY2(accent_px > 4, qPrintable(QString::number(accent_px)));
  QVERIFY2(accent_px < area / 4, qPrintable(QString::number(accent_px)));

  // The buildings tree shows its expanders and indents its levels.
  page_->show_kind("buildings");
  auto* tree = page_->findChild<QTreeWidget*>("tree_buildings");
  QVERIFY(tree);
  QVERIFY(tree->rootIsDecorated());
  QVERIFY(tree->indentation() >= 16);

  // The workbench counters are not cut at 1280 x 780.
  page_->show_kind("workbench");
  QTRY_VERIFY(!page_->findChildren<QWidget*>("wb_stat_row").isEmpty());
  QTest::qWait(50);
  for (QWidget* row : page_->findChildren<QWidget*>("wb_stat_row")) {
    if (!row->isVisible()) continue;
    for (QLabel* l : row->findChildren<QLabel*>())
      QVERIFY2(l->width() >= l->sizeHint().width(), qPrintable(l->text()));
  }
}

namespace {

// A widget's rectangle in another's coordinates.
QRect rect_in(QWidget* w, QWidget* root) { return QRect(w->mapTo(root, QPoint(0, 0)), w->size()); }

// Every chip of the person cards inside its card, and the ID and phone
// numbers shown whole in their chips: the first fault, "" when none.
QString chip_fault(QWidget* win) {
  int numbers = 0;
  for (auto* card : win->findChildren<QFrame*>("personCard")) {
    if (!card->isVisibleTo(win)) continue;
    for (auto* chip : card->findChildren<QFrame*>("copyChip")) {
      const QString label = chip->property("velsoChipLabel").toString();
      if (!card->rect().contains(rect_in(chip, card))) return "chip outside its card: " + label;
      if (label != "身份证" && label != "电话") continue;
      auto* value = chip->findChild<QLabel*>("chipValue");
      if (value->width() < value->sizeHint().width() || !chip->rect().contains(rect_in(value, chip)))
        return "number cut: " + value->text();
      ++numbers;
    }
  }
  return numbers >= 2 ? QString() : "numbers shown: " + QString::number(numbers);
}

}  // namespace

// At 1280 x 780, with the pens and the ID photo: the own card, the photo
// beside it and the family panel show without scrolling, and no chip cuts
// an ID number or a phone, in the card as in the dossier's member cards.
void UxTest::person_card_and_dossier_fit() {
  if (!vc::MainPage::ops().markers.count("_velso_resident_photo_v1")) {
    ve::Places places;
    places.program_dir = places.data_dir = vt::make_private_dir("ux-addons");
    ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(), [](int ms, std::function<void()> f) {
      QTimer::singleShot(ms, qApp, std::move(f));
    }));
    for (const char* m : {"resident_card_pen", "resident_photo_ui"}) QVERIFY(ve::loaders().load(m));
  }
  page_->move(0, 0);
  page_->open_resident_card(resident_);
  QDialog* card = nullptr;
  QTRY_VERIFY_WITH_TIMEOUT((card = vt::open_dialog("人员卡片 · 李秀英")) && card->findChild<QFrame*>("velsoPhotoPanel") &&
                               card->findChild<QPushButton*>("cardPen"),
                           5000);
  QTest::qWait(400);  // the column flow and the history
  shot(card, "person-card");
  QVERIFY(card->screen()->availableGeometry().contains(card->frameGeometry().adjusted(1, 1, -1, -1)) ||
          card->screen()->availableGeometry().contains(card->geometry()));
  QScrollArea* area = field_area(card);
  QVERIFY(area);
  QCOMPARE(area->verticalScrollBar()->value(), 0);
  const QRect view = area->viewport()->rect();
  for (QWidget* part : {static_cast<QWidget*>(card->findChild<QFrame*>("velsoPhotoPanel")),
                        static_cast<QWidget*>(card->findChild<QFrame*>("personCard")),
                        static_cast<QWidget*>(card->findChild<QFrame*>("familyPanel"))})
    QVERIFY2(view.contains(rect_in(part, area->viewport())), qPrintable(part->objectName()));
  QString fault;
  QTRY_VERIFY2((fault = chip_fault(card)).isEmpty(), qPrintable(fault));
  QStringList faults;  // once the column flow has run
  QTRY_VERIFY2((faults = layout_faults(card)).isEmpty(), qPrintable(faults.join("; ")));

  // Painted again in place after "编辑本人": still whole.
  QPointer<QDialog> same(card);
  vt::button_in(card, "编辑本人")->click();
  QDialog* form = nullptr;
  QTRY_VERIFY((form = vt::open_dialog("编辑居民")));
  auto* education = form->findChild<QLineEdit*>("entry_education");
  QTRY_VERIFY(education->isVisible());
  education->setText("大学本科（函授）");  // a wider chip: the flow takes another line
  QTest::keyClick(education, Qt::Key_Return);
  QTRY_VERIFY(same && vt::label_texts(card).contains("大学本科（函授）"));
  QTest::qWait(400);
  shot(card, "person-card-after-edit");
  QTRY_VERIFY2((fault = chip_fault(card)).isEmpty(), qPrintable(fault));
  QTRY_VERIFY2((faults = layout_faults(card)).isEmpty(), qPrintable(faults.join("; ")));

  page_->open_dossier(household_);
  QDialog* dossier = nullptr;
  QTRY_VERIFY((dossier = vt::open_dialog("一户一档")) && dossier->findChildren<QFrame*>("personCard").size() == 2);
  QTest::qWait(300);  // the card grid lays its cards out
  shot(dossier, "dossier-cards");
  QTRY_VERIFY2((fault = chip_fault(dossier)).isEmpty(), qPrintable(fault));
}

// The short add form (a window of its own, not a toolkit dialog): its
// fields without scrolling, nothing cut or overlapping, the groups in the
// order of the other group choices (a set sort order, then the leading
// number, then the name).
void UxTest::short_add_form_fits_and_sorts_groups() {
  ve::simple_add::open_simple_add_form(ve::loaders(), *page_, std::nullopt);
  QDialog* d = nullptr;
  QTRY_VERIFY((d = vt::open_dialog("新增居民")));
  settle(d);
  auto* area = d->findChild<QScrollArea*>();
  QVERIFY(area);
  QVERIFY(!area->verticalScrollBar()->isVisible());
  const QStringList faults = layout_faults(d);
  QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
  QVERIFY(d->screen()->availableGeometry().contains(d->geometry()));
  auto* groups = d->findChild<QComboBox*>("simple_group");
  QVERIFY(groups);
  QStringList names;
  for (int i = 0; i < groups->count(); ++i) names << groups->itemText(i);
  QCOMPARE(names, (QStringList{"3组", "5组", "10组", "12组", "茶场组", "河西茶场组"}));
  groups->showPopup();
  vt::screen_shot("short-add-groups");
  groups->hidePopup();

  // A typed name is not lost without a question: by the window, by Escape or by 完成.
  auto* name = d->findChild<QLineEdit*>("simple_name");
  QVERIFY(name);
  name->insert(QStringLiteral("未存"));  // as typed (keyClicks sends Latin keys only)
  QPointer<QDialog> guard(d);
  fx_.ui.boxes.clear();
  fx_.ui.answer = false;
  close_by_window_manager(d);
  QTest::keyClick(name, Qt::Key_Escape);
  d->findChild<QPushButton*>("simple_close")->click();
  QCOMPARE(fx_.ui.boxes.size(), size_t(3));
  for (const auto& box : fx_.ui.boxes) QCOMPARE(box.title, QString("放弃修改"));
  QVERIFY(guard && guard->isVisible());
  QCOMPARE(name->text(), QString("未存"));
  fx_.ui.answer = true;
  QTest::keyClick(name, Qt::Key_Escape);
  QTRY_VERIFY(!guard || !guard->isVisible());
  QCOMPARE(fx_.count("residents", "name=%s", {"未存"}), 0LL);

  // Nothing typed: closed at once.
  fx_.ui.boxes.clear();
  ve::simple_add::open_simple_add_form(ve::loaders(), *page_, std::nullopt);
  QTRY_VERIFY((d = vt::open_dialog("新增居民")));
  QPointer<QDialog> empty(d);
  close_by_window_manager(d);
  QTRY_VERIFY(!empty || !empty->isVisible());
  QVERIFY(fx_.ui.boxes.empty());
}

// A 1280 x 780 screen, as the office PCs have.
static int velso_ux_main(int argc, char** argv) {
  vt::prepare_client_env();
  const std::string config = vt::make_private_dir("screen") + "/screen.json";
  std::ofstream(config) << R"({"screens":[{"name":"office","x":0,"y":0,"width":1280,"height":780,)"
                           R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
  // A look by eye may run on a real display of that size (QT_QPA_PLATFORM=xcb).
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  QApplication app(argc, argv);
  UxTest tc;
  return QTest::qExec(&tc, argc, argv);
}
VELSO_QTEST_SUITE(velso_ux_main)

#include "ux_test.moc"
