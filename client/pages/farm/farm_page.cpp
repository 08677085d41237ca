// The farm-subsidy page (see farm_page.hpp): its toolbars, the plot table,
// the loader, export and import, the row actions and the batch fills.
#include "client/pages/farm/farm_page.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/forms/form_kit.hpp"
#include "client/office/office.hpp"
#include "client/pages/record_table.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "util/text.hpp"

namespace velso::client {

// Runs the farm-subsidy page as a loop of load, paint, act and reload. The filter boxes become
// request parameters, a worker fetches the plots, and paint fills the table and stores each row's
// data in FarmState under a key that the table item also carries. Row actions look up the selected
// row through that key and send their change with farm_send, which reloads the page. FarmState
// holds the widgets too, so _build_farm_subsidy_tab has to run before the filters can be read;
// loading and exporting return early while the table does not exist.
void farm_edit_dialog(MainPage& m, const farm::RowMeta& row, const json& reply);  // farm_dialogs.cpp

namespace {

struct Column {
  const char* key;
  const char* heading;
  int width;
};
// The order must match the cells that farm::farm_rows produces, because paint fills a row by
// position. The keys play no part in that.
constexpr Column kColumns[] = {{"plot_id", "户ID", 50},       {"group_name", "组", 60},      {"household", "户", 90},
                               {"id_card", "身份证", 140},    {"land_area", "耕地", 70},     {"split_area", "已分解", 70},
                               {"left_area", "未分解", 70},   {"planter_name", "种植人", 90}, {"area", "本行面积", 70},
                               {"early_rice", "早稻", 60},    {"middle_rice", "中稻", 60},   {"late_rice", "晚稻", 60},
                               {"ratoon_rice", "再生稻", 70}};

std::string err(const std::exception& e) { return Api::_zh_err(e.what()); }
// The state belongs to the page object, so handlers that capture only the page pointer all reach
// the same FarmState.
FarmState& st(MainPage& m) { return m.state<FarmState>(); }

// Entries that are not strings are skipped, and a value that is not an array gives an empty list.
std::vector<std::string> strings_of(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& s : v)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Replaces a choice box's entries, selecting the first of the wanted texts it offers.
void refill(QComboBox* box, const QStringList& choices, std::initializer_list<QString> wanted) {
  // Clearing and refilling would otherwise announce selections that exist only for a moment.
  box->blockSignals(true);
  box->clear();
  box->addItems(choices);
  // The wanted texts are tried in order of preference. If none is offered, the first entry is
  // selected; an empty wanted text is passed over.
  int at = 0;
  for (const QString& w : wanted)
    if (int i = box->findText(w); !w.isEmpty() && i >= 0) {
      at = i;
      break;
    }
  box->setCurrentIndex(at);
  box->blockSignals(false);
}

// Brings the whole page in line with one reply: filter boxes first, then the summary, then the
// rows with their data. It touches widgets, so it has to run on the GUI thread.
void paint(MainPage& m, const json& reply) {
  FarmState& s = st(m);
  const json filters = reply.is_object() && reply.contains("filters") ? reply["filters"] : json::object();

  QStringList villages{q(farm::kAllVillages)};
  for (const auto& v : strings_of(filters.value("villages", json::array()))) villages << q(v);
  // The current text is copied into the argument list before refill clears the box, so the user's
  // village survives if the reply still offers it.
  refill(s.farm_village, villages, {s.farm_village->currentText()});
  QStringList groups;
  for (const auto& g : strings_of(filters.value("groups", json::array()))) groups << q(g);
  // The box is never left without an entry; the placeholder stands in when the reply lists no
  // groups.
  if (groups.isEmpty()) groups << q(farm::kPickGroup);
  const std::string served_group = filters.value("group_name", std::string());
  // The group the server answered for comes first, so the box agrees with the rows shown. If the
  // box says "一组" and the reply was made for "二组", it switches to "二组".
  refill(s.farm_group, groups, {q(served_group), s.farm_group->currentText()});

  s._farm_items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                            : json::array();
  m._last_items["farm_subsidy"] = s._farm_items;
  s.farm_summary_lbl->setText(q(farm::farm_summary(served_group, s._farm_items)));

  // The row data is rebuilt together with the items. Left-over entries would let an old key lead
  // to data of an earlier load.
  s._farm_row_meta.clear();
  QList<QTreeWidgetItem*> items;
  for (auto& row : farm::farm_rows(s._farm_items, reply.value("plantings", json::object()))) {
    QStringList cells;
    for (const auto& c : row.cells) cells << q(c);
    auto* item = new QTreeWidgetItem(cells);
    // The key in the first column's user data is the only link from a table item to its RowMeta,
    // and _farm_selected_meta reads it back from there.
    item->setData(0, Qt::UserRole, q(row.key));
    s._farm_row_meta[row.key] = std::move(row.meta);
    items << item;
  }
  s.tree_farm_subsidy->clear();
  s.tree_farm_subsidy->addTopLevelItems(items);
}

// The selected row's data; without one "提示" with the hint.
std::optional<farm::RowMeta> selected_or_hint(MainPage& m, const QString& hint) {
  auto meta = _farm_selected_meta(m);
  if (!meta) m.services().show_info(&m, QStringLiteral("提示"), hint);
  return meta;
}

QHBoxLayout* bar_row() {
  auto* bar = new QHBoxLayout();
  bar->setSpacing(6);
  return bar;
}

}  // namespace

void _build_farm_subsidy_tab(MainPage& m, QWidget* page) {
  FarmState& s = st(m);
  MainPage* mp = &m;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(8);

  auto* first = bar_row();
  s.farm_village = forms::choice_box(page, {q(farm::kAllVillages)}, 100, false);
  s.farm_village->setObjectName("farm_village");
  s.farm_group = forms::choice_box(page, {q(farm::kPickGroup)}, 100, false);
  s.farm_group->setObjectName("farm_group");
  // Another village opens on its own first group, which the server picks.
  QObject::connect(s.farm_village, &QComboBox::activated, &m, [mp] {
    QComboBox* group = st(*mp).farm_group;
    // Groups of the previous village must not stay on offer. Nothing is loaded here: the box holds
    // only the placeholder until the next query brings the new village's groups.
    refill(group, {q(farm::kPickGroup)}, {});
  });
  s.q_farm = page_entry(page, "q_farm", QStringLiteral("户名/身份证/种植人"), 150);
  QObject::connect(s.q_farm, &QLineEdit::returnPressed, &m, [mp] { load_farm_subsidies(*mp); });
  first->addWidget(s.farm_village);
  first->addWidget(s.farm_group);
  first->addWidget(s.q_farm);
  add_page_actions(m, page, first,
                   {{"farm_query", "查询", Tone::accent, 56, load_farm_subsidies},
                    {"farm_export", "导出当前", Tone::soft, 76, [](MainPage& p) { export_farm_subsidies(p, false); }},
                    {"farm_export_all", "导出全部", Tone::soft, 76, [](MainPage& p) { export_farm_subsidies(p, true); }},
                    {"farm_village_summary", "村组汇总", Tone::soft, 76, farm_show_village_summary},
                    {"farm_planter_summary", "种植人汇总", Tone::soft, 86, farm_show_planter_summary},
                    {"farm_dashboard", "数据分析", Tone::soft, 76, farm_show_dashboard}});
  first->addStretch(1);
  // Without write permission the import, the clearing and the whole second row are not created,
  // which leaves only queries, exports and summaries.
  if (m.can_write)
    add_page_actions(m, page, first,
                     {{"farm_import", "导入耕地", Tone::accent, 76, farm_import_plots},
                      {"farm_clear", "清空", Tone::danger, 56, farm_clear_data}});
  col->addLayout(first);

  if (m.can_write) {
    auto* second = bar_row();
    add_page_actions(m, page, second,
                     {{"farm_fill_household", "空种植人填户名", Tone::soft, 112, farm_fill_household_planters},
                      {"farm_fill_big", "种田大户批量填", Tone::soft, 112, farm_fill_big_planter}});
    // The first member is the button's object name, and key is the crop that goes to the server.
    struct Crop {
      const char* name;
      const char* text;
      const char* key;
    };
    // The key is copied into a string owned by the handler, since c ends with its pass through the
    // loop while the button stays.
    for (const Crop& c : {Crop{"farm_fill_early", "早稻全种", "early_rice"}, Crop{"farm_fill_middle", "中稻全种", "middle_rice"},
                          Crop{"farm_fill_late", "晚稻全种", "late_rice"}, Crop{"farm_fill_ratoon", "再生稻全种", "ratoon_rice"}})
      second->addWidget(page_button(page, c.name, q(c.text), Tone::soft, 86,
                                    [mp, key = std::string(c.key)] { farm_fill_crops_group(*mp, key); }));
    second->addStretch(1);
    add_page_actions(m, page, second,
                     {{"farm_edit", "编辑行", Tone::accent, 66, farm_edit_selected_row},
                      {"farm_same_household", "同户主", Tone::soft, 66, farm_same_household},
                      {"farm_split_add", "加行+", Tone::soft, 60, farm_split_add},
                      {"farm_split_del", "删行−", Tone::danger, 60, farm_split_del}});
    col->addLayout(second);
  }

  // This hint shows only until the first successful load, when paint puts the summary in its
  // place.
  s.farm_summary_lbl = plain_label(QStringLiteral("按组填写；双击行可编辑种植人与稻作"), page, _font(13), C.ink);
  s.farm_summary_lbl->setObjectName("farm_summary_lbl");
  col->addWidget(s.farm_summary_lbl);

  std::vector<TableColumn> columns;
  for (const Column& c : kColumns) columns.push_back({c.key, q(c.heading), c.width});
  s.tree_farm_subsidy = record_table(page, "tree_farm_subsidy", columns);
  // Double-clicking edits, so it is connected only for users who may write, like the edit button.
  if (m.can_write)
    QObject::connect(s.tree_farm_subsidy, &QTreeWidget::itemDoubleClicked, &m, [mp] { farm_edit_selected_row(*mp); });
  col->addWidget(s.tree_farm_subsidy, 1);
}

Params _farm_filter_params(MainPage& m) {
  FarmState& s = st(m);
  return farm::farm_filter_params(s.q_farm->text().toStdString(), s.farm_village->currentText().toStdString(),
                                  s.farm_group->currentText().toStdString());
}

void load_farm_subsidies(MainPage& m) {
  FarmState& s = st(m);
  if (!s.tree_farm_subsidy) return;
  // The boxes are read here, before the worker starts, because Qt widgets may be used only on the
  // GUI thread. The worker gets its own copy of the parameters.
  const Params params = _farm_filter_params(m);
  Api* http = &m.http();
  run_in_worker(
      &m, [http, params] { return http->get("/api/farm/plots", params); },
      [mp = &m](Outcome<json> out) {
        FarmState& state = st(*mp);
        // Counts finished loads, failed ones included, so it goes up before the outcome is tested.
        ++state.loads;
        // A failed load leaves the old rows and filters in place, since paint is not reached.
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
        paint(*mp, *out.value);
      },
      &s.gate);
}

void export_farm_subsidies(MainPage& m, bool scope_all) {
  if (!st(m).tree_farm_subsidy) return;
  // The full export ignores the boxes. The other one uses them as they stand now, which can differ
  // from the rows on screen if the user changed a box without querying again.
  const Params params = scope_all ? Params{{"scope", "all"}} : _farm_filter_params(m);
  office::save_download(m, QStringLiteral("种田补贴明细.xlsx"), QStringLiteral("Excel 文件 (*.xlsx)"), "/api/farm/export",
                        params, QStringLiteral("已导出："), QStringLiteral("失败"), QStringLiteral("导出种田补贴"));
}

void farm_import_plots(MainPage& m) {
  const QString file = m.services().open_file_name(&m, QStringLiteral("导入耕地（村/组/户/耕地数量）"),
                                                   QStringLiteral("表格文件 (*.xlsx *.csv *.txt);;全部文件 (*)"));
  // A cancelled file dialog returns an empty name.
  if (file.isEmpty()) return;
  Api* http = &m.http();
  const std::string path = file.toStdString();
  run_in_worker(
      &m, [http, path] { return http->post_file("/api/farm/import", path); },
      [mp = &m](Outcome<json> out) {
        // Counts every finished import, whether it succeeded or not.
        ++st(*mp).imports;
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
        mp->services().show_info(mp, QStringLiteral("完成"), q(farm::reply_msg(*out.value, "导入完成")));
        // Imported plots appear only through a new load, which uses the current filter, so those
        // outside it stay out of sight.
        load_farm_subsidies(*mp);
      });
}

// Runs one change and its follow-up. On failure it returns false without closing the dialog or
// reloading. On success it closes the dialog, shows the message if a fallback text is given, and
// reloads. A null dialog means the change was started from the page itself.
bool farm_send(MainPage& m, QWidget* dialog, const std::function<json()>& send, const char* done_fallback) {
  // The dialog may be destroyed while the request is under way. The QPointer then turns null and
  // the close is skipped.
  QPointer<QWidget> win = dialog;
  json r;
  if (!request_from_dialog(m, dialog ? dialog : &m, [&] { r = send(); })) return false;
  if (win) win->close();
  if (done_fallback) m.services().show_info(&m, QStringLiteral("完成"), q(farm::reply_msg(r, done_fallback)));
  load_farm_subsidies(m);
  return true;
}

// Returns a copy, so a caller can go on using it while a reload clears and refills the map.
std::optional<farm::RowMeta> _farm_selected_meta(MainPage& m) {
  FarmState& s = st(m);
  if (!s.tree_farm_subsidy) return std::nullopt;
  const auto rows = s.tree_farm_subsidy->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  auto it = s._farm_row_meta.find(rows.front()->data(0, Qt::UserRole).toString().toStdString());
  if (it == s._farm_row_meta.end()) return std::nullopt;
  return it->second;
}

void farm_edit_selected_row(MainPage& m) {
  auto row = selected_or_hint(m, QStringLiteral("请先选择一行"));
  if (!row) return;
  json reply;
  try {
    // The plantings are fetched again instead of taken from the table, so the dialog starts from
    // the server's present values. If that fails, no dialog opens.
    reply = m.http().get("/api/farm/plots/" + std::to_string(row->plot_id) + "/plantings");
  } catch (const std::exception& e) {
    return m.services().show_error(&m, QStringLiteral("失败"), q(err(e)));
  }
  farm_edit_dialog(m, *row, reply);
}

void farm_same_household(MainPage& m) {
  auto row = selected_or_hint(m, QStringLiteral("请先选择一行"));
  if (!row) return;
  // One name for the whole plot would be wrong once several rows share it, so split plots are sent
  // back to editing row by row.
  if (row->several)
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("该户已拆分多行，请双击各行分别填写种植人"));
  const std::string path = "/api/farm/plots/" + std::to_string(row->plot_id) + "/planter";
  const std::string name = row->household;
  farm_send(m, nullptr, [&] { return m.http().post(path, json{{"planter_name", name}}); });
}

