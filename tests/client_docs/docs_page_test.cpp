// The documents page and the template manager against a real in-process
// server: issuing, saving again, printing, the seal, the resident picker,
// drafts and refusals, templates with their styles, and a template made
// from a spreadsheet written by another producer.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "client/pages/documents/docs_page.hpp"
#include "client/pages/templates/templates_panel.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"
#include "tests/support/xlsx_fixture.hpp"

namespace vc = velso::client;
using velso::json;
using velso::testing::button_in;
using velso::testing::open_dialog;

namespace {

// Goes with the user "admin", whom no line here creates: initTestCase adds just the viewer, so the
// fixture's server must already know this account.
const char* kAdminPassword = "admin-pass-1";
const char* kPassword = "pass-1234";

// A 1x1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                              0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The stream is a temporary, so it is flushed and closed at the end of that statement and the file
// is complete when the path is returned. Binary mode and a length-counted string carry zero bytes
// through, which the PNG below depends on.
std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file that cannot be read gives an empty text instead of an error, so a check that something is
// present fails on it in the ordinary way.
QString file_text(const std::string& path) {
  return QString::fromStdString(velso::files::read_file(velso::files::to_path(path)).value_or(""));
}

}  // namespace

// One server and one database serve the whole class, while each test opens its own page. Rows,
// templates and the seal therefore outlive the test that made them, and what a test leaves behind
// is part of what the next one starts from.
class DocsPageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  // QtTest runs these in the order declared, and the order matters. The first test expects an
  // empty document table and the first number of the year. The spreadsheet test expects five
  // templates before its own, so the test before it has to delete the one it made.
  void issue_print_and_save_again();
  void refusals_and_drafts();
  void picking_a_resident_fills_named_fields();
  void builtin_templates_refused_but_styled();
  void user_template_edit_preview_delete();
  void template_from_spreadsheet();
  void viewer_gets_no_write_actions();

 private:
  std::unique_ptr<vc::MainPage> open_docs(const std::string& user, const std::string& password);
  // The admin's page on the template manager, its table filled.
  std::unique_ptr<vc::MainPage> open_templates();
  // A reference into state held by the page: it follows later loads without being fetched again,
  // and must not be used once the page is gone.
  vc::DocsState& docs(vc::MainPage& m) { return m.state<vc::DocsState>(); }
  QWidget* field(vc::MainPage& m, const std::string& key);
  void set_field(vc::MainPage& m, const std::string& key, const QString& value);
  QString field_text(vc::MainPage& m, const std::string& key);
  void wait_templates(vc::MainPage& m, int loads);
  void select_row(QTreeWidget* tree, const QString& first_cell);
  json api_get(const std::string& path);

  velso::testing::RecordFixture fx_;
  // The operations as they stand after the set-up; cleanup puts them back after each test.
  vc::MainPageOps saved_ops_;
  std::string files_dir_;
  // The second resident inserted by initTestCase, the one the picker test searches for and links.
  long long resident_id_ = 0;
};

void DocsPageTest::initTestCase() {
  // Set before the server starts, because the server runs in this process and shares its
  // environment.
  setenv("VELSO_UPLOAD_DIR", velso::testing::make_private_dir("docs-upload").c_str(), 1);
  files_dir_ = velso::testing::make_private_dir("docs-files");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_builtin_views();
  saved_ops_ = vc::MainPage::ops();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  // Inserted from the top down, since a household row needs the id of its group and a resident row
  // the id of its household.
  long long g = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  long long h = fx_.insert("households", {{"household_no", "H001"}, {"head_name", "张大山"}, {"group_id", g},
                                          {"actual_address", "一组12号"}});
  fx_.insert("residents", {{"name", "张大山"}, {"household_id", h}, {"relation", "户主"}, {"life_status", "在世"},
                           {"id_card", "430102196003011235"}});
  // Two residents in one household let the picker test tell a filtered list from a full one: two
  // rows at first, one after the search.
  resident_id_ = fx_.insert("residents", {{"name", "张小明"}, {"household_id", h}, {"relation", "子"},
                                          {"life_status", "在世"}, {"id_card", "430102199005061234"},
                                          {"gender", "男"}});
}

// Sets the recorded user interface to its most cautious answers. With answer false a confirmation
// is declined, and with no file to open a file dialog counts as cancelled; a test that wants more
// sets it just before the click.
void DocsPageTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.opened.clear();
  fx_.ui.answer = false;
  fx_.ui.file_to_open.clear();
}

// A failed check returns from its test at once, so dialogs may still be open here. They are closed
// and the event loop gets a moment to finish with them before the next test searches for dialogs
// by title.
void DocsPageTest::cleanup() {
  velso::testing::close_dialogs();
  QTest::qWait(20);
  vc::MainPage::ops() = saved_ops_;
}

void DocsPageTest::cleanupTestCase() {
  QTest::qWait(300);  // let the last workers land
  fx_.srv.reset();
}

