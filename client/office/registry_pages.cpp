// Visits with the visit dialog, the building tree and the change history
// (see office.hpp).
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/office/office.hpp"
#include "client/office/office_rules.hpp"
#include "client/shells/shell_kit.hpp"
#include "client/shells/shells.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client::office {

using shells::ShellsState;

namespace {

// The id typed into an entry: nothing when empty; false when it is not a whole number.
bool typed_id(QLineEdit* e, json& out) {
  // Stripping comes first, so a field holding nothing but blanks counts as empty.
  const std::string t = text::strip(e->text().toStdString());
  if (t.empty()) {
    // Empty is a valid answer: the request then carries the key with JSON null instead of leaving
    // it out.
    out = nullptr;
    return true;
  }
  // Eighteen digits are the limit because even 999999999999999999 fits a long long, so stoll
  // cannot overflow. A sign is not a digit, so "-5" is refused.
  if (!text::is_ascii_digits(t) || t.size() > 18) return false;
  out = std::stoll(t);
  return true;
}

void add_tree_node(QTreeWidgetItem* parent, QTreeWidget* tree, const TreeNode& node, ShellsState& st) {
  // Without a parent item the node becomes a top-level row. Both constructors attach the item at
  // once, and Qt's tree owns it from then on.
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
  item->setText(0, q(node.text));
  item->setText(1, q(node.info));
  // Nodes without a household stay out of the map, which is how a double click on them comes to do
  // nothing.
  if (node.household) st._building_hh_map[item] = *node.household;
  // The new item is handed down as the parent, so the children appear under it in the order of the
  // vector.
  for (const auto& child : node.children) add_tree_node(item, tree, child, st);
  // Expansion is kept by the view, so the item has to be in the tree before this call has an
  // effect.
  item->setExpanded(node.expanded);
}

}  // namespace

void load_visits(MainPage& m) {
  auto& st = m.state<ShellsState>();
  if (!st.tree_visits) return;
  shells::load_page(m, m.state<OfficeState>().visits_gate, "/api/visits", shells::search_params(st.q_visits), [](MainPage& page, const json& reply) {
    auto& s = page.state<ShellsState>();
    // Kept as a local because the items are used twice: first for the rows, then as the cached
    // list.
    json items = shells::reply_items(reply);
    s.tree_visits->clear();
    QList<QTreeWidgetItem*> rows;
    for (const auto& v : items)
      rows << shells::row_item(shells::qt_cells(visit_row_cells(v)), count_at(v, "id").value_or(0));
    s.tree_visits->addTopLevelItems(rows);
    // Moved only after the loop has read the items; an earlier move would leave no rows to build.
    page._last_items["visits"] = std::move(items);
    ++page.state<OfficeState>().visit_loads;
  });
}

