// The party-branch binding dialog of the person card: the branch, status,
// join date and duty of one resident, saved through the resident update
// with the resident's whole record.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/pages/party/party_page.hpp"
#include "client/pages/party/party_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

// Lets a user with write permission assign a resident to a party branch, with status, join date
// and duty. The fields are preset from the party record handed in, and the branch choices are
// fetched before the window opens. Saving validates the branch, then a worker reads the resident's
// current record, merges the binding into it and writes the whole record back. On success the
// dialog and the old person card close, and a new card opens with the changed data.
void bind_party_branch_dialog(MainPage& m, long long rid, const json& person, const json& specials,
                              QWidget* refresh_card_win) {
  if (!m.can_write) return;
  using forms::text_of;
  // A missing or malformed party record becomes an empty object, so the presets below need no
  // further checks.
  const json party_row =
      specials.is_object() && specials.contains("party_member") && specials["party_member"].is_object()
          ? specials["party_member"]
          : json::object();
  // The name is taken from the person, then from the party record; failing both, resident 42
  // appears as 居民#42.
  std::string name = text::strip(text_of(person, "name"));
  if (name.empty()) name = text::strip(text_of(party_row, "name"));
  if (name.empty()) name = "居民#" + std::to_string(rid);
  std::vector<BranchChoice> choices = m._fetch_party_branch_choices();

  DialogShell sh = _dialog_shell(&m, QStringLiteral("绑定党支部"), QStringLiteral("460x420"));
  QLabel* line = plain_label(q("为「" + name + "」选择所属党支部"), sh.box, _font(13), C.ink);
  line->setContentsMargins(10, 10, 10, 0);
  forms::column(sh.box)->addWidget(line);
  QStringList labels;
  for (const auto& c : choices) labels << q(c.label);
  forms::caption(sh.box, QStringLiteral("党支部*"));
  QComboBox* branch = forms::choice_box(sh.box, labels, 400);
  branch->setObjectName("bind_branch");
  branch->setCurrentText(q(party::bind_branch_preset(choices, party_row)));
  forms::add_field_widget(sh.box, branch);
  forms::caption(sh.box, QStringLiteral("党员状态*"));
  QComboBox* status = forms::choice_box(sh.box, {QStringLiteral("正式党员"), QStringLiteral("预备党员"),
                                                 QStringLiteral("入党积极分子")},
                                        400);
  status->setObjectName("bind_status");
  status->setCurrentText(q(party::status_preset(party_row, "正式党员")));
  forms::add_field_widget(sh.box, status);
  EntryStore entries;
  _entry(sh.box, QStringLiteral("入党日期(YYYY-MM-DD)"), entries, QStringLiteral("join_date"), 400);
  _entry(sh.box, QStringLiteral("党内职务"), entries, QStringLiteral("duty"), 400);
  QLineEdit* join = entries[QStringLiteral("join_date")];
  QLineEdit* duty = entries[QStringLiteral("duty")];
  join->setObjectName("bind_join_date");
  duty->setObjectName("bind_duty");
  // Keeps only the date part: "2021-07-01T00:00:00" becomes "2021-07-01". An empty date stays
  // empty.
  join->setText(q(text_of(party_row, "join_date").substr(0, 10)));
  duty->setText(q(text_of(party_row, "duty")));

  MainPage* mp = &m;
  // The handlers outlive this function, and either window may be gone when they run; these
  // pointers turn null in that case.
  QPointer<QDialog> win = sh.window;
  QPointer<QWidget> card_win = refresh_card_win;
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存绑定"), [mp, win, card_win, rid, choices, branch, status,
                                                                       join, duty] {
    if (!win) return;
    std::string label = text::strip(branch->currentText().toStdString());
    bool named = false;
    // The label must match a choice that has an id. An entry without one can be displayed but not
    // saved.
    for (const auto& c : choices)
      if (c.id && c.label == label) named = true;
    if (!named) {
      mp->services().show_warning(win, QStringLiteral("提示"), QStringLiteral("请选择党支部"));
      return;
    }
    party::Binding b{label, status->currentText().toStdString(), text::strip(join->text().toStdString()),
                     text::strip(duty->text().toStdString())};
    // Found by the object name given at the end of this function, so the two names must stay
    // equal. Disabling the button prevents a second save while the first is running.
    QPushButton* button = win->findChild<QPushButton*>("save_btn");
    if (button) button->setEnabled(false);
    Api* api = &mp->http();
    const std::string path = "/api/residents/" + std::to_string(rid);
    run_in_worker(
        win.data(),
        [api, path, b, choices] {
          // The record is read afresh because the PUT sends it whole; building on the data the
          // dialog opened with could overwrite later changes.
          json reply = api->get(path, {{"online", "true"}});
          forms::BodyResult built = party::bind_body(reply, b, choices);
          // Throwing turns a merge error into a failed outcome, so it is shown like a server error
          // and nothing is written.
          if (!built.ok()) throw std::runtime_error(built.error);
          api->put(path, built.body);
        },
        [mp, win, card_win, rid, label, button](Outcome<std::monostate> out) {
          // Counts finished attempts, failed ones included.
          ++mp->state<PartyState>().bindings;
          if (!out.ok()) {
            // The dialog stays open after a failure, so saving must be possible again.
            if (button) button->setEnabled(true);
            mp->services().show_error(win, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
            return;
          }
          if (win) win->close();
          mp->services().show_info(mp, QStringLiteral("完成"), q("已绑定党支部：" + label));
          if (card_win) card_win->close();
          mp->open_resident_card(rid);
          // The residents list is reloaded only while it is the page on display.
          if (mp->current_kind == "residents") mp->load("residents");
        });
  });
  save->setObjectName("save_btn");
}

}  // namespace velso::client
