// The household dossier window against a real in-process server: the two
// reads and their paints, the sections, the focus member first, the footer
// and its operations by role, a household without house or living members,
// a missing household, failed extras, the household list's command, and the
// history columns as the person card draws them.
#include <QtTest>

#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/card/person_card.hpp"
#include "client/core/theme.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "extensions/builtin_modules.hpp"
#include "extensions/loaders.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"

namespace vc = velso::client;
namespace vt = velso::testing;
using velso::json;

namespace {

const char* kAdmin = "admin-pass-1";
const char* kPassword = "pass-1234";

// Accepts a null window and gives null when the columns are not there, so tests can ask while a
// window is still filling or has failed to load.
QWidget* history_host(QWidget* win) { return win ? win->findChild<QWidget*>(vc::card::HISTORY_HOST) : nullptr; }

// The footer's button texts, left to right.
QStringList footer_texts(QWidget* win) {
  QStringList out;
  QWidget* actions = win ? win->findChild<QWidget*>(vc::card::CARD_ACTIONS) : nullptr;
  if (!actions) return out;
  QList<QPushButton*> buttons = actions->findChildren<QPushButton*>();
  // findChildren follows the object tree, not the screen, so the buttons are put in order by their
  // x position. This makes the result depend on the layout having run.
  std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
  for (auto* b : buttons)
    if (b->isVisibleTo(win)) out << b->text();
  return out;
}

// Headers of the person cards in the order the grid lays them out.
QStringList card_headers(QWidget* grid) {
  // Only direct children are taken, so a frame nested deeper cannot be counted as a card of this
  // grid. Sorting by y and then x gives the reading order of the rows.
  QList<QFrame*> cards = grid->findChildren<QFrame*>("personCard", Qt::FindDirectChildrenOnly);
  std::sort(cards.begin(), cards.end(), [](QFrame* a, QFrame* b) {
    return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
  });
  QStringList out;
  // Adds the label that holds 岁 to each header, giving texts such as 【当前】人员信息/15岁. Headers alone
  // can be alike, and the age tells which person the card belongs to.
  for (auto* c : cards) out << c->findChild<QLabel*>("cardHeader")->text() + "/" + vt::label_texts(c).filter("岁").join("");
  return out;
}

}  // namespace

// The server and its records live for the whole class, while each test gets its own page and the
// unmodified operations. Whatever a test inserts is therefore still there for the tests after it.
class DossierTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  // Qt Test runs the slots in the order declared here, and the order matters: this test expects
  // exactly one history entry for the household, and one_window_per_household later adds a second.
  void paints_household_then_history();
  void footer_runs_the_household_operations();
  void viewer_sees_only_close();
  void household_without_house_or_members();
  void missing_household();
  void failed_extras_show_empty_columns();
  void selected_household_from_the_list();
  void person_card_history_columns();
  void one_window_per_household();
  void members_added_from_the_dossier_show_at_once();

 private:
  QDialog* open(vc::MainPage& page, long long hid, std::optional<long long> focus = std::nullopt);

  vt::RecordFixture fx_;
  // The operations table is reached through a static call and outlives any page, so its original
  // state is kept here and put back after every test.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  // Record ids filled in by initTestCase and only read afterwards. Two households are prepared,
  // household_ with everything and empty_ with next to nothing.
  long long household_ = 0, empty_ = 0, head_ = 0, wife_ = 0, son_ = 0, father_ = 0;
};