// Opens the page and waits for the first template load, without which the form has no fields to
// fill. The results of the waits are dropped: QVERIFY returns without a value and cannot stand in
// a function that returns the page, so after a time-out it is the calling test's own checks that
// fail.
std::unique_ptr<vc::MainPage> DocsPageTest::open_docs(const std::string& user, const std::string& password) {
  auto page = fx_.open(user, password);
  (void)QTest::qWaitFor([&] { return page->shown_page() != nullptr; }, 5000);  // the workbench, shown first
  page->show_kind("docs");
  wait_templates(*page, 1);
  return page;
}

// Switches to the manager only after the first template load. The wait ends at five rows, the
// number of built-in templates; callers check that count again because a time-out here is not
// reported.
std::unique_ptr<vc::MainPage> DocsPageTest::open_templates() {
  auto page = open_docs("admin", kAdminPassword);
  docs(*page).seg->click(QStringLiteral("模板管理"));
  auto& tpl = page->state<vc::TemplatesState>();
  (void)QTest::qWaitFor([&] { return tpl.tpl_tree->topLevelItemCount() >= 5; }, 10000);
  return page;
}

// The counter keeps running for the life of the page, so a load that ended before this call
// satisfies the wait too. To wait for a new load, tests note the counter before the click and wait
// until it has grown.
void DocsPageTest::wait_templates(vc::MainPage& m, int loads) {
  (void)QTest::qWaitFor([&] { return docs(m).template_loads >= loads; }, 10000);
}

// Searched anew on each call instead of being kept, so it follows the form when another template
// is picked. Null means that the current form has no such field.
QWidget* DocsPageTest::field(vc::MainPage& m, const std::string& key) {
  for (const auto& [k, w] : docs(m)._docs_issue_vars)
    if (k == key) return w;
  return nullptr;
}

// A failed check here leaves only this helper: the test is marked as failed, but the caller goes
// on with its next line. Widgets other than the two text kinds are left as they are.
void DocsPageTest::set_field(vc::MainPage& m, const std::string& key, const QString& value) {
  QWidget* w = field(m, key);
  QVERIFY2(w, key.c_str());
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(value);
  else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) t->setPlainText(value);
}

// The cast of a null pointer is null, so a missing field falls through to the marker at the end.
// That keeps "no such field" apart from a field that is there but empty.
QString DocsPageTest::field_text(vc::MainPage& m, const std::string& key) {
  QWidget* w = field(m, key);
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText();
  return QStringLiteral("<none>");
}

// Matches the visible first cell or the key stored behind it: documents are found by the id they
// show, templates by a key such as "kinship" while the cell shows a title. As in set_field, a
// failure here does not stop the calling test.
void DocsPageTest::select_row(QTreeWidget* tree, const QString& first_cell) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->text(0) == first_cell || tree->topLevelItem(i)->data(0, Qt::UserRole).toString() == first_cell) {
      // Selection and current row are separate things in a tree widget. The old selection is
      // dropped and both are set to this row, so the page's buttons and currentItem() agree.
      tree->clearSelection();
      tree->topLevelItem(i)->setSelected(true);
      tree->setCurrentItem(tree->topLevelItem(i));
      return;
    }
  QFAIL(qPrintable(QStringLiteral("no row ") + first_cell));
}

// Asks the server directly, so a check on stored data does not rest on what the page happens to
// display.
json DocsPageTest::api_get(const std::string& path) { return fx_.last_api().get(path); }

