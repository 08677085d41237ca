// The widget-free rules of the generic lists: definitions, query
// parameters, cell texts, gap rows, paging and toolbar layout.
#include <algorithm>
#include <set>

#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/core/list_layout.hpp"
#include "client/core/list_model.hpp"
#include "client/core/tab_defs.hpp"
#include "client/ui/list_page.hpp"
#include "tests/client/qt_env.hpp"

namespace vc = velso::client;
using velso::json;

// QTest stores the cells of a data table through Qt's metatype system, so json has to be declared
// before addColumn and QFETCH can use it. The macro specializes a Qt template and therefore stands
// outside every namespace.
Q_DECLARE_METATYPE(velso::json)
using Fits = std::vector<velso::client::ColumnFit>;
using Widths = std::vector<int>;
Q_DECLARE_METATYPE(Fits)
Q_DECLARE_METATYPE(Widths)

namespace {

// Joins the pairs in the order the container yields them and without URL encoding, so the expected
// strings stay readable. As the whole text is compared, a row also fixes the order of the
// parameters.
QString params_text(const vc::Params& p) {
  QStringList parts;
  for (const auto& [k, v] : p) parts << QString::fromStdString(k + "=" + v);
  return parts.join('&');
}

// get<std::string>() throws on a value that is not a string, so the rows write numbers as text,
// such as "80" for age_min. An empty object gives an empty map.
std::map<std::string, std::string> to_map(const json& j) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) m[k] = v.get<std::string>();
  return m;
}

}  // namespace

// QTest runs the private slots in the order they are declared. A slot whose name ends in _data is
// not a test itself: it fills the table for the slot of the same name, which then runs once for
// each row.
class ListsLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void definitions();
  void headings();
  void filter_params_data();
  void filter_params();
  void group_choice_data();
  void group_choice();
  void cell_text_data();
  void cell_text();
  void gap_rows();
  void map_mark_and_blank_cells();
  void totals_and_pages();
  void toolbar_buttons_data();
  void toolbar_buttons();
  void column_widths();
  void fit_columns_data();
  void fit_columns();
};

void ListsLogicTest::definitions() {
  QCOMPARE(vc::TAB_DEFS.size(), size_t(18));
  QCOMPARE(vc::TAB_DEFS.front().kind, std::string_view("residents"));
  auto special = vc::special_tabs();
  QCOMPARE(special.size(), size_t(14));
  QCOMPARE(special.front().kind, std::string_view("committee_members"));
  QCOMPARE(special.back().kind, std::string_view("shinen_elderly"));

  // A set counts distinct keys, so a repeated key does not change the 83, while adding or removing
  // a key does.
  std::set<std::string_view> keys;
  for (const auto& f : vc::COL_LABELS) keys.insert(f.key);
  QCOMPARE(keys.size(), size_t(83));
  QCOMPARE(std::set<std::string_view>(vc::HEAD_RELATION_OPTIONS.begin(), vc::HEAD_RELATION_OPTIONS.end()).size(),
           size_t(54));

  // An extra-field label wins over COL_LABELS; a key without either is its own heading.
  const auto* committee = vc::find_tab_def("committee_members");
  // A failed QVERIFY returns from the slot, so the dereferences below are not reached with a null
  // pointer.
  QVERIFY(committee);
  QCOMPARE(vc::column_heading(*committee, "term_start"), std::string_view("任期起(YYYY-MM-DD)"));
  QCOMPARE(vc::column_heading(*committee, "is_current_label"), std::string_view("在任状态"));
  QCOMPARE(vc::column_heading(*vc::find_tab_def("grid_workers"), "grid_name"), std::string_view("grid_name"));
  // The same key is headed differently on two tabs, which is why column_heading needs the
  // definition as well as the key.
  QCOMPARE(vc::column_heading(*vc::find_tab_def("disabled_persons"), "certificate_no"), std::string_view("残疾证号"));
  QCOMPARE(vc::column_heading(*vc::find_tab_def("only_children"), "certificate_no"), std::string_view("证件号"));
  QCOMPARE(committee->team_type, std::string_view("committee"));
  QCOMPARE(vc::find_tab_def("households")->mode, std::string_view("household"));
  QCOMPARE(vc::find_tab_def("tekun_households")->pick, std::string_view("household"));
  // An unknown kind gives a null pointer, not a default definition.
  QVERIFY(!vc::find_tab_def("op_logs"));

  // 13 of the 18 definitions use the generic list. Having a definition is not enough: grid_workers
  // is found by find_tab_def above and is still refused below.
  int generic = 0;
  for (const auto& d : vc::TAB_DEFS) generic += vc::is_list_kind(std::string(d.kind)) ? 1 : 0;
  QCOMPARE(generic, 13);
  QVERIFY(!vc::is_list_kind("party_members"));
  QVERIFY(!vc::is_list_kind("grid_workers"));
  QVERIFY(!vc::is_list_kind("visits"));
}

