// The farm-subsidy page's dialogs: editing a row, the big planter, clearing,
// the data analysis and the two summary windows.
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/farm/farm_page.hpp"
#include "client/pages/record_table.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "util/text.hpp"

namespace velso::client {

// Builds the windows in which farm data is edited, batch-filled, cleared and summed up. Each
// function sets up a dialog shell, fills its box and hangs the action on a button whose handler
// captures what it needs, since the function's own locals are gone when the user clicks. Writing
// handlers check their input and go through farm_send, which closes the dialog and reloads the
// plot table only after the request succeeded. The read-only windows fetch their data first with
// get_or_fail and do not open when it returns null.
void farm_edit_dialog(MainPage& m, const farm::RowMeta& row, const json& reply);

namespace {

using farm::_farm_fmt;
using forms::text_of;

std::string trimmed(const QLineEdit* e) { return text::strip(e->text().toStdString()); }

// Reads the page's filter boxes anew on each call, so a handler gets the filter as it stands at
// the click, not as it was when the dialog opened.
std::string filter_value(MainPage& m, const char* key) { return farm::param_value(_farm_filter_params(m), key); }

QLabel* note(QWidget* box, const QString& text, const std::string& colour) {
  QLabel* l = wrap_label(text, box, _font(12), colour, 360);
  l->setContentsMargins(10, 8, 10, 0);
  forms::column(box)->addWidget(l);
  return l;
}

// The entries of the edit dialog, in order.
struct EditEntry {
  // Serves three purposes: the name in the entry store, the key read from a planting record and
  // the key written to the request body.
  const char* key;
  // A trailing "*" marks a required field on screen, and save_edit takes it off for error
  // messages.
  const char* label;
  // True sends the entry as a JSON number after parsing, false sends it as trimmed text.
  bool number;
};

// What the save button needs after farm_edit_dialog has returned. forms::keep_with ties it to the
// window, while the button holds only a weak pointer.
struct EditForm {
  QPointer<QDialog> win;
  EntryStore entries;
  std::string path;  // PUT of a planting, else POST to the plot
  // Must agree with path: true sends a POST to the plot's plantings, false a PUT to one planting.
  bool create = false;
};

// Collects all entries before sending anything. The first number that does not parse shows its
// error and ends the save, with the dialog still open and the typed text kept. Text entries are
// sent even when empty.
void save_edit(MainPage& m, EditForm& f, const std::vector<EditEntry>& fields) {
  json body = json::object();
  for (const EditEntry& e : fields) {
    const std::string t = trimmed(f.entries[QString::fromLatin1(e.key)]);
    if (!e.number) {
      body[e.key] = t;
      continue;
    }
    // The message should name the field without its mark: "种植面积*" becomes "种植面积". The star is a
    // single byte, so pop_back leaves the UTF-8 text whole.
    std::string label = e.label;
    if (text::ends_with(label, "*")) label.pop_back();
    forms::NumberField v = forms::number_field(t, label, 0.0);
    if (!v.ok()) return m.services().show_error(f.win, QStringLiteral("失败"), q(v.error));
    body[e.key] = v.value;
  }
  // Capturing by reference works because farm_send has run the request by the time it returns. The
  // null message means that a save shows no "完成" box: the closed dialog and the reloaded table
  // tell the user.
  farm_send(m, f.win, [&] { return f.create ? m.http().post(f.path, body) : m.http().put(f.path, body); }, nullptr);
}

// A table window of rows with the given columns and a total line under it.
void table_window(MainPage& m, const QString& title, const std::vector<TableColumn>& columns, const json& rows,
                  const std::function<std::string(const json&, const std::string&)>& cell, const QString& total) {
  DialogShell sh = _dialog_shell(&m, title, QStringLiteral("900x520"), false);
  QTreeWidget* tree = record_table(sh.box, "farm_summary_table", columns);
  tree->setMinimumHeight(330);
  // Anything but an array leaves the table empty, and the window still opens with its total line.
  if (rows.is_array())
    for (const auto& r : rows) {
      QStringList texts;
      // Cells are asked for in column order, so the texts line up with the headings whatever the
      // key order in the JSON.
      for (const auto& c : columns) texts << q(cell(r, c.key));
      new QTreeWidgetItem(tree, texts);
    }
  if (auto* col = qobject_cast<QVBoxLayout*>(sh.box->layout())) {
    tree->setContentsMargins(0, 0, 0, 0);
    col->addSpacing(4);
    col->addWidget(tree, 1);
  }
  QLabel* sum = note(sh.box, total, C.ink);
  sum->setObjectName("farm_summary_total");
  // The handler holds a QPointer, which turns null when the dialog is destroyed, so a late call
  // does nothing.
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("关闭"), [win] {
    if (win) win->close();
  });
}

// A missing or empty count reads "0", so the summary lines have no gap before their unit.
std::string count_of(const json& v, const char* key) {
  const std::string t = text_of(v, key);
  return t.empty() ? "0" : t;
}

// Returns null after showing the error, so callers test is_null and stop. A reply that is itself
// JSON null ends the same way, without a message.
json get_or_fail(MainPage& m, const std::string& path) {
  try {
    return m.http().get(path);
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return nullptr;
  }
}

}  // namespace

