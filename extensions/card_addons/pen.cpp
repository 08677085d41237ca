// The pen add-on (resident_card_pen): a "✎" button inside each editable chip
// of a person card built in a card window, and the field editor it opens,
// which saves that one field (the whole stored record with only it changed,
// or the household's land area alone) and paints the person card again.
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/lifeops/lifeops_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "extensions/card_addons/card_addon_rules.hpp"
#include "extensions/card_addons/card_addons.hpp"
#include "extensions/install_poll.hpp"
#include "platform/thread_name.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace velso::ext::card {

namespace {

using client::MainPage;
using client::q;

// Every line of the pen's log goes through here, so installs, failed pens and failed saves land in
// one proof file.
void pen_log(Loaders& l, const std::string& message) { l.proof().append(PEN_PROOF, message); }

QString pen_style() {
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 6px; }"
             " QPushButton:hover { background: %3; color: #FFFFFF; }")
      .arg(client::css(client::C.accent_soft), client::css(client::C.ink), client::css(client::C.accent));
}

// The member recorded on the card window while its card is built.
json recorded_person(QWidget* win) {
  json person;
  const QString raw = win->property(EDIT_PERSON).toString();
  // A window without the property gives an empty string, and text that doesn't parse is treated
  // alike: both answer a null json instead of a half-filled member. attach_pen takes its id from
  // this result.
  if (raw.isEmpty() || jsonread::parse(raw.toStdString(), person) != jsonread::Outcome::ok) return json();
  return person;
}

// Adds the pen to a chip that is already built. Each early return leaves the chip exactly as it
// was, so a label without an editable field, a card that can't be written or a member without the
// needed id simply shows no pen.
void attach_pen(Loaders& l, MainPage& m, QFrame* chip, const QString& label, const QString& value, QWidget* win) {
  const PenField* f = pen_field(label.toStdString());
  if (!chip || !f || !win || !client::card::card_writable(m, win)) return;
  const json person = recorded_person(win);
  // The id tested here is the one save_field will need: "household_id" for a household field, "id"
  // for the others. A pen is therefore not offered where the save could only answer that the
  // number is missing.
  const auto id = client::card::record_id(person, f->household ? "household_id" : "id");
  if (!id) return;
  auto* col = qobject_cast<QVBoxLayout*>(chip->layout());
  // Both the column layout and the value label are looked up before anything is created, so a chip
  // of another build is left untouched rather than half changed.
  QLabel* shown = chip->findChild<QLabel*>(QStringLiteral("chipValue"));
  if (!col || !shown) return;
  auto* pen = new QPushButton(QStringLiteral("✎"), chip);
  pen->setObjectName(QStringLiteral("cardPen"));
  pen->setFixedSize(28, 26);
  pen->setFont(client::_font(13));
  pen->setCursor(Qt::PointingHandCursor);
  pen->setStyleSheet(pen_style());
  pen->setToolTip(QStringLiteral("修改") + label);
  // Taking the label out of the column doesn't delete it; the chip still owns it. It goes back in
  // beside the pen in a row of its own, and the stretch after them keeps both to the left.
  col->removeWidget(shown);
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  row->addWidget(shown);
  row->addWidget(pen);
  row->addStretch(1);
  col->addLayout(row);
  // The click can come long after this call, so the page and the card window are held by guarded
  // pointers that turn null when the widgets are destroyed. The slot then does nothing.
  QPointer<MainPage> mp(&m);
  QPointer<QWidget> where(win);
  // The start value is worked out once, from the text the chip was built with. The member and this
  // value are copied into the slot, so the editor opens on what the card showed.
  const QString current = q(pen_start_value(*f, value.toStdString()));
  // Loaders is no QObject and can't be guarded like the page; it has to outlive the chips that
  // carry a pen.
  Loaders* lp = &l;
  QObject::connect(pen, &QPushButton::clicked, chip, [lp, mp, where, label, person, current] {
    if (mp && where) open_field_editor(*lp, *mp, where, label, person, current);
  });
}

// What the save needs, taken on the UI thread.
struct SaveJob {
  // Borrowed from pen_field, not owned. The worker and the result handler read it after the click
  // slot has returned, so it must point to something that lasts that long.
  const PenField* field = nullptr;
  // The resident's and the household's id. Either may be missing; save_field checks the one its
  // branch uses, and the result handler uses rid to choose the card to open.
  std::optional<long long> rid, hid;
  std::string value;
};

