// The ledger and reimbursement pages of an unlocked clerk against a real
// in-process server: entries typed and read back with their running
// balance, refusals before any request, bundles made and dissolved, steps
// on the first selected row, and a viewer clerk's page without writers.
#include <QtTest>

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/core/theme.hpp"
#include "client/pages/ledger/ledger_page.hpp"
#include "client/pages/reimburse/reimburse_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"
#include "tests/client_portal/portal_waits.hpp"

namespace vc = velso::client;
using velso::json;
using velso::testing::button_in;
using velso::testing::entry_in;
using velso::testing::open_dialog;
using velso::testing::shown_dialog;

namespace {
const char* kPassword = "pass-1234";
// One PIN serves both clerks, at the gate in open_on() and for the direct unlock in the viewer
// test.
const char* kPin = "1234";
}  // namespace

// Each page keeps a state object whose loads counter rises with every finished load. The tests
// wait for the next number after each action that reloads, so the numbers within a test form a
// chain: a step that loads once more shifts all that follow. Records stay in the shared database
// from test to test, and the first test needs an empty ledger, so the order of the slots matters.
class LedgerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void entries_typed_and_read_back_with_balance();
  void bundle_made_and_dissolved_by_retreat();
  void expense_items_dialog();
  void viewer_clerk_has_no_write_buttons();

 private:
  // The clerk's main page, unlocked through the gate, on that page kind.
  std::unique_ptr<vc::MainPage> open_on(const std::string& name, const std::string& kind);
  // The state type selects the page whose counter is read. A count already passed is accepted at
  // once, so callers must name the load they are waiting for. On a timeout QVERIFY leaves only
  // this helper; the failure is recorded but the calling test goes on.
  template <class State>
  void wait_load(vc::MainPage& m, int loads) {
    QVERIFY(QTest::qWaitFor([&] { return m.state<State>().loads >= loads; }, 10000));
  }
  QStringList row_texts(QTreeWidget* tree, int row);
  void select_rows(QTreeWidget* tree, const std::vector<int>& rows);

  velso::testing::RecordFixture fx_;
  // The page operations are shared by all main pages, so cleanup() puts this copy back after each
  // test.
  vc::MainPageOps saved_ops_;
};

void LedgerTest::initTestCase() {
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  vc::install_widget_rules();
  saved_ops_ = vc::MainPage::ops();
  // The two accounts differ only in role, so differences between their pages come from the right
  // to write.
  velso::testing::add_clerk(fx_, "clerk", kPassword, "staff", kPin);
  velso::testing::add_clerk(fx_, "viewer_clerk", kPassword, "viewer", kPin);
}

void LedgerTest::init() {
  fx_.ui.boxes.clear();
  // Questions are answered with no unless a test sets this to true, so a deletion needs a
  // deliberate yes.
  fx_.ui.answer = false;
}

// Dialogs are closed before the test's operations are replaced by the saved ones, with a short
// wait for work already queued.
void LedgerTest::cleanup() {
  velso::testing::close_dialogs();
  QTest::qWait(20);
  vc::MainPage::ops() = saved_ops_;
}

void LedgerTest::cleanupTestCase() {
  QTest::qWait(300);
  fx_.srv.reset();
}

// Signs in, passes the PIN gate and leaves the page on the wanted kind. It does not wait for the
// page's data; callers do that with wait_load().
std::unique_ptr<vc::MainPage> LedgerTest::open_on(const std::string& name, const std::string& kind) {
  auto page = fx_.open(name, kPassword);
  QTest::qWait(20);  // the start-up timer runs (this suite installs no workbench)
  // Armed before show_kind() below brings up the gate, so a handler is already waiting to type the
  // PIN when the dialog appears.
  auto gate = velso::testing::when_open(QStringLiteral("二次密码登录"), [](QDialog* d) {
    entry_in(d, "portal_unlock_pin")->setText(QString::fromLatin1(kPin));
    button_in(d, QStringLiteral("进入"))->click();
  });
  page->show_kind(kind);
  return page;
}

