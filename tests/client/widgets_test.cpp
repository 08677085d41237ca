// Dialog toolkit widgets, the named table style and the worker helper.
#include <QtTest>

#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>

#include "client/core/theme.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/style.hpp"
#include "client/ui/worker.hpp"
#include "tests/client/qt_env.hpp"

namespace vc = velso::client;

// Runs the dialog helpers, the tree and table styling, the fonts and the background worker against
// live Qt widgets and compares sizes, parents, style text and delivered results. The theme and
// look are applied once before the tests, and the later checks read the same global theme, so that
// setup has to come first. The tests otherwise build their own windows and share no fields. Worker
// results need a running event loop, which the retrying checks and the final wait provide.
class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void dialog_shell_fits_main_page();
  void dialog_shell_without_fit();
  void entry_and_button_placement();
  void treeview_style();
  void cjk_font_available();
  void worker_delivers_and_drops();
};

void WidgetsTest::initTestCase() {
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
}

// The expected size is not written out: the test passes the real screen size, the 700 x 500 parent
// and the wanted 900 x 700 to the same fitting function and compares the dialog with its answer.
void WidgetsTest::dialog_shell_fits_main_page() {
  QWidget main;
  main.resize(700, 500);
  main.show();
  // The parent must be on screen first, because its screen and its shown size both go into the
  // fit.
  QVERIFY(QTest::qWaitForWindowExposed(&main));
  // The offscreen screen is 800 x 600; the main page cuts to 94 % / 92 %.
  QSize screen = main.screen()->geometry().size();
  vc::DialogShell s = vc::_dialog_shell(&main, "新增居民", "900x700");
  QVERIFY(s.window->isModal());
  QCOMPARE(s.window->windowTitle(), QString("新增居民"));
  vc::DialogFit f = vc::fit_dialog_geometry({screen.width(), screen.height()}, {700, 500}, {900, 700}, 640, 480);
  QCOMPARE(s.window->size(), QSize(f.size.w, f.size.h));
  QCOMPARE(s.window->minimumSize(), QSize(f.minimum.w, f.minimum.h));
  QCOMPARE(s.card->_footer->height(), 64);
  QVERIFY(s.box->isVisible());
  s.window->close();
}

// With the last argument false the wanted size is taken as it is, so the parent needs neither a
// size nor to be shown.
void WidgetsTest::dialog_shell_without_fit() {
  QWidget main;
  vc::DialogShell s = vc::_dialog_shell(&main, "确认", "440x360", false);
  QCOMPARE(s.window->size(), QSize(440, 360));
  QCOMPARE(s.window->minimumSize(), QSize(360, 360));
  s.window->close();
}

void WidgetsTest::entry_and_button_placement() {
  QWidget main;
  vc::DialogShell s = vc::_dialog_shell(&main, "表单", "520x480");
  vc::EntryStore store;
  vc::_entry(s.box, "姓名", store, "name");
  vc::_entry(s.box, "电话", store, "phone", 300);
  QCOMPARE(store.size(), size_t(2));
  QCOMPARE(store["name"]->size(), QSize(420, 34));
  QCOMPARE(store["phone"]->width(), 300);
  // The two callbacks add 1 and 10, so the final 11 proves that each ran exactly once.
  int pressed = 0;
  // The parent decides the place: a button made on the card lands in its footer, while one made on
  // the box stays in the box.
  QPushButton* save = vc::_primary_btn(s.card, "保存", [&] { ++pressed; });
  QCOMPARE(save->parentWidget(), s.card->_footer);
  QCOMPARE(save->height(), 40);
  QPushButton* inner = vc::_primary_btn(s.box, "查找", [&] { pressed += 10; });
  QCOMPARE(inner->parentWidget(), s.box);
  save->click();
  inner->click();
  QCOMPARE(pressed, 11);
  s.window->close();
}

void WidgetsTest::treeview_style() {
  QWidget root;
  vc::style_treeview(&root);
  const QString once = root.styleSheet();
  QVERIFY(once.contains("QTreeView[velsoStyle=\"Velso.Treeview\"]"));
  vc::style_treeview(&root);  // once per root window
  QCOMPARE(root.styleSheet(), once);

  QStandardItemModel model(3, 2);
  model.setItem(0, 0, new QStandardItem("张三"));
  auto* table = new QTableView(&root);
  table->setModel(&model);
  vc::use_treeview_style(table);
  QCOMPARE(table->verticalHeader()->defaultSectionSize(), 36);
  QCOMPARE(table->rowHeight(0), 36);
  QCOMPARE(table->property("velsoStyle").toString(), QString("Velso.Treeview"));

  auto* tree = new QTreeView(&root);
  tree->setModel(&model);
  vc::use_treeview_style(tree);
  root.resize(600, 400);
  root.show();
  QVERIFY(QTest::qWaitForWindowExposed(&root));
  // A tree has no vertical header to ask, so its row height is read from the size hint, after the
  // window is shown and styled.
  QCOMPARE(tree->sizeHintForRow(0), 36);
  // Selected rows take the accent colour from the palette.
  QCOMPARE(tree->palette().color(QPalette::Highlight), vc::qcolor(vc::C.accent));
}

void WidgetsTest::cjk_font_available() {
  // Chinese must never fall back to boxes: the UI and display families resolve to a font with the glyphs.
  for (const QFont& f : {vc::_font(13), vc::_display(28)}) {
    QFontMetrics m(f);
    QVERIFY2(m.inFont(QChar(0x5C9A)) && m.inFont(QChar(0x7CFB)), qPrintable(QFontInfo(f).family()));
  }
  QCOMPARE(vc::_display().pixelSize(), 28);
  QVERIFY(vc::_display().bold());
  QVERIFY(!vc::_font().bold());
}

// The first two loads share a gate and start before the test lets events run, so the first is
// already outdated when results arrive. The throwing job has no gate and reports its message
// through the outcome's error.
void WidgetsTest::worker_delivers_and_drops() {
  auto* receiver = new QObject;
  vc::LoadGate gate;
  std::vector<int> got;
  std::string error;
  vc::run_in_worker(receiver, [] { return 1; }, [&](vc::Outcome<int> r) { got.push_back(*r.value); }, &gate);
  vc::run_in_worker(receiver, [] { return 2; }, [&](vc::Outcome<int> r) { got.push_back(*r.value); }, &gate);
  vc::run_in_worker(
      receiver, []() -> int { throw std::runtime_error("坏了"); },
      [&](vc::Outcome<int> r) { error = r.error; });
  QTRY_COMPARE(error, std::string("坏了"));
  QTRY_COMPARE(got, std::vector<int>{2});  // the first load was superseded

  // A receiver destroyed before the result arrives gets nothing.
  bool delivered = false;
  // Holds the worker in its loop until the receiver is gone, so the result cannot arrive early.
  std::atomic<bool> release{false};
  vc::run_in_worker(
      receiver,
      [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&](vc::Outcome<std::monostate>) { delivered = true; });
  // Delete first, release second: the reverse order could let a valid delivery through. The wait
  // afterwards gives a wrong delivery time to show itself.
  delete receiver;
  release = true;
  QTest::qWait(100);
  QVERIFY(!delivered);
}

VELSO_QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
