// The person-card add-ons installed through the loaders, against a real
// in-process server: pens only for writers and editable chips, a pen save
// that changes that one field (the stored record otherwise as it was, the
// registers untouched), the gender chooser, the land area alone (a word or a
// negative refused before sending), a save from the dossier and a refused
// save; whole member rows clickable in the card and in the dossier; tags and
// benefit lines cleaned on the drawn card.
#include <QtTest>

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "client/core/theme.hpp"
#include "client/ui/style.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/card_addons/card_addons.hpp"
#include "tests/client/layout_faults.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

namespace vc = velso::client;
namespace ve = velso::ext;
namespace vt = velso::testing;
using velso::json;

namespace {

// init() logs in with this as admin; the second password belongs to the viewer account that
// initTestCase() adds.
const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

// Matches the label kept in the velsoChipLabel property, not the drawn text. The first match wins,
// so under a root with several person cards the chip may belong to another person; narrow the root
// with card_of() first.
QFrame* chip(QWidget* root, const QString& label) {
  for (auto* f : root->findChildren<QFrame*>("copyChip"))
    if (f->property("velsoChipLabel").toString() == label) return f;
  return nullptr;
}
// Null has two meanings here: the label has no chip under this root, or its chip carries no pen.
QPushButton* pen(QWidget* root, const QString& label) {
  QFrame* c = chip(root, label);
  return c ? c->findChild<QPushButton*>("cardPen") : nullptr;
}
// The person card frame of a person (by its 姓名 chip), null when none.
QFrame* card_of(QWidget* root, const QString& name) {
  // A card frame without a 姓名 chip is passed over. One that has the chip must also hold a
  // chipValue label, since its text is read unchecked.
  for (auto* f : root->findChildren<QFrame*>("personCard"))
    if (QFrame* c = chip(f, "姓名"); c && c->findChild<QLabel*>("chipValue")->text() == name) return f;
  return nullptr;
}
// Scrolls the widget into its window's view, so that a click there reaches it.
void reveal(QWidget* w) {
  // The walk goes on to the top instead of stopping at the first scroll area, so nested areas are
  // scrolled too. The events are then processed so that the widget has moved before the click.
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(w, 0, 0);
  QCoreApplication::processEvents();
}
// Takes a column value whether it arrives as text or as a number: "15.5" and 15.5 both give 15.5.
// Text that does not begin with a number makes std::stod throw.
double number(const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); }
// The text of a member row made clickable, by the name it begins with; null when none.
QLabel* member_row_text(QWidget* card, const QString& name) {
  // The marker property sits on the row, which is the label's parent, so a plain label that
  // happens to begin with the name is not taken. Callers reach the row's button through the
  // returned label's parentWidget().
  for (auto* l : card->findChildren<QLabel*>())
    if (l->text().startsWith(name) && l->parentWidget()->property(ve::card::ROW_MARKER).toBool()) return l;
  return nullptr;
}
// Repeated labels are merged and the result is sorted, so the comparison depends neither on the
// number of cards under the root nor on the order of the chips. The expected list must be sorted
// the same way.
QStringList pen_labels(QWidget* root) {
  QStringList out;
  for (auto* f : root->findChildren<QFrame*>("copyChip"))
    if (f->findChild<QPushButton*>("cardPen")) out << f->property("velsoChipLabel").toString();
  out.removeDuplicates();
  out.sort();
  return out;
}

}  // namespace

// One server, one set of records and one loading of the add-ons serve the whole class, while
// init() opens a new page per test. Qt Test runs the slots in the order declared, and what a test
// saves stays for the next ones: the wife's gender, the land area and the head's education are
// different afterwards. A new test has to reckon with that.
class CardAddonsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void pens_for_writers_on_editable_chips();
  void pen_changes_only_that_field();
  void gender_offers_three_words();
  void land_area_goes_alone();
  void refused_save_keeps_the_editor();
  void save_from_the_dossier_opens_the_card();
  void member_rows_open_cards();
  void tags_and_benefit_lines_cleaned();

 private:
  QDialog* open_card(vc::MainPage& page, long long rid);
  QDialog* edit(QDialog* card, const QString& label);
  json resident(long long id) { return fx_.rows("SELECT * FROM residents WHERE id = %s", {id}).at(0); }

  vt::RecordFixture fx_;
  // Given to the loaders as both program and data folder; the tests read the add-ons' proof files
  // from it.
  std::string program_dir_;
  // The page operations as they stand once the add-ons and the fill counter are in place;
  // cleanup() puts them back after each test.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  // Raised by the wrapper made in initTestCase() when a card fill with a record has returned.
  // Tests note the value before an action and wait for it to grow.
  int fills_ = 0;
  long long household_ = 0, head_ = 0, wife_ = 0, son_ = 0;
};