// Follows one document from the form to the server, the printed file and the list, then through an
// edit and a second issue. The counter st.prints marks the end of each printing.
void DocsPageTest::issue_print_and_save_again() {
  // Fixes the day for the date field's default and the year for the document number. It has to
  // stand before the page is opened, because the default is filled in with the form.
  velso::test::FixedClock clock("2026-06-15 10:00:00");
  auto page = open_docs("admin", kAdminPassword);
  vc::DocsState& st = docs(*page);
  QCOMPARE(st.tpl_choice->count(), 5);
  QCOMPARE(st.tpl_choice->currentText(), QStringLiteral("居住证明"));
  QCoreApplication::processEvents();  // widgets added to a shown page are shown by a queued call
  QVERIFY(velso::testing::label_texts(st.form_area).contains(QStringLiteral("用途 *")));
  QCOMPARE(field_text(*page, "doc_date"), QStringLiteral("2026-06-15"));

  // The seal, uploaded from the page.
  fx_.ui.file_to_open = QString::fromStdString(
      write_file(files_dir_, "seal.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng)));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_upload_seal"), Qt::LeftButton);
  // The message and the label are waited for separately, since the click returns before the upload
  // is done and the label may change after the message.
  QVERIFY(QTest::qWaitFor([&] { return fx_.ui.has("完成", "印章已上传"); }, 10000));
  QVERIFY(QTest::qWaitFor([&] { return st.seal_label->text() == QStringLiteral("印章：已上传 · 启用"); }, 10000));

  set_field(*page, "name", QStringLiteral("张小明"));
  set_field(*page, "id_card", QStringLiteral("430102199005061234"));
  // Markup, an ampersand and quotes in one value: the printed page must show them as text, while
  // the stored value must come back unchanged when the document is edited.
  set_field(*page, "address", QStringLiteral("<b>一组</b> & \"12号\""));
  set_field(*page, "purpose", QStringLiteral("入学"));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_issue_print"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.prints >= 1; }, 10000));
  QVERIFY(fx_.ui.has("完成", "证明已开具"));
  // A successful issue leaves the form and shows the list, with the switch moved along.
  QCOMPARE(st._docs_mode, std::string("list"));
  QCOMPARE(st.seg->value(), QStringLiteral("已开文书"));

  json items = api_get("/api/portal/docs")["items"];
  QCOMPARE(items.size(), size_t(1));
  long long id = items[0]["id"].get<long long>();
  // The year comes from the fixed clock and 0001 from this being the first issued document on the
  // server. An extra document issued before this test would shift the number.
  QCOMPARE(items[0]["doc_no"].get<std::string>(), std::string("JZ-2026-0001"));
  QCOMPARE(items[0]["status"].get<std::string>(), std::string("issued"));

  // The printed page, opened from the private folder.
  QCOMPARE(fx_.ui.opened.size(), size_t(1));
  // The page hands over a URL, so it is turned back into a local path before the two are compared.
  QCOMPARE(QUrl(fx_.ui.opened[0]).toLocalFile().toStdString(), st.last_print_path);
  QVERIFY(QString::fromStdString(st.last_print_path).endsWith(QStringLiteral("/velso_doc_%1.html").arg(id)));
  struct stat folder {};
  QCOMPARE(stat(velso::files::to_path(st.last_print_path).parent_path().c_str(), &folder), 0);
  // The mask removes the file type bits and leaves the permissions: 0700 means that just the owner
  // can enter the folder that holds the printed personal data.
  QCOMPARE(folder.st_mode & 0777, 0700u);
  QString html = file_text(st.last_print_path);
  // The tag <b> turns into &lt;b&gt;, the ampersand into &amp; and each quote into &quot;. The
  // next check makes sure the raw form is not there as well.
  QVERIFY(html.contains(QStringLiteral("&lt;b&gt;一组&lt;/b&gt; &amp; &quot;12号&quot;")));
  QVERIFY(!html.contains(QStringLiteral("<b>一组")));
  QVERIFY(html.contains(QStringLiteral("文号：JZ-2026-0001")));
  QVERIFY(html.contains(QStringLiteral("<img class=\"seal\" src=\"data:image/png;base64,iVBOR")));
  // The default style: margin 18, text 16, line height 1.9, title 26.
  // user_template_edit_preview_delete expects the same four values after a style is reset.
  for (const char* css : {"margin: 18mm", "font-size: 16px", "line-height: 1.9;", "font-size: 26px"})
    QVERIFY2(html.contains(QString::fromUtf8(css)), css);

  // Edited from the list and issued again: the same document keeps its number.
  QVERIFY(QTest::qWaitFor([&] { return st.docs_tree->topLevelItemCount() == 1; }, 10000));
  QCOMPARE(st.docs_tree->topLevelItem(0)->text(5), QStringLiteral("JZ-2026-0001"));
  select_row(st.docs_tree, QString::number(id));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_edit"), Qt::LeftButton);
  // Waits for the field as well as the mode, because the form is ready only when the document's
  // values are in it.
  QVERIFY(QTest::qWaitFor([&] { return st._docs_mode == "issue" && field_text(*page, "purpose") == "入学"; }, 10000));
  QCOMPARE(st._docs_edit_id, id);
  QCOMPARE(st.seg->value(), QStringLiteral("开具证明"));
  // The address is stored as typed; escaping belongs to the printed page. Storing the escaped text
  // would escape it a second time at the next print.
  QCOMPARE(field_text(*page, "address"), QStringLiteral("<b>一组</b> & \"12号\""));
  set_field(*page, "purpose", QStringLiteral("办理社保"));
  st._docs_use_seal->setChecked(false);
  QTest::mouseClick(page->findChild<QPushButton*>("docs_issue_print"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.prints >= 2; }, 10000));
  json doc = api_get("/api/portal/docs/" + std::to_string(id));
  QCOMPARE(doc["doc_no"].get<std::string>(), std::string("JZ-2026-0001"));
  QVERIFY(QString::fromStdString(doc["body_text"].get<std::string>()).contains(QStringLiteral("用途：办理社保")));
  // Still one document: the second issue changed the existing row, and the edit id falls back to
  // zero so that the next form starts a new one.
  QCOMPARE(api_get("/api/portal/docs")["total"].get<int>(), 1);
  QCOMPARE(st._docs_edit_id, 0LL);
  QVERIFY(!file_text(st.last_print_path).contains(QStringLiteral("<img")));  // "打印盖章" unticked

  // Double-click prints; "打印" without a selection asks for one.
  QVERIFY(QTest::qWaitFor([&] { return st.docs_tree->topLevelItemCount() == 1; }, 10000));
  // The refilled list may come with a selected row, so the selection is cleared to reach the
  // refusal.
  st.docs_tree->clearSelection();
  QTest::mouseClick(page->findChild<QPushButton*>("docs_print"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("提示", "请先选中一条文书"));
  // The signal is emitted directly, which spares the test from working out where the row is on the
  // screen.
  emit st.docs_tree->itemDoubleClicked(st.docs_tree->topLevelItem(0), 0);
  QVERIFY(QTest::qWaitFor([&] { return st.prints >= 3; }, 10000));
  // One file for each issue and one for the double-click; the refused print opened nothing.
  QCOMPARE(fx_.ui.opened.size(), size_t(3));
}

