// The civil pages against a real in-process server: a civil register's
// generic list, the certificate archive's category filter and owners, the
// one-card page's status buttons, and a benefit registered from the person
// card, a card added from a resident and edited; with the picker's line
// rule and the benefit label table.
#include <QtTest>

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QPushButton>
#include <QTreeWidget>

#include "util/clock.hpp"
#include "client/core/theme.hpp"
#include "client/pages/cert_archive/cert_archive_page.hpp"
#include "client/pages/onecards/onecards_page.hpp"
#include "client/pages/onecards/onecards_rules.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";

// Reads one column from top to bottom, so comparing it with a list checks the number and order of
// the rows as well as their text.
QStringList column(QTreeWidget* tree, int col) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(col);
  return out;
}

}  // namespace

// There is no init here: each test that needs a page opens it itself, and the table tests run
// without one. Rows persist between tests, so the order of the slots matters:
// status_button_filters expects exactly its own three cards and has to run before
// add_from_resident_and_edit adds more.
class CivilPagesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();
  void cleanupTestCase();

  void benefit_codes_data();
  void benefit_codes();
  void picker_lines_data();
  void picker_lines();
  void civil_list_loads();
  void archive_category_and_owner();
  void status_button_filters();
  void benefit_from_the_card();
  void add_from_resident_and_edit();

 private:
  vt::RecordFixture fx_;
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  long long household_ = 0, resident_ = 0;
};

void CivilPagesTest::initTestCase() {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  long long group = fx_.insert("village_groups", {{"name", "1组"}});
  household_ = fx_.insert("households", {{"household_no", "H1"}, {"head_name", "王大"}, {"group_id", group}});
  // Her name differs on purpose from the household's head_name, so a list that shows the wrong one
  // of the two is noticed.
  resident_ = fx_.insert("residents", {{"name", "李秀英"}, {"household_id", household_}, {"relation", "户主"},
                                       {"gender", "女"}, {"id_card", "430102196207121222"}});
  saved_ops_ = vc::MainPage::ops();
}

// The dialogs and the page go before the hooks are restored, as they may still use them. The
// recorded boxes are cleared last, so a message from one test cannot satisfy a check in the next.
// After a table test page_ is null and the reset does nothing.
void CivilPagesTest::cleanup() {
  vt::close_dialogs();
  QTest::qWait(50);
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
  fx_.ui.boxes.clear();
}

void CivilPagesTest::cleanupTestCase() {
  QTest::qWait(300);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

void CivilPagesTest::benefit_codes_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("code");
  const char* rows[][2] = {{"低保", "dibao"},           {"特困救助", "tekun"},          {"种田补贴", "farm_subsidy"},
                           {"退役军人优待", "veteran"}, {"残疾人保障", "disabled"},     {"护理补贴", "disabled_nursing"},
                           {"生活补贴", "disabled_living"}, {"党内身份", "party"},      {"一卡通", "head_card"},
                           {"户主一卡通", "head_card"}, {"其他待遇", "other"},          {"慰问金", "other"},
                           {"", "other"}};
  // The row with an empty label needs a tag of its own to be readable in the results. It and "慰问金"
  // check the fallback: a label outside the table becomes "other" instead of failing.
  for (auto& r : rows) QTest::newRow(r[0][0] ? r[0] : "blank") << QString::fromUtf8(r[0]) << QString::fromUtf8(r[1]);
}

void CivilPagesTest::benefit_codes() {
  QFETCH(QString, label);
  QFETCH(QString, code);
  QCOMPARE(QString::fromStdString(vc::onecards::benefit_code(label.toStdString())), code);
}

void CivilPagesTest::picker_lines_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<int>("position");  // -1: refused
  // A round trip: the line is made by picker_line and read back by picked_position. The position 3
  // and the id 42 differ, so taking the wrong number from the line would show.
  QTest::newRow("made line") << QString::fromStdString(vc::onecards::picker_line(
                                    3, json{{"id", 42}, {"name", "张三"}, {"id_card", "4301"}, {"phone", "138"}}))
                             << 3;
  QTest::newRow("indented") << "  [0] #1 甲" << 0;
  QTest::newRow("no bracket") << "#1 甲" << -1;
  QTest::newRow("empty") << "" << -1;
  QTest::newRow("not a number") << "[x] #1" << -1;
  QTest::newRow("unclosed") << "[12 #1" << -1;
  QTest::newRow("negative") << "[-1] #1" << -1;
}

