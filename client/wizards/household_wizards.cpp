// The wizards' installation, their starts from the household list and the
// member read they share.
#include "client/wizards/household_wizards.hpp"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/forms/form_kit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "client/wizards/wizard_rules.hpp"

namespace velso::client::wizards {

namespace {

// The id of the household list's selected row; the hint when there is none.
std::optional<long long> selected_household(MainPage& m, const QString& hint) {
  // A list page that is not built ends the command silently, while a built one with no selection
  // shows the hint.
  ListPage* lp = m.list_page("households");
  if (!lp) return std::nullopt;
  std::vector<long long> ids = lp->selected_ids();
  if (ids.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), hint);
    return std::nullopt;
  }
  // With several rows selected, the wizard takes the first id and ignores the rest.
  return ids.front();
}

}  // namespace

// Starts as an array, not json's default null, so the field's rule already holds before the
// members arrive.
WizardState::WizardState() : living(json::array()) {}
WizardState::~WizardState() = default;

std::optional<long long> WizardState::chosen() const {
  // The box's index is used as a position in living, so the two must keep the same order and
  // length: index 2 means living[2]. An empty box has index -1, which is refused before the cast
  // to size_t.
  if (!choice || choice->currentIndex() < 0 || size_t(choice->currentIndex()) >= living.size()) return std::nullopt;
  return card::record_id(living[size_t(choice->currentIndex())], "id");
}

QLabel* refusal_label(QWidget* box, const QString& text, int size) {
  QLabel* l = card::card_label(text, box, size, "#8B3A3A", false, 480);
  l->setContentsMargins(10, 10, 10, 0);
  forms::column(box)->addWidget(l);
  return l;
}

