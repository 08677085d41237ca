// The death of one resident and its revocation, the single move, and the
// installation of every life-event dialog on the main page's hooks.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/lifeops/dialog_steps.hpp"
#include "client/lifeops/lifeops.hpp"
#include "client/lifeops/lifeops_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::lifeops {

namespace {

// Whether any row of the list is selected, gap rows included.
bool any_row_selected(ListPage& lp) {
  QTreeWidget* t = lp.tree();
  // A missing tree ends the loop at once and counts as no selection. Only top-level items are
  // looked at.
  for (int i = 0; t && i < t->topLevelItemCount(); ++i)
    if (t->topLevelItem(i)->isSelected()) return true;
  return false;
}

std::string text_or(const json& reply, const char* key, const char* fallback) {
  std::string t = text::strip(forms::text_of(reply, key));
  // A message made only of blanks counts as missing, so the user sees the fallback instead of an
  // empty box.
  return t.empty() ? fallback : t;
}

// After a death or its revocation: the resident list reloads and, with a
// household to refresh, its dossier opens again.
void after_life_event(MainPage& m, std::optional<long long> refresh_hid) {
  // The page is tested again after the reload, before the dossier is opened on it.
  QPointer<MainPage> mp(&m);
  m.load("residents");
  if (refresh_hid && mp) m.open_dossier(*refresh_hid);
}

}  // namespace

void decease_selected_resident(MainPage& m) {
  if (!m.can_write) return;
  ListPage* lp = m.list_page("residents");
  if (!lp) return;
  auto hint = [&m](const char* text) { m.services().show_info(&m, QStringLiteral("提示"), q(text)); };
  // Two checks give two different hints. A selected gap row passes this one but yields no id, so
  // it is caught by the next check, which explains that such rows only separate groups. With
  // nothing selected at all, this hint appears.
  if (!any_row_selected(*lp)) return hint("请先选中一名居民");
  std::vector<long long> ids = lp->selected_ids();
  if (ids.empty()) return hint("请选中居民行（空行分隔行为分组用）");
  // This dialog registers one person: with several residents selected, the first id is taken.
  const long long rid = ids.front();
  json record = json::object();
  // The record comes from the rows of the last load, not from a new request. If no row carries the
  // id, it stays an empty object.
  for (const auto& row : lp->last_items())
    if (forms::text_of(row, "id") == std::to_string(rid)) record = row;
  if (card::is_deceased(record)) return hint("该居民已登记去世，可在「去世」筛选中查看");
  // No household is passed on, so after the registration only the resident list reloads and no
  // dossier opens.
  MainPage::ops().decease_resident_dialog(m, rid, text::strip(forms::text_of(record, "name")), std::nullopt);
}

void decease_resident_dialog(MainPage& m, long long rid, const std::string& name, std::optional<long long> refresh_hid) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("去世登记"), QStringLiteral("440x360"));
  add_note(sh.box, QStringLiteral("居民：#%1 %2").arg(rid).arg(q(name)), 13, C.ink);
  const DeathEntries entries = add_death_entries(m, sh.box);
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  // Capturing by value copies the string behind the name reference as well as refresh_hid and the
  // entries, so the handler does not depend on the caller's arguments, which may be gone by the
  // time of the click.
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确认登记"), [=] {
    if (!win) return;
    auto body = death_body_or_fail(*mp, win, entries);
    if (!body) return;
    // The question comes after the date check and before the request, so declining sends nothing
    // and leaves the dialog open.
    if (!mp->services().ask_no_default(win, QStringLiteral("确认"), q(decease_question(rid, name)))) return;
    const std::string path = "/api/residents/" + std::to_string(rid) + "/decease";
    auto reply = call_or_fail(*mp, win, [&] { return mp->http().post(path, *body); });
    if (!reply) return;
    // The guard is taken before the dialog closes and the message shows, because the refresh
    // afterwards needs the page to exist still.
    QPointer<MainPage> alive(mp);
    win->close();
    mp->services().show_info(mp, QStringLiteral("完成"), q(text_or(*reply, "message", "已登记去世并移出户籍户")));
    if (alive) after_life_event(*mp, refresh_hid);
  });
  ok->setObjectName("confirm_btn");
}

void revive_resident_dialog(MainPage& m, long long rid, std::optional<long long> refresh_hid, QWidget* win) {
  // win may be null when no window asked for the revocation; the question then appears over the
  // main page.
  if (!m.services().ask_yes_no(win ? win : &m, QStringLiteral("确认"), q(revive_question(rid)))) return;
  Api* api = &m.http();
  const std::string path = "/api/residents/" + std::to_string(rid) + "/revive";
  QPointer<MainPage> mp(&m);
  // Revoked from the resident's own card: that card is painted again in place.
  const bool own_card = card::shows_resident(win, rid);
  // The request runs off the UI thread, so the task gets only the Api pointer and a copy of the
  // path. win is not captured either: whether it shows this resident was worked out beforehand,
  // and only that bool is carried over.
  run_in_worker(
      &m, [api, path] { return api->post(path); },
      [mp, refresh_hid, own_card, rid](Outcome<json> out) {
        if (!mp) return;
        // The failure is shown over the main page, since the window that asked may have closed in
        // the meantime.
        if (!out.ok()) return fail(*mp, mp, Api::_zh_err(out.error));
        mp->services().show_info(mp, QStringLiteral("完成"), q(text_or(*out.value, "message", "已撤销去世登记")));
        if (!mp) return;
        // The two refreshes exclude each other. When the request came from the resident's own
        // card, refresh_hid is ignored: the list reloads and the card opens again. Otherwise the
        // list reloads and the household's dossier opens, if one was given.
        if (!own_card) return after_life_event(*mp, refresh_hid);
        mp->load("residents");
        mp->open_resident_card(rid);
      });
}

