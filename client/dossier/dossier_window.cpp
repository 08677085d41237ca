// The dossier window: opened with "加载中…", painted from the light dossier,
// then its history columns from the extras; the household list's command and
// the main page's operations that open it.
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/dossier/dossier.hpp"
#include "client/dossier/dossier_rules.hpp"
#include "client/forms/form_kit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::dossier {

namespace {

using card::card_label;
using card::record_id;

// Opens one window per household, fills it with two requests and wires the buttons that act on the
// household. open_dossier finds or builds the shell, shows a waiting label and fetches the light
// reply in a worker. fill_dossier then rebuilds the box and footer from it, and load_extras
// fetches the history rows, which paint_extras draws into the host frame fill_dossier left behind;
// that frame is found by object name, so it must exist first. Window properties carry the
// household id and a load counter that tells a stale reply from the current one. install_dossier
// enters these functions in the main page's operations.
const json& field(const json& r, const char* key) {
  // A missing key and a non-object record both yield this one shared null, so callers can chain
  // lookups without testing first.
  static const json none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

// Anything but an array, a missing key included, becomes a shared empty array, so callers may take
// size() and iterate at once.
const json& array_field(const json& r, const char* key) {
  static const json empty = json::array();
  const json& v = field(r, key);
  return v.is_array() ? v : empty;
}

// The extras into the window's history host, with the columns' defaults.
void paint_extras(MainPage& m, QWidget* win, const json& extras) {
  QWidget* host = win->findChild<QWidget*>(QString::fromLatin1(card::HISTORY_HOST));
  // Without the host frame there are no columns to fill, and the rows are dropped.
  if (!host) return;
  HistoryTrioArgs h;
  h.visits = array_field(extras, "visits");
  h.attachments = array_field(extras, "attachments");
  h.changes = array_field(extras, "changes");
  m._paint_history_trio(host, h);
}

void load_extras(MainPage& m, QPointer<QWidget> win, long long hid) {
  Api* api = &m.http();
  QPointer<MainPage> mp(&m);
  // The request lambda holds only the Api pointer and the id, no widget; page and window are
  // tested again before the reply touches them.
  run_in_worker(
      win, [api, hid] { return api->get("/api/households/" + std::to_string(hid) + "/dossier-extras"); },
      [mp, win](Outcome<json> out) {
        if (!mp || !win) return;
        // A failed request is passed on as an empty object, which gives three empty arrays rather
        // than an error dialog.
        paint_extras(*mp, win, out.ok() ? *out.value : json::object());
      });
}

// Runs one footer operation for the household.
void run_footer_op(MainPage& m, FooterOp op, long long hid, const json& household, const json& members) {
  MainPageOps& o = MainPage::ops();
  // Each of the nine FooterOp values has its own case and there is no default, so a new value
  // needs a case here or its button does nothing.
  switch (op) {
    case FooterOp::visit: return o.add_visit_dialog(m, hid, std::nullopt);
    case FooterOp::change_head: return o.change_head_dialog(m, hid, members, true);
    case FooterOp::split: return o.split_household_dialog(m, hid, members, true);
    case FooterOp::merge: return o.merge_household_dialog(m, hid, true);
    case FooterOp::flags: return o.edit_household_flags_dialog(m, hid, household, true);
    case FooterOp::land: return o.edit_household_land_dialog(m, hid, household, true);
    case FooterOp::group: return o.set_household_group_dialog(m, hid, household, true);
    case FooterOp::upload: return o.upload_attachment_dialog(m, "household", hid, std::nullopt);
    case FooterOp::add_member: return m.add_member_to_household(hid);
  }
}

}  // namespace

// Returns before the reply arrives: the window first stands with its waiting label, and the
// content is painted by the callback.
void open_dossier(MainPage& m, long long hid, std::optional<long long> focus_rid) {
  DialogShell sh;
  if (ShellDialog* open = card::open_record_window(m, card::HOUSEHOLD_PROPERTY, hid, QStringLiteral("一户一档"))) {
    // One window per household: the open one comes to the front and reloads.
    sh = card::reuse_record_window(open);
    // A reused shell that lacks its card or box cannot be refilled, so nothing is requested.
    if (!sh.card || !sh.box) return;
    clear_inside(sh.box);
  } else {
    QWidget* main_window = m.window();
    const Size2 want = record_window_size(main_window ? Size2{main_window->width(), main_window->height()} : Size2{});
    // The size travels as text, so a width of 900 and a height of 700 become "900x700".
    sh = _dialog_shell(&m, QStringLiteral("一户一档"), QStringLiteral("%1x%2").arg(want.w).arg(want.h));
    sh.window->set_grows(false);  // sized by the record-window rule; its content scrolls
    // open_record_window is given this same property and id, so the mark is what lets a later call
    // match the window to its household.
    sh.window->setProperty(card::HOUSEHOLD_PROPERTY, hid);
  }
  QLabel* loading = card_label(QStringLiteral("加载中…"), sh.box, 13, C.muted);
  forms::column(sh.box)->addWidget(loading);

  DossierFillArgs args;
  args.win = sh.window;
  args.card = sh.card;
  args.box = sh.box;
  args.loading = loading;
  args.focus_rid = focus_rid;
  // The light reply is followed by load_extras, so the history columns start out in their loading
  // state.
  args.pending_extras = true;
  Api* api = &m.http();
  QPointer<MainPage> mp(&m);
  // A newer load of the same window supersedes this one.
  const int generation = sh.window->property("velsoDossierLoad").toInt() + 1;
  // A fresh window has no such property, so toInt() gives 0 and its first load is number 1. A
  // reload raises it to 2, and the reply of load 1 then fails the comparison in the callback.
  sh.window->setProperty("velsoDossierLoad", generation);
  run_in_worker(
      sh.window,
      [api, hid] {
        return api->get("/api/households/" + std::to_string(hid) + "/dossier", {{"online", "true"}, {"lite", "true"}});
      },
      [mp, hid, args, generation](Outcome<json> out) mutable {
        // Stale replies end here, failed ones included, before they can show an error or overwrite
        // newer content.
        if (!mp || !args.win || args.win->property("velsoDossierLoad").toInt() != generation) return;
        if (!out.ok()) {
          const QString message = q(Api::_zh_err(out.error));
          // The waiting label stays and takes over the message, so the window still tells of the
          // failure once the error dialog is dismissed.
          if (args.loading) args.loading->setText(message);
          mp->services().show_error(args.win, QStringLiteral("错误"), message);
          return;
        }
        args.dossier = std::move(*out.value);
        fill_dossier(*mp, args);
        load_extras(*mp, args.win, hid);
      });
}

// True means that a reload has been started, not that it is finished; false means no window is
// open for this household and nothing is fetched.
bool reload_open_dossier(MainPage& m, long long hid) {
  if (!card::open_record_window(m, card::HOUSEHOLD_PROPERTY, hid, QStringLiteral("一户一档"))) return false;
  m.open_dossier(hid);
  return true;
}

void open_selected_dossier(MainPage& m) {
  ListPage* lp = m.list_page("households");
  if (!lp) return;
  // selected_ids is asked only while the tree has a selected item; otherwise the list counts as
  // empty and the hint appears.
  std::vector<long long> ids = lp->tree()->selectedItems().isEmpty() ? std::vector<long long>{} : lp->selected_ids();
  if (ids.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中一条户籍户，或双击打开"));
    return;
  }
  m.open_dossier(ids.front());
}

// Clears the box and replaces the footer's buttons before adding its own, so it can run again on a
// window that is already filled.
void fill_dossier(MainPage& m, const DossierFillArgs& a) {
  if (!a.win || !a.box) return;
  QWidget* win = a.win;
  QWidget* box = a.box;
  if (a.loading) {
    // Hiding works at once, while deleteLater waits for the event loop; without it the label could
    // still show among the new content.
    a.loading->hide();
    a.loading->deleteLater();
  }
  clear_inside(box);
  QVBoxLayout* col = forms::column(box);
  col->setContentsMargins(8, 4, 8, 8);
  col->setSpacing(6);
  auto section = [&](const QString& text) { col->addWidget(card_label(text, box, 14, C.accent, true)); };
  auto lines = [&](const std::vector<std::string>& texts) {
    for (const auto& t : texts) col->addWidget(card_label(q(t), box, 12, C.ink, false, 700));
  };

  // The references below point into the arguments or into the helpers' static values and hold for
  // this call only. The footer buttons outlive it, so their lambdas capture household and members
  // as copies.
  const json& d = a.dossier;
  const json& household = field(d, "household");
  const json& members = array_field(d, "members");
  const json& deceased = array_field(d, "deceased_members");
  const std::optional<long long> hid = record_id(household, "id");

  section(QStringLiteral("户籍户"));
  lines(registration_lines(household, members.size()));
  section(QStringLiteral("房屋"));
  lines(house_lines(d));

  section(QStringLiteral("家庭成员卡片（%1）").arg(members.size()));
  CardGridArgs grid;
  grid.hid = hid;
  grid.win = win;
  grid.focus_rid = a.focus_rid;
  m._render_person_card_grid(box, focus_first(with_household_land(members, household), a.focus_rid), grid);
  QPointer<MainPage> mp(&m);
  if (m.can_write && hid) {
    QPushButton* add = forms::tone_button(QStringLiteral("＋ 新增成员"), box, Tone::accent, 32, 120);
    QObject::connect(add, &QPushButton::clicked, box, [mp, hid] {
      if (mp) mp->add_member_to_household(*hid);
    });
    col->addWidget(add, 0, Qt::AlignLeft);
  }
  if (!deceased.empty()) {
    section(QStringLiteral("已故（已移出本户 · %1）").arg(deceased.size()));
    CardGridArgs dead = grid;
    // Copies the living members' arguments and changes just this flag, so household, window and
    // focus resident stay the same.
    dead.deceased = true;
    m._render_person_card_grid(box, deceased, dead);
  }
  // An absent register row comes back from field as null, so the section and its title appear only
  // for a real row.
  if (const json& row = field(d, "dibao"); row.is_object()) {
    section(QStringLiteral("低保信息"));
    lines(dibao_lines(row));
  }
  if (const json& row = field(d, "tekun"); row.is_object()) {
    section(QStringLiteral("特困信息"));
    lines(tekun_lines(row));
  }

  auto* host = new QFrame(box);
  // paint_extras searches for this name; under another name the columns would keep their loading
  // text.
  host->setObjectName(card::HISTORY_HOST);
  host->setStyleSheet(QStringLiteral("QFrame#%1 { background: transparent; border: none; }").arg(card::HISTORY_HOST));
  col->addWidget(host);
  HistoryTrioArgs h;
  // Either sign of a light reply keeps the columns waiting; only a full reply has its history rows
  // read from d.
  h.loading = a.pending_extras || truthy(field(d, "lite"));
  if (!h.loading) {
    h.visits = array_field(d, "visits");
    h.attachments = array_field(d, "attachments");
    h.changes = array_field(d, "changes");
  }
  m._paint_history_trio(host, h);
  col->addStretch(1);

  // Footer: the household's operations, then "关闭" on the right.
  QWidget* footer_host = a.card && a.card->_footer ? a.card->_footer : static_cast<QWidget*>(a.card.data());
  if (!footer_host) return;
  // Only a separate footer may be emptied. When the card itself is the host, clearing it would
  // take its other content away as well.
  if (footer_host != a.card.data()) clear_inside(footer_host);
  for (auto* old : win->findChildren<QWidget*>(QString::fromLatin1(card::CARD_ACTIONS))) {
    // The old bar lives on until the event loop deletes it, so it loses its name first and a later
    // search finds only the new one.
    old->setObjectName(QString());
    old->hide();
    old->deleteLater();
  }
  auto* actions = new QFrame(footer_host);
  actions->setObjectName(card::CARD_ACTIONS);
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(18, 12, 18, 12);
  row->setSpacing(8);
  // The click handler dereferences hid, so footer_buttons is told whether there is one and must
  // offer no operation without it.
  for (const FooterButton& b : footer_buttons(m.can_write, hid.has_value())) {
    QPushButton* btn = forms::tone_button(q(b.text), actions, b.tone, 36);
    const FooterOp op = b.op;
    QObject::connect(btn, &QPushButton::clicked, actions, [mp, op, hid, household, members] {
      if (mp) run_footer_op(*mp, op, *hid, household, members);
    });
    row->addWidget(btn);
  }
  row->addStretch(1);
  QPushButton* close = forms::tone_button(QStringLiteral("关闭"), actions, Tone::ink, 36, 90);
  QPointer<QWidget> win_ptr(win);
  QObject::connect(close, &QPushButton::clicked, actions, [win_ptr] {
    if (win_ptr) win_ptr->close();
  });
  row->addWidget(close);
  forms::column(footer_host)->addWidget(actions);
}

void install_dossier(MainPageOps& ops) {
  ops.open_dossier.replace([](MainPage& m, long long hid, std::optional<long long> focus_rid) {
    open_dossier(m, hid, focus_rid);
  });
  ops.open_selected_dossier.replace([](MainPage& m) { open_selected_dossier(m); });
  ops.paint_history_trio.replace(
      [](MainPage& m, QWidget* host, const HistoryTrioArgs& a) { paint_history_trio(m, host, a); });
  using ListCommand = decltype(ops.list_command)::Op;
  // Wrapping keeps the earlier handler: one command is answered here, whatever the list kind, and
  // the others pass on to inner unchanged.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      // Read from the table when the command runs, not captured at installation, so a later
      // replacement takes effect.
      if (command == "open_selected_dossier") return MainPage::ops().open_selected_dossier(m);
      inner(m, kind, command);
    };
  });
}

}  // namespace velso::client::dossier