// Each row holds the page, the search text, the filter choices, the stored extra filters and the
// full query expected from them. Cells must be streamed in the order and with the types of the
// columns; QTest takes a plain literal as a QString.
void ListsLogicTest::filter_params_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<QString>("q");  // "<none>": the kind has no search entry
  QTest::addColumn<json>("values");
  QTest::addColumn<json>("stored");
  QTest::addColumn<QString>("expected");

  // These are the choices of an untouched resident list. The 全部 entries send nothing here, but an
  // empty building is still sent as "building=" and the life status goes out as 在世.
  const json resident_defaults = {{"building", ""},     {"gender", "全部性别"},   {"special", "全部专项"},
                                  {"relation", "全部关系"}, {"life_status", "在世"}, {"group", "全部小组"}};
  // The part shared by the rows that ask for page 1 with no search text; filter parameters follow
  // it.
  const QString base = "page=1&page_size=200&q=&online=true";
  // Page 0 is raised to 1, and a search text of blanks is trimmed to an empty q.
  QTest::newRow("residents defaults") << 0 << "  " << resident_defaults << json::object()
                                      << base + "&building=&life_status=在世";
  // Blanks around a choice are trimmed. 全部 as life status is sent as it stands, unlike the 全部
  // choices of the other filters, because leaving it empty would mean 在世.
  json narrowed = {{"building", " 3栋 "}, {"gender", "女"},          {"special", "党建"},
                   {"relation", "长子"},  {"life_status", " 全部 "}, {"group", "12 · 第一组"}};
  // Stored filters come last, and an empty one is dropped: death_to does not appear in the
  // expected text.
  QTest::newRow("residents narrowed")
      << 3 << " 张 " << narrowed << json{{"age_min", "80"}, {"death_from", "2024-01-01"}, {"death_to", ""}}
      << "page=3&page_size=200&q=张&online=true&building=3栋&relation=长子&life_status=全部&gender=女&special=party"
         "&group_id=12&age_min=80&death_from=2024-01-01";
  // A blank life status falls back to 在世, while a blank gender or relation is simply left out.
  QTest::newRow("empty life status is living")
      << 1 << "" << json{{"life_status", "  "}, {"gender", ""}, {"relation", ""}} << json::object()
      << base + "&life_status=在世";
  // Choices of the special filter are translated to codes; this row and the next cover 残疾人 and
  // 退役军人.
  QTest::newRow("special veteran and disabled")
      << 1 << "" << json{{"special", "残疾人"}} << json::object() << base + "&special=disabled";
  QTest::newRow("special retired soldier")
      << 1 << "" << json{{"special", "退役军人"}} << json::object() << base + "&special=veteran";
  // The output order is not the alphabetical order of the map: special comes before group_id
  // although "group" sorts first. 未分组 is sent as group_id=none, which differs from sending no
  // group at all.
  QTest::newRow("households dibao vacant ungrouped")
      << 1 << "" << json{{"building", ""}, {"special", "低保户"}, {"flag", "空挂户"}, {"group", "未分组"}}
      << json::object() << base + "&building=&flag=vacant&special=dibao&group_id=none";
  // With no building among the values no building parameter is sent, whereas the row above has the
  // key with an empty text and sends it.
  QTest::newRow("households tekun separated")
      << 1 << "" << json{{"special", "特困户"}, {"flag", "人户分离"}} << json::object()
      << base + "&flag=separated&special=tekun";
  QTest::newRow("households normal") << 1 << "" << json{{"flag", "正常户"}} << json::object() << base + "&flag=normal";
  QTest::newRow("households all marks")
      << 1 << "" << json{{"flag", "全部标记"}, {"special", "全部专项"}, {"group", "全部小组"}} << json::object() << base;
  // The part before the separator is not a number, so the choice adds no group_id.
  QTest::newRow("group name not a number")
      << 1 << "" << json{{"group", "一组 · 一组"}} << json::object() << base;
  // The service status is sent as the Chinese text itself; the same word under "special" becomes
  // the code veteran.
  QTest::newRow("veterans retired") << 1 << "" << json{{"service_status", "退役军人"}} << json::object()
                                    << base + "&service_status=退役军人";
  QTest::newRow("veterans entitled") << 1 << "" << json{{"service_status", "优抚对象"}} << json::object()
                                     << base + "&service_status=优抚对象";
  QTest::newRow("veterans all types") << 1 << "" << json{{"service_status", "全部类型"}} << json::object() << base;
  // Without a search entry q is still sent, empty, and stored filters apply even when there are no
  // choices.
  QTest::newRow("no search entry") << 2 << "<none>" << json::object() << json{{"age_max", "90"}}
                                   << "page=2&page_size=200&q=&online=true&age_max=90";
}