// Returns the cells as shown, from left to right. A row past the end gives an empty list, so a
// comparison fails with a readable message instead of touching a null item.
QStringList LedgerTest::row_texts(QTreeWidget* tree, int row) {
  QStringList out;
  if (row >= tree->topLevelItemCount()) return out;
  for (int c = 0; c < tree->columnCount(); ++c) out << tree->topLevelItem(row)->text(c);
  return out;
}

// Replaces the selection. The rows must exist, because topLevelItem() returns null for others. The
// order in the list is the order of selecting, which the bundle test uses.
void LedgerTest::select_rows(QTreeWidget* tree, const std::vector<int>& rows) {
  tree->clearSelection();
  for (int r : rows) tree->topLevelItem(r)->setSelected(true);
}

void LedgerTest::entries_typed_and_read_back_with_balance() {
  // Fixes the client's day, from which the month filter and the date in a new entry are filled in.
  fx_.ui.fixed_now = QDateTime(QDate(2026, 6, 15), QTime(10, 0));
  auto page = open_on("clerk", "ledger");
  QCOMPARE(page->current_kind, std::string("ledger"));
  wait_load<vc::LedgerState>(*page, 1);
  auto& st = page->state<vc::LedgerState>();
  QCOMPARE(st.month->text(), QStringLiteral("2026-06"));
  QCOMPARE(st.balance_label->text(), QStringLiteral("资金结余 ¥0.00"));
  QVERIFY(st.balance_label->styleSheet().contains(vc::css(vc::C.accent)));

  // An income typed into the dialog.
  page->findChild<QPushButton*>("ledger_income")->click();
  QDialog* d = shown_dialog(QStringLiteral("记收入"));
  QVERIFY(d);
  QCOMPARE(entry_in(d, "ledger_form_record_date")->text(), QStringLiteral("2026-06-15"));
  entry_in(d, "ledger_form_amount")->setText(QStringLiteral("12345.5"));
  // The blanks around the note are typed on purpose: the row read back further down has none.
  entry_in(d, "ledger_form_note")->setText(QStringLiteral(" 上级拨款 "));
  button_in(d, QStringLiteral("保存"))->click();
  wait_load<vc::LedgerState>(*page, 2);
  QCOMPARE(st.balance_label->text(), QStringLiteral("资金结余 ¥12,345.50"));
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已保存账目")));
  velso::testing::box_shot(page.get(), fx_.ui.boxes.back(), "ledger_saved");

  // Letters and non-finite amounts are refused before any request.
  page->findChild<QPushButton*>("ledger_expense")->click();
  d = shown_dialog(QStringLiteral("记支出"));
  entry_in(d, "ledger_form_note")->setText(QStringLiteral("修路"));
  // Besides plain letters these are forms that common number parsers accept: not-a-number,
  // infinity, overflow, hexadecimal and exponent. The last two have a minus sign and a comma that
  // does not part off three digits.
  for (const char* bad : {"abc", "nan", "inf", "1e400", "0x1A", "1e3", "-20", "1,00"}) {
    // Cleared for each value, so that every one must produce its own refusal.
    fx_.ui.boxes.clear();
    entry_in(d, "ledger_form_amount")->setText(QString::fromLatin1(bad));
    button_in(d, QStringLiteral("保存"))->click();
    QVERIFY2(fx_.ui.find(QStringLiteral("失败")), bad);
    QVERIFY(d->isVisible());
  }
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("金额请填写数字"));
  entry_in(d, "ledger_form_amount")->setText(QStringLiteral("0x1A"));
  velso::testing::box_shot(d, fx_.ui.boxes.back(), "ledger_amount_refused");
  // Only the income is stored, so none of the refused amounts reached the table.
  QCOMPARE(fx_.count("ledger_records"), 1LL);
  // A server refusal keeps the dialog open; then the expense goes in.
  entry_in(d, "ledger_form_amount")->setText(QString());
  button_in(d, QStringLiteral("保存"))->click();
  // An empty amount is not caught as a wrong number; it gets a different message, about the value
  // having to be above zero.
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("金额必须大于 0"));
  // Blanks at the ends and a comma that parts off three digits are accepted, so this counts as
  // 20000.
  entry_in(d, "ledger_form_amount")->setText(QStringLiteral(" 20,000 "));
  button_in(d, QStringLiteral("保存"))->click();
  wait_load<vc::LedgerState>(*page, 3);
  // 12,345.50 less 20,000.00 leaves -7,654.50. The balance may fall below zero, and its label then
  // changes from the accent colour to another.
  QCOMPARE(st.balance_label->text(), QStringLiteral("资金结余 ¥-7,654.50"));
  QVERIFY(st.balance_label->styleSheet().contains(QStringLiteral("#8B3A3A"), Qt::CaseInsensitive));
  QCOMPARE(st.month_label->text(), QStringLiteral("本月收入 ¥12,345.50 · 支出 ¥20,000.00 · 2 笔"));
  // The expense, entered last, stands first, and the balance column holds the sum after that
  // entry. The income below it has the same date and still shows 12,345.50, the balance before the
  // expense.
  QCOMPARE(row_texts(st.tree_ledger, 0).mid(2),
           (QStringList{QStringLiteral("支出"), QStringLiteral("修路"), QStringLiteral("20,000.00"),
                        QStringLiteral("-7,654.50")}));
  QCOMPARE(row_texts(st.tree_ledger, 1).mid(1),
           (QStringList{QStringLiteral("2026-06-15"), QStringLiteral("收入"), QStringLiteral("上级拨款"),
                        QStringLiteral("12,345.50"), QStringLiteral("12,345.50")}));

  // An older month: nothing in it; the cleared month shows the whole ledger.
  velso::testing::RecordFixture* fx = &fx_;
  // Posted past the page, which does not learn of it until the query button loads again.
  fx->last_api().post("/api/portal/ledger/records",
                      json{{"type", "income"}, {"amount", 100}, {"record_date", "2025-01-02"}, {"note", "旧账"}});
  st.month->setText(QString());
  page->findChild<QPushButton*>("ledger_query")->click();
  wait_load<vc::LedgerState>(*page, 4);
  // The old 100 is now included: 12,345.50 + 100 = 12,445.50. The label keeps its wording for a
  // month although the whole ledger is summed.
  QCOMPARE(st.month_label->text(), QStringLiteral("本月收入 ¥12,445.50 · 支出 ¥20,000.00 · 3 笔"));
  st.type->setCurrentText(QStringLiteral("收入"));
  page->findChild<QPushButton*>("ledger_query")->click();
  wait_load<vc::LedgerState>(*page, 5);
  QCOMPARE(st.tree_ledger->topLevelItemCount(), 2);
  // A month without entries says so instead of a blank table.
  auto* hint = st.tree_ledger->viewport()->findChild<QLabel*>("emptyHint");
  QVERIFY(hint && !hint->isVisible());
  // The income filter is still set; only the month changes, to one without entries.
  st.month->setText(QStringLiteral("2030-01"));
  page->findChild<QPushButton*>("ledger_query")->click();
  wait_load<vc::LedgerState>(*page, 6);
  QCOMPARE(st.tree_ledger->topLevelItemCount(), 0);
  QVERIFY(hint->isVisible());
  QCOMPARE(hint->text(), QStringLiteral("没有记录"));
  velso::testing::screen_shot("ledger_empty_list");
  st.month->setText(QString());
  page->findChild<QPushButton*>("ledger_query")->click();
  wait_load<vc::LedgerState>(*page, 7);
  QVERIFY(!hint->isVisible());

  // Edit the first row, then delete it after the confirmation.
  select_rows(st.tree_ledger, {0});
  vc::edit_ledger_selected(*page);
  d = shown_dialog(QStringLiteral("修改账目"));
  QVERIFY(d);
  QCOMPARE(entry_in(d, "ledger_form_note")->text(), QStringLiteral("旧账"));
  entry_in(d, "ledger_form_amount")->setText(QStringLiteral("150"));
  button_in(d, QStringLiteral("保存"))->click();
  wait_load<vc::LedgerState>(*page, 8);
  // Raising 100 to 150 moves the balance from -7,554.50 to -7,504.50. The expense is counted
  // although the filter hides it, so the balance does not depend on what is listed.
  QCOMPARE(st.balance_label->text(), QStringLiteral("资金结余 ¥-7,504.50"));
  select_rows(st.tree_ledger, {0});
  fx_.ui.answer = true;
  vc::delete_ledger_selected(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("确认"), QStringLiteral("删除「旧账」？")));
  QCOMPARE(fx_.ui.find(QStringLiteral("确认"))->kind, QStringLiteral("ask_no_default"));  // "否" is the default
  velso::testing::box_shot(page.get(), *fx_.ui.find(QStringLiteral("确认")), "ledger_delete_asks");
  wait_load<vc::LedgerState>(*page, 9);
  QCOMPARE(st.tree_ledger->topLevelItemCount(), 1);
  // Without a selection the user gets a message and no question, although the answer is still set
  // to yes.
  st.tree_ledger->clearSelection();
  vc::delete_ledger_selected(*page);
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("请先选择一笔账"));
}