// Checks that a refusal stores nothing and keeps the typed values, then takes a draft through
// saving, filtering, editing and deleting.
void DocsPageTest::refusals_and_drafts() {
  auto page = open_docs("admin", kAdminPassword);
  vc::DocsState& st = docs(*page);
  set_field(*page, "name", QStringLiteral("张小明"));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_issue_print"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return fx_.ui.find("失败"); }, 10000));
  // The name is filled in and the date has a default, so the message names the three fields that
  // are left, by label and in one go.
  QCOMPARE(fx_.ui.find("失败")->text, QStringLiteral("请填写：身份证号、住址、用途"));
  QCOMPARE(st._docs_mode, std::string("issue"));
  QCOMPARE(field_text(*page, "name"), QStringLiteral("张小明"));  // the form keeps its values

  // A date that cannot be is refused before sending, named, and stays as typed.
  const long long docs_before = fx_.count("village_docs");
  fx_.ui.boxes.clear();
  set_field(*page, "doc_date", QStringLiteral("2026-13-01"));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_issue_draft"), Qt::LeftButton);
  // A fixed pause, because there is no event to wait for: it gives a wrongly sent request time to
  // add a second box or a row before the checks below.
  QTest::qWait(50);
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QCOMPARE(fx_.ui.boxes[0].title, QStringLiteral("提示"));
  QCOMPARE(fx_.ui.boxes[0].text, QStringLiteral("「文书日期」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10"));
  QCOMPARE(field_text(*page, "doc_date"), QStringLiteral("2026-13-01"));
  velso::testing::box_shot(page.get(), fx_.ui.boxes[0], "docs_date_refused");
  QCOMPARE(fx_.count("village_docs"), docs_before);

  // Composed: refused without a title, then kept as a draft.
  st.seg->click(QStringLiteral("起草存稿"));
  QCOMPARE(st._docs_mode, std::string("compose"));
  fx_.ui.boxes.clear();
  // Above, the month was out of range; here month and day are each in range but February has no
  // such day, so a plain range check would let it through.
  st.compose_date->setText(QStringLiteral("2026-02-30"));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_compose_draft"), Qt::LeftButton);
  QTest::qWait(50);
  QVERIFY(fx_.ui.has("提示", "「日期」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10"));
  QCOMPARE(fx_.count("village_docs"), docs_before);
  st.compose_date->setText(QStringLiteral("2026-06-15"));
  fx_.ui.boxes.clear();
  st.compose_body->setPlainText(QStringLiteral("会议纪要"));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_compose_draft"), Qt::LeftButton);
  // The date is valid again and the body is filled, so the missing title is the one thing left to
  // refuse.
  QVERIFY(QTest::qWaitFor([&] { return fx_.ui.find("失败"); }, 10000));
  QCOMPARE(fx_.ui.find("失败")->text, QStringLiteral("请填写标题"));
  // The angle brackets must appear unchanged in the list's cell, as checked below.
  st.compose_title->setText(QStringLiteral("纪要<一>"));
  int saves = st.saves;
  QTest::mouseClick(page->findChild<QPushButton*>("docs_compose_draft"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.saves > saves; }, 10000));
  QVERIFY(fx_.ui.has("完成", "草稿已保存"));
  // The list has to have loaded once before its filters are used, or the first load could be taken
  // for the answer to the query.
  QVERIFY(QTest::qWaitFor([&] { return st._docs_mode == "list" && st.list_loads > 0; }, 10000));

  // The list's filters: drafts of kind "起草".
  st.list_status->setCurrentText(QStringLiteral("草稿"));
  st.list_kind->setCurrentText(QStringLiteral("起草"));
  // Noted before the click, so that the wait ends with the filtered load and not with an earlier
  // one.
  int loads = st.list_loads;
  QTest::mouseClick(page->findChild<QPushButton*>("docs_list_query"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.list_loads > loads; }, 10000));
  QCOMPARE(st.docs_tree->topLevelItemCount(), 1);
  QTreeWidgetItem* row = st.docs_tree->topLevelItem(0);
  QCOMPARE(row->text(2), QStringLiteral("起草"));
  QCOMPARE(row->text(3), QStringLiteral("纪要<一>"));
  QCOMPARE(row->text(6), QStringLiteral("草稿"));
  // A draft has no number yet; numbers are seen here only on issued documents.
  QCOMPARE(row->text(5), QString());

  // Editing the draft opens the compose panel; deleting asks first.
  select_row(st.docs_tree, row->text(0));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_edit"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st._docs_mode == "compose"; }, 10000));
  QCOMPARE(st.compose_body->toPlainText(), QStringLiteral("会议纪要"));
  // Leaves the compose panel without saving. The filters still stand, so the list holds the one
  // draft again.
  st.seg->click(QStringLiteral("已开文书"));
  QVERIFY(QTest::qWaitFor([&] { return st.docs_tree->topLevelItemCount() == 1; }, 10000));
  select_row(st.docs_tree, st.docs_tree->topLevelItem(0)->text(0));
  long long id = st.docs_tree->topLevelItem(0)->text(0).toLongLong();
  // The first click meets a declined confirmation: the question is asked, with "no" as its
  // default, and the row stays. The second click, after answer is set to true, deletes it.
  QTest::mouseClick(page->findChild<QPushButton*>("docs_delete"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("确认", "确定删除此文书？"));
  QCOMPARE(fx_.ui.find("确认")->kind, QStringLiteral("ask_no_default"));
  QCOMPARE(fx_.count("village_docs", "id=%s", {id}), 1);
  fx_.ui.answer = true;
  QTest::mouseClick(page->findChild<QPushButton*>("docs_delete"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.docs_tree->topLevelItemCount() == 0; }, 10000));
  QCOMPARE(fx_.count("village_docs", "id=%s", {id}), 0);
}