// Picks the planting to edit, then the request to match. A row with a planting id edits that
// planting. A row without one edits the plot's planting if there is exactly one; with none or
// several, saving adds a new planting to the plot.
void farm_edit_dialog(MainPage& m, const farm::RowMeta& row, const json& reply) {
  const json plantings = reply.is_object() && reply.contains("plantings") && reply["plantings"].is_array()
                             ? reply["plantings"]
                             : json::array();
  // With more than one planting the area entry stands for this row's share of the plot, and its
  // label says so.
  const bool several = plantings.size() > 1;
  // Points into plantings, which lives only until this function returns, so it must not be
  // captured by the save handler.
  const json* current = nullptr;
  // The id is compared through its text, so it matches whether the server sends it as a number or
  // as a string.
  for (const auto& p : plantings)
    if (row.planting_id && forms::parse_whole(text_of(p, "id")) == row.planting_id) current = &p;
  if (!row.planting_id && plantings.size() == 1) current = &plantings[0];

  const std::vector<EditEntry> fields = {{"planter_name", "种植人*", false},
                                         {"area", several ? "本行分解面积*" : "种植面积*", true},
                                         {"early_rice", "早稻", true},
                                         {"middle_rice", "中稻", true},
                                         {"late_rice", "晚稻", true},
                                         {"ratoon_rice", "再生稻", true},
                                         {"remark", "备注", false}};
  auto f = std::make_shared<EditForm>();
  DialogShell sh = _dialog_shell(&m, q("编辑 · " + row.household), QStringLiteral("480x640"));  // seven fields fit without scrolling
  f->win = sh.window;
  const json plot = reply.is_object() ? reply.value("plot", json::object()) : json::object();
  // The plot in the reply is newer than the table row, so its land area is preferred; the row's
  // value serves when the reply has no number.
  const double land = plot.is_object() && plot.contains("land_area") && plot["land_area"].is_number()
                          ? plot["land_area"].get<double>()
                          : row.land;
  // Ends up on the last entry, the remark, where Enter triggers the save button.
  QLineEdit* last = nullptr;
  for (const EditEntry& e : fields) {
    const QString key = QString::fromLatin1(e.key);
    _entry(sh.box, q(e.label), f->entries, key, 400);
    last = f->entries[key];
    last->setObjectName(QStringLiteral("entry_") + key);
    // Without a planting to show, the area starts as the plot's land area, or "0" when that is not
    // positive, and the planter as the household. The rice areas and the remark stay blank.
    std::string value;
    if (current)
      value = e.number ? _farm_fmt((*current).value(e.key, json(0))) : text_of(*current, e.key);
    else if (std::string(e.key) == "area")
      value = land > 0 ? _farm_fmt(land) : "0";
    else if (std::string(e.key) == "planter_name")
      value = row.household;
    last->setText(q(value));
  }
  const json* target = current;
  if (row.planting_id) {
    f->path = "/api/farm/plantings/" + std::to_string(*row.planting_id);
  } else if (target) {
    // The row carries no id of its own here, so the one in the reply is used.
    f->path = "/api/farm/plantings/" + text_of(*target, "id");
  } else {
    f->path = "/api/farm/plots/" + std::to_string(row.plot_id) + "/plantings";
    f->create = true;
  }
  MainPage* mp = &m;
  std::weak_ptr<EditForm> weak = f;
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak, fields] {
    // Locking keeps the form alive for the whole of save_edit, even if closing the window releases
    // the owner tied to it. The fields are captured by value because the local vector is gone by
    // then.
    if (auto s = weak.lock()) save_edit(*mp, *s, fields);
  });
  save->setObjectName("save_btn");
  forms::submit_on_enter(last, save);
  // Without this the form would die when the function returns, the weak pointer would no longer
  // lock and the save button would do nothing.
  forms::keep_with(sh.window, f);
}