void CivilPagesTest::picker_lines() {
  QFETCH(QString, line);
  QFETCH(int, position);
  auto pos = vc::onecards::picked_position(line.toStdString());
  // No value is turned into -1 to match the table. The row "[-1] #1" therefore expects a refusal,
  // not a position of minus one.
  QCOMPARE(pos ? int(*pos) : -1, position);
  // The tag is wrapped in a QByteArray to compare the text; two plain C strings would compare by
  // address.
  if (QTest::currentDataTag() == QByteArray("made line")) QCOMPARE(line, QStringLiteral("[3] #42 张三 4301 138"));
}

void CivilPagesTest::civil_list_loads() {
  page_ = fx_.open("admin", kAdmin);
  // Sent through the API with nothing but the resident's id, so the name checked below has to come
  // from the resident's own record.
  auto r = fx_.last_api().post("/api/shidu_elderly", json{{"resident_id", resident_}});
  QVERIFY(r.contains("id"));
  page_->show_kind("shidu_elderly");
  // The null check comes first because the list page may not exist yet on the early tries.
  QTRY_VERIFY(page_->list_page("shidu_elderly") && page_->list_page("shidu_elderly")->last_items().size() == 1);
  QCOMPARE(QString::fromStdString(page_->list_page("shidu_elderly")->last_items()[0]["name"].get<std::string>()),
           QStringLiteral("李秀英"));
  QVERIFY(fx_.ui.boxes.empty());
}

void CivilPagesTest::archive_category_and_owner() {
  auto attach = [&](const char* type, long long id, const char* cat, const char* file) {
    return fx_.insert("attachments", {{"entity_type", type}, {"entity_id", id}, {"category", cat}, {"file_name", file},
                                      {"stored_name", "x"}, {"created_at", "2026-06-01 08:00:00"}});
  };
  attach("resident", resident_, "身份证", "front.png");
  // Added second with the same created_at as the first, yet expected in the top row, so the list
  // must put the later of two equal times first.
  long long book = attach("household", household_, "户口本", "book.png");
  page_ = fx_.open("admin", kAdmin);
  auto& st = page_->state<vc::CertArchiveState>();
  page_->show_kind("cert_archive");
  QTRY_VERIFY(st.loads >= 1);
  auto* tree = page_->findChild<QTreeWidget*>("tree_cert_archive");
  QVERIFY(tree);
  QCOMPARE(tree->topLevelItemCount(), 2);
  // The household's attachment shows its head and its owner.
  QTreeWidgetItem* row = tree->topLevelItem(0);
  QCOMPARE(row->data(0, Qt::UserRole).toLongLong(), book);
  QCOMPARE(row->text(1), QStringLiteral("王大"));
  QCOMPARE(row->text(4), QStringLiteral("户籍户#%1").arg(household_));

  st.category->setCurrentText(QStringLiteral("身份证"));
  // Taken before the click, so the wait below ends on a load caused by this query and not on the
  // one from opening the page.
  const int before = st.loads;
  page_->findChild<QPushButton*>("cert_archive_query")->click();
  QTRY_VERIFY(st.loads > before);
  QCOMPARE(column(tree, 2), QStringList{QStringLiteral("身份证")});
  QCOMPARE(column(tree, 4), QStringList{QStringLiteral("居民#%1").arg(resident_)});
  // Checked while the filter is on: narrowing the list to one category must not shrink the
  // choices.
  QCOMPARE(st.category->count(), 9);

  // View hands the selected item to the attachment viewer.
  std::vector<std::pair<long long, std::string>> viewed;
  vc::MainPage::ops().preview_attachment.replace(
      [&](vc::MainPage&, long long id, const std::string& name) { viewed.emplace_back(id, name); });
  // The first click must find nothing selected, so that it ends in the prompt and does not reach
  // the viewer hook; the size of one further down confirms that.
  tree->clearSelection();
  page_->findChild<QPushButton*>("cert_archive_view")->click();
  QVERIFY(fx_.ui.has("提示", "请先选择一条证件"));
  tree->topLevelItem(0)->setSelected(true);
  page_->findChild<QPushButton*>("cert_archive_view")->click();
  QCOMPARE(viewed.size(), size_t(1));
  QCOMPARE(QString::fromStdString(viewed[0].second), QStringLiteral("front.png"));
}