void DossierTest::initTestCase() {
  // Ages on the cards depend on today's date, so the clock is fixed before any record or page
  // exists. The son's id number gives 2010-09-01 as his birth date, which makes him 15 on this
  // day.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  // The group and the house come first because the household refers to both by id.
  long long group = fx_.insert("village_groups", {{"name", "1组"}, {"sort_order", 1}});
  long long house = fx_.insert("houses", {{"building", "3"}, {"unit", "2"}, {"room_no", "301"}, {"address", "幸福路1号"}});
  // No member count is stored, so the 3 expected on the registration line has to come from the
  // living members.
  household_ = fx_.insert("households", {{"household_no", "H100"}, {"head_name", "张大山"}, {"group_id", group},
                                         {"house_id", house}, {"land_area", 12.5}, {"remark", "老宅"}});
  // Has no house, no group, no head and no members, so one window can show the wording for
  // everything that is absent. Its number H200 is also how the list test finds it.
  empty_ = fx_.insert("households", {{"household_no", "H200"}, {"head_name", ""}, {"is_vacant", 1}});
  // This record and the next give the household its two relief sections, and also the tags 低保户 and
  // 特困户 on the registration line. The household row itself carries neither tag.
  fx_.insert("dibao_households", {{"household_id", household_}, {"head_name", "张大山"}, {"category", "A类"},
                                  {"member_count", 3}, {"monthly_amount", 300}, {"start_date", "2024-01-01"}});
  fx_.insert("tekun_households", {{"household_id", household_}, {"head_name", "张大山"}, {"support_type", "分散供养"},
                                  {"monthly_amount", 500}});
  // Only the id number is given, neither an age nor a birth date, so an age shown on a card is
  // worked out from that number.
  auto person = [&](const char* name, const char* relation, const char* id_card, json extra = json::object()) {
    json r = {{"name", name}, {"relation", relation}, {"id_card", id_card}, {"household_id", household_}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return fx_.insert("residents", r);
  };
  head_ = person("张大山", "户主", "430102196003011234");
  wife_ = person("李秀英", "配偶", "430102196207121222");
  son_ = person("张小明", "子", "430102201009011232");
  // The deceased father is tied to the household through last_household_id and not household_id.
  // That keeps him out of the three living members while the dossier still lists him in a grid of
  // his own.
  father_ = fx_.insert("residents", {{"name", "张老汉"}, {"relation", "父"}, {"last_household_id", household_},
                                     {"life_status", "去世"}, {"death_date", "2020-05-01"}});
  fx_.insert("visit_records", {{"household_id", household_}, {"resident_id", son_}, {"visit_date", "2026-06-01"},
                               {"visit_type", "走访"}, {"reason", "慰问"}, {"result", "已解决"}});
  // The old value is empty, so the line in the history reads 备注 →老宅 with nothing before the arrow.
  fx_.insert("change_logs", {{"entity_type", "household"}, {"entity_id", household_}, {"action", "update"},
                             {"field_name", "remark"}, {"old_value", ""}, {"new_value", "老宅"}, {"detail", "备注"},
                             {"created_at", "2026-06-02 09:00:00"}});
  // Three files with three owners: the household, the son and the wife. The dossier shows them
  // all, while the son's card must leave out the wife's. The son's file name is long enough to be
  // cut on a button.
  fx_.insert("attachments", {{"entity_type", "household"}, {"entity_id", household_}, {"category", "户口页"},
                             {"file_name", "hukou.pdf"}, {"stored_name", "a1.pdf"}});
  fx_.insert("attachments", {{"entity_type", "resident"}, {"entity_id", son_}, {"category", ""},
                             {"file_name", std::string(40, 'n') + ".jpg"}, {"stored_name", "a2.jpg"}});
  fx_.insert("attachments", {{"entity_type", "resident"}, {"entity_id", wife_}, {"category", "身份证"},
                             {"file_name", "wife.jpg"}, {"stored_name", "a3.jpg"}});
  // Taken once, before any test replaces an operation.
  saved_ops_ = vc::MainPage::ops();
}

// The message boxes recorded by an earlier test are cleared first; otherwise a check for a box, or
// for none, could be answered by the wrong test.
void DossierTest::init() {
  fx_.ui.boxes.clear();
  page_ = fx_.open("admin", kAdmin);
}

void DossierTest::cleanup() {
  // The dialogs go first, then the event loop gets a moment to finish their closing, and only then
  // is the page they were opened from destroyed.
  vt::close_dialogs();
  QTest::qWait(50);
  page_.reset();
  // Tests install lambdas that hold references to their own local variables. Putting the original
  // operations back keeps a later test from calling into variables that no longer exist.
  vc::MainPage::ops() = saved_ops_;
}

void DossierTest::cleanupTestCase() {
  // Leaves time for outstanding work to finish before the server is taken away. The pages are
  // already gone by then, since cleanup runs after each test.
  QTest::qWait(300);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// Opens a dossier and returns it only when its history has arrived. Null means that the window or
// the history did not come within the wait, so callers check the result before using it.
QDialog* DossierTest::open(vc::MainPage& page, long long hid, std::optional<long long> focus) {
  page.open_dossier(hid, focus);
  QDialog* win = vt::open_dialog("一户一档");
  if (!win) return nullptr;
  // Painted once the extras are in.
  const QRegularExpression done("变更历史（\\d+）");
  // The columns show （…） while loading and a number afterwards. Waiting for digits in the title of
  // the change history therefore tells the finished state from the first paint, and a count of 0
  // satisfies it too.
  if (!QTest::qWaitFor([&] { return !vt::label_texts(history_host(win)).filter(done).isEmpty(); }, 5000)) return nullptr;
  return win;
}

void DossierTest::paints_household_then_history() {
  // The first paint has the history loading; the extras replace it.
  std::vector<vc::HistoryTrioArgs> trios;
  // The operation is wrapped, not replaced: the arguments are noted and the real painter still
  // runs, because the rest of the test reads what it painted.
  vc::MainPage::ops().paint_history_trio.wrap([&trios](auto inner) {
    return [&trios, inner](vc::MainPage& m, QWidget* host, const vc::HistoryTrioArgs& a) {
      trios.push_back(a);
      inner(m, host, a);
    };
  });
  // Called directly and not through the open helper, which returns only after the extras are in
  // and would miss the loading state.
  page_->open_dossier(household_, son_);
  QDialog* win = vt::open_dialog("一户一档");
  QVERIFY(win);
  auto loading_label = [win] {
    // Looks only at labels sitting directly in the dialog's box. The history columns have a 加载中…
    // of their own, and those must not count as the window's.
    for (auto* l : win->findChildren<QLabel*>())
      if (l->text() == "加载中…" && l->parentWidget() == win->findChild<QWidget*>("dialogBox")) return true;
    return false;
  };
  QVERIFY(loading_label());
  // Exactly two paints are expected, the loading one and the final one, and the flags below check
  // that they came in this order.
  QTRY_COMPARE(trios.size(), size_t(2));
  QVERIFY(trios[0].loading);
  QVERIFY(!trios[1].loading);
  QCOMPARE(trios[1].visit_limit, 15);  // the columns' defaults
  // Without this filter the dossier lists the files of every member, which is why three
  // attachments are expected below although a focus member was given.
  QVERIFY(!trios[1].filter_attach_to_focus);
  QTRY_VERIFY(vt::label_texts(win).contains("巡查记录（1）"));  // shown once the event loop ran
  QVERIFY(!vt::label_texts(win).contains("加载中…"));

  const QString s2 = "\u3000\u3000";
  QStringList labels = vt::label_texts(win);
  for (const QString& text : {QString("户籍户"), "户号：H100" + s2 + "户主：张大山" + s2 + "人口数：3",
                              "户主耕地：12.5 亩" + s2 + "村民小组：1组" + s2 + "专项：低保户、特困户",
                              "标记：无" + s2 + "实际住址：-", QString("备注：老宅"), QString("房屋"), QString("3栋 2单元 301"),
                              QString("地址：幸福路1号"), QString("家庭成员卡片（3）"), QString("已故（已移出本户 · 1）"),
                              QString("低保信息"), QString("类别：A类\u3000人数：3\u3000月金：300"), QString("开始：2024-01-01"),
                              QString("特困信息"), QString("供养：分散供养\u3000月金：500"), QString("巡查记录（1）"),
                              QString("2026-06-01\u3000走访\u3000张小明\u3000慰问 → 已解决"), QString("附件（3）"),
                              QString("#1 [户口页] hukou.pdf"), QString("变更历史（1）"),
                              QString("2026-06-02 09:00:00\u3000修改\u3000备注 →老宅\u3000备注")})
    QVERIFY2(labels.contains(text), qPrintable(text));
  // Every attachment of the household and its members, each with preview and download.
  int previews = 0, downloads = 0;
  // Both counters are raised in one expression through the comma operator. Three of each means
  // that every file has its own pair of buttons.
  for (auto* b : history_host(win)->findChildren<QPushButton*>()) previews += b->text() == "预览", downloads += b->text() == "下载";
  QCOMPARE(previews, 3);
  QCOMPARE(downloads, 3);

  // The focus member (the third) comes first, drawn as the focus card; the deceased in their own grid.
  QList<QFrame*> grids = win->findChildren<QFrame*>("personCardGrid");
  QCOMPARE(grids.size(), 2);
  // The grids are told apart by position: the upper one holds the living members, the lower one
  // the deceased.
  std::sort(grids.begin(), grids.end(), [](QFrame* a, QFrame* b) { return a->y() < b->y(); });
  QTRY_COMPARE(card_headers(grids[0]).size(), 3);
  // The order is read from the cards' positions, which are right only after the layout has run, so
  // this is retried. The age of 15 shows that the first card is the son's and not merely that some
  // card is marked as current.
  QTRY_VERIFY(card_headers(grids[0]).first().startsWith("【当前】人员信息/15岁"));
  QStringList heads = card_headers(grids[0]);
  QVERIFY(!heads[1].startsWith("【当前】") && !heads[2].startsWith("【当前】"));
  QCOMPARE(card_headers(grids[1]).size(), 1);
  QVERIFY(card_headers(grids[1]).first().startsWith("人员信息\u3000已故"));
  QVERIFY(vt::button_in(grids[1], "撤销去世"));
  QVERIFY(vt::button_in(win, "＋ 新增成员"));

  // A member's "查看卡片" closes the dossier and opens the card.
  QPointer<QDialog> guard(win);
  vt::button_in(grids[0], "查看卡片")->click();
  // The dialog may be hidden or already deleted by the time of the check. The QPointer turns null
  // on deletion, so either way counts as closed and a dangling pointer is never read.
  QTRY_VERIFY(!guard || !guard->isVisible());
  QTRY_VERIFY(vt::open_dialog("人员卡片", true));
}

// Every operation is replaced by a recorder that writes its arguments as text. The clicks then
// open no dialogs, and one list comparison checks which operation ran, in what order, and with
// which household.
void DossierTest::footer_runs_the_household_operations() {
  std::vector<std::string> calls;
  auto& o = vc::MainPage::ops();
  auto note = [&calls](std::string what) { calls.push_back(std::move(what)); };
  // Gives the size of the member list and 0 for anything that is not a list. Recording the count
  // shows that the three living members were handed over, without the deceased father.
  auto members = [](const json& m) { return std::to_string(m.is_array() ? m.size() : 0); };
  // The resident is optional, and a mark is added when one is given. The expected text has none: a
  // visit entered from the footer belongs to the household.
  o.add_visit_dialog.replace([&](vc::MainPage&, std::optional<long long> h, std::optional<long long> r) {
    note("visit " + std::to_string(h.value_or(0)) + (r ? " r" : ""));
  });
  o.change_head_dialog.replace([&](vc::MainPage&, long long h, const json& m, bool refresh) {
    note("head " + std::to_string(h) + " " + members(m) + (refresh ? " refresh" : ""));
  });
  o.split_household_dialog.replace([&](vc::MainPage&, long long h, const json& m, bool refresh) {
    note("split " + std::to_string(h) + " " + members(m) + (refresh ? " refresh" : ""));
  });
  o.merge_household_dialog.replace([&](vc::MainPage&, long long h, bool refresh) {
    note("merge " + std::to_string(h) + (refresh ? " refresh" : ""));
  });
  // Three operations take the same arguments, so one factory makes their recorders. The name is
  // captured by value because the parameter is gone once the factory returns, while the rest lives
  // until the test ends.
  auto record_op = [&](const char* name) {
    return [&, name](vc::MainPage&, long long h, const json& rec, bool refresh) {
      // Writing out household_no shows that the dossier passes its loaded record along and not
      // just the id.
      note(std::string(name) + " " + std::to_string(h) + " " + rec.value("household_no", "") + (refresh ? " refresh" : ""));
    };
  };
  o.edit_household_flags_dialog.replace(record_op("flags"));
  o.edit_household_land_dialog.replace(record_op("land"));
  o.set_household_group_dialog.replace(record_op("group"));
  o.upload_attachment_dialog.replace([&](vc::MainPage&, const std::string& type, long long id, std::optional<long long>) {
    note("upload " + type + " " + std::to_string(id));
  });
  o.add_member_to_household.replace([&](vc::MainPage&, long long h) { note("member " + std::to_string(h)); });

  QDialog* win = open(*page_, household_);
  QVERIFY(win);
  QCOMPARE(footer_texts(win), (QStringList{"登记巡查", "户主变更", "分户", "合户", "空挂/分离", "户主耕地", "设小组",
                                           "上传附件", "新增成员", "关闭"}));
  QWidget* actions = win->findChild<QWidget*>(vc::card::CARD_ACTIONS);
  // The clicks follow the footer's order, and the expected calls below rely on it.
  for (const char* text : {"登记巡查", "户主变更", "分户", "合户", "空挂/分离", "户主耕地", "设小组", "上传附件", "新增成员"})
    vt::button_in(actions, QString::fromUtf8(text))->click();
  // The button beside the member cards runs the same operation as 新增成员 in the footer, so the
  // expected list ends with the member call twice.
  vt::button_in(win, "＋ 新增成员")->click();
  const std::string h = std::to_string(household_);
  // The operations that can change the household's own record carry the refresh flag. Visit,
  // upload and new member have no such argument in their signatures.
  QCOMPARE(calls, (std::vector<std::string>{"visit " + h, "head " + h + " 3 refresh", "split " + h + " 3 refresh",
                                            "merge " + h + " refresh", "flags " + h + " H100 refresh",
                                            "land " + h + " H100 refresh", "group " + h + " H100 refresh",
                                            "upload household " + h, "member " + h, "member " + h}));
  QVERIFY(win->isVisible());  // the operations leave the dossier open
  vt::button_in(actions, "关闭")->click();
  QTRY_VERIFY(!vt::open_dialog("一户一档"));
}

void DossierTest::viewer_sees_only_close() {
  // Opens a second page under the viewer account next to the administrator's page from init, and
  // looks at the same household with the same data.
  auto viewer = fx_.open("viewer1", kPassword);
  QDialog* win = open(*viewer, household_);
  QVERIFY(win);
  QCOMPARE(footer_texts(win), QStringList{"关闭"});
  // Being without the footer's operations is not enough: the buttons inside the sections and on
  // the cards must be missing too.
  QVERIFY(!vt::button_in(win, "＋ 新增成员"));
  QVERIFY(!vt::button_in(win, "撤销去世"));
  QVERIFY(!vt::button_in(win, "编辑"));
  // This is the wife's number: the first four and the last four digits stay, with ten stars
  // between them.
  QVERIFY(vt::label_texts(win).contains("4301**********1222"));  // masked for a viewer
}

void DossierTest::household_without_house_or_members() {
  QDialog* win = open(*page_, empty_);
  QVERIFY(win);
  QStringList labels = vt::label_texts(win);
  QVERIFY(labels.contains("未关联房屋"));
  QVERIFY(labels.contains("家庭成员卡片（0）"));
  // The mark shares its line with the actual address, so the text is searched for within the
  // labels and not compared with a whole one.
  QVERIFY(labels.filter("标记：空挂户").size() == 1);
  QVERIFY(labels.filter("已故").isEmpty());
  QVERIFY(labels.filter("低保信息").isEmpty() && labels.filter("特困信息").isEmpty());
  QVERIFY(labels.contains("暂无记录") && labels.contains("暂无附件") && labels.contains("暂无变更"));
  // Without members no grid is created at all, neither for the living nor for the deceased.
  QVERIFY(!win->findChild<QFrame*>("personCardGrid"));
  QVERIFY(vt::button_in(win, "＋ 新增成员"));  // writers can still add the first member
}

void DossierTest::missing_household() {
  // The open helper would wait in vain here, because its history columns never appear for a
  // household that cannot be read.
  page_->open_dossier(999999);
  QDialog* win = vt::open_dialog("一户一档");
  QVERIFY(win);
  QTRY_VERIFY(fx_.ui.find("错误"));
  QCOMPARE(fx_.ui.find("错误")->text, QString("户籍户不存在"));
  // The reason is shown in a message box and also stays in the window, so it can still be read
  // once the box is closed.
  QVERIFY(vt::label_texts(win).contains("户籍户不存在"));
  QVERIFY(!history_host(win));
  // Not even 关闭 is offered, since the footer belongs to a household that was read.
  QCOMPARE(footer_texts(win), QStringList{});
}

void DossierTest::failed_extras_show_empty_columns() {
  // Lets just the extras fail and passes every other request on, so the household itself is still
  // read and painted. The wrap is set before the dossier opens; afterwards it would come too late
  // for that request.
  fx_.last_api().wrap_get([](vc::Api::GetOp inner) -> vc::Api::GetOp {
    return [inner](const std::string& path, const vc::Params& params) -> json {
      if (path.find("dossier-extras") != std::string::npos) throw vc::ApiError(500, "boom");
      return inner(path, params);
    };
  });
  QDialog* win = open(*page_, household_);
  QVERIFY(win);
  QStringList labels = vt::label_texts(history_host(win));
  for (const char* text : {"巡查记录（0）", "暂无记录", "附件（0）", "暂无附件", "变更历史（0）", "暂无变更"})
    QVERIFY2(labels.contains(QString::fromUtf8(text)), text);
  // Failed extras are shown as empty columns without interrupting the clerk: no message box may
  // have been raised.
  QVERIFY(fx_.ui.boxes.empty());
}

void DossierTest::selected_household_from_the_list() {
  page_->show_kind("households");
  vc::ListPage* list = page_->list_page("households");
  QVERIFY(list);
  QTRY_VERIFY(list->tree()->topLevelItemCount() > 0);
  // The command runs first with rows present but none selected. It must ask for a selection and
  // open nothing.
  vc::MainPage::ops().list_command(*page_, "households", "open_selected_dossier");
  QVERIFY(fx_.ui.has("提示", "请先选中一条户籍户，或双击打开"));
  QVERIFY(!vt::open_dialog("一户一档"));
  // Looks for the number in every column, so the test does not depend on where the list places it.
  QTreeWidgetItem* row = nullptr;
  for (int i = 0; i < list->tree()->topLevelItemCount(); ++i)
    for (int c = 0; c < list->tree()->columnCount(); ++c)
      if (list->tree()->topLevelItem(i)->text(c) == "H200") row = list->tree()->topLevelItem(i);
  QVERIFY(row);
  row->setSelected(true);
  vc::MainPage::ops().list_command(*page_, "households", "open_selected_dossier");
  QDialog* win = vt::open_dialog("一户一档");
  QVERIFY(win);
  // The window carries the id of its household as a property, which proves that the selected row
  // was opened and not the first one.
  QCOMPARE(win->property("velsoHouseholdId").toLongLong(), empty_);
}

void DossierTest::person_card_history_columns() {
  // The preview is replaced by a recorder, so a click is noted with its arguments and no viewer
  // opens.
  std::vector<std::pair<long long, std::string>> previews;
  vc::MainPage::ops().preview_attachment.replace(
      [&previews](vc::MainPage&, long long id, const std::string& name) { previews.emplace_back(id, name); });
  page_->open_resident_card(son_);
  QDialog* card = vt::open_dialog("人员卡片", true);
  QVERIFY(card);
  // The loading state first, then the extras narrowed to the son and the household.
  QTRY_VERIFY(!vt::label_texts(history_host(card)).filter("（…）").isEmpty() ||
              vt::label_texts(history_host(card)).contains("附件 / 证件（2）"));
  // Two files remain: the household's and the son's own. The wife's is the third one in the
  // dossier and must not be counted here.
  QTRY_VERIFY(vt::label_texts(history_host(card)).contains("附件 / 证件（2）"));
  QWidget* host = history_host(card);
  QStringList texts;
  for (auto* b : host->findChildren<QPushButton*>())
    if (b->isVisibleTo(host)) texts << b->text();
  // Sorted because findChildren does not promise the order on the screen, and this check is about
  // which files are offered.
  texts.sort();
  QCOMPARE(texts, (QStringList{"[其他] " + QString(31, 'n') + "…", "[户口页] hukou.pdf"}));  // not the wife's file
  QVERIFY(vt::label_texts(host).contains("2026-06-02 09:00:00\u3000修改\u3000备注 →老宅"));  // no detail on the card
  for (auto* b : host->findChildren<QPushButton*>())
    if (b->text().startsWith("[其他]")) b->click();
  QCOMPARE(previews.size(), size_t(1));
  // The button shows a name cut to 36 characters with its prefix, but the preview must receive the
  // whole file name.
  QCOMPARE(previews[0].second, std::string(40, 'n') + ".jpg");

  // The loading state as the card asks for it.
  QWidget loading_host;
  vc::HistoryTrioArgs a;
  a.loading = true;
  a.attach_label = "附件 / 证件";
  // Paints into a bare widget, so the loading state can be examined without racing against the
  // server's answer.
  page_->_paint_history_trio(&loading_host, a);
  QStringList loading = vt::label_texts(&loading_host);
  // One 加载中… stands in each of the three columns. Their titles carry （…） in place of a count, so
  // an unfinished read cannot be taken for an empty result.
  QCOMPARE(loading.filter("加载中…").size(), 3);
  for (const char* t : {"巡查记录（…）", "附件 / 证件（…）", "变更历史（…）"}) QVERIFY2(loading.contains(QString::fromUtf8(t)), t);
  QVERIFY(loading_host.findChildren<QPushButton*>().isEmpty());
}

// Reopening a household's dossier raises and reloads the open window; the
// head's card reads the land area the registration line reads; wrapped
// history lines take the height of their lines.
void DossierTest::one_window_per_household() {
  // A run of 60 letters, along with the long old and new values, makes the history line wrap.
  // Without a wrapped line the height checks at the end would prove nothing.
  const std::string long_detail(60, 'x');
  fx_.insert("change_logs", {{"entity_type", "household"}, {"entity_id", household_}, {"action", "update"},
                             {"field_name", "remark"}, {"old_value", "旧的备注内容比较长一些"},
                             {"new_value", "新的备注内容也比较长一些"}, {"detail", long_detail},
                             {"created_at", "2026-06-03 09:00:00"}});
  // Counts only windows that can be seen, because a closed dialog may still exist for a while
  // before it is deleted.
  auto visible_dossiers = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      n += w->isVisible() && qobject_cast<QDialog*>(w) && w->windowTitle() == "一户一档";
    return n;
  };
  QDialog* first = open(*page_, household_);
  QVERIFY(first);
  QPointer<QDialog> guard(first);
  page_->open_dossier(household_);  // as a save inside the dossier does
  // Counts both history entries, the one inserted above included, in the window that was already
  // open.
  QTRY_VERIFY(vt::label_texts(history_host(first)).contains("变更历史（2）"));
  QVERIFY(guard);
  QCOMPARE(visible_dossiers(), 1);
  QVERIFY(vt::label_texts(first).contains("家庭成员卡片（3）"));
  // Comparing the pointers shows that the window was kept and reloaded, not closed and replaced by
  // a second one that looks the same.
  QCOMPARE(vt::open_dialog("一户一档"), first);
  page_->open_dossier(empty_);  // another household has a window of its own
  QTRY_COMPARE(visible_dossiers(), 2);

  QStringList chips;
  for (auto* chip : first->findChildren<QFrame*>("copyChip"))
    if (chip->property("velsoChipLabel").toString() == "户主耕地") chips << chip->findChild<QLabel*>("chipValue")->text();
  // Just one card may carry this chip, the head's, and its value must match the 12.5 亩 on the
  // registration line.
  QCOMPARE(chips, QStringList{"12.5 亩"});

  // The given size narrows the columns, and the short wait lets the layout settle before positions
  // are measured.
  first->resize(1177, 702);
  QTest::qWait(50);
  for (auto* column : history_host(first)->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QList<QLabel*> lines = column->findChildren<QLabel*>();
    // Labels can sit at different depths, so their own coordinates cannot be compared. Mapping
    // each one into the column gives them a common origin.
    auto rect_of = [column](QLabel* l) { return QRect(l->mapTo(column, QPoint(0, 0)), l->size()); };
    // Compares each pair of labels once. Two visible ones that overlap mean that a wrapped line
    // was given the height of a single one.
    for (int i = 0; i < lines.size(); ++i)
      for (int j = i + 1; j < lines.size(); ++j)
        if (lines[i]->isVisible() && lines[j]->isVisible())
          QVERIFY2(!rect_of(lines[i]).intersects(rect_of(lines[j])), qPrintable(lines[i]->text() + " / " + lines[j]->text()));
    for (QLabel* l : lines)
      if (l->wordWrap()) QVERIFY2(l->height() >= l->heightForWidth(l->width()), qPrintable(l->text()));
  }
}

// 新增成员 in the short form, from the dossier of a new household: the
// dossier behind counts each member at once, and the resident list the clerk
// came from shows them, its search text, page and column widths kept.
void DossierTest::members_added_from_the_dossier_show_at_once() {
  velso::ext::Places places;
  places.program_dir = vt::make_private_dir("dossier-addons");
  places.data_dir = places.program_dir;
  // Installs the program's built-in modules with a scheduler based on Qt's timer, so work that the
  // modules put off runs in this event loop.
  velso::ext::set_loaders(std::make_unique<velso::ext::Loaders>(
      places, velso::ext::builtin_modules(),
      [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); }));
  // The short form comes from this module, and the simple_name and simple_id_card entries used
  // below belong to it. It has to be loaded before the form is opened.
  QVERIFY(velso::ext::loaders().load("resident_add_simple"));
  const long long hid = fx_.insert("households", {{"household_no", "H300"}, {"head_name", ""}});

  vc::ListPage* lp = vt::shown_list(*page_, "residents");
  QVERIFY(lp);
  // None of the residents present so far has 新 in the name, but both new members do. The list
  // starts empty and must grow by exactly one row per round, provided that the search text is
  // kept.
  lp->q_entry()->setText("新");
  // The spy is set up before the load starts, so the signal cannot slip by unnoticed.
  QSignalSpy loaded(lp, &vc::ListPage::loaded);
  lp->load(std::nullopt, 1);
  QVERIFY(loaded.wait(5000));
  QCOMPARE(lp->tree()->topLevelItemCount(), 0);
  QHeaderView* header = lp->tree()->header();
  QDialog* win = open(*page_, hid);
  QVERIFY(win);
  QVERIFY(vt::label_texts(win).contains("家庭成员卡片（0）"));

  const char* members[][3] = {{"周新华", "430102197001011239", "1"}, {"吴新梅", "430102197202022225", "2"}};
  for (const auto& [name, id_card, count] : members) {
    // An unusual width stands in for one set by hand. Any automatic fit would replace it, and the
    // comparison below would show that.
    header->resizeSection(1, 211);  // widened by the clerk
    const QList<int> widths = [&] {
      QList<int> w;
      for (int c = 0; c < header->count(); ++c) w << header->sectionSize(c);
      return w;
    }();
    // Both rounds end with the same message. Without clearing, the second round would accept the
    // box of the first and go on too early.
    fx_.ui.boxes.clear();
    // Looked up anew in each round, because the dossier is painted again after a member is saved
    // and an earlier pointer may no longer be valid.
    QPushButton* add = vt::button_in(win, "＋ 新增成员");
    QVERIFY(add);
    add->click();
    QDialog* form = vt::open_dialog("新增成员");
    QVERIFY(form);
    form->findChild<QLineEdit*>("simple_name")->setText(QString::fromUtf8(name));
    form->findChild<QLineEdit*>("simple_id_card")->setText(QString::fromUtf8(id_card));
    QVERIFY(vt::press_in(form, "保存"));
    QTRY_VERIFY(fx_.ui.has("完成", "成员已新增"));
    const QString cards = QStringLiteral("家庭成员卡片（%1）").arg(count);
    // Waits for the dossier behind the form to show the new count by itself: nothing here reopens
    // or reloads it. On failure, all labels of the window are printed.
    QTRY_VERIFY2(vt::label_texts(win).contains(cards), qPrintable(vt::label_texts(win).join("|")));
    QVERIFY(!vt::label_texts(win).filter(QStringLiteral("人口数：%1").arg(count)).isEmpty());
    // The count serves twice, as the number on the cards' heading and as the number of rows in the
    // filtered list.
    QTRY_COMPARE(lp->tree()->topLevelItemCount(), QString(count).toInt());
    QCOMPARE(lp->q_entry()->text(), QString("新"));
    QTest::qWait(50);  // a refit would come on the next turn of the event loop
    for (int c = 0; c < header->count(); ++c) QCOMPARE(header->sectionSize(c), widths[c]);
    QTRY_VERIFY(vt::open_dialog("人员卡片", true));  // the new member's card opens over it
    // The card is closed so that the next round finds the card of its own member and not this one.
    vt::open_dialog("人员卡片", true)->close();
  }
  // 查询 fits the columns to the rows again.
  lp->load(std::nullopt, 1);
  // The last width set by hand was 211, so any other value shows that this load fitted the columns
  // again, unlike the reloads after a save.
  QTRY_VERIFY(header->sectionSize(1) != 211);
}

VELSO_QTEST_MAIN(DossierTest)
#include "dossier_test.moc"