void ListsLogicTest::filter_params() {
  QFETCH(int, page);
  QFETCH(QString, q);
  QFETCH(json, values);
  QFETCH(json, stored);
  QFETCH(QString, expected);
  vc::FilterState s;
  s.page = page;
  if (q != "<none>") s.q = q.toStdString();
  s.values = to_map(values);
  s.stored = to_map(stored);
  QCOMPARE(params_text(vc::filter_params(s)), expected);
}

// The id is the text before the first "·", trimmed and made of digits only. " 7 ·名" gives 7, "1a ·
// 组" gives nothing, and a bare "12" gives nothing because the separator is missing.
void ListsLogicTest::group_choice_data() {
  QTest::addColumn<QString>("choice");
  QTest::addColumn<QString>("expected");  // "<none>": nothing sent
  QTest::newRow("id and name") << "12 · 第一组" << "12";
  QTest::newRow("ungrouped") << "未分组" << "none";
  QTest::newRow("all") << "全部小组" << "<none>";
  QTest::newRow("leading word") << "一组 · 一组" << "<none>";
  QTest::newRow("blanks around the id") << " 7 ·名" << "7";
  QTest::newRow("no separator") << "12" << "<none>";
  QTest::newRow("mixed id") << "1a · 组" << "<none>";
  QTest::newRow("name with a second dot") << "3 · 二·组" << "3";
}

void ListsLogicTest::group_choice() {
  QFETCH(QString, choice);
  QFETCH(QString, expected);
  auto id = vc::group_choice_id(choice.toStdString());
  QCOMPARE(id ? QString::fromStdString(*id) : QString("<none>"), expected);
}

// Null, missing, empty, zero and false values all show as a blank cell. Only the value's type
// separates the number 0, which is blank, from the text "0", which is shown.
void ListsLogicTest::cell_text_data() {
  QTest::addColumn<json>("item");
  QTest::addColumn<QString>("expected");
  QTest::newRow("missing") << json{{"other", 1}} << "";
  QTest::newRow("null") << json{{"v", nullptr}} << "";
  QTest::newRow("empty text") << json{{"v", ""}} << "";
  QTest::newRow("zero") << json{{"v", 0}} << "";
  QTest::newRow("zero float") << json{{"v", 0.0}} << "";
  QTest::newRow("false") << json{{"v", false}} << "";
  QTest::newRow("text zero") << json{{"v", "0"}} << "0";
  QTest::newRow("integer") << json{{"v", 37}} << "37";
  QTest::newRow("fraction") << json{{"v", 2.5}} << "2.5";
  QTest::newRow("text") << json{{"v", "张三"}} << "张三";
  QTest::newRow("not an object") << json::array() << "";
}

void ListsLogicTest::cell_text() {
  QFETCH(json, item);
  QFETCH(QString, expected);
  QCOMPARE(QString::fromStdString(vc::cell_text(item, "v")), expected);
}