void CivilPagesTest::status_button_filters() {
  fx_.insert("head_onecards", {{"head_name", "甲"}, {"status", "正常"}, {"card_no", "1"}});
  // The stored status "未发卡" is counted and filtered as "未登记", which is why that button reads 1 and
  // leads to this row. The missing card_no also makes the list fall back to bank_account, 622.
  fx_.insert("head_onecards", {{"head_name", "乙"}, {"status", "未发卡"}, {"bank_account", "622"}});
  fx_.insert("head_onecards", {{"head_name", "丙"}, {"status", "挂失"}});
  page_ = fx_.open("admin", kAdmin);
  auto& st = page_->state<vc::HeadCardState>();
  page_->show_kind("head_card");
  QTRY_VERIFY(st.loads >= 1);
  auto* tree = page_->findChild<QTreeWidget*>("tree_head_card");
  QCOMPARE(tree->topLevelItemCount(), 3);
  QCOMPARE(st.head_card_summary_lbl->text(), QStringLiteral("共 3 人"));
  // The account stored only as bank_account shows in the account column.
  QVERIFY(column(tree, 5).contains(QStringLiteral("622")));
  auto* unsent = page_->findChild<QPushButton*>(QStringLiteral("head_card_status_未登记"));
  QVERIFY(unsent);
  QCOMPARE(unsent->text(), QStringLiteral("未登记 1"));
  // One click has to do three things: set the status box, reload the list and bring the summary
  // from 3 down to 1. Each is retried because the load ends later.
  unsent->click();
  QTRY_COMPARE(st.head_card_status->currentText(), QStringLiteral("未登记"));
  QTRY_COMPARE(tree->topLevelItemCount(), 1);
  QCOMPARE(tree->topLevelItem(0)->text(2), QStringLiteral("乙"));
  QTRY_COMPARE(st.head_card_summary_lbl->text(), QStringLiteral("共 1 人"));
}

void CivilPagesTest::benefit_from_the_card() {
  page_ = fx_.open("admin", kAdmin);
  page_->open_resident_card(resident_);
  const QString title = QStringLiteral("人员卡片 · 李秀英");
  QTRY_VERIFY(vt::open_dialog(title));
  // A guarded pointer, because the card is expected to be destroyed after the save; it then turns
  // null, while a plain pointer would dangle.
  QPointer<QDialog> card = vt::open_dialog(title);
  QPushButton* button = nullptr;
  QTRY_VERIFY((button = vt::button_in(card, "登记待遇")));
  button->click();
  QTRY_VERIFY(vt::open_dialog("登记待遇"));
  QDialog* form = vt::open_dialog("登记待遇");
  QCOMPARE(form->findChild<QLineEdit*>("entry_name")->text(), QStringLiteral("李秀英"));
  QCOMPARE(form->findChild<QComboBox*>("benefit_type")->currentText(), QStringLiteral("其他待遇"));
  form->findChild<QComboBox*>("benefit_type")->setCurrentText(QStringLiteral("退役军人优待"));
  form->findChild<QLineEdit*>("entry_category")->setText(QStringLiteral("慰问金"));
  // A year that is not a number keeps the dialog open.
  form->findChild<QLineEdit*>("entry_year")->setText(QStringLiteral("二〇二六"));
  form->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("失败", "年度须为整数"));
  QVERIFY(vt::open_dialog("登记待遇"));
  form->findChild<QLineEdit*>("entry_year")->setText(QString());
  // A C-style number parser would accept this as hexadecimal 26, so the test makes sure an amount
  // has to be written as a plain decimal.
  form->findChild<QLineEdit*>("entry_amount")->setText(QStringLiteral("0x1A"));
  form->findChild<QPushButton*>("save_btn")->click();
  QVERIFY(fx_.ui.has("失败", "金额请填写数字"));
  form->findChild<QLineEdit*>("entry_amount")->setText(QStringLiteral("1,200"));
  // An end before the start names both fields and sends nothing.
  form->findChild<QLineEdit*>("entry_start_date")->setText(QStringLiteral("2026-03-01"));
  form->findChild<QLineEdit*>("entry_end_date")->setText(QStringLiteral("2026-02-01"));
  form->findChild<QPushButton*>("save_btn")->click();
  QVERIFY2(fx_.ui.has("提示", "「结束日期」不能早于「开始日期」"), qPrintable(fx_.ui.last_text()));
  // Three saves were refused up to here, for the year, the amount and the dates, and none of them
  // may have left a row behind.
  QCOMPARE(fx_.count("resident_benefits", "resident_id=%s", {resident_}), 0LL);
  // Clearing the end date makes the form valid, and the empty field has to be stored as null, not
  // as an empty string. The amount "1,200" stays in the form and must arrive as 1200.
  form->findChild<QLineEdit*>("entry_end_date")->setText(QString());
  form->findChild<QPushButton*>("save_btn")->click();
  QTRY_VERIFY(fx_.ui.has("完成", "已登记待遇"));
  QTRY_VERIFY(!card);

  auto rows = fx_.rows("SELECT benefit_type, benefit_label, amount, end_date FROM resident_benefits WHERE resident_id=%s",
                       {resident_});
  QCOMPARE(rows.size(), size_t(1));
  // The amount may come back from the database as text or as a number, so both forms are accepted
  // before comparing.
  QCOMPARE(rows[0]["amount"].is_string() ? std::stod(rows[0]["amount"].get<std::string>()) : rows[0]["amount"].get<double>(),
           1200.0);
  QCOMPARE(QString::fromStdString(rows[0]["benefit_type"].get<std::string>()), QStringLiteral("veteran"));
  QVERIFY(rows[0]["end_date"].is_null());
  // The card opens again and shows the benefit still enjoyed.
  QTRY_VERIFY(vt::open_dialog(title));
  QTRY_VERIFY(!vt::label_texts(vt::open_dialog(title)).filter(QStringLiteral("退役军人优待 / 慰问金")).isEmpty());
}

