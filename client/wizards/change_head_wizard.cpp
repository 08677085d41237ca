// The change-of-head wizard: the new head's choice, the server's relation
// plan with an editable relation per member, and the change with
// recalculation.
#include <map>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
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

// Lets the user choose a new head, shows the relation plan for that choice and sends the change
// together with the edited relations. build_change_head makes the fields and an empty frame;
// ask_plan requests the plan and draw_plan fills the frame, keeping one entry per member in
// relations; confirm_change reads those entries back. clear_plan empties both the frame and the
// map. The widgets are held by QPointer because Qt may delete them while the state lives on.
struct ChangeHeadState : WizardState {
  QPointer<QLineEdit> old_relation, detail;
  QPointer<QCheckBox> recalc;
  QPointer<QWidget> plan_frame;
  // The relation entries of the plan drawn for the chosen member.
  std::map<long long, QPointer<QLineEdit>> relations;
};

void draw_plan(ChangeHeadState& st, const json& plan) {
  // The plan arrives through a callback, by which time the frame may have been deleted.
  if (!st.plan_frame) return;
  // Forgets the previous plan's entries, so that confirm_change reads only rows of the plan drawn
  // now.
  st.relations.clear();
  auto* col = fresh_layout<QVBoxLayout>(st.plan_frame);
  col->setContentsMargins(0, 6, 0, 0);
  col->setSpacing(4);
  col->addWidget(card::card_label(q(plan_summary(plan)), st.plan_frame, 12, C.ink2, false, 480));
  // A plan without an "items" array still shows its summary, with no rows below it.
  const json items = plan.contains("items") && plan["items"].is_array() ? plan["items"] : json::array();
  for (const auto& item : items) {
    auto id = card::record_id(item, "id");
    // Without an id an edited relation could not be assigned to anybody, so the item gets no row.
    if (!id) continue;
    auto* row = new QFrame(st.plan_frame);
    if (truthy(item.value("needs_confirm", json(false)))) style_panel(row, C.accent_soft, 8);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 4, 8, 4);
    QLabel* text = card::card_label(q(plan_row_text(item)), row, 12, C.ink);
    text->setFixedWidth(280);
    line->addWidget(text);
    line->addStretch(1);
    // Starts with the suggested relation, so a row the user leaves alone hands that suggestion to
    // confirm_change.
    auto* entry = new QLineEdit(q(forms::text_of(item, "suggested_relation")), row);
    entry->setObjectName(QStringLiteral("relation_%1").arg(*id));
    entry->setFont(_font(12));
    entry->setFixedSize(100, 30);
    line->addWidget(entry);
    col->addWidget(row);
    st.relations[*id] = entry;
  }
}

void ask_plan(const std::shared_ptr<ChangeHeadState>& st) {
  std::weak_ptr<ChangeHeadState> weak = st;
  // The old head's relation is read when the request is made; the drawn plan reflects what the
  // field held then.
  ask_preview(st, "change-head-preview",
              {{"old_head_relation", old_head_relation(st->old_relation->text().toStdString())}},
              [weak](const json& plan) {
                // Does nothing if the state has gone before the reply arrives.
                if (auto s = weak.lock()) draw_plan(*s, plan);
              });
}

void confirm_change(ChangeHeadState& st) {
  if (!st.m || !st.win) return;
  UiServices& ui = st.m->services();
  const auto head = st.chosen();
  // Without a chosen member nothing is sent, and the wizard stays open after the error box.
  if (!head) {
    ui.show_error(st.win, QStringLiteral("失败"), QStringLiteral("请选择新户主"));
    return;
  }
  // Copies the texts out of the widgets, keyed by resident: an entry for id 7 holding "长子" gives
  // typed[7] = "长子". Deleted entries are skipped, and without a drawn plan the map is empty.
  std::map<long long, std::string> typed;
  for (const auto& [id, entry] : st.relations)
    if (entry) typed[id] = entry->text().toStdString();
  // The old head's relation goes through the same old_head_relation() as in ask_plan, so equal
  // text gives the same value in the preview and in the change.
  const json body = {{"new_head_resident_id", *head},
                     {"old_head_relation", old_head_relation(st.old_relation->text().toStdString())},
                     {"detail", text::strip(st.detail->text().toStdString())},
                     {"recalc_from_links", st.recalc->isChecked()},
                     {"relation_overrides", relation_overrides(typed)}};
  // Without a reply the wizard is not finished here, and the typed relations remain for another
  // attempt.
  if (auto reply = post_decision(st, "change-head-recalc", body)) finish_wizard(st, q(change_head_done_text(*reply)));
}

void build_change_head(const std::shared_ptr<ChangeHeadState>& st, QWidget* box) {
  member_choice(*st, box, QStringLiteral("选择新户主*"), 480);
  // Only a local store: _entry files each field under its key, and the pointers are copied into
  // the state below, so the keys have to match.
  EntryStore entries;
  _entry(box, QStringLiteral("无绑定时原户主改为什么关系"), entries, "old_head_relation");
  _entry(box, QStringLiteral("备注"), entries, "detail");
  st->old_relation = entries["old_head_relation"];
  st->old_relation->setText(QStringLiteral("家属"));
  st->old_relation->setObjectName("entry_old_head_relation");
  st->detail = entries["detail"];
  st->detail->setObjectName("entry_detail");
  st->recalc = forms::check_box(box, QStringLiteral("按亲属绑定重算全户「与户主关系」"));
  st->recalc->setChecked(true);

  // Empty until draw_plan fills it; added before the button, it keeps its place in the form
  // however often the plan is redrawn.
  st->plan_frame = new QWidget(box);
  st->plan_frame->setObjectName("plan_frame");
  st->plan_frame->setMinimumWidth(480);
  forms::add_field_widget(box, st->plan_frame);
  QPushButton* again = forms::tone_button(QStringLiteral("刷新预览"), box, Tone::soft, 32, 100);
  forms::add_field_widget(box, again);

  // A shared pointer inside the connection would keep the state alive for as long as the button
  // exists.
  std::weak_ptr<ChangeHeadState> weak = st;
  QObject::connect(again, &QPushButton::clicked, again, [weak] {
    if (auto s = weak.lock()) ask_plan(s);
  });
}

// Relations drawn for another member must not stay on screen.
void clear_plan(ChangeHeadState& st) {
  // The map has to go together with the rows, because confirm_change sends what it finds there.
  st.relations.clear();
  clear_inside(st.plan_frame);
}

}  // namespace

void change_head_dialog(MainPage& m, long long hid, const json& members, bool refresh) {
  // The callbacks are told apart by position. clear_plan and confirm_change have the same
  // signature, so the compiler would not notice if they were swapped.
  open_wizard<ChangeHeadState>(m, QStringLiteral("户主变更向导"), QStringLiteral("560x620"), hid, members, refresh, 1,
                               QStringLiteral("本户无在世成员，无法变更户主"), QStringLiteral("确认变更"),
                               {build_change_head, clear_plan, ask_plan, confirm_change});
}

}  // namespace velso::client::wizards