void ListsLogicTest::gap_rows() {
  std::vector<std::string_view> cols{"id", "name"};
  json items = json::array();
  int id = 1;
  // Household numbers 5, 5, 7, 9, 9 change twice, so five items become seven rows. The household
  // is read from the item, as it is not among the columns.
  for (int h : {5, 5, 7, 9, 9}) items.push_back({{"id", id++}, {"name", "x"}, {"household_id", h}});
  auto rows = vc::build_rows("residents", cols, items);
  QCOMPARE(rows.size(), size_t(7));
  QStringList ids;
  for (const auto& r : rows) ids << QString::fromStdString(r.id);
  // Gap rows get ids of their own, numbered from 1, so they cannot be mistaken for the record ids
  // around them.
  QCOMPARE(ids, (QStringList{"1", "2", "__gap__1", "3", "__gap__2", "4", "5"}));
  QVERIFY(rows[2].gap && rows[4].gap && !rows[3].gap);
  // A gap carries one empty cell per column, keeping its row as wide as the others.
  QCOMPARE(rows[2].cells, (std::vector<std::string>{"", ""}));
  // The item field is an index into the reply, not into the rows: row 5 shows id 4, which is
  // items[3] once the two gaps before it are left out.
  QCOMPARE(rows[5].item, 3);

  // Residents without a household in a row stay together; other kinds never get gaps.
  json loose = json::array({{{"id", 1}, {"household_id", nullptr}}, {{"id", 2}}, {{"id", 3}, {"household_id", 4}}});
  // A null household and a missing one count as the same, so the only gap is the one before
  // household 4: three items and one gap.
  QCOMPARE(vc::build_rows("residents", cols, loose).size(), size_t(4));
  QCOMPARE(vc::build_rows("households", cols, items).size(), size_t(5));
  QVERIFY(vc::build_rows("residents", cols, json::array()).empty());
}

// map_mark is computed, not read from the item: it needs both lat and lng to be present and not
// null.
void ListsLogicTest::map_mark_and_blank_cells() {
  std::vector<std::string_view> cols{"id", "map_mark"};
  json houses = json::array({{{"id", 1}, {"lat", 28.1}, {"lng", 112.9}},
                             {{"id", 2}, {"lat", 28.1}},
                             {{"id", 3}, {"lat", nullptr}, {"lng", 112.9}}});
  auto rows = vc::build_rows("houses", cols, houses);
  QCOMPARE(rows[0].cells[1], std::string("已标注"));
  QCOMPARE(rows[1].cells[1], std::string("未标注"));
  QCOMPARE(rows[2].cells[1], std::string("未标注"));

  std::vector<std::string_view> hcols{"id", "member_count", "land_area"};
  // Rows follow the blank rule of cell_text, so a member count of 0 shows as an empty cell.
  auto h = vc::build_rows("households", hcols, json::array({{{"id", 8}, {"member_count", 0}, {"land_area", 1.5}}}));
  QCOMPARE(h[0].cells, (std::vector<std::string>{"8", "", "1.5"}));
}

void ListsLogicTest::totals_and_pages() {
  json items37 = json::array();
  for (int i = 0; i < 37; ++i) items37.push_back({{"id", i}});
  QCOMPARE(vc::reply_total({{"items", items37}}), 37LL);
  // A total of 0 beside 37 items gives way to the number of items.
  QCOMPARE(vc::reply_total({{"total", 0}, {"items", items37}}), 37LL);
  QCOMPARE(vc::reply_total({{"total", 450}, {"items", items37}}), 450LL);
  QCOMPARE(vc::reply_total(json::array()), 0LL);
  // The page count is the total divided by 200, rounded up and at least 1: 400 records fill two
  // pages, 401 need a third, and an empty list still reads 1/1.
  QCOMPARE(vc::page_label_text(37, 1), std::string("共 37 条 · 第 1/1 页"));
  QCOMPARE(vc::page_label_text(0, 1), std::string("共 0 条 · 第 1/1 页"));
  QCOMPARE(vc::page_label_text(400, 2), std::string("共 400 条 · 第 2/2 页"));
  QCOMPARE(vc::page_label_text(401, 3), std::string("共 401 条 · 第 3/3 页"));

  // 450 records make three pages, so a step forward from page 3 stays there.
  QCOMPARE(vc::step_page(3, +1, 450), 3);  // the last page holds
  QCOMPARE(vc::step_page(1, -1, 450), 1);
  QCOMPARE(vc::step_page(2, +1, 450), 3);
  // The step is taken first and then limited: 5 - 1 = 4, cut to the last page, 3.
  QCOMPARE(vc::step_page(5, -1, 450), 3);  // a shrunken list brings a far page back
  // Page 0 is raised to 1 before the step, which gives 2; raising it only afterwards would give 1.
  QCOMPARE(vc::step_page(0, +1, std::nullopt), 2);
  QCOMPARE(vc::step_page(7, +1, std::nullopt), 8);  // no total: the page stands
  QCOMPARE(vc::step_page(1, +1, 0), 1);
}