void move_resident_dialog(MainPage& m) {
  if (!m.can_write) return;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("迁入 / 迁出"), QStringLiteral("480x420"));
  QLineEdit* rid = add_entry(sh.box, QStringLiteral("居民ID*"), "resident_id");
  QLineEdit* target = add_entry(sh.box, QStringLiteral("目标户籍户ID(空=迁出)"), "household_id");
  QLineEdit* detail = add_entry(sh.box, QStringLiteral("说明"), "detail");
  QComboBox* relation = add_relation_box(sh.box, QStringLiteral("与户主关系"));
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确认"), [=] {
    if (!win) return;
    // Trimming first lets a blank entry and a non-integer entry get different messages; blanks
    // alone count as a missing id.
    const std::string typed = text::strip(rid->text().toStdString());
    if (typed.empty()) return fail(*mp, win, "请填写居民ID");
    auto id = forms::parse_whole(typed);
    if (!id) return fail(*mp, win, "居民ID请填写整数");
    Parsed<json> to = target_household(target->text().toStdString());
    if (!to.ok()) return fail(*mp, win, to.error);
    // household_id takes the JSON value from target_household unchanged, because an empty target
    // is allowed and means moving out. Relation and detail are trimmed here, unlike in the batch
    // move, which passes its texts on as typed.
    const json body{{"resident_id", *id},
                    {"household_id", *to.value},
                    {"relation", text::strip(relation->currentText().toStdString())},
                    {"detail", text::strip(detail->text().toStdString())}};
    if (!call_or_fail(*mp, win, [&] { return mp->http().post("/api/residents/move", body); })) return;
    // From here on each use of the page follows a test of this guard, as closing the dialog and
    // the reloads come in between.
    QPointer<MainPage> alive(mp);
    win->close();
    // The changes are reloaded first, then residents and households, as a move affects both lists.
    // The message comes last here, whereas the death dialog shows it before reloading.
    if (alive) MainPage::ops().load_changes(*mp);
    for (const char* kind : {"residents", "households"})
      if (alive) mp->load(kind);
    if (alive) mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("已登记迁入/迁出"));
  });
  ok->setObjectName("confirm_btn");
}

// Puts this module's dialogs behind the hook table. Each lambda just forwards its arguments, so
// callers reach the dialogs through MainPage::ops() and need not know this module.
void install_lifeops(MainPageOps& ops) {
  ops.edit_household_flags_selected.replace(FLAGS_SELECTED_TAG, [](MainPage& m) { edit_household_flags_selected(m); });
  ops.edit_household_land_selected.replace([](MainPage& m) { edit_household_land_selected(m); });
  ops.edit_household_flags_dialog.replace(
      [](MainPage& m, long long hid, const json& h, bool refresh) { edit_household_flags_dialog(m, hid, h, refresh); });
  ops.edit_household_land_dialog.replace(
      [](MainPage& m, long long hid, const json& h, bool refresh) { edit_household_land_dialog(m, hid, h, refresh); });
  ops.decease_selected_resident.replace([](MainPage& m) { decease_selected_resident(m); });
  ops.decease_resident_dialog.replace([](MainPage& m, long long rid, const std::string& name,
                                         std::optional<long long> refresh_hid) {
    decease_resident_dialog(m, rid, name, refresh_hid);
  });
  ops.revive_resident_dialog.replace([](MainPage& m, long long rid, std::optional<long long> hid, QWidget* win) {
    revive_resident_dialog(m, rid, hid, win);
  });
  ops.move_resident_dialog.replace([](MainPage& m) { move_resident_dialog(m); });
  ops.batch_move_selected.replace([](MainPage& m) { batch_move_selected(m); });
  ops.batch_decease_selected.replace([](MainPage& m) { batch_decease_selected(m); });
  ops.soft_delete_selected.replace([](MainPage& m, const std::string& kind) { soft_delete_selected(m, kind); });
  using ListCommand = decltype(ops.list_command)::Op;
  // list_command is wrapped, not replaced, because other commands must keep working. The wrapper
  // keeps the previous handler in inner and picks out only the commands named below.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      // The table is looked up on each command instead of capturing ops, so a hook replaced after
      // this installation is the one that runs.
      MainPageOps& o = MainPage::ops();
      if (command == "edit_household_flags_selected") return o.edit_household_flags_selected(m);
      if (command == "edit_household_land_selected") return o.edit_household_land_selected(m);
      if (command == "decease_selected_resident") return o.decease_selected_resident(m);
      if (command == "batch_move_selected") return o.batch_move_selected(m);
      if (command == "batch_decease_selected") return o.batch_decease_selected(m);
      // Only this command needs kind: "soft_delete_selected" on the households list arrives with
      // "households" and deletes from that list. The commands above work on a fixed list.
      if (command == "soft_delete_selected") return o.soft_delete_selected(m, kind);
      // A command not matched above goes on to the earlier handler with its arguments unchanged;
      // without this call it would be lost.
      inner(m, kind, command);
    };
  });
}

}  // namespace velso::client::lifeops
