// The recycle bin with restore and purge, the report downloads and the
// installation of the office pages' operations (see office.hpp).
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/office/office.hpp"
#include "client/office/office_rules.hpp"
#include "client/shells/shell_kit.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::office {

using shells::ShellsState;

namespace {

// Turns the rows selected in the recycle table into restore or purge requests, reloads the table
// afterwards, requests two report downloads and binds the office functions to the page operations.
// load_recycle stores a key in each row; a bin action reads those keys back and groups them by
// type, so it can find only rows that load_recycle has filled. Restore and purge share one routine
// steered by a constant record. The widgets and the last items are held in ShellsState, the load
// gate and the counter in OfficeState.
RecycleGroups selected_groups(MainPage& m) {
  auto& st = m.state<ShellsState>();
  std::vector<std::string> keys;
  if (st.tree_recycle)
    for (QTreeWidgetItem* item : st.tree_recycle->selectedItems())
      keys.push_back(item->data(0, Qt::UserRole).toString().toStdString());
  return recycle_groups(keys);
}

// Restore or purge of the selected rows.
struct BinAction {
  const char* route;
  const char* verb;
  // Reply field with the number of records handled; a reply without a usable number is shown as 0.
  const char* count_key;
  const char* none_selected;
  bool ask;  // the danger question first
};
// The spaces around the verb belong to the result line: a resident reply with "restored" 3 gives
// "居民 恢复 3".
const BinAction kRestore{"/api/recycle/restore", " 恢复 ", "restored", "请先选择要恢复的记录", false};
const BinAction kPurge{"/api/recycle/purge", " 清除 ", "purged", "请先选择要彻底删除的记录", true};

// One call per type, residents first, each giving a line "{type}{verb}{count}";
// a failed call stops there with its box; then "完成" and the bin reloads.
void run_bin_action(MainPage& m, const BinAction& a) {
  // The ids are collected before the question opens, so what is sent is the selection at the
  // moment the action began.
  const RecycleGroups g = selected_groups(m);
  if (g.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), q(a.none_selected));
    return;
  }
  // The test on ask comes first, so a restore opens no question, while a purge goes on only if the
  // call returns true.
  if (a.ask && !m.services().ask_no_default(&m, QStringLiteral("危险操作"), QStringLiteral("彻底删除后不可恢复，确认？")))
    return;
  QStringList lines;
  // Each entry points into g, which outlives the loop, so the id lists are not copied here.
  const std::tuple<const char*, const char*, const std::vector<long long>*> parts[] = {
      {"resident", "居民", &g.residents}, {"household", "户籍户", &g.households}};
  for (const auto& [type, word, ids] : parts) {
    // A type without ids sends no request and adds no line: a selection of households alone makes
    // one call.
    if (ids->empty()) continue;
    json reply;
    try {
      reply = m.http().post(a.route, json{{"entity_type", type}, {"ids", *ids}});
    } catch (const std::exception& e) {
      m.services().show_error(&m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    lines << q(word) + q(a.verb) + QString::number(count_at(reply, a.count_key).value_or(0));
    // Refusals are added right after their own type's count, so the final box reads type by type.
    for (const auto& refused : restore_refusal_lines(reply)) lines << q(refused);
  }
  m.services().show_info(&m, QStringLiteral("完成"), lines.join(QStringLiteral("\n")));
  // The reload replaces the rows and, with them, the selection and keys just used.
  load_recycle(m);
}

}  // namespace

void load_recycle(MainPage& m) {
  auto& st = m.state<ShellsState>();
  if (!st.tree_recycle) return;
  Params params{{"entity_type", recycle_entity_type(st.recycle_type->currentText().toStdString())},
                {"page_size", "200"}};
  shells::load_page(m, m.state<OfficeState>().recycle_gate, "/api/recycle", params, [](MainPage& page, const json& reply) {
    auto& s = page.state<ShellsState>();
    // Stored before the rows are built, so row i and _recycle_items[i] stand for the same record.
    s._recycle_items = shells::reply_items(reply);
    s.tree_recycle->clear();
    QList<QTreeWidgetItem*> rows;
    for (size_t i = 0; i < s._recycle_items.size(); ++i) {
      auto* row = shells::row_item(shells::qt_cells(recycle_row_cells(s._recycle_items[i])));
      // The position makes the key distinct even when a type and id occur twice: resident 7 in the
      // first row gets "resident-7-0".
      row->setData(0, Qt::UserRole, q(recycle_key(s._recycle_items[i], i)));
      rows << row;
    }
    s.tree_recycle->addTopLevelItems(rows);
    // Raised last, so whoever sees the count change finds the rows already in place.
    ++page.state<OfficeState>().recycle_loads;
  });
}