void farm_fill_big_planter(MainPage& m) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("种田大户批量填"), QStringLiteral("420x220"));
  EntryStore store;
  _entry(sh.box, QStringLiteral("大户姓名*"), store, QStringLiteral("planter_name"), 340);
  // The handler takes this pointer and not the store, which is a local and ends with the function.
  QLineEdit* name = store[QStringLiteral("planter_name")];
  name->setObjectName("entry_planter_name");
  note(sh.box, QStringLiteral("将当前组未拆分户的种植人统一填为大户姓名"), C.muted);
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确定"), [mp, win, name] {
    const std::string n = trimmed(name);
    // The name was trimmed first, so blanks alone count as empty and send nothing.
    if (n.empty()) return mp->services().show_info(win, QStringLiteral("提示"), QStringLiteral("请填写大户姓名"));
    // Posts to the same address as farm_fill_household_planters, which sends an empty name and
    // only_empty true. The name and false here ask for planters already entered to be replaced as
    // well.
    const json body = {{"village", filter_value(*mp, "village")},
                       {"group_name", filter_value(*mp, "group_name")},
                       {"planter_name", n},
                       {"only_empty", false}};
    farm_send(*mp, win, [&] { return mp->http().post("/api/farm/fill-planters", body); }, "已处理");
  });
  ok->setObjectName("save_btn");
  forms::submit_on_enter(name, ok);
}

void farm_clear_data(MainPage& m) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("清空种田数据"), QStringLiteral("440x280"));
  auto* keep_plots = new QRadioButton(QStringLiteral("只清种植稻作（保留户耕地）"), sh.box);
  auto* everything = new QRadioButton(QStringLiteral("全部清空（户+种植）"), sh.box);
  keep_plots->setObjectName("farm_clear_plantings");
  everything->setObjectName("farm_clear_all");
  // The choice that keeps the plots is preset, so deleting them too takes a deliberate click.
  keep_plots->setChecked(true);
  // Both buttons are created under the same parent, which makes Qt treat them as exclusive. That
  // is why the handler needs to read only one of them.
  for (QRadioButton* r : {keep_plots, everything}) {
    r->setFont(_font(13));
    forms::add_field_widget(sh.box, r);
  }
  EntryStore store;
  _entry(sh.box, QStringLiteral("输入「清空」确认*"), store, QStringLiteral("confirm_text"), 340);
  QLineEdit* confirm = store[QStringLiteral("confirm_text")];
  confirm->setObjectName("entry_confirm_text");
  note(sh.box, QStringLiteral("建议先导出备份。此操作不可撤销。"), C.danger);
  MainPage* mp = &m;
  QPointer<QDialog> win = sh.window;
  QPushButton* go = _primary_btn(sh.card, QStringLiteral("确认清空"), [mp, win, confirm, keep_plots] {
    // The typed word must match exactly apart from blanks around it; until it does, nothing is
    // sent and the dialog stays open.
    if (trimmed(confirm) != "清空")
      return mp->services().show_info(win, QStringLiteral("提示"), QStringLiteral("请输入「清空」二字确认"));
    const json body = {{"mode", keep_plots->isChecked() ? "plantings" : "all"}, {"confirm_text", "清空"}};
    farm_send(*mp, win, [&] { return mp->http().post("/api/farm/clear", body); }, "已清空");
  });
  go->setObjectName("save_btn");
  forms::submit_on_enter(confirm, go);
}

