// Batch moves and batch deaths of the selected residents, and the soft
// delete of the selected residents or households.
#include <exception>
#include <memory>

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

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

// The selected residents; the hint when there are none.
std::optional<std::vector<long long>> batch_selection(MainPage& m) {
  // Without write permission the batch commands end silently, with no hint.
  if (!m.can_write) return std::nullopt;
  std::vector<long long> ids = _selected_resident_ids(m);
  if (ids.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先多选居民（Ctrl/Shift）"));
    return std::nullopt;
  }
  return ids;
}

// Posts a batch on the UI thread; on success the dialog closes, "完成"
// shows the result and the resident list reloads.
void post_batch(MainPage& m, QDialog* win, const std::string& route, const json& body,
                std::string (*result_text)(const json&)) {
  // On failure call_or_fail has already shown the error, so returning is enough. The dialog stays
  // open with its entries, ready for another try.
  auto reply = call_or_fail(m, win, [&] { return m.http().post(route, body); });
  if (!reply) return;
  // The page is used again after the message has been shown, and it may be gone by then, so it is
  // watched through a QPointer taken beforehand.
  QPointer<MainPage> alive(&m);
  win->close();
  m.services().show_info(&m, QStringLiteral("完成"), q(result_text(*reply)));
  if (alive) m.load("residents");
}

}  // namespace

std::vector<long long> _selected_resident_ids(MainPage& m) {
  ListPage* lp = m.list_page("residents");
  // A page without a resident list gives an empty selection, which batch_selection handles just
  // like nothing selected.
  return lp ? lp->selected_ids() : std::vector<long long>{};
}

void batch_move_selected(MainPage& m) {
  auto ids = batch_selection(m);
  if (!ids) return;
  const size_t n = ids->size();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("批量迁入 / 迁出"), QStringLiteral("460x360"));
  add_note(sh.box, QStringLiteral("已选 %1 人").arg(n), 13, C.ink);
  QLineEdit* target = add_entry(sh.box, QStringLiteral("目标户籍户ID（空=迁出）"), "household_id");
  QComboBox* relation = add_relation_box(sh.box, QStringLiteral("统一关系（可空，空则保持原关系）"));
  QLineEdit* detail = add_entry(sh.box, QStringLiteral("备注"), "detail");
  // The guarded pointer turns null once the dialog is destroyed; the click handler tests it before
  // it touches any of the entries.
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  // The ids are copied when the dialog opens. A later change of the list selection therefore
  // alters neither the people moved nor the count n shown in the note and the question.
  const std::vector<long long> chosen = *ids;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确认"), [=] {
    if (!win) return;
    // The target is parsed before the question is asked, because the question's wording depends on
    // it through move_word. A bad entry stops here with the dialog still open.
    Parsed<json> to = target_household(target->text().toStdString());
    if (!to.ok()) return fail(*mp, win, to.error);
    const QString question = QStringLiteral("确认批量%1 %2 人？").arg(q(move_word(*to.value))).arg(n);
    if (!mp->services().ask_no_default(win, QStringLiteral("确认"), question)) return;
    post_batch(*mp, win, "/api/residents/batch-move",
               batch_move_body(chosen, *to.value, relation->currentText().toStdString(), detail->text().toStdString()),
               batch_move_result);
  });
  ok->setObjectName("confirm_btn");
}

void batch_decease_selected(MainPage& m) {
  auto ids = batch_selection(m);
  if (!ids) return;
  const size_t n = ids->size();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("批量去世登记"), QStringLiteral("460x360"));
  add_note(sh.box, QStringLiteral("已选 %1 人\n登记后将移出户籍户，进入已故库").arg(n), 12, C.ink);
  // The struct holds three plain widget pointers, so the handler copies it cheaply; they are read
  // only after the check that the dialog still exists.
  const DeathEntries entries = add_death_entries(m, sh.box);
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  const std::vector<long long> chosen = *ids;
  QPushButton* ok = _primary_btn(sh.card, QStringLiteral("确认登记"), [=] {
    if (!win) return;
    // The date check runs before the question, so a missing date never gets as far as
    // confirmation. This is the same body the single death uses; the batch only adds resident_ids
    // to it.
    auto body = death_body_or_fail(*mp, win, entries);
    if (!body) return;
    if (!mp->services().ask_no_default(win, QStringLiteral("确认"), QStringLiteral("确认批量登记 %1 人去世？").arg(n))) return;
    (*body)["resident_ids"] = chosen;
    post_batch(*mp, win, "/api/residents/batch-decease", *body, batch_decease_result);
  });
  ok->setObjectName("confirm_btn");
}

void soft_delete_selected(MainPage& m, const std::string& kind) {
  // An empty word marks a kind that cannot be deleted. The check matters because kind also names
  // the list page and becomes part of the request path.
  if (!m.can_write || soft_delete_word(kind).empty()) return;
  ListPage* lp = m.list_page(kind);
  if (!lp) return;
  // Gap rows are never part of the selection.
  const std::vector<long long> ids = kind == "residents" ? _selected_resident_ids(m) : lp->selected_ids();
  if (ids.empty())
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中要删除的记录"));
  if (!m.services().ask_no_default(&m, QStringLiteral("确认软删除"), q(soft_delete_question(ids.size(), kind)))) return;
  Api* api = &m.http();
  // The page may be closed while the deletions are still running, so the completion handler works
  // through this guarded pointer.
  QPointer<MainPage> mp(&m);
  // One delete after the other, in selection order, off the UI thread.
  run_in_worker(
      &m,
      [api, kind, ids] {
        // Failures are collected per id instead of ending the loop. With ids 4, 7 and 9 where only
        // 7 fails, 9 is still attempted and the array holds one entry, for 7.
        json errors = json::array();
        for (long long id : ids) {
          try {
            api->delete_("/api/" + kind + "/" + std::to_string(id));
          } catch (const std::exception& e) {
            errors.push_back({{"id", id}, {"error", Api::_zh_err(e.what())}});
          }
        }
        return errors;
      },
      [mp, kind](Outcome<json> out) {
        if (!mp) return;
        // If the task as a whole fails, no per-id list exists. A single entry with the id "-"
        // takes its place, so both kinds of failure are shown by the same warning.
        json errors = out.ok() ? *out.value : json::array({{{"id", "-"}, {"error", Api::_zh_err(out.error)}}});
        if (!errors.empty()) {
          mp->services().show_warning(mp, QStringLiteral("部分失败"), q(error_lines(errors)));
        } else {
          mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("已移入回收站"));
        }
        // The list reloads after a partial failure too, since some of the deletions may have
        // succeeded. The page is tested again because the message came in between.
        if (mp) mp->load(kind);
      });
}

}  // namespace velso::client::lifeops