void LedgerTest::bundle_made_and_dissolved_by_retreat() {
  // The server runs in this process, so its clock is fixed as well as the client's. The invoice
  // and payment days expected below rely on both standing on the same day.
  velso::test::FixedClock clock("2026-06-15 10:00:00");
  fx_.ui.fixed_now = QDateTime(QDate(2026, 6, 15), QTime(10, 0));
  auto page = open_on("clerk", "reimburse");
  QCOMPARE(page->current_kind, std::string("reimburse"));
  wait_load<vc::ReimburseState>(*page, 1);
  auto& st = page->state<vc::ReimburseState>();

  // Three pending records, the first through the dialog (a new category is made).
  page->findChild<QPushButton*>("reimburse_add")->click();
  QDialog* d = shown_dialog(QStringLiteral("登待报账"));
  QVERIFY(d);
  d->findChild<QComboBox*>("reimburse_form_category")->setCurrentText(QStringLiteral("办公用品"));
  entry_in(d, "reimburse_form_amount")->setText(QStringLiteral("1200"));
  entry_in(d, "reimburse_form_summary")->setText(QStringLiteral("打印纸"));
  button_in(d, QStringLiteral("保存"))->click();
  wait_load<vc::ReimburseState>(*page, 2);
  QVERIFY2(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已登记到「待报账」：办公用品 1200.00 元")),
           qPrintable(fx_.ui.last_text()));
  velso::testing::box_shot(page.get(), fx_.ui.boxes.back(), "reimburse_saved");
  // Made directly through the API, so the page needs one query to show them. Their summaries
  // differ but the category is the same, which lets the bundle dialog suggest it.
  for (const char* what : {"墨盒", "订书机"})
    fx_.last_api().post("/api/portal/reimburse/records", json{{"occur_date", "2026-06-10"},
                                                               {"category", "办公用品"},
                                                               {"amount", 300.25},
                                                               {"summary", what}});
  page->findChild<QPushButton*>("reimburse_query")->click();
  wait_load<vc::ReimburseState>(*page, 3);
  QCOMPARE(st.tree_reimburse->topLevelItemCount(), 3);
  // 1,200.00 + 2 x 300.25 = 1,800.50.
  QCOMPARE(st._reimburse_kpi["pending"]->text(), QStringLiteral("3 笔 · ¥1,800.50"));

  // Fewer than two rows: refused on the client.
  select_rows(st.tree_reimburse, {0});
  vc::reimburse_bundle_selected(*page);
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("请至少勾选两条待报账再组合开票"));

  // Two rows combined from the page; the page moves to 已开票 with the bundle marked.
  select_rows(st.tree_reimburse, {0, 2});
  // Rows that do not adjoin are taken, which leaves the middle record pending by itself.
  vc::reimburse_bundle_selected(*page);
  d = shown_dialog(QStringLiteral("组合开票"));
  QVERIFY(d);
  QVERIFY(velso::testing::label_texts(d).contains(QStringLiteral("已选 2 条，填写汇总费用项")));
  QCOMPARE(d->findChild<QComboBox*>("reimburse_bundle_category")->currentText(), QStringLiteral("办公用品"));
  button_in(d, QStringLiteral("确认组合"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已组合开票，进入已开票")));
  wait_load<vc::ReimburseState>(*page, 4);
  QCOMPARE(st.seg->value(), QStringLiteral("已开票"));
  QCOMPARE(st._reimburse_status, std::string("invoiced"));
  // The bundle stands as one row; the two records inside it are not listed beside it.
  QCOMPARE(st.tree_reimburse->topLevelItemCount(), 1);
  QCOMPARE(row_texts(st.tree_reimburse, 0).at(6), QStringLiteral("汇总"));
  // Column 5 shows a day that depends on the status. Here it is the day of invoicing, not the
  // 2026-06-10 on which the posted records occurred.
  QCOMPARE(row_texts(st.tree_reimburse, 0).at(5), QStringLiteral("2026-06-15"));

  // Combining from 已开票 is refused before any request.
  QTreeWidgetItem* extra = new QTreeWidgetItem(st.tree_reimburse, QStringList{QStringLiteral("x")});
  select_rows(st.tree_reimburse, {0, 1});
  vc::reimburse_bundle_selected(*page);
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("请在「待报账」页签多选后组合"));
  delete extra;

  // A retreat dissolves the bundle back into its pending records.
  select_rows(st.tree_reimburse, {0});
  // The retreat goes through only with a yes to its question.
  fx_.ui.answer = true;
  vc::reimburse_retreat_selected(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已退回「待报账」")));
  wait_load<vc::ReimburseState>(*page, 5);
  QCOMPARE(st.tree_reimburse->topLevelItemCount(), 0);
  vc::_reimburse_goto(*page, "pending");
  wait_load<vc::ReimburseState>(*page, 6);
  QCOMPARE(st.seg->value(), QStringLiteral("待报账"));
  // Both records from the bundle are back beside the one that was left out.
  QCOMPARE(st.tree_reimburse->topLevelItemCount(), 3);

  // Next step with several rows selected moves only the first in display order.
  QString first = row_texts(st.tree_reimburse, 1).at(0);
  // The lower row is selected first on purpose: if the order of selecting counted, row 2 would
  // move instead of row 1.
  select_rows(st.tree_reimburse, {2, 1});
  vc::reimburse_advance_selected(*page);
  QVERIFY(fx_.ui.has(QStringLiteral("完成"), QStringLiteral("已进入「已开票」")));
  wait_load<vc::ReimburseState>(*page, 7);
  // The first count shows that a single record moved, the second that it is the one noted from row
  // 1.
  QCOMPARE(fx_.count("reimburse_records", "status='invoiced'"), 1LL);
  QCOMPARE(fx_.count("reimburse_records", "status='invoiced' AND id=%s", {first.toLongLong()}), 1LL);

  // Advanced to 已支付, the cell opens its segment with paid_at as the day.
  for (int i = 0; i < 3; ++i)
    fx_.last_api().post("/api/portal/reimburse/records/" + first.toStdString() + "/advance", json::object());
  auto* cell = page->findChild<QWidget*>("reimburse_cell_paid");
  QTest::mouseClick(cell, Qt::LeftButton);
  wait_load<vc::ReimburseState>(*page, 8);
  QCOMPARE(st.seg->value(), QStringLiteral("已支付"));
  QCOMPARE(st.tree_reimburse->topLevelItemCount(), 1);
  QCOMPARE(row_texts(st.tree_reimburse, 0).at(5), QStringLiteral("2026-06-15"));

  // A paid record's form keeps date, category and amount fixed.
  select_rows(st.tree_reimburse, {0});
  vc::edit_reimburse_selected(*page);
  d = shown_dialog(QStringLiteral("修改报账"));
  QVERIFY(d);
  QVERIFY(!entry_in(d, "reimburse_form_amount")->isEnabled());
  QVERIFY(!d->findChild<QComboBox*>("reimburse_form_category")->isEnabled());
  QVERIFY(entry_in(d, "reimburse_form_note")->isEnabled());
  entry_in(d, "reimburse_form_note")->setText(QStringLiteral("已付"));
  button_in(d, QStringLiteral("保存"))->click();
  wait_load<vc::ReimburseState>(*page, 9);
  // Only the start is compared, because what follows depends on which record stood in row 1.
  QVERIFY2(fx_.ui.last_text().startsWith(QStringLiteral("已保存修改：办公用品 ")), qPrintable(fx_.ui.last_text()));
}

void LedgerTest::expense_items_dialog() {
  auto page = open_on("clerk", "reimburse");
  wait_load<vc::ReimburseState>(*page, 1);
  auto& st = page->state<vc::ReimburseState>();
  page->findChild<QPushButton*>("reimburse_categories")->click();
  QDialog* d = shown_dialog(QStringLiteral("费用项设置"));
  QVERIFY(d);
  QTest::qWait(20);  // the dialog settles before the clerk types
  auto* table = d->findChild<QTreeWidget*>("reimburse_cat_table");
  // Counted relative to what is there, since earlier tests may have added items.
  int before = table->topLevelItemCount();
  entry_in(d, "reimburse_cat_name")->setText(QStringLiteral(" 基建工程 "));
  d->findChild<QCheckBox*>("reimburse_cat_project")->setChecked(true);
  button_in(d, QStringLiteral("添加"))->click();
  QCOMPARE(table->topLevelItemCount(), before + 1);
  QVERIFY(entry_in(d, "reimburse_cat_name")->text().isEmpty());
  // The new item is looked up by name, so its place in the list does not matter. The name is found
  // without the blanks that were typed.
  int row = -1;
  for (int i = 0; i < table->topLevelItemCount(); ++i)
    if (table->topLevelItem(i)->text(1) == QStringLiteral("基建工程")) row = i;
  QVERIFY(row >= 0);
  QCOMPARE(table->topLevelItem(row)->text(2), QStringLiteral("是"));
  // The names the page keeps for its forms are updated as well, with the new one in them exactly
  // once.
  QVERIFY(std::count(st._reimburse_cat_names.begin(), st._reimburse_cat_names.end(), "基建工程") == 1);
  QVERIFY(!d->findChild<QCheckBox*>("reimburse_cat_project")->isChecked());

  // Everything is saved as it is added: Escape closes without asking.
  size_t asked = fx_.ui.boxes.size();
  QTest::keyClick(entry_in(d, "reimburse_cat_name"), Qt::Key_Escape);
  QTRY_VERIFY(!d->isVisible());
  QCOMPARE(fx_.ui.boxes.size(), asked);

  // A record of an item that needs a project is refused by the server, over the form.
  vc::reimburse_form(*page);
  QDialog* form = shown_dialog(QStringLiteral("登待报账"));
  form->findChild<QComboBox*>("reimburse_form_category")->setCurrentText(QStringLiteral("基建工程"));
  // Two refusals in turn: a wrong number is reported first, and once the amount is valid the
  // missing project is. The form stays open with its input through both.
  entry_in(form, "reimburse_form_amount")->setText(QStringLiteral("0x1A"));
  button_in(form, QStringLiteral("保存"))->click();
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("金额请填写数字"));
  entry_in(form, "reimburse_form_amount")->setText(QStringLiteral("50"));
  button_in(form, QStringLiteral("保存"))->click();
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("该费用项需关联项目。项目资料库尚未完善，暂不能报账。"));
  QVERIFY(form->isVisible());
  form->close();

  // Deleting asks first; nothing happens without a selection.
  vc::reimburse_categories_dialog(*page);
  d = shown_dialog(QStringLiteral("费用项设置"));
  table = d->findChild<QTreeWidget*>("reimburse_cat_table");
  size_t boxes = fx_.ui.boxes.size();
  button_in(d, QStringLiteral("删除选中"))->click();
  QCOMPARE(fx_.ui.boxes.size(), boxes);
  // Sets the state of every row, so only the new item is selected whatever was selected before.
  for (int i = 0; i < table->topLevelItemCount(); ++i)
    table->topLevelItem(i)->setSelected(table->topLevelItem(i)->text(1) == QStringLiteral("基建工程"));
  fx_.ui.answer = true;
  button_in(d, QStringLiteral("删除选中"))->click();
  QVERIFY(fx_.ui.has(QStringLiteral("确认"), QStringLiteral("删除该费用项？")));
  QCOMPARE(fx_.ui.find(QStringLiteral("确认"))->kind, QStringLiteral("ask_no_default"));
  // The list is back to its first length, and the next check confirms that the row is gone from
  // the table too.
  QCOMPARE(table->topLevelItemCount(), before);
  QCOMPARE(fx_.count("reimburse_categories", "name=%s", {std::string("基建工程")}), 0LL);

  // With no item left the list says where one is added.
  d->close();
  {
    // The deletion must be committed before the dialog opens again, or the server's own connection
    // would still see the items. The block ends the use of this connection first.
    auto c = fx_.srv->connect();
    c->exec("DELETE FROM reimburse_categories", {});
    c->commit();
  }
  vc::reimburse_categories_dialog(*page);
  d = shown_dialog(QStringLiteral("费用项设置"));
  table = d->findChild<QTreeWidget*>("reimburse_cat_table");
  QCOMPARE(table->topLevelItemCount(), 0);
  auto* hint = table->viewport()->findChild<QLabel*>("emptyHint");
  QVERIFY(hint && hint->isVisible());
  QCOMPARE(hint->text(), QStringLiteral("还没有费用项：在下方填写名称，再点「添加」"));
  velso::testing::screen_shot("reimburse_categories_empty");
}