void farm_show_dashboard(MainPage& m) {
  const json d = get_or_fail(m, "/api/farm/dashboard");
  // The null test must come before area is used, because json's value() throws on anything but an
  // object.
  if (d.is_null()) return;
  auto area = [&](const char* key) { return _farm_fmt(d.value(key, json(0))); };
  // The ideographic space is as wide as a Chinese character. Written as an escape, it cannot be
  // mistaken for an ordinary blank.
  const std::string gap = "\u3000";
  const std::vector<std::string> lines = {"户数：" + count_of(d, "plots"),
                                          "耕地：" + area("land") + " 亩",
                                          "已分解：" + area("split") + " 亩",
                                          "未分解：" + area("unsplit") + " 亩",
                                          "种植人数：" + count_of(d, "planters"),
                                          "早稻：" + area("early") + gap + "中稻：" + area("middle"),
                                          "晚稻：" + area("late") + gap + "再生稻：" + area("ratoon")};
  DialogShell sh = _dialog_shell(&m, QStringLiteral("种田数据分析"), QStringLiteral("560x420"));
  for (const auto& line : lines) {
    QLabel* l = plain_label(q(line), sh.box, _font(14), C.ink);
    l->setContentsMargins(12, 8, 12, 0);
    forms::column(sh.box)->addWidget(l);
  }
  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("关闭"), [win] {
    if (win) win->close();
  });
}

void farm_show_village_summary(MainPage& m) {
  const json r = get_or_fail(m, "/api/farm/summary/village-group");
  if (r.is_null()) return;
  std::vector<TableColumn> columns = {{"village", QStringLiteral("村"), 100}};
  const std::pair<const char*, const char*> rest[] = {
      {"group_name", "组"},       {"households", "户数"},     {"land_area", "耕地"},   {"split_area", "已分解"},
      {"left_area", "未分解"},    {"early_rice", "早稻"},     {"middle_rice", "中稻"}, {"late_rice", "晚稻"},
      {"ratoon_rice", "再生稻"}};
  for (const auto& [key, heading] : rest) columns.push_back({key, q(heading), 80});
  // The empty object as default lets the total line be built from zeros when the reply has no
  // total.
  const json total = r.value("total", json::object());
  table_window(m, QStringLiteral("村组汇总"), columns, r.value("groups", json::array()),
               [](const json& row, const std::string& key) {
                 // The names and the household count are shown as they come; all other columns are
                 // areas and go through _farm_fmt.
                 if (key == "village" || key == "group_name" || key == "households") return text_of(row, key);
                 return _farm_fmt(row.value(key, json(0)));
               },
               q("合计：" + count_of(total, "groups") + " 组 · " + count_of(total, "households") + " 户 · 耕地 " +
                 _farm_fmt(total.value("land_area", json(0))) + " 亩"));
}

void farm_show_planter_summary(MainPage& m) {
  const json r = get_or_fail(m, "/api/farm/summary/planters");
  if (r.is_null()) return;
  std::vector<TableColumn> columns;
  const std::tuple<const char*, const char*, int> all[] = {
      {"planter_name", "种植人", 90}, {"plots", "户数", 90},     {"groups_cnt", "组数", 90},
      {"group_names", "组别", 160},   {"area", "面积", 90},      {"early_rice", "早稻", 90},
      {"middle_rice", "中稻", 90},    {"late_rice", "晚稻", 90}, {"ratoon_rice", "再生稻", 90}};
  // The group list is the one free text: it gives up width before the figures do.
  for (const auto& [key, heading, width] : all)
    columns.push_back({key, q(heading), width, std::string(key) == "group_names"});
  const json total = r.value("total", json::object());
  table_window(m, QStringLiteral("种植人汇总"), columns, r.value("rows", json::array()),
               [](const json& row, const std::string& key) {
                 // The plot and group counts are not areas, so they skip the area format together
                 // with the two text columns.
                 if (key == "planter_name" || key == "plots" || key == "groups_cnt" || key == "group_names")
                   return text_of(row, key);
                 return _farm_fmt(row.value(key, json(0)));
               },
               q("合计：" + count_of(total, "planters") + " 人 · 面积 " + _farm_fmt(total.value("area", json(0))) + " 亩"));
}

}  // namespace velso::client