// The picker writes to the fields whose keys it knows from the resident's record and must leave
// the others alone; the link to the resident is kept apart from the text fields.
void DocsPageTest::picking_a_resident_fills_named_fields() {
  auto page = open_docs("admin", kAdminPassword);
  vc::DocsState& st = docs(*page);
  // Called directly with the template's title, in place of choosing it in the combo box; the state
  // then holds the key "kinship".
  vc::_docs_tpl_picked(*page, "亲属关系证明");
  QCOMPARE(st._docs_tpl_key, std::string("kinship"));
  set_field(*page, "rel_name", QStringLiteral("李四"));
  set_field(*page, "purpose", QStringLiteral("入学"));
  // A value that must be overwritten: the resident's own relation replaces it, whereas the other
  // person's name and the purpose typed above must survive.
  set_field(*page, "relation", QStringLiteral("旧值"));

  QTest::mouseClick(page->findChild<QPushButton*>("docs_pick_resident"), Qt::LeftButton);
  // The guarded pointer turns null when the dialog is destroyed, so it can still be tested after
  // the confirm click.
  QPointer<QDialog> picker = open_dialog(QStringLiteral("从户籍选择当事人"));
  QVERIFY(picker);
  auto* list = picker->findChild<QTreeWidget*>("docs_picker_list");
  QCOMPARE(list->topLevelItemCount(), 2);
  // Confirming with nothing chosen is refused, and the dialog stays open for the search that
  // follows.
  QTest::mouseClick(picker->findChild<QPushButton*>("docs_picker_confirm"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("提示", "请先选择居民"));
  picker->findChild<QLineEdit*>("docs_picker_search")->setText(QStringLiteral("张小明"));
  QTest::mouseClick(picker->findChild<QPushButton*>("docs_picker_query"), Qt::LeftButton);
  QCOMPARE(list->topLevelItemCount(), 1);
  // Only the start of the row is compared, from the id to the household number; the text after it
  // is left open.
  QVERIFY(list->topLevelItem(0)->text(0).startsWith(QStringLiteral("#%1 张小明 430102199005061234 1组 H001 ").arg(resident_id_)));
  list->setCurrentItem(list->topLevelItem(0));
  list->topLevelItem(0)->setSelected(true);
  QTest::mouseClick(picker->findChild<QPushButton*>("docs_picker_confirm"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st._docs_resident_id == resident_id_; }, 10000));
  QVERIFY(!picker || !picker->isVisible());

  struct Expect {
    const char* key;
    const char* value;
  };
  for (const Expect& e : {Expect{"name", "张小明"}, Expect{"id_card", "430102199005061234"}, Expect{"relation", "子"},
                          Expect{"rel_name", "李四"}, Expect{"purpose", "入学"}})
    QCOMPARE(field_text(*page, e.key), QString::fromUtf8(e.value));
  QCOMPARE(st.link_label->text(), QStringLiteral("已关联：#%1 张小明").arg(resident_id_));

  // Issued with the link; the list marks it; clearing the link unlinks the form.
  QTest::mouseClick(page->findChild<QPushButton*>("docs_issue_draft"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st._docs_mode == "list" && st.docs_tree->topLevelItemCount() > 0; }, 10000));
  json items = api_get("/api/portal/docs")["items"];
  // The link travels with the draft as the resident's id, next to the party's name as text. The
  // draft again has no number.
  QCOMPARE(items[0]["resident_id"].get<long long>(), resident_id_);
  QCOMPARE(items[0]["party_name"].get<std::string>(), std::string("张小明"));
  QCOMPARE(items[0]["doc_no"].get<std::string>(), std::string());
  QCOMPARE(st.docs_tree->topLevelItem(0)->text(7), QStringLiteral("已关联"));
  QCOMPARE(st.link_label->text(), QStringLiteral("未关联户籍"));  // cleared after the save

  // Compose mode fills the party and the number only.
  st.seg->click(QStringLiteral("起草存稿"));
  // Applied without the dialog, by naming the target form in the last argument.
  vc::_docs_apply_resident(*page, json{{"id", resident_id_}, {"name", "张小明"}, {"id_card", "430102199005061234"}},
                           "compose");
  QCOMPARE(st.compose_party->text(), QStringLiteral("张小明"));
  QCOMPARE(st.compose_id_card->text(), QStringLiteral("430102199005061234"));
  QTest::mouseClick(page->findChild<QPushButton*>("docs_clear_resident"), Qt::LeftButton);
  // Zero stands for "not linked", so clearing sets the id back to it.
  QCOMPARE(st._docs_resident_id, 0LL);
}

