// What a clerk meets on a first day, against a real in-process server on a
// 1280 x 780 offscreen screen: small dialogs that show their whole content,
// key columns that are not cut, Qt's own texts in Chinese, date entries
// checked before sending, printing that says why it failed, "暂未开放" for
// buttons without a handler, Enter and Escape as in any desktop program, and
// the theme's switches, choice boxes and trees.
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <functional>

#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/card/person_card.hpp"
#include "client/core/theme.hpp"
#include "client/lifeops/lifeops.hpp"
#include "client/listio/listio.hpp"
#include "client/office/office.hpp"
#include "client/pages/documents/docs_page.hpp"
#include "client/pages/ledger/ledger_page.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/ui/translations.hpp"
#include "client/views/builtin_views.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/loaders.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/shots.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace vt = velso::testing;
using velso::json;
using velso::testing::shot;

namespace {

const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

using Opener = std::function<void(vc::MainPage&)>;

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
  void key_columns_not_cut_and_header_filled_data();
  void key_columns_not_cut_and_header_filled();
  void qt_texts_in_chinese();
  void date_entries_checked_before_sending();
  void enter_saves_and_escape_asks();
  void list_search_runs_on_enter();
  void print_failure_says_why();
  void buttons_without_handler_say_not_open();
  void theme_widgets_are_styled();
  void person_card_and_dossier_fit();

 private:
  QDialog* open_and_settle(const Opener& open, const QString& title);

  vt::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  long long household_ = 0, resident_ = 0;
};

void UxTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_builtin_views();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  long long group = fx_.insert("village_groups", {{"name", "茶场组"}, {"sort_order", 1}});
  household_ = fx_.insert("households", {{"household_no", "CHA-2024-000118"}, {"head_name", "李秀英"},
                                         {"group_id", group}, {"land_area", 2.5}});
  resident_ = fx_.insert("residents", {{"name", "李秀英"}, {"relation", "户主"}, {"id_card", "430102196207121222"},
                                       {"phone", "13807310001"}, {"household_id", household_}});
  fx_.insert("residents", {{"name", "王建国"}, {"relation", "配偶"}, {"id_card", "430102196001011234"},
                           {"phone", "13907310002"}, {"household_id", household_}});
  saved_ops_ = vc::MainPage::ops();
}

void UxTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.answer = false;
  fx_.ui.url_fails = false;
  page_ = fx_.open("admin", kAdmin);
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
}

// No scroll bar, every field inside the visible area, the first entry focused.
void UxTest::small_dialogs_show_their_content() {
  QFETCH(Opener, open);
  QFETCH(QString, title);
  QDialog* d = open_and_settle(open, title);
  QVERIFY(d);
  shot(d, QStringLiteral("dialog-") + QTest::currentDataTag());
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
}

void UxTest::key_columns_not_cut_and_header_filled_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QStringList>("keys");
  QTest::newRow("residents") << "residents" << QStringList{"household_no", "id_card", "phone", "house_address"};
  QTest::newRow("households") << "households" << QStringList{"household_no", "house_address"};
}

void UxTest::key_columns_not_cut_and_header_filled() {
  QFETCH(QString, kind);
  QFETCH(QStringList, keys);
  page_->resize(1600, 1000);
  vc::ListPage* lp = vt::shown_list(*page_, kind.toStdString());
  QVERIFY(lp);
  QTreeWidget* tree = lp->tree();
  QTRY_VERIFY(tree->topLevelItemCount() > 0);
  QTest::qWait(30);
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
  // The columns fill the header: no empty block after the last one.
  int sum = 0;
  for (int i = 0; i < tree->columnCount(); ++i) sum += tree->header()->sectionSize(i);
  QCOMPARE(sum, tree->viewport()->width());
  page_->resize(1280, 780);
  QTest::qWait(30);
  if (qEnvironmentVariableIsSet("VELSO_UX_SHOTS")) {
    // The page's first look (the workbench, shown just after login) may have come after the list.
    page_->show_kind(kind.toStdString());
    QTRY_COMPARE(QString::fromStdString(page_->current_kind), kind);
    QTest::qWait(300);
  }
  shot(page_.get(), "list-" + kind);
  if (kind == "households" && qEnvironmentVariableIsSet("VELSO_UX_SHOTS")) {
    QDialog* dossier = open_and_settle([this](vc::MainPage& m) { m.open_dossier(household_); }, "一户一档");
    QTest::qWait(1500);  // its history and attachments load after the cards
    shot(dossier, "dossier");
  }
  sum = 0;
  for (int i = 0; i < tree->columnCount(); ++i) sum += tree->header()->sectionSize(i);
  QVERIFY(sum >= tree->viewport()->width());
}