void farm_split_add(MainPage& m) {
  auto row = selected_or_hint(m, QStringLiteral("请先选择一行"));
  if (!row) return;
  const std::string path = "/api/farm/plots/" + std::to_string(row->plot_id) + "/split";
  farm_send(m, nullptr, [&] { return m.http().post(path); });
}

void farm_split_del(MainPage& m) {
  auto row = _farm_selected_meta(m);
  // A row can stand for a plot without any planting. It has nothing to delete and gets the same
  // hint as no selection at all.
  if (!row || !row->planting_id)
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请选择要删除的种植行"));
  // Deletion goes ahead only on an explicit yes.
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), QStringLiteral("删除本行种植记录？"))) return;
  const std::string path = "/api/farm/plantings/" + std::to_string(*row->planting_id);
  farm_send(m, nullptr, [&] { return m.http().delete_(path); });
}

void farm_fill_household_planters(MainPage& m) {
  const Params p = _farm_filter_params(m);
  const std::string group = farm::param_value(p, "group_name");
  // Stops only when both the group and the search text are empty, so a page without either choice
  // cannot start the fill.
  if (group.empty() && farm::param_value(p, "q").empty())
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择组别"));
  // The empty name together with only_empty is the request to give rows without a planter their
  // household's name, as the button says.
  const json body = {{"village", farm::param_value(p, "village")}, {"group_name", group}, {"planter_name", ""},
                     {"only_empty", true}};
  farm_send(m, nullptr, [&] { return m.http().post("/api/farm/fill-planters", body); }, "已处理");
}