void LedgerTest::viewer_clerk_has_no_write_buttons() {
  // One entry of the shared ledger, made by a clerk who may write.
  vc::Api writer(fx_.base);
  writer.set_token(writer.post("/api/login", json{{"username", "clerk"}, {"password", kPassword}})["token"].get<std::string>());
  writer.set_portal_unlock(writer.post("/api/portal/auth/unlock", json{{"pin", kPin}})["unlock_token"].get<std::string>());
  writer.post("/api/portal/ledger/records",
              json{{"type", "expense"}, {"amount", 8}, {"record_date", "2026-06-01"}, {"note", "茶叶"}});
  auto page = open_on("viewer_clerk", "ledger");
  QCOMPARE(page->current_kind, std::string("ledger"));
  wait_load<vc::LedgerState>(*page, 1);
  // The buttons must be absent from the page, not merely disabled.
  for (const char* name : {"ledger_delete", "ledger_edit", "ledger_expense", "ledger_income"})
    QVERIFY2(!page->findChild<QPushButton*>(name), name);
  auto& st = page->state<vc::LedgerState>();
  QVERIFY(st.tree_ledger->topLevelItemCount() > 0);
  // Double-click opens the dialog; the server refuses the save.
  emit st.tree_ledger->itemDoubleClicked(st.tree_ledger->topLevelItem(0), 0);
  QDialog* d = shown_dialog(QStringLiteral("修改账目"));
  QVERIFY(d);
  button_in(d, QStringLiteral("保存"))->click();
  QCOMPARE(fx_.ui.last_text(), QStringLiteral("只读账号无写权限"));
  velso::testing::close_dialogs();

  // No handler for the gate is armed this time: the unlock made in open_on() still holds for the
  // second page. That page has its own load counter, which starts from the beginning.
  page->show_kind("reimburse");
  wait_load<vc::ReimburseState>(*page, 1);
  for (const char* name : {"reimburse_delete", "reimburse_edit", "reimburse_retreat", "reimburse_advance",
                           "reimburse_bundle", "reimburse_categories", "reimburse_add"})
    QVERIFY2(!page->findChild<QPushButton*>(name), name);
}

VELSO_QTEST_MAIN(LedgerTest)
#include "ledger_test.moc"