void add_visit_dialog(MainPage& m, std::optional<long long> household_id, std::optional<long long> resident_id) {
  if (!m.can_write) {
    m.services().show_warning(&m, QStringLiteral("提示"), QStringLiteral("只读账号无登记权限"));
    return;
  }
  DialogShell d = _dialog_shell(&m, QStringLiteral("登记巡查"), QStringLiteral("520x620"));
  // Shared ownership keeps the entries' lookup alive after this function returns, since the save
  // handler holds a copy of it through the entry lambda.
  auto store = std::make_shared<EntryStore>();
  const std::pair<const char*, const char*> fields[] = {{"household_id", "户籍户ID"},
                                                        {"resident_id", "居民ID(可空)"},
                                                        {"visit_date", "日期*(YYYY-MM-DD)"},
                                                        {"visit_type", "类型(巡查/核查/其他)"},
                                                        {"reason", "事由"},
                                                        {"result", "结果"},
                                                        {"next_follow_date", "下次跟进日期"},
                                                        {"staff_name", "经办人"},
                                                        {"remark", "备注"}};
  for (const auto& [key, label] : fields) {
    _entry(d.box, q(label), *store, q(key));
    // The object name equals the key in the request body, so a field can be found by that same
    // name.
    store->at(q(key))->setObjectName(key);
  }
  auto entry = [store](const char* key) { return store->at(QString::fromUtf8(key)); };
  // Ids given by the caller become ordinary text; the user may change or clear them, and saving
  // parses whatever stands there then.
  if (household_id) entry("household_id")->setText(QString::number(*household_id));
  if (resident_id) entry("resident_id")->setText(QString::number(*resident_id));
  // Qt::ISODate writes the form the label asks for, for example 2031-04-09.
  entry("visit_date")->setText(m.services().now().date().toString(Qt::ISODate));
  date_not_before(entry("next_follow_date"), entry("visit_date"));
  entry("visit_type")->setText(QStringLiteral("巡查"));
  std::string staff = text_at(m.user, "display_name");
  // A display name made only of blanks counts as missing, and the user name takes its place.
  if (text::strip(staff).empty()) staff = text_at(m.user, "username");
  entry("staff_name")->setText(q(staff));

  QDialog* win = d.window;
  // This handler runs after the function has returned, so it captures pointers and the shared
  // store, not references to locals.
  _primary_btn(d.card, QStringLiteral("保存"), [mp = &m, win, entry] {
    MainPage& page = *mp;
    auto val = [&](const char* key) { return text::strip(entry(key)->text().toStdString()); };
    // Both start as JSON null. Each failed check below returns before the request, leaving the
    // dialog open with its text.
    json hid, rid;
    if (!typed_id(entry("household_id"), hid)) {
      page.services().show_error(win, QStringLiteral("失败"), QStringLiteral("户籍户ID须为整数"));
      return;
    }
    if (!typed_id(entry("resident_id"), rid)) {
      page.services().show_error(win, QStringLiteral("失败"), QStringLiteral("居民ID须为整数"));
      return;
    }
    // The visit date is the only field whose emptiness stops the save.
    if (val("visit_date").empty()) {
      page.services().show_error(win, QStringLiteral("失败"), QStringLiteral("请填写日期"));
      return;
    }
    // A cleared type falls back to "巡查" and a cleared follow-up date becomes null; the remaining
    // texts are sent as empty strings when empty.
    const std::string type = val("visit_type"), next = val("next_follow_date");
    json body{{"household_id", hid},
              {"resident_id", rid},
              {"visit_date", val("visit_date")},
              {"visit_type", type.empty() ? std::string("巡查") : type},
              {"reason", val("reason")},
              {"result", val("result")},
              {"next_follow_date", next.empty() ? json(nullptr) : json(next)},
              {"staff_name", val("staff_name")},
              {"remark", val("remark")}};
    try {
      page.http().post("/api/visits", body);
    } catch (const std::exception& e) {
      // The dialog is still open here, so the user can correct the entries and save again.
      page.services().show_error(win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    win->close();
    // Called through the operations table, so a replaced load operation is respected. When no
    // visits page is registered there is nothing to reload.
    if (page.pages.count("visits")) MainPage::ops().load_visits(page);
    page.services().show_info(&page, QStringLiteral("完成"), QStringLiteral("已登记"));
  });
}

void load_buildings(MainPage& m) {
  auto& st = m.state<ShellsState>();
  if (!st.tree_buildings) return;
  shells::load_page(m, m.state<OfficeState>().buildings_gate, "/api/buildings/tree", {},
                    [](MainPage& page, const json& reply) {
                      auto& s = page.state<ShellsState>();
                      s.tree_buildings->clear();
                      // The keys are pointers to items that clear() has just deleted. Left in
                      // place, an old entry could match a new item at a reused address and open
                      // the wrong household.
                      s._building_hh_map.clear();
                      for (const auto& node : building_nodes(shells::reply_items(reply)))
                        add_tree_node(nullptr, s.tree_buildings, node, s);
                      ++page.state<OfficeState>().building_loads;
                    });
}

void _on_building_dbl(MainPage& m) {
  auto& st = m.state<ShellsState>();
  if (!st.tree_buildings) return;
  QTreeWidgetItem* item = st.tree_buildings->currentItem();
  // The current item may be null. The lookup merely compares pointers, and the test below ends the
  // call before the result is used.
  auto it = st._building_hh_map.find(item);
  if (!item || it == st._building_hh_map.end()) return;
  m.open_dossier(it->second);
}

void load_changes(MainPage& m) {
  auto& st = m.state<ShellsState>();
  if (!st.tree_change_logs) return;
  const Params params = shells::search_params(st.q_changes, st.act_changes, QStringLiteral("全部动作"));
  shells::load_page(m, m.state<OfficeState>().changes_gate, "/api/change_logs", params,
                    [](MainPage& page, const json& reply) {
                      auto& s = page.state<ShellsState>();
                      s.tree_change_logs->clear();
                      QList<QTreeWidgetItem*> rows;
                      for (const auto& c : shells::reply_items(reply))
                        rows << shells::row_item(shells::qt_cells(change_row_cells(c)), count_at(c, "id").value_or(0));
                      // The rows are gathered first and inserted in one call, which spares the
                      // view an update for each row.
                      s.tree_change_logs->addTopLevelItems(rows);
                      ++page.state<OfficeState>().change_loads;
                    });
}

}  // namespace velso::client::office