// Runs on the worker; throws the text to show.
void save_field(client::Api& api, const SaveJob& job) {
  platform::set_thread_name("velso-card-pen-save");
  // A household field goes to its own endpoint with the land area as the whole body. The
  // resident's record is neither read nor written on this path.
  if (job.field->household) {
    if (!job.hid) throw std::runtime_error("缺少户籍户编号");
    // The typed text is checked before any request is made; the message from the check is thrown
    // and reaches the user through the same path as a server error.
    const auto area = client::lifeops::land_area_value(job.value);
    if (!area.value) throw std::runtime_error(area.error);
    api.put("/api/households/" + std::to_string(*job.hid) + "/land-area", json{{"land_area", *area.value}});
    return;
  }
  if (!job.rid) throw std::runtime_error("缺少居民编号");
  const std::string path = "/api/residents/" + std::to_string(*job.rid);
  json reply = api.get(path, {{"online", "true"}});
  // The tests run left to right, so "item" is looked up only in an object that has it. Anything
  // else stops here, before a body could be built from an incomplete reply and written back.
  if (!reply.is_object() || !reply.contains("item") || !reply["item"].is_object())
    throw std::runtime_error("读取居民失败");
  // The body starts from the record just read, not from the member kept on the card, which may be
  // older. The PUT carries the whole record, so stale values in it would overwrite the other
  // fields.
  const json record = client::forms::edit_record(reply);
  api.put(path, client::forms::single_field_body(record, std::string(job.field->field), job.value));
}

}  // namespace

// Builds the editor and returns while it is still open: show() doesn't wait, and the rest happens
// in the button slots. Call it on the UI thread. The pen's slot calls it, and being outside the
// anonymous namespace it can be called from elsewhere, so it repeats the checks attach_pen made.
void open_field_editor(Loaders& l, MainPage& m, QWidget* win, const QString& label, const json& person, const QString& current) {
  using client::C;
  using client::css;
  // Tested again because the right to write, or the state of the card, can change between building
  // the pen and the click. Here the user gets a reason, where attach_pen just shows no pen.
  if (!client::card::card_writable(m, win)) {
    m.services().show_info(win, QStringLiteral("提示"), m.can_write ? QStringLiteral("此人已在回收站，请先恢复再修改")
                                                                    : QStringLiteral("当前账号无写入权限"));
    return;
  }
  const PenField* f = pen_field(label.toStdString());
  if (!f) return;
  auto* dlg = new client::AskingDialog(win, m.services());
  // Closing deletes the dialog, and with it the child widgets and the slots that have it as
  // context. Nothing here deletes it by hand.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setObjectName(QStringLiteral("penEditor"));
  dlg->setWindowTitle(QStringLiteral("修改") + label);
  dlg->setModal(true);
  dlg->setWindowModality(Qt::ApplicationModal);
  dlg->setFixedSize(420, 200);
  dlg->setStyleSheet(QStringLiteral("QDialog#penEditor { background: %1; }").arg(css(C.panel)));
  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(30, 16, 30, 14);
  col->setSpacing(6);
  col->addWidget(client::plain_label(QStringLiteral("修改「%1」").arg(label), dlg, client::_font(15), C.ink));
  col->addWidget(client::plain_label(QStringLiteral("只改这一项，保存后自动刷新人员卡片。"), dlg, client::_font(12), C.muted));

  // Exactly one of these two is set below. The later code tests one of them to know which input it
  // has, so a further kind of input must be handled in the changed test, the save slot and the
  // focus step too.
  QComboBox* choice = nullptr;
  QLineEdit* entry = nullptr;
  if (f->input == PenField::gender) {
    choice = client::forms::choice_box(dlg, client::forms::qlist(gender_choices()), 360, false);
    choice->setObjectName(QStringLiteral("penChoice"));
    choice->setFixedHeight(34);
    choice->setCurrentText(q(gender_preset(current.toStdString())));
    col->addWidget(choice);
  } else {
    entry = new QLineEdit(current, dlg);
    entry->setObjectName(QStringLiteral("penEntry"));
    entry->setFixedSize(360, 34);
    entry->setFont(client::_font(13));
    entry->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; border: 1px solid %1; border-radius: 8px;"
                                        " padding: 0 8px; color: %2; }")
                             .arg(css(C.line), css(C.ink)));
    col->addWidget(entry);
  }
  col->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  QPushButton* save = client::forms::tone_button(QStringLiteral("保存"), dlg, client::Tone::accent, 34, 100);
  QPushButton* cancel = new QPushButton(QStringLiteral("取消"), dlg);
  cancel->setFixedSize(100, 34);
  cancel->setFont(client::_font(12));
  cancel->setCursor(Qt::PointingHandCursor);
  cancel->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }")
                            .arg(css(C.line), css(C.ink)));
  // Enter saves. Cancel gives up autoDefault so that moving the focus to it doesn't make it the
  // default button.
  save->setDefault(true);
  save->setAutoDefault(true);
  cancel->setAutoDefault(false);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  col->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dlg, &client::AskingDialog::close_asking);
  // For the choice box the starting text is read back after the preset, since the preset may
  // differ from the stored value. Comparing with the stored value would report a change before the
  // user touched anything.
  const QString shown = choice ? choice->currentText() : current;
  dlg->set_changed([choice, entry, shown] { return (choice ? choice->currentText() : entry->text()) != shown; });

  SaveJob job;
  job.field = f;
  job.rid = client::card::record_id(person, "id");
  job.hid = client::card::record_id(person, "household_id");
  QPointer<MainPage> mp(&m);
  QPointer<QWidget> card_win(win);
  Loaders* lp = &l;
  // The slot copies what it captures, and is mutable because it writes the typed text into its own
  // copy of the job. A second try after a failure overwrites that value.
  QObject::connect(save, &QPushButton::clicked, dlg, [=]() mutable {
    if (!mp) return;
    job.value = text::strip((choice ? choice->currentText() : entry->text()).toStdString());
    // Widgets are read before the worker starts, on the UI thread. The button stays disabled until
    // the answer is in, so a double click can't send two saves.
    save->setEnabled(false);
    client::Api* api = &mp->http();
    const SaveJob asked = job;
    client::run_in_worker(
        dlg, [api, asked] { save_field(*api, asked); },
        [lp, mp, dlg, save, card_win, label, asked](client::Outcome<std::monostate> out) {
          if (!mp) return;
          // Enabled before the result is looked at, so that after a failure the dialog stays open
          // with the typed text and the user can try again.
          save->setEnabled(true);
          if (!out.ok()) {
            // The log gets the raw error with the field's name, for example "save household." and
            // the field; the user sees the translated text.
            pen_log(*lp, std::string("save ") + (asked.field->household ? "household" : "resident") + "." +
                         std::string(asked.field->field) + " fail: " + out.error);
            mp->services().show_error(dlg, QStringLiteral("失败"), q(client::Api::_zh_err(out.error)));
            return;
          }
          dlg->close();
          // The card window may have been closed while the save ran; the message then belongs to
          // the main page.
          mp->services().show_info(card_win ? card_win.data() : mp.data(), QStringLiteral("完成"),
                                   QStringLiteral("「%1」已更新").arg(label));
          // The resident's own card is painted again in place; a dossier
          // closes for the edited resident's card.
          if (card_win && !(asked.rid && client::card::shows_resident(card_win, *asked.rid))) card_win->close();
          // Example: resident 12 is edited in a window that doesn't show 12 as its own card. That
          // window closes and card 12 opens. If the window is already card 12, it stays. Without a
          // resident id, the window closes and nothing opens.
          if (mp && asked.rid) mp->open_resident_card(*asked.rid);
        });
  });
  dlg->show();
  // The old text is selected, so typing replaces it at once.
  if (entry) {
    entry->setFocus();
    entry->selectAll();
  } else {
    choice->setFocus();
  }
}