void CivilPagesTest::add_from_resident_and_edit() {
  long long only_account = fx_.insert("head_onecards", {{"head_name", "丁"}, {"bank_account", "955"}});
  page_ = fx_.open("admin", kAdmin);
  auto& st = page_->state<vc::HeadCardState>();
  page_->show_kind("head_card");
  QTRY_VERIFY(st.loads >= 1);

  // The picker lists residents; a line that is not a resident's is refused.
  page_->findChild<QPushButton*>("head_card_pick")->click();
  QTRY_VERIFY(vt::open_dialog("从居民新增一卡通"));
  QDialog* pick = vt::open_dialog("从居民新增一卡通");
  auto* lines = pick->findChild<QPlainTextEdit*>("head_card_pick_lines");
  QTRY_VERIFY(lines->toPlainText().startsWith(QStringLiteral("[0] #%1 李秀英").arg(resident_)));
  // Puts a line that is no resident above the list. setPlainText moves the cursor to the start, so
  // the first attempt takes this line and must be refused.
  lines->setPlainText(QStringLiteral("说明\n") + lines->toPlainText());
  pick->findChild<QPushButton*>("head_card_pick_take")->click();
  QVERIFY(fx_.ui.has("提示", "请先点选一行居民"));
  QTextCursor cursor = lines->textCursor();
  // Moves to the second line, which still begins with "[0]". The resident is found by that number
  // and not by the line's place in the text. textCursor() returns a copy, so the move has no
  // effect until it is set back.
  cursor.movePosition(QTextCursor::Down);
  lines->setTextCursor(cursor);
  pick->findChild<QPushButton*>("head_card_pick_take")->click();
  QTRY_VERIFY(vt::open_dialog("新增一卡通"));
  QDialog* form = vt::open_dialog("新增一卡通");
  QCOMPARE(form->findChild<QLineEdit*>("entry_head_name")->text(), QStringLiteral("李秀英"));
  QCOMPARE(form->findChild<QLineEdit*>("entry_resident_id")->text(), QString::number(resident_));
  QCOMPARE(form->findChild<QLineEdit*>("entry_bank_name")->text(), QStringLiteral("农村信用社"));
  form->findChild<QLineEdit*>("entry_card_no")->setText(QStringLiteral("6228"));
  const int before = st.loads;
  form->findChild<QPushButton*>("save_btn")->click();
  QTRY_VERIFY(st.loads > before);
  auto saved = fx_.rows("SELECT card_no, bank_account, resident_id FROM head_onecards WHERE head_name='李秀英'");
  QCOMPARE(saved.size(), size_t(1));
  // The number was typed as card_no alone, and saving must fill bank_account with it as well.
  QCOMPARE(QString::fromStdString(saved[0]["bank_account"].get<std::string>()), QStringLiteral("6228"));

  // An account stored only as bank_account reaches the edit form.
  auto* tree = page_->findChild<QTreeWidget*>("tree_head_card");
  // Found by the id stored in the row, since cards from the earlier tests are in the list too and
  // the position is not fixed.
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->data(0, Qt::UserRole).toLongLong() == only_account) tree->topLevelItem(i)->setSelected(true);
  page_->findChild<QPushButton*>("head_card_edit")->click();
  QTRY_VERIFY(vt::open_dialog("编辑一卡通"));
  // The row has no card_no, so the form must show the account 955 in that field; left blank, it
  // would hide from the clerk that an account is on record.
  QCOMPARE(vt::open_dialog("编辑一卡通")->findChild<QLineEdit*>("entry_card_no")->text(), QStringLiteral("955"));
}

VELSO_QTEST_MAIN(CivilPagesTest)
#include "civil_pages_test.moc"