void UxTest::qt_texts_in_chinese() {
  QVERIFY(vc::install_qt_translations());
  QVERIFY(vc::install_qt_translations());  // once
  for (const auto& [context, text] : {std::pair{"QFileDialog", "Look in:"}, std::pair{"QFileDialog", "File &name:"},
                                      std::pair{"QPlatformTheme", "Cancel"}, std::pair{"QPlatformTheme", "Save"}}) {
    const QString zh = QCoreApplication::translate(context, text);
    QVERIFY2(zh != QString::fromLatin1(text) && !zh.isEmpty(), text);
  }
  QCOMPARE(QLocale().language(), QLocale::Chinese);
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

void UxTest::list_search_runs_on_enter() {
  vc::ListPage* lp = vt::shown_list(*page_, "residents");
  QVERIFY(lp);
  QTRY_COMPARE(lp->last_items().size(), size_t(2));
  lp->q_entry()->setText("王建国");
  QTest::keyClick(lp->q_entry(), Qt::Key_Return);
  QTRY_COMPARE(lp->last_items().size(), size_t(1));
  QCOMPARE(QString::fromStdString(lp->last_items()[0]["name"].get<std::string>()), QString("王建国"));
}

void UxTest::print_failure_says_why() {
  vt::shown_list(*page_, "residents");
  fx_.ui.url_fails = true;
  page_->print_kind("residents");
  const auto* box = fx_.ui.find("打印失败");
  QVERIFY(box);
  QCOMPARE(box->kind, QString("error"));
  QVERIFY(box->text.startsWith("无法用浏览器打开打印页面"));
  QVERIFY(box->text.contains("velso_print_residents.html"));
  fx_.ui.boxes.clear();
  fx_.ui.url_fails = false;
  page_->print_kind("residents");
  QVERIFY(!fx_.ui.find("打印失败"));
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
// numbers shown whole in their chips.
void check_chips(QWidget* win) {
  int numbers = 0;
  for (auto* card : win->findChildren<QFrame*>("personCard")) {
    if (!card->isVisibleTo(win)) continue;
    for (auto* chip : card->findChildren<QFrame*>("copyChip")) {
      QVERIFY2(card->rect().contains(rect_in(chip, card)), qPrintable(chip->property("velsoChipLabel").toString()));
      const QString label = chip->property("velsoChipLabel").toString();
      if (label != "身份证" && label != "电话") continue;
      auto* value = chip->findChild<QLabel*>("chipValue");
      QVERIFY2(value->width() >= value->sizeHint().width() && chip->rect().contains(rect_in(value, chip)),
               qPrintable(value->text()));
      ++numbers;
    }
  }
  QVERIFY(numbers >= 2);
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
  check_chips(card);
  if (QTest::currentTestFailed()) return;

  page_->open_dossier(household_);
  QDialog* dossier = nullptr;
  QTRY_VERIFY((dossier = vt::open_dialog("一户一档")) && dossier->findChildren<QFrame*>("personCard").size() == 2);
  QTest::qWait(300);  // the card grid lays its cards out
  shot(dossier, "dossier-cards");
  check_chips(dossier);
}

// A 1280 x 780 screen, as the office PCs have.
static int velso_ux_main(int argc, char** argv) {
  vt::prepare_client_env();
  const std::string config = vt::make_private_dir("screen") + "/screen.json";
  std::ofstream(config) << R"({"screens":[{"name":"office","x":0,"y":0,"width":1280,"height":780,)"
                           R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  QApplication app(argc, argv);
  UxTest tc;
  return QTest::qExec(&tc, argc, argv);
}
VELSO_QTEST_SUITE(velso_ux_main)

#include "ux_test.moc"