void farm_fill_crops_group(MainPage& m, const std::string& crop) {
  FarmState& s = st(m);
  // The placeholder in the group box counts as no group. A search text does not stand in for one
  // here, unlike in farm_fill_household_planters.
  const std::string group = farm::chosen_group(s.farm_group->currentText().toStdString());
  if (group.empty()) return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择组别"));
  // The question names the crop by its label, while the request below carries the key, such as
  // "early_rice".
  const QString question = QStringLiteral("将本组所有行「") + q(farm::crop_label(crop)) + QStringLiteral("」设为各行面积？");
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), question)) return;
  const json body = {{"village", farm::param_value(_farm_filter_params(m), "village")}, {"group_name", group},
                     {"crop", crop}};
  farm_send(m, nullptr, [&] { return m.http().post("/api/farm/fill-crops-group", body); }, "已处理");
}

// Registers how the page is built, loaded and opened with filters. The last two call the loader
// through m.ops(), not directly, so they follow whatever loader is installed at that moment. The
// StatFilters passed in are not used.
void install_farm_page(MainPageOps& ops) {
  ops.load_farm_subsidies.replace([](MainPage& m) { load_farm_subsidies(m); });
  ops.pages["farm_subsidy"] = PageSpec{[](MainPage& m, QWidget* page) { _build_farm_subsidy_tab(m, page); },
                                       [](MainPage& m) { m.ops().load_farm_subsidies(m); },
                                       [](MainPage& m, const StatFilters&) { m.ops().load_farm_subsidies(m); }};
}

}  // namespace velso::client