// A row names a command, not a button text, so a button can be relabelled without touching the
// table. Some absences are checked on purpose: groups have no import, and houses offer the map but
// no deletion.
void ListsLogicTest::toolbar_buttons_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("command");
  QTest::addColumn<int>("expected");  // 0 absent, 1 everyone, 2 writers only
  QTest::newRow("residents import") << "residents" << "compare_import_kind" << 2;
  QTest::newRow("groups import") << "groups" << "compare_import_kind" << 0;
  QTest::newRow("only children import") << "only_children" << "compare_import_kind" << 0;
  QTest::newRow("residents export") << "residents" << "export_kind" << 1;
  QTest::newRow("residents card") << "residents" << "open_selected_resident_card" << 1;
  QTest::newRow("residents batch death") << "residents" << "batch_decease_selected" << 2;
  QTest::newRow("residents delete") << "residents" << "soft_delete_selected" << 2;
  QTest::newRow("households dossier") << "households" << "open_selected_dossier" << 1;
  QTest::newRow("households split") << "households" << "split_household_selected" << 2;
  QTest::newRow("groups delete") << "groups" << "delete_group_selected" << 2;
  QTest::newRow("houses map") << "houses" << "open_house_satellite_map" << 1;
  QTest::newRow("houses delete") << "houses" << "soft_delete_selected" << 0;
  QTest::newRow("veterans add") << "veterans" << "add_item" << 2;
}

void ListsLogicTest::toolbar_buttons() {
  QFETCH(QString, kind);
  QFETCH(QString, command);
  QFETCH(int, expected);
  auto l = vc::list_layout(*vc::find_tab_def(kind.toStdString()));
  int found = 0;
  // All three button groups are searched, so these rows do not fix the side a button stands on. A
  // command that is not found leaves 0, the value for absent.
  for (const auto* group : {&l.left, &l.right, &l.filter_buttons})
    for (const auto& b : *group)
      if (b.command == command.toStdString()) found = b.writers_only ? 2 : 1;
  QCOMPARE(found, expected);
}