void CardAddonsTest::initTestCase() {
  // Pinned before the server starts and the records go in, so code that reads this clock sees one
  // moment throughout the run.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  long long group = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  long long house = fx_.insert("houses", {{"building", "甲栋"}, {"room_no", "301"}, {"address", "幸福路1号"}});
  // The later records need this id: the person lambda below reads household_ by reference. The
  // land area of 12 is the text that land_area_goes_alone() expects to find in the editor.
  household_ = fx_.insert("households", {{"household_no", "H100"}, {"head_name", "张大山"}, {"group_id", group},
                                         {"house_id", house}, {"land_area", 12}});
  // The extra fields are copied last, so they add to the defaults or replace them. Left out, extra
  // is a JSON null, whose items() loop runs zero times.
  auto person = [&](const char* name, const char* relation, const char* gender, const char* id_card, json extra = {}) {
    json r = {{"name", name}, {"relation", relation}, {"gender", gender}, {"id_card", id_card},
              {"household_id", household_}, {"life_status", "在世"}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return fx_.insert("residents", r);
  };
  head_ = person("张大山", "户主", "男", "430102196003011234", {{"phone", "13800001111"}});
  // Two values here are chosen for later tests: the gender 不详 is not among the chooser's words,
  // and the empty id_card must still be empty after a refused save.
  wife_ = person("李秀英", "配偶", "不详", "", {{"ethnicity", "汉族"}, {"education", "初中"}, {"remark", "村医"},
                                            {"birth_date", "1962-07-12"}, {"work_info", "本地务农"}});
  son_ = person("张小明", "子", "男", "430102198009011232", {{"birth_date", "1980-09-01"}});
  // The son stands in three registers, so that a save of his record which dropped or doubled a
  // register row would show in the counts of pen_changes_only_that_field().
  fx_.insert("veterans", {{"resident_id", son_}, {"name", "张小明"}, {"service_status", "退役军人"}});
  fx_.insert("party_members", {{"resident_id", son_}, {"name", "张小明"}, {"party_status", "正式党员"}});
  fx_.insert("disabled_persons", {{"resident_id", son_}, {"name", "张小明"}, {"disability_level", "一级"},
                                  {"nursing_amount", 110}, {"living_amount", 110}});
  // The third line's 220 is the sum of the two before it, 110 + 110. The cleaning test expects
  // that line gone from the card and 护理补贴 110 元/月 still there.
  for (auto [type, label, amount] : {std::tuple{"disabled_nursing", "护理补贴", 110}, std::tuple{"disabled_living", "生活补贴", 110},
                                     std::tuple{"other", "视力一级", 220}})
    fx_.insert("resident_benefits", {{"resident_id", son_}, {"name", "张小明"}, {"benefit_type", type},
                                     {"benefit_label", label}, {"amount", amount}, {"unit", "元/月"}});

  program_dir_ = vt::make_private_dir("card-addons");
  ve::Places places;
  places.program_dir = program_dir_;
  places.data_dir = program_dir_;
  // Delayed work of the modules becomes a Qt timer bound to qApp. It runs in a later turn of the
  // event loop, which is why the tests wait for its effects instead of checking at once.
  ve::set_loaders(std::make_unique<ve::Loaders>(places, ve::builtin_modules(), [](int ms, std::function<void()> f) {
    QTimer::singleShot(ms, qApp, std::move(f));
  }));
  // QVERIFY returns from initTestCase() at the first module that does not load, and Qt Test then
  // runs none of the test slots.
  for (const char* m : {"resident_card_pen", "resident_card_member_click", "resident_card_tags_dedupe",
                        "resident_card_layout_b"})
    QVERIFY(ve::loaders().load(m));
  // Wrapped after the modules are loaded, and counted after inner returns, so a raised count means
  // that the fill inside has finished. A fill whose dossier is not an object leaves the count
  // alone.
  vc::MainPage::ops().fill_resident_card.wrap([this](auto inner) {
    return [this, inner](vc::MainPage& m, const vc::CardFillArgs& a) {
      inner(m, a);
      if (a.dossier.is_object()) ++fills_;
    };
  });
  // Copied last, so that what cleanup() restores still holds the counter; an earlier copy would
  // leave open_card() waiting for a count that no longer grows.
  saved_ops_ = vc::MainPage::ops();
}

void CardAddonsTest::init() {
  // The message boxes pile up in the shared fixture; without this, has() and find() could match
  // one from the test before.
  fx_.ui.boxes.clear();
  page_ = fx_.open("admin", kAdmin);
}

void CardAddonsTest::cleanup() {
  // The dialogs close first, then the wait and the drain let late callbacks run while the page
  // still exists. Destroying the page earlier would leave them without it.
  vt::close_dialogs();
  QTest::qWait(50);
  vt::drain_posted();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void CardAddonsTest::cleanupTestCase() {
  // Leaves time for work still under way before the server it may talk to is destroyed.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// The count is noted before the card is asked for, so a fill that comes at once is not missed.
// Null after 5 seconds without a fill.
QDialog* CardAddonsTest::open_card(vc::MainPage& page, long long rid) {
  const int before = fills_;
  page.open_resident_card(rid);
  if (!QTest::qWaitFor([&] { return fills_ > before; }, 5000)) return nullptr;
  return vt::open_dialog("人员卡片", true);
}

// A null card or a missing pen comes back as null, so a caller can nest open_card() in the call
// and check once. The editor is found by its title: 性别 gives 修改性别.
QDialog* CardAddonsTest::edit(QDialog* card, const QString& label) {
  QPushButton* p = card ? pen(card, label) : nullptr;
  if (!p) return nullptr;
  p->click();
  return vt::open_dialog(QStringLiteral("修改") + label);
}

void CardAddonsTest::pens_for_writers_on_editable_chips() {
  QDialog* card = open_card(*page_, wife_);
  QVERIFY(card);
  QStringList editable{"姓名", "身份证", "电话", "户主关系", "性别", "民族", "学历", "身份", "务工信息"};
  editable.sort();
  // The lists must be equal, so a surplus pen fails the test just as a missing one does. The wife
  // has no 户主耕地 among hers; the head's card further down does.
  QCOMPARE(pen_labels(card), editable);
  // The pen sits inside its chip, right of the value.
  QFrame* c = chip(card, "学历");
  // geometry() is relative to the parent widget, so comparing the pen with the value needs both to
  // have the same parent. QRect::right() is left + width - 1: a pen that touches the value is at
  // distance 1, and up to 6 is allowed.
  QLabel* value = c->findChild<QLabel*>("chipValue");
  QTRY_VERIFY(pen(card, "学历")->geometry().left() > value->geometry().right());
  QVERIFY(c->findChild<QPushButton*>("cardPen")->geometry().left() - value->geometry().right() <= 6);

  vt::close_dialogs();
  QDialog* head = open_card(*page_, head_);
  QVERIFY(head && pen(head, "户主耕地"));
  vt::close_dialogs();
  // The same resident gave the admin nine pens, so an empty list here comes from the account and
  // not from the record.
  auto viewer = fx_.open("viewer1", kPassword);
  QDialog* seen = open_card(*viewer, wife_);
  QVERIFY(seen);
  QVERIFY(pen_labels(seen).isEmpty());
}

void CardAddonsTest::pen_changes_only_that_field() {
  const json before = resident(son_);
  QDialog* card = open_card(*page_, son_);
  QDialog* dlg = edit(card, "民族");
  QVERIFY(dlg);
  QCOMPARE(dlg->size(), QSize(420, 200));
  QVERIFY(vt::label_texts(dlg).contains("修改「民族」"));
  // The son has no ethnicity stored and the entry starts empty. The new value is typed with a
  // space on both sides; the record must later hold 回族 without them.
  auto* entry = dlg->findChild<QLineEdit*>("penEntry");
  QCOMPARE(entry->text(), QString());
  entry->setText(" 回族 ");
  // A changed value is not lost without a question.
  fx_.ui.answer = false;
  QTest::keyClick(entry, Qt::Key_Escape);
  vt::press_in(dlg, "取消");
  // One question for Escape and one for 取消. Both were answered with no, so the editor is still
  // open with its text.
  QCOMPARE(fx_.ui.boxes.size(), size_t(2));
  QCOMPARE(fx_.ui.boxes[0].title, QString("放弃修改"));
  QVERIFY(dlg->isVisible());
  fx_.ui.boxes.clear();
  // Noted before the save, so that the repaint it causes is told from the card's first fill.
  const int fills = fills_;
  // A QPointer turns null when its dialog is deleted, so it shows whether the card was repainted
  // or replaced by a new one.
  QPointer<QDialog> same(card);
  QVERIFY(vt::press_in(dlg, "保存"));
  QTRY_VERIFY(fx_.ui.has("完成", "「民族」已更新"));
  QTRY_VERIFY(fills_ > fills);  // the card painted again, in place
  QTRY_VERIFY(vt::label_texts(card).contains("回族"));
  QVERIFY(same);
  QCOMPARE(vt::open_dialogs("人员卡片"), 1);

  json after = resident(son_);
  QCOMPARE(after["ethnicity"], json("回族"));
  // Compared with the record read before the save; a request that blanked the fields it did not
  // mention fails here under the field's name.
  for (const char* k : {"name", "id_card", "phone", "gender", "birth_date", "relation", "education", "identity_info",
                        "work_info", "remark", "household_id", "life_status"})
    QVERIFY2(after[k] == before[k], k);
  QCOMPARE(fx_.count("veterans", "resident_id = %s", {son_}), 1LL);
  QCOMPARE(fx_.count("party_members", "resident_id = %s", {son_}), 1LL);
  QCOMPARE(fx_.count("disabled_persons", "resident_id = %s", {son_}), 1LL);
}

void CardAddonsTest::gender_offers_three_words() {
  QDialog* dlg = edit(open_card(*page_, wife_), "性别");
  QVERIFY(dlg);
  auto* box = dlg->findChild<QComboBox*>("penChoice");
  QVERIFY(box);
  // The order of the words is checked as well as the words, since list equality is by position.
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  QCOMPARE(items, QStringList({"男", "女", "未知"}));
  QCOMPARE(box->currentText(), QString("未知"));  // the stored 不详 is none of them
  box->setCurrentText("女");
  QVERIFY(vt::press_in(dlg, "保存"));
  QTRY_VERIFY(fx_.ui.has("完成", "「性别」已更新"));
  QCOMPARE(resident(wife_)["gender"], json("女"));
  // The remark was not in the editor, so its old value shows that the save left it alone.
  QCOMPARE(resident(wife_)["remark"], json("村医"));
}

void CardAddonsTest::land_area_goes_alone() {
  const json before = fx_.rows("SELECT * FROM households WHERE id = %s", {household_}).at(0);
  QDialog* dlg = edit(open_card(*page_, head_), "户主耕地");
  QVERIFY(dlg);
  auto* entry = dlg->findChild<QLineEdit*>("penEntry");
  QCOMPARE(entry->text(), QString("12"));
  // The land area's own rule refuses before sending (the server's refusal words it otherwise).
  for (const auto& [typed, refusal] : {std::pair{"十亩", "面积请填写数字"}, std::pair{"-0.5", "面积不能为负"},
                                       std::pair{"0x1A", "面积请填写数字"}}) {
    // Cleared in each round, or the refusal of the round before would satisfy the wait. The same
    // editor serves the three texts. 0x1A is among them because C's number parsing would read it
    // as 26.
    fx_.ui.boxes.clear();
    entry->setText(QString::fromUtf8(typed));
    QVERIFY(vt::press_in(dlg, "保存"));
    QTRY_VERIFY(fx_.ui.find("失败"));
    QVERIFY2(fx_.ui.has("失败", QString::fromUtf8(refusal)),
             qPrintable(QString::fromUtf8(typed) + ": " + fx_.ui.last_text()));
    QVERIFY(dlg->isVisible());
  }
  // Read from the database, since three messages alone would not prove that nothing was stored.
  QCOMPARE(fx_.rows("SELECT * FROM households WHERE id = %s", {household_}).at(0)["land_area"], before["land_area"]);
  entry->setText("15.5");
  QVERIFY(vt::press_in(dlg, "保存"));
  QTRY_VERIFY(fx_.ui.has("完成", "「户主耕地」已更新"));
  const json after = fx_.rows("SELECT * FROM households WHERE id = %s", {household_}).at(0);
  QCOMPARE(number(after["land_area"]), 15.5);
  for (const char* k : {"household_no", "head_name", "group_id", "house_id"}) QVERIFY2(after[k] == before[k], k);
}

void CardAddonsTest::refused_save_keeps_the_editor() {
  QDialog* dlg = edit(open_card(*page_, wife_), "身份证");
  QVERIFY(dlg);
  dlg->findChild<QLineEdit*>("penEntry")->setText("430102196003011234");  // the head's number
  QVERIFY(vt::press_in(dlg, "保存"));
  QTRY_VERIFY(fx_.ui.find("失败"));
  QVERIFY(dlg->isVisible());
  // The button must work again after the refusal, so that the number can be corrected and saved
  // without reopening the editor.
  QVERIFY(vt::button_in(dlg, "保存")->isEnabled());
  QCOMPARE(resident(wife_)["id_card"], json(""));
  // A missing file becomes an empty text, so the check below fails normally instead of reading an
  // empty optional.
  const std::string proof = velso::files::read_file(program_dir_ + "/" + ve::card::PEN_PROOF).value_or("");
  QVERIFY(proof.find("save resident.id_card fail: ") != std::string::npos);
}

void CardAddonsTest::save_from_the_dossier_opens_the_card() {
  page_->open_dossier(household_);
  QDialog* dossier = nullptr;
  // The dialog is looked up anew at each try, and the wait ends once the head's card is drawn in
  // it; the dialog may be there before its cards.
  QTRY_VERIFY((dossier = vt::open_dialog("一户一档")) && card_of(dossier, "张大山"));
  const int fills = fills_;
  // The dossier holds a card per person, so the search starts at the head's own; from the whole
  // dialog the first 学历 pen could be another member's.
  QPushButton* p = pen(card_of(dossier, "张大山"), "学历");
  QVERIFY(p);
  p->click();
  QDialog* dlg = vt::open_dialog("修改学历");
  QVERIFY(dlg);
  dlg->findChild<QLineEdit*>("penEntry")->setText("小学");
  QVERIFY(vt::press_in(dlg, "保存"));
  QTRY_VERIFY(fills_ > fills);
  // A save from here closes the dossier and ends at the card of the person changed, unlike a save
  // from the card, which repaints it in place.
  QTRY_VERIFY(!vt::open_dialog("一户一档"));
  QCOMPARE(resident(head_)["education"], json("小学"));
  QTRY_COMPARE(vt::open_dialog("人员卡片", true)->windowTitle(), QString("人员卡片 · 张大山"));
}

void CardAddonsTest::member_rows_open_cards() {
  QDialog* card = open_card(*page_, head_);
  QVERIFY(card);
  // The row of the wife: a click on its text, not on its button.
  QLabel* name = nullptr;
  // The label is sought again at each try, because a row counts only once it carries the marker.
  QTRY_VERIFY((name = member_row_text(card, QStringLiteral("李秀英"))));
  QTest::mouseClick(name, Qt::LeftButton);
  QTRY_COMPARE(vt::open_dialog("人员卡片", true) ? vt::open_dialog("人员卡片", true)->windowTitle() : QString(),
               QString("人员卡片 · 李秀英"));
  // Exactly one card: the head's has closed instead of staying underneath.
  QCOMPARE(vt::open_dialogs("人员卡片"), 1);

  // A row whose "查看" fails (here: its action gone) still closes the card
  // and opens the resident the button stands for.
  card = vt::open_dialog("人员卡片", true);
  QLabel* son = nullptr;
  QTRY_VERIFY((son = member_row_text(card, QStringLiteral("张小明"))));
  QPushButton* look = vt::button_in(son->parentWidget(), QStringLiteral("查看"));
  QVERIFY(look);
  // With null for receiver and slot Qt drops every connection of clicked, so pressing the button
  // does nothing and the click on the row has to find another way.
  QObject::disconnect(look, &QPushButton::clicked, nullptr, nullptr);
  QTest::mouseClick(son, Qt::LeftButton);
  QTRY_COMPARE(vt::open_dialog("人员卡片", true) ? vt::open_dialog("人员卡片", true)->windowTitle() : QString(),
               QString("人员卡片 · 张小明"));
  QCOMPARE(vt::open_dialogs("人员卡片"), 1);
  QVERIFY(velso::files::read_file(program_dir_ + "/" + ve::card::CLICK_PROOF).value_or("").find("row open fallback") !=
          std::string::npos);
  QTest::qWait(300);  // the card's second paint
  vt::shot(vt::open_dialog("人员卡片", true), "member_row_fallback_card");
  {
    // With the pens' wider chips and a benefit block, the card and its family panel read whole
    // (once the column flow of its second paint has run).
    QStringList faults;
    QTRY_VERIFY2((faults = vt::layout_faults(vt::open_dialog("人员卡片", true))).isEmpty(), qPrintable(faults.join("; ")));
  }

  // In the dossier the whole person card opens that person, while its chips still copy.
  vt::close_dialogs();
  page_->open_dossier(household_);
  QDialog* dossier = nullptr;
  QTRY_VERIFY((dossier = vt::open_dialog("一户一档")));
  QFrame* son_card = nullptr;
  // Here the marker is on the card frame itself, where in the person card it is on the row around
  // the label.
  QTRY_VERIFY((son_card = card_of(dossier, "张小明")) && son_card->property(ve::card::ROW_MARKER).toBool());
  reveal(son_card);
  QTRY_VERIFY(son_card->height() >= son_card->heightForWidth(son_card->width()));  // the grid laid out
  QTest::mouseClick(chip(son_card, "姓名"), Qt::LeftButton);
  // The absence of an effect cannot be polled for, so a wrongly opened card gets 100 ms to show
  // itself.
  QTest::qWait(100);
  QVERIFY(vt::open_dialog("一户一档"));  // the chip copied
  QCOMPARE(fx_.ui.clipboard, QString("张小明"));
  QTest::mouseClick(son_card->findChild<QLabel*>("cardHeader"), Qt::LeftButton);
  QTRY_VERIFY(!vt::open_dialog("一户一档"));
  QTRY_COMPARE(vt::open_dialog("人员卡片", true) ? vt::open_dialog("人员卡片", true)->windowTitle() : QString(),
               QString("人员卡片 · 张小明"));
  const std::string proof = velso::files::read_file(program_dir_ + "/" + ve::card::CLICK_PROOF).value_or("");
  QVERIFY(proof.find("enhanced=") != std::string::npos);
}

void CardAddonsTest::tags_and_benefit_lines_cleaned() {
  QDialog* card = open_card(*page_, son_);
  QVERIFY(card);
  QFrame* own = card_of(card, "张小明");
  QVERIFY(own);
  const QStringList labels = vt::label_texts(own);
  // The tags are told from the other labels by the text 专项, so the checks on them do not meet the
  // detail lines.
  const QStringList tags = labels.filter("专项 ");
  QVERIFY2(!tags.filter("党员").isEmpty(), qPrintable(labels.join("|")));
  QVERIFY(tags.filter("退役军人").isEmpty());
  QVERIFY2(!labels.filter("护理补贴 110 元/月").isEmpty(), qPrintable(labels.join("|")));
  // The line of 220 元/月, equal to the two 110 lines together, must be gone.
  QVERIFY(labels.filter("视力一级").isEmpty());
  QVERIFY(!labels.filter("军人：退役军人").isEmpty());  // the veteran line itself stays
}

VELSO_QTEST_MAIN(CardAddonsTest)
#include "card_addons_test.moc"