// Built-in templates can be neither edited nor deleted, but their style can be changed. The test
// tries the refusals first, then follows one style from the typed text to the stored value and the
// preview.
void DocsPageTest::builtin_templates_refused_but_styled() {
  auto page = open_templates();
  vc::DocsState& st = docs(*page);
  auto& tpl = page->state<vc::TemplatesState>();
  QVERIFY(tpl.tpl_tree->topLevelItemCount() >= 5);
  QTreeWidgetItem* first = tpl.tpl_tree->topLevelItem(0);
  // The clerk reads the template's name; its code keys the row.
  QCOMPARE(first->text(0), QStringLiteral("居住证明"));
  QCOMPARE(first->data(0, Qt::UserRole).toString(), QStringLiteral("reside"));
  QCOMPARE(first->text(2), QStringLiteral("内置"));
  QCOMPARE(first->text(3), QStringLiteral("4"));
  velso::testing::shot(page.get(), "docs_templates");

  QTest::mouseClick(page->findChild<QPushButton*>("tpl_edit"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("提示", "请先选中模板"));
  select_row(tpl.tpl_tree, QStringLiteral("kinship"));
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_edit"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("提示", "内置模板不可编辑；可新建自制模板，或用 Excel 导入"));
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_delete"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("提示", "内置模板不可删除"));
  // The refusal must come instead of the edit dialog, not on top of it.
  QVERIFY(!open_dialog(QStringLiteral("编辑文书模板")));

  // The style of a built-in: 50 is stored as 36, and comes back with the next load.
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_style"), Qt::LeftButton);
  QPointer<QDialog> dlg = open_dialog(QStringLiteral("修改样式 · 亲属关系证明"));
  QVERIFY(dlg);
  // Finds an input by its object name, for example "tpl_style_font_size". It goes through dlg, so
  // it may be called only while the dialog exists.
  auto entry = [&](const char* key) { return dlg->findChild<QLineEdit*>(QStringLiteral("tpl_style_") + key); };
  QCOMPARE(entry("font_size")->text(), QStringLiteral("16"));
  QCOMPARE(entry("line_height")->text(), QStringLiteral("1.9"));
  // Text that is no number is refused by naming the input, and the dialog stays open to be
  // corrected.
  entry("font_size")->setText(QStringLiteral("abc"));
  QTest::mouseClick(dlg->findChild<QPushButton*>("tpl_style_save"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("失败", "正文字号请填写数字"));
  entry("font_size")->setText(QStringLiteral("50"));
  // An empty margin is allowed and falls back to the default, which is read back below as 18.
  entry("margin_mm")->setText(QString());
  QTest::mouseClick(dlg->findChild<QPushButton*>("tpl_style_preview"), Qt::LeftButton);
  QVERIFY(file_text(tpl.last_preview_path).contains(QStringLiteral("字号 50 /")));  // typed values, unsaved
  int loads = st.template_loads;
  QTest::mouseClick(dlg->findChild<QPushButton*>("tpl_style_save"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("完成", "样式已保存，可点「预览样式」查看效果"));
  QVERIFY(!dlg || !dlg->isVisible());
  QVERIFY(QTest::qWaitFor([&] { return st.template_loads > loads; }, 10000));
  json kinship = vc::docs_template_by_key(*page, "kinship");
  // The typed 50 is above the upper limit and is stored as 36. The preview before saving showed
  // 50, since it takes the inputs as they are.
  QCOMPARE(kinship["style"]["font_size"].get<int>(), 36);
  QCOMPARE(kinship["style"]["margin_mm"].get<int>(), 18);

  select_row(tpl.tpl_tree, QStringLiteral("kinship"));
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_preview"), Qt::LeftButton);
  QCOMPARE(QUrl(fx_.ui.opened.back()).toLocalFile().toStdString(), tpl.last_preview_path);
  QVERIFY(QString::fromStdString(tpl.last_preview_path).endsWith(QStringLiteral("/velso_tpl_preview_kinship.html")));
  QString html = file_text(tpl.last_preview_path);
  // The saved style reaches the preview: 36, not the typed 50. The placeholders stay visible
  // because a preview has no resident's data to put in.
  QVERIFY(html.contains(QStringLiteral("font-size: 36px")));
  QVERIFY(html.contains(QStringLiteral("兹证明 {{当事人}}")));
}

// Takes one template through creation, preview, style reset and deletion. Its title is markup that
// would run a script if it reached a page unescaped.
void DocsPageTest::user_template_edit_preview_delete() {
  auto page = open_templates();
  vc::DocsState& st = docs(*page);
  auto& tpl = page->state<vc::TemplatesState>();
  QVERIFY(tpl.tpl_tree->topLevelItemCount() >= 5);

  QTest::mouseClick(page->findChild<QPushButton*>("tpl_new"), Qt::LeftButton);
  QDialog* form = open_dialog(QStringLiteral("自制文书模板"));
  QVERIFY(form);
  QCOMPARE(form->findChild<QLineEdit*>("tpl_prefix")->text(), QStringLiteral("ZM"));
  QCOMPARE(form->findChild<QPlainTextEdit*>("tpl_labels")->toPlainText(), QStringLiteral("姓名，身份证号，住址，用途"));
  QTest::mouseClick(form->findChild<QPushButton*>("tpl_save"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("失败", "请填写模板名称"));
  // A refused save keeps the form open, so the same pointer is used to enter the title.
  QVERIFY(form->isVisible());
  form->findChild<QLineEdit*>("tpl_title")->setText(QStringLiteral("<img src=x onerror=alert(1)>证明"));
  int loads = st.template_loads;
  QTest::mouseClick(form->findChild<QPushButton*>("tpl_save"), Qt::LeftButton);
  QVERIFY(fx_.ui.has("完成", "模板已保存"));
  QVERIFY(QTest::qWaitFor([&] { return st.template_loads > loads; }, 10000));
  // Index 5 is the sixth row, just after the five built-ins. An index past the end gives null,
  // which the next check catches before the row is read.
  QTreeWidgetItem* mine = tpl.tpl_tree->topLevelItem(5);
  QVERIFY(mine);
  QCOMPARE(mine->text(2), QStringLiteral("自制"));
  // This column counts the fields: the form's default labels are four.
  QCOMPARE(mine->text(3), QStringLiteral("4"));
  // The key is not known in advance, so it is read from the row and used for everything that
  // follows.
  QString key = mine->data(0, Qt::UserRole).toString();

  // The preview escapes title and heading and shows the placeholders.
  select_row(tpl.tpl_tree, key);
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_preview"), Qt::LeftButton);
  QString html = file_text(tpl.last_preview_path);
  QVERIFY(html.contains(QStringLiteral("<title>预览 · &lt;img src=x onerror=alert(1)&gt;证明</title>")));
  QVERIFY(html.contains(QStringLiteral("<div class=\"title\">&lt;img src=x onerror=alert(1)&gt;证明</div>")));
  // Rules out a raw copy of the title anywhere in the page, beyond the two places checked above.
  QVERIFY(!html.contains(QStringLiteral("<img")));
  QVERIFY(html.contains(QStringLiteral("兹证明 {{姓名}}")));

  // A changed style goes back to the defaults when the template is saved again.
  fx_.last_api().put("/api/portal/docs/templates/style/" + key.toStdString(), json{{"font_size", 20}, {"margin_mm", 30}});
  loads = st.template_loads;
  // The style was changed on the server behind the page's back, so the page must load the
  // templates again before it can show or edit them.
  vc::_docs_reload_templates(*page, true);
  QVERIFY(QTest::qWaitFor([&] { return st.template_loads > loads; }, 10000));
  // Selected again because the load has refilled the table.
  select_row(tpl.tpl_tree, key);
  emit tpl.tpl_tree->itemDoubleClicked(tpl.tpl_tree->currentItem(), 0);
  form = open_dialog(QStringLiteral("编辑文书模板"));
  QVERIFY(form);
  QCOMPARE(form->findChild<QLineEdit*>("tpl_title")->text(), QStringLiteral("<img src=x onerror=alert(1)>证明"));
  form->findChild<QPlainTextEdit*>("tpl_labels")->setPlainText(QStringLiteral("姓名，用途"));
  loads = st.template_loads;
  QTest::mouseClick(form->findChild<QPushButton*>("tpl_save"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.template_loads > loads; }, 10000));
  json saved = vc::docs_template_by_key(*page, key.toStdString());
  QCOMPARE(saved["fields"].size(), size_t(2));
  // Saving the template put the style back: the text size from 20 to 16 and the margin from 30 to
  // 18. The two values not touched above are at their defaults too.
  QCOMPARE(saved["style"]["font_size"].get<int>(), 16);
  QCOMPARE(saved["style"]["line_height"].get<double>(), 1.9);
  QCOMPARE(saved["style"]["margin_mm"].get<int>(), 18);
  QCOMPARE(saved["style"]["title_size"].get<int>(), 26);

  // Deleting asks first; the row goes.
  select_row(tpl.tpl_tree, key);
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_delete"), Qt::LeftButton);
  // The question shows the title as typed. It is declined this first time, so the template is
  // still there for the second click.
  QVERIFY(fx_.ui.has("确认", "删除自制模板「<img src=x onerror=alert(1)>证明」？"));
  fx_.ui.answer = true;
  loads = st.template_loads;
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_delete"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.template_loads > loads; }, 10000));
  // Back to the five built-ins, the count that template_from_spreadsheet starts from.
  QCOMPARE(tpl.tpl_tree->topLevelItemCount(), 5);
}

// The sheet's first row holds the field names, and the second has the word "正文" followed by the
// paragraphs of the body. The blanks around the second name are there to be trimmed.
void DocsPageTest::template_from_spreadsheet() {
  auto bytes = velso::test::python_workbook(R"(import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["姓名", " 身份证号 ", "住址"])
ws.append(["正文", "兹证明{{姓名}}（{{身份证号}}）住{{住址}}。", "特此证明。"])
wb.save(sys.argv[1])
)");
  // Without the interpreter or its library there is no workbook, and the test is skipped before a
  // page is opened.
  if (!bytes) QSKIP("no /usr/bin/python3 with openpyxl");
  auto page = open_templates();
  vc::DocsState& st = docs(*page);
  auto& tpl = page->state<vc::TemplatesState>();
  QVERIFY(tpl.tpl_tree->topLevelItemCount() >= 5);

  QTest::mouseClick(page->findChild<QPushButton*>("tpl_excel"), Qt::LeftButton);  // cancelled
  QVERIFY(!open_dialog(QStringLiteral("从表格创建模板")));
  // The file's name matters: without its ending it becomes the title of the new template.
  fx_.ui.file_to_open = QString::fromStdString(write_file(files_dir_, "低保证明.xlsx", *bytes));
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_excel"), Qt::LeftButton);
  QCOMPARE(fx_.ui.file_dialogs.back(), QStringLiteral("选择 Excel（第1行字段名）"));
  QDialog* dlg = open_dialog(QStringLiteral("从表格创建模板"));
  QVERIFY(dlg);
  QCoreApplication::processEvents();  // widgets added to a shown dialog are shown by a queued call
  QVERIFY(velso::testing::label_texts(dlg).contains(QStringLiteral("文件：低保证明.xlsx")));
  dlg->findChild<QLineEdit*>("tpl_excel_prefix")->setText(QStringLiteral("db-1"));
  int loads = st.template_loads;
  QTest::mouseClick(dlg->findChild<QPushButton*>("tpl_excel_create"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return st.template_loads > loads; }, 10000));
  QVERIFY(fx_.ui.has("完成", "已创建模板「低保证明」\n字段 3 个\n可在「模板管理」里改正文"));
  // Stays null when no template has the title, so the is_object check fails before the members are
  // read.
  json made = nullptr;
  for (const auto& t : st._docs_templates)
    if (t["title"] == "低保证明") made = t;
  QVERIFY(made.is_object());
  // The typed "db-1" is stored as "db1": the hyphen is dropped and the case is kept.
  QCOMPARE(made["prefix"].get<std::string>(), std::string("db1"));
  QCOMPARE(made["fields"][1]["label"].get<std::string>(), std::string("身份证号"));
  // The cells after the marker become lines of the body, joined by a line break, with their
  // placeholders unchanged.
  QCOMPARE(made["body"].get<std::string>(), std::string("兹证明{{姓名}}（{{身份证号}}）住{{住址}}。\n特此证明。"));
  QCOMPARE(tpl.tpl_tree->topLevelItemCount(), 6);

  // A file that is not a workbook is refused over the dialog, which stays open.
  fx_.ui.file_to_open = QString::fromStdString(write_file(files_dir_, "坏.xlsx", "not a workbook"));
  QTest::mouseClick(page->findChild<QPushButton*>("tpl_excel"), Qt::LeftButton);
  dlg = open_dialog(QStringLiteral("从表格创建模板"));
  // This counter also grows when an import fails, so it can be waited on here, where no template
  // load follows.
  int imports = tpl.imports;
  QTest::mouseClick(dlg->findChild<QPushButton*>("tpl_excel_create"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return tpl.imports > imports; }, 10000));
  QVERIFY(fx_.ui.has("失败", "无法读取 Excel，请上传 .xlsx"));
  QVERIFY(dlg->isVisible());
}

// A viewer can still see the form, the picker button and the state of the seal, but gets none of
// the listed buttons.
void DocsPageTest::viewer_gets_no_write_actions() {
  auto page = open_docs("viewer1", kPassword);
  // The search also finds hidden and disabled buttons, so these must not have been created at all;
  // greying them out would fail the test.
  for (const char* name : {"docs_upload_seal", "docs_issue_print", "docs_issue_draft", "docs_compose_print", "docs_delete",
                           "docs_edit", "docs_print", "tpl_new", "tpl_excel", "tpl_style", "tpl_delete"})
    QVERIFY2(!page->findChild<QPushButton*>(name), name);
  vc::DocsState& st = docs(*page);
  QVERIFY(QTest::qWaitFor([&] { return st.seal_loads > 0; }, 10000));
  // The expected text is taken from the server, because the seal is there if the first test has
  // run and missing if this test runs alone.
  QString seal = velso::truthy(api_get("/api/portal/docs/seal")["has_seal"]) ? QStringLiteral("印章：已上传 · 启用")
                                                                       : QStringLiteral("印章：未上传");
  QVERIFY(QTest::qWaitFor([&] { return st.seal_label->text() == seal; }, 10000));
  QCoreApplication::processEvents();
  QVERIFY(st.form_area->isVisibleTo(page.get()));
  QVERIFY(button_in(page.get(), QStringLiteral("从户籍选择")));
}

// The test class is declared in this source file, so the code that Qt's moc generates for it is
// included below, after the class is complete.
VELSO_QTEST_MAIN(DocsPageTest)
#include "docs_page_test.moc"