// Every generic list heads its columns in Chinese, each heading once; the
// group list as its form names the fields.
void ListsLogicTest::headings() {
  for (const auto& def : vc::TAB_DEFS) {
    if (!vc::is_list_kind(std::string(def.kind))) continue;
    // The set is new for each definition: a heading may recur in another list, but not within one.
    std::set<std::string_view> seen;
    for (auto key : def.columns) {
      const std::string_view h = vc::column_heading(def, key);
      // In UTF-8 every byte of a Chinese character is 0x80 or above. The cast matters because char
      // may be signed, and such bytes would then compare as negative. One such byte is enough, so
      // mixed headings like 任期起(YYYY-MM-DD) pass.
      QVERIFY2(std::any_of(h.begin(), h.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
               qPrintable(QString::fromUtf8(def.kind.data(), int(def.kind.size())) + ": " + QString::fromUtf8(h.data(), int(h.size()))));
      // insert reports false in second when the heading is already there, and the message then
      // names the duplicate.
      QVERIFY2(seen.insert(h).second, qPrintable(QString::fromUtf8(h.data(), int(h.size()))));
    }
  }
  QStringList groups;
  const auto& def = *vc::find_tab_def("groups");
  for (auto key : def.columns) {
    const std::string_view h = vc::column_heading(def, key);
    groups << QString::fromUtf8(h.data(), int(h.size()));
  }
  QCOMPARE(groups, (QStringList{"编号", "小组名称", "小组编号", "组长", "手机号", "户籍户数", "排序", "备注"}));
}

void ListsLogicTest::column_widths() {
  std::vector<std::string_view> keys{"id", "name", "gender", "address"};  // 60, 100 (stretch), 50, 150 (stretch, last)
  // The listed widths add up to 360. With only 200 available they are kept as they are, not
  // shrunk.
  QCOMPARE(vc::fit_column_widths(keys, 200), (std::vector<int>{60, 100, 50, 150}));
  auto w = vc::fit_column_widths(keys, 611);
  QCOMPARE(w[0], 60);
  QCOMPARE(w[2], 50);
  // The last column takes whatever is left, so rounding never leaves a strip uncovered. Here 611 -
  // 60 - 200 - 50 = 301.
  QCOMPARE(w[0] + w[1] + w[2] + w[3], 611);
  // The spare 611 - 360 = 251 is shared by listed width among the stretching columns, 100 to 150.
  // Integer division gives 100, so the column becomes 200 wide.
  QCOMPARE(w[1], 100 + 251 * 100 / 250);

  auto l = vc::list_layout(*vc::find_tab_def("households"));
  QCOMPARE(l.right.front().text, std::string("一户一档"));  // the right edge
  QCOMPARE(l.right.back().text, std::string("新增户籍户"));
}

// Columns are {listed width, stretches, need}.
void ListsLogicTest::fit_columns_data() {
  QTest::addColumn<Fits>("columns");
  QTest::addColumn<int>("available");
  QTest::addColumn<Widths>("expected");
  // The first column needs 40 but comes out at 48. Of the remaining 352 the contents need 200; the
  // spare 152 is split 2 to 3, rounded down to 60 for the first, and the last gets 92.
  QTest::newRow("spare shared by the free-text columns as wide as they are")
      << Fits{{60, false, 40}, {100, true, 80}, {150, true, 120}} << 400 << Widths{48, 140, 212};
  QTest::newRow("a column narrower than listed takes its content's width, the last one the rest")
      << Fits{{150, false, 90}, {100, false, 70}} << 300 << Widths{90, 210};
  // The stretching column has no known need and starts from its listed 100. 150 + 100 leaves 50,
  // which it takes.
  QTest::newRow("a column wider than listed is whole") << Fits{{90, false, 150}, {100, true, 0}} << 300
                                                        << Widths{150, 150};
  QTest::newRow("an unknown need takes the listed width") << Fits{{60, false, 0}, {80, false, 0}} << 200
                                                           << Widths{60, 140};
  // The minimum holds even when it is wider than the available space.
  QTest::newRow("never below the minimum") << Fits{{20, false, 0}} << 10 << Widths{vc::kMinColumnWidth};
  // The needs add up to 624, which is 124 too many. The widest stretching column gives up all of
  // it, 300 to 176, and stays above its listed 150.
  QTest::newRow("too wide: the widest free text gives up width, an ID number stays whole")
      << Fits{{150, false, 164}, {150, true, 300}, {100, true, 160}} << 500 << Widths{164, 176, 160};
  // The excess is 160. The wider text first drops 40 to 260, level with the other, then both give
  // up 60 and end at 200.
  QTest::newRow("too wide: two long texts end equally wide")
      << Fits{{100, false, 100}, {150, true, 300}, {150, true, 260}} << 500 << Widths{100, 200, 200};
  // Even at its listed width the text would leave 164 + 150 = 314, more than 250, so cutting it
  // would gain nothing.
  QTest::newRow("cut to the listed width would not fit: nothing is cut, the table scrolls")
      << Fits{{150, false, 164}, {150, true, 300}} << 250 << Widths{164, 300};
  // A column's lower limit is the smaller of its listed width and its need. The first already
  // stands at its need of 60, so the second gives up the whole excess of 160.
  QTest::newRow("nearly empty free-text columns give nothing up below their content")
      << Fits{{150, true, 60}, {150, true, 400}, {100, false, 100}} << 400 << Widths{60, 240, 100};
  // With no last column to take the rest, the result is empty.
  QTest::newRow("no columns") << Fits{} << 300 << Widths{};
}

void ListsLogicTest::fit_columns() {
  QFETCH(Fits, columns);
  QFETCH(int, available);
  QFETCH(Widths, expected);
  QCOMPARE(vc::fit_columns(columns, available), expected);
}

// The class is declared in a .cpp file, so the moc output has to be included below; without it the
// meta-object code behind Q_OBJECT would be undefined at link time.
VELSO_QTEST_MAIN(ListsLogicTest)
#include "lists_logic_test.moc"