void restore_recycle_selected(MainPage& m) {
  // Without write permission the call ends silently, before the selection is looked at.
  if (m.can_write) run_bin_action(m, kRestore);
}

void purge_recycle_selected(MainPage& m) {
  // Purging depends on the administrator flag; can_write alone is not enough.
  if (m.is_admin) run_bin_action(m, kPurge);
}

void export_special_report(MainPage& m, const std::string& kind) {
  // An empty kind becomes "all" both in the query and in the file name, special_all.xlsx.
  const std::string k = kind.empty() ? std::string("all") : kind;
  save_download(m, q("special_" + k + ".xlsx"), QStringLiteral("Excel (*.xlsx)"), "/api/reports/special",
                {{"kind", k}}, QStringLiteral("已导出"), QStringLiteral("导出失败"));
}

void export_population_report(MainPage& m) {
  auto& st = m.state<ShellsState>();
  // This one check covers the four report inputs read below, so they have to be created together.
  if (!st.rep_period) return;
  // The year comes from the services' clock and stands in for an empty field; text such as "abc"
  // yields no request and leads to the error box.
  auto request = population_request(st.rep_period->currentText().toStdString(), st.rep_year->text().toStdString(),
                                    st.rep_quarter->currentText().toStdString(),
                                    st.rep_group->currentText().toStdString(), m.services().now().date().year());
  if (!request) {
    m.services().show_error(&m, QStringLiteral("失败"), QStringLiteral("年份无效"));
    return;
  }
  // The file is named after the resolved year, so a field left empty in 2031 gives
  // population_2031.xlsx.
  save_download(m, QStringLiteral("population_%1.xlsx").arg(request->year), QStringLiteral("Excel (*.xlsx)"),
                "/api/reports/population", request->params, QStringLiteral("已导出"), QStringLiteral("导出失败"));
}

// Callers that go through the operations table, as the visit dialog does for its reload, reach the
// functions bound here. The lambdas fix each entry's parameter types.
void install_office(MainPageOps& ops) {
  ops.load_visits.replace([](MainPage& m) { load_visits(m); });
  ops.add_visit_dialog.replace([](MainPage& m, std::optional<long long> hid, std::optional<long long> rid) {
    add_visit_dialog(m, hid, rid);
  });
  ops.load_buildings.replace([](MainPage& m) { load_buildings(m); });
  ops.on_building_dbl.replace([](MainPage& m) { _on_building_dbl(m); });
  ops.load_changes.replace([](MainPage& m) { load_changes(m); });
  ops.upload_attachment_dialog.replace(
      [](MainPage& m, const std::string& type, long long id, std::optional<long long> refresh_hid) {
        upload_attachment_dialog(m, type, id, refresh_hid);
      });
  ops.preview_attachment.replace([](MainPage& m, long long aid, const std::string& name) { preview_attachment(m, aid, name); });
  ops.download_attachment.replace(
      [](MainPage& m, long long aid, const std::string& name) { download_attachment(m, aid, name); });
  ops.load_recycle.replace([](MainPage& m) { load_recycle(m); });
  ops.restore_recycle_selected.replace([](MainPage& m) { restore_recycle_selected(m); });
  ops.purge_recycle_selected.replace([](MainPage& m) { purge_recycle_selected(m); });
  ops.export_special_report.replace([](MainPage& m, const std::string& kind) { export_special_report(m, kind); });
  ops.export_population_report.replace([](MainPage& m) { export_population_report(m); });
}

}  // namespace velso::client::office