// Hooks two operations that work together: the person card wrapper records the member on the
// window, and the field wrapper reads it to add the pen. Answers true only when this call
// installed them; with the marker present it changes nothing and answers false.
bool install_pen(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  if (ops.markers.count(PEN_MARKER)) return false;
  ops.copyable_field.wrap(PEN_MARKER, [&l](auto inner) {
    return [&l, inner](MainPage& m, QWidget* parent, const QString& label, const QString& value, QWidget* win) {
      QFrame* chip = inner(m, parent, label, value, win);
      // The chip is complete before the pen is tried. An exception is logged and the plain chip
      // returned, so a failing pen doesn't cost the card.
      try {
        attach_pen(l, m, chip, label, value, win);
      } catch (const std::exception& e) {
        pen_log(l, std::string("pen fail: ") + e.what());
      }
      return chip;
    };
  });
  ops.make_person_card.wrap(PEN_MARKER, [](auto inner) {
    return [inner](MainPage& m, QWidget* parent, const json& member, const client::PersonCardArgs& a) {
      // Must happen before the inner call, because the chips built inside it look the member up on
      // the window. With the replace handler, invalid UTF-8 becomes a replacement character; the
      // default handler would throw and stop the card.
      if (a.win) a.win->setProperty(EDIT_PERSON, q(member.dump(-1, ' ', false, json::error_handler_t::replace)));
      return inner(m, parent, member, a);
    };
  });
  // Set after both wraps, so an exception before this point leaves the install open to another
  // try.
  ops.markers.insert(PEN_MARKER);
  pen_log(l, "installed on MainPage");
  return true;
}

Module resident_card_pen_module(Loaders& l) {
  Module m;
  m.name = "resident_card_pen";
  // Turns an exception into a logged false, so the poll can call it repeatedly without ending on
  // an error.
  auto guarded = [&l] {
    try {
      return install_pen(l);
    } catch (const std::exception& e) {
      pen_log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    return start_install_poll(l, {"velso-card-pen", 80, 500, 2}, guarded, [&l](const std::string& s) { pen_log(l, s); });
  };
  return m;
}

}  // namespace velso::ext::card
