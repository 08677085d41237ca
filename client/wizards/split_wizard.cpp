// The split wizard: the new household's head, the server's take-along
// preview as ticks, the suggested number, and the split.
#include <map>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/wizards/household_wizards.hpp"
#include "client/wizards/wizard_rules.hpp"

namespace velso::client::wizards {

namespace {

// Moves chosen living members of a household into a new one, led by a new head. build_split lays
// out the form, then each choice of head clears the old ticks and asks the server for a preview,
// which draw_candidates turns into new ticks and a suggested number. confirm_split combines the
// ticks with the head, checks that someone stays, asks the user and posts the split. The steps
// share this state, which is kept with the window, so whatever is needed after closing must be
// copied out first.
struct SplitState : WizardState {
  QPointer<QLineEdit> household_no;
  QPointer<QCheckBox> recalc;
  QPointer<QWidget> take_list;  // below the list frame's heading
  // The ticks of the preview drawn for the chosen head.
  std::map<long long, QPointer<QCheckBox>> ticks;
};

void draw_candidates(SplitState& st, const json& preview) {
  if (!st.take_list) return;
  // The map must describe only the preview being drawn, since confirm_split reads it to decide who
  // moves.
  st.ticks.clear();
  auto* col = fresh_layout<QVBoxLayout>(st.take_list);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // The suggestion fills only a blank field, so a number already there survives a change of head.
  if (st.household_no && text::strip(st.household_no->text().toStdString()).empty())
    st.household_no->setText(q(forms::text_of(preview, "suggested_household_no")));
  const json cands =
      preview.contains("candidates") && preview["candidates"].is_array() ? preview["candidates"] : json::array();
  for (const auto& c : cands) {
    auto id = card::record_id(c, "id");
    // Without an id the person could not be named in the posted list, so no tick is offered.
    if (!id) continue;
    QCheckBox* tick = forms::check_box(st.take_list, q(candidate_text(c)));
    tick->setObjectName(QStringLiteral("take_%1").arg(*id));
    tick->setChecked(truthy(c.value("default_take", json(false))));
    st.ticks[*id] = tick;
  }
  if (truthy(preview.value("old_head_leaving", json(false))))
    refusal_label(st.take_list, QStringLiteral("注意：原户主在带走名单中，留下的人将自动指定新户主"), 11);
}

void ask_split_preview(const std::shared_ptr<SplitState>& st) {
  std::weak_ptr<SplitState> weak = st;
  ask_preview(st, "split-preview", {}, [weak](const json& preview) {
    if (auto s = weak.lock()) draw_candidates(*s, preview);
  });
}

void confirm_split(SplitState& st) {
  // Later lines use the main page's services and the window as a parent, so both must still exist.
  if (!st.m || !st.win) return;
  UiServices& ui = st.m->services();
  const auto head = st.chosen();
  if (!head) {
    ui.show_error(st.win, QStringLiteral("失败"), QStringLiteral("请选择新户主"));
    return;
  }
  std::vector<long long> ticked;
  for (const auto& [id, tick] : st.ticks)
    if (tick && tick->isChecked()) ticked.push_back(id);
  // This calls the rule function, not the widget of the same name in the state. It adds the head,
  // so the head moves even when not ticked.
  TakeResult take = take_list(ticked, *head, st.living.size());
  if (!take.error.empty()) {
    ui.show_error(st.win, QStringLiteral("失败"), q(take.error));
    return;
  }
  // The number shown includes the new head: two other people ticked gives 3.
  if (!ui.ask_no_default(st.win, QStringLiteral("确认分户"),
                         QStringLiteral("将带走 %1 人建立新户，原户保留其余成员。确定？").arg(take.ids.size())))
    return;
  const json body = {{"new_head_resident_id", *head},
                     {"take_resident_ids", take.ids},
                     {"household_no", text::strip(st.household_no->text().toStdString())},
                     {"recalc_from_links", st.recalc->isChecked()}};
  auto reply = post_decision(st, "split", body);
  if (!reply) return;
  // Copied before finish_wizard closes the window, after which st may no longer exist.
  QPointer<MainPage> m = st.m;
  if (!finish_wizard(st, q(split_done_text(*reply)))) return;
  auto new_hid = card::record_id(*reply, "new_household_id");
  // The last test of m runs after the question is answered, because the page may go while it is
  // open.
  if (new_hid && m->services().ask_yes_no(m, QStringLiteral("打开新户"), QStringLiteral("是否打开新户一户一档？")) && m)
    m->open_dossier(*new_hid);
}

void build_split(const std::shared_ptr<SplitState>& st, QWidget* box) {
  member_choice(*st, box, QStringLiteral("选择新户户主*"), 500);
  EntryStore entries;
  _entry(box, QStringLiteral("新户号（可改）"), entries, "household_no");
  // The entry store is local to this function, so the state keeps its own pointer to the field for
  // the preview and the confirmation.
  st->household_no = entries["household_no"];
  st->household_no->setObjectName("entry_household_no");

  auto* frame = new QFrame(box);
  frame->setObjectName("take_frame");
  frame->setMinimumWidth(500);
  auto* frame_col = new QVBoxLayout(frame);
  frame_col->setContentsMargins(0, 0, 0, 0);
  frame_col->setSpacing(0);
  frame_col->addWidget(card::card_label(QStringLiteral("带走哪些人（默认勾选：本人+配偶+子女）"), frame, 12, C.ink2));
  st->take_list = new QWidget(frame);
  frame_col->addWidget(st->take_list);
  forms::add_field_widget(box, frame);

  st->recalc = forms::check_box(box, QStringLiteral("分户后两边按绑定重算与户主关系"));
  st->recalc->setChecked(true);
}

// Ticks drawn for another head must not stay on screen.
void clear_ticks(SplitState& st) {
  // The map is emptied together with the widgets, so no tick of the earlier head can be counted.
  st.ticks.clear();
  clear_inside(st.take_list);
}

}  // namespace

void split_household_dialog(MainPage& m, long long hid, const json& members, bool refresh) {
  // The minimum is 2 because one person must move and at least one must stay.
  open_wizard<SplitState>(m, QStringLiteral("分户向导"), QStringLiteral("580x680"), hid, members, refresh, 2,
                          QStringLiteral("本户在世成员不足 2 人，无法分户"), QStringLiteral("确认分户"),
                          {build_split, clear_ticks, ask_split_preview, confirm_split});
}

}  // namespace velso::client::wizards