void open_wizard(MainPage& m, const QString& title, const QString& size, std::shared_ptr<WizardState> st,
                 long long hid, const json& members, bool refresh, size_t min_living, const QString& refusal,
                 std::function<void(QWidget* box, DialogCard* card)> build) {
  DialogShell sh = _dialog_shell(&m, title, size);
  st->m = &m;
  st->hid = hid;
  st->refresh = refresh;
  st->win = sh.window;
  // This ties the state's lifetime to the window. The callbacks below hold weak references, so a
  // pending read does not keep the state alive.
  forms::keep_with(sh.window, st);
  QPointer<QWidget> box(sh.box);
  QPointer<DialogCard> card_frame(sh.card);
  QPointer<QLabel> loading(card::card_label(QStringLiteral("加载成员…"), sh.box, 13, C.muted));
  loading->setContentsMargins(10, 10, 10, 0);
  forms::column(sh.box)->addWidget(loading);
  std::weak_ptr<WizardState> weak = st;
  // Both paths end here, with members given by the caller or read by the worker. The state and
  // widgets are checked again because the window may have gone while the read was running.
  auto ready = [weak, box, card_frame, loading, min_living, refusal, build](const json& living) {
    auto s = weak.lock();
    if (!s || !box || !card_frame) return;
    if (loading) loading->deleteLater();
    // A refusal returns before build, which is also what adds the confirm button in the stepped
    // wizards. With min_living 2, one living member gives just the text and nothing to confirm.
    if (living.size() < min_living) {
      refusal_label(box, refusal);
      return;
    }
    // Must come before build, because member_choice fills its box from this array.
    s->living = living;
    build(box, card_frame);
  };
  // An empty array still counts as given and is not read again. The household list's starts pass
  // null, which is not an array and so leads to the read.
  if (members.is_array()) {
    ready(living_members(members));
    return;
  }
  Api* api = &m.http();
  const std::string path = "/api/households/" + std::to_string(st->hid) + "/dossier";
  // The job captures only the Api pointer and the finished path, so the worker thread touches
  // neither widgets nor the wizard's state.
  run_in_worker(
      sh.window, [api, path] { return api->get(path, {{"online", "true"}, {"lite", "true"}}); },
      [weak, ready](Outcome<json> out) {
        auto s = weak.lock();
        if (!s || !s->m || !s->win) return;
        if (!out.ok()) {
          s->m->services().show_error(s->win, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        const json& reply = *out.value;
        // A reply without members becomes null, which living_members turns into an empty array, so
        // it ends in the refusal rather than in an exception.
        ready(living_members(reply.is_object() && reply.contains("members") ? reply["members"] : json()));
      });
}

QComboBox* member_choice(WizardState& st, QWidget* box, const QString& caption, int width) {
  forms::caption(box, caption);
  QStringList labels;
  // One label is added per living member, in order and without skipping, because chosen() maps the
  // index back to living.
  for (const auto& mem : st.living) labels << q(member_label(mem));
  st.choice = forms::choice_box(box, labels, width, false);
  st.choice->setObjectName("new_head");
  // The preset is set before wire_wizard connects the change signal, so it starts no preview by
  // itself.
  st.choice->setCurrentIndex(int(preset_member(st.living).value_or(0)));
  forms::add_field_widget(box, st.choice);
  return st.choice;
}

void ask_preview(const std::shared_ptr<WizardState>& st, const std::string& route, Params params,
                 std::function<void(const json& preview)> draw) {
  const auto asked = st->chosen();
  if (!asked || !st->m) return;
  Api* api = &st->m->http();
  const std::string path = "/api/households/" + std::to_string(st->hid) + "/" + route;
  // params is this function's own copy, so the head's id can be put in front without changing the
  // caller's list.
  params.insert(params.begin(), {"new_head_id", std::to_string(*asked)});
  std::weak_ptr<WizardState> weak = st;
  // Two checks guard the drawing. The state's gate admits the newest request, and the callback
  // compares the chosen ids, which also covers a choice that changed without a newer request.
  run_in_worker(
      st->win, [api, path, params] { return api->get(path, params); },
      [weak, asked, draw](Outcome<json> out) {
        auto s = weak.lock();
        // A preview asked for an earlier choice is dropped.
        if (!s || !s->m || s->chosen() != asked) return;
        // Tested after the choice comparison, so a failed preview for an earlier choice opens no
        // message.
        if (!out.ok()) {
          s->m->services().show_error(s->win, QStringLiteral("预览失败"), q(Api::_zh_err(out.error)));
          return;
        }
        draw(*out.value);
      },
      &st->previews);
}

void wire_wizard(WizardState& st, DialogCard* card, const QString& confirm_text, std::function<void()> on_choice,
                 std::function<void()> on_confirm) {
  // The box is also the connection's context, so the connection ends with it. st.choice must
  // already exist, which is why build runs first.
  QObject::connect(st.choice, &QComboBox::currentIndexChanged, st.choice, [on_choice](int) { on_choice(); });
  QPushButton* ok = _primary_btn(card, confirm_text, std::move(on_confirm));
  ok->setObjectName("confirm_btn");
}

std::optional<json> post_decision(WizardState& st, const std::string& route, const json& body) {
  if (!st.m || !st.win) return std::nullopt;
  // The post reports failure by throwing, unlike the worker reads, whose Outcome carries the
  // error. The window stays open after a failure, so the user can try again.
  try {
    return st.m->http().post("/api/households/" + std::to_string(st.hid) + "/" + route, body);
  } catch (const std::exception& e) {
    st.m->services().show_error(st.win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return std::nullopt;
  }
}

bool finish_wizard(WizardState& st, const QString& done_text) {
  // These values are copied before the window closes, because st is kept with the window and may
  // not outlive it. Nothing after close() may use st.
  QPointer<MainPage> m = st.m;
  const long long hid = st.hid;
  const bool refresh = st.refresh;
  if (st.win) st.win->close();
  if (!m) return false;
  m->services().show_info(m, QStringLiteral("完成"), done_text);
  // Checked a second time because the main page may go while the message is open.
  if (!m) return false;
  after_success(*m, hid, refresh);
  return bool(m);
}

void after_success(MainPage& m, long long hid, bool refresh) {
  m.load("residents");
  m.load("households");
  if (refresh) m.open_dossier(hid);
}

// The dialog is started through the operations table, so whatever is installed there runs. Null
// members make the wizard read them itself, and refresh is false so that no dossier opens after
// success.
void change_head_selected(MainPage& m) {
  if (auto hid = selected_household(m, QStringLiteral("请先选中户籍户")))
    MainPage::ops().change_head_dialog(m, *hid, nullptr, false);
}

void split_household_selected(MainPage& m) {
  if (auto hid = selected_household(m, QStringLiteral("请先选中户籍户")))
    MainPage::ops().split_household_dialog(m, *hid, nullptr, false);
}

void merge_household_selected(MainPage& m) {
  if (auto hid = selected_household(m, QStringLiteral("请先选中要保留的户籍户")))
    MainPage::ops().merge_household_dialog(m, *hid, false);
}

void install_wizards(MainPageOps& ops) {
  ops.change_head_dialog.replace(
      [](MainPage& m, long long hid, const json& members, bool refresh) { change_head_dialog(m, hid, members, refresh); });
  ops.split_household_dialog.replace([](MainPage& m, long long hid, const json& members, bool refresh) {
    split_household_dialog(m, hid, members, refresh);
  });
  ops.change_head_selected.replace([](MainPage& m) { change_head_selected(m); });
  ops.split_household_selected.replace([](MainPage& m) { split_household_selected(m); });
  ops.merge_household_selected.replace([](MainPage& m) { merge_household_selected(m); });
  using ListCommand = decltype(ops.list_command)::Op;
  // The three wizard commands are handled here and do not reach inner. Every other command passes
  // on unchanged, so the earlier handler keeps working.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      // The table is read when the command runs, not at installation, so an operation replaced
      // later still takes effect.
      if (command == "change_head_selected") return MainPage::ops().change_head_selected(m);
      if (command == "split_household_selected") return MainPage::ops().split_household_selected(m);
      if (command == "merge_household_selected") return MainPage::ops().merge_household_selected(m);
      inner(m, kind, command);
    };
  });
}

}  // namespace velso::client::wizards
