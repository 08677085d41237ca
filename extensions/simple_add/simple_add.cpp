// The short add-resident form (module resident_add_simple): seven inputs
// instead of the full resident form for new records. Added from a household
// its head and group are shown; otherwise the clerk names the head and the
// group, the household is looked up, and the form stays open for the next
// person.
#include "extensions/simple_add/simple_add.hpp"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/dossier/dossier.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "extensions/install_poll.hpp"
#include "extensions/simple_add/simple_add_rules.hpp"
#include "platform/thread_name.hpp"
#include "util/text.hpp"

namespace velso::ext::simple_add {

namespace {

using client::C;
using client::css;
using client::MainPage;
using client::q;
using client::forms::text_of;

// The server's largest household page: a head's every namesake is read.
constexpr int kHouseholdPage = 2000;

void log(Loaders& l, const std::string& message) { l.proof().append(PROOF_FILE, message); }

// Everything the handlers of one open form share. The QPointer members turn null once the page or
// the dialog is destroyed, so handlers test them first. The plain widget pointers belong to
// children of win and hold only while win does. group and head stay null in member mode, where the
// household is already known, so code serving both modes has to test them before use.
struct FormState {
  Loaders* loaders = nullptr;
  QPointer<MainPage> m;
  std::optional<long long> hid;  // member mode
  QPointer<QDialog> win;
  QComboBox* group = nullptr;
  QLineEdit* head = nullptr;
  QLineEdit* name = nullptr;
  QLineEdit* id_card = nullptr;
  QLineEdit* phone = nullptr;
  QComboBox* relation = nullptr;
  QComboBox* ethnicity = nullptr;
  QLabel* reading = nullptr;
  QPushButton* save = nullptr;
  QString save_text;
  std::string relation_preset;
};

// Qt sets isModified when the user edits the text and setText resets it, so only hand-typed
// content counts; an entry emptied again or holding just blanks does not. The list contains a null
// head in member mode, hence the pointer test. Changes in the three choice boxes do not make the
// form ask on closing.
bool typed_unsaved(const FormState& st) {
  for (const QLineEdit* e : {st.head, st.name, st.id_card, st.phone})
    if (e && e->isModified() && !e->text().trimmed().isEmpty()) return true;
  return false;
}

QString entry_style() {
  return QStringLiteral("QLineEdit { background: #FFFFFF; border: 1px solid %1; border-radius: 8px; padding: 0 8px; color: %2; }")
      .arg(css(C.line), css(C.ink));
}

QLineEdit* add_entry(QVBoxLayout* col, QWidget* parent, const QString& caption, const char* name,
                     const QString& placeholder = {}) {
  col->addWidget(client::plain_label(caption, parent, client::_font(12), C.ink));
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  e->setFixedHeight(34);
  e->setFont(client::_font(13));
  e->setStyleSheet(entry_style());
  if (!placeholder.isEmpty()) e->setPlaceholderText(placeholder);
  col->addWidget(e);
  return e;
}

QComboBox* add_choice(QVBoxLayout* col, QWidget* parent, const QString& caption, const char* name,
                      const std::vector<std::string>& values, const std::string& preset) {
  col->addWidget(client::plain_label(caption, parent, client::_font(12), C.ink));
  QComboBox* box = client::forms::choice_box(parent, client::forms::qlist(values), 1, false);
  box->setObjectName(QString::fromLatin1(name));
  box->setMinimumWidth(0);
  box->setMaximumWidth(QWIDGETSIZE_MAX);  // across the form, as the entries
  box->setCurrentText(q(preset));
  col->addWidget(box);
  return box;
}

// A cell of the member-mode panel: caption over value.
QWidget* shown_cell(QWidget* parent, const QString& caption, const std::string& value, const char* name) {
  auto* cell = new QWidget(parent);
  auto* col = new QVBoxLayout(cell);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addWidget(client::plain_label(caption, cell, client::_font(11), C.muted));
  // A dash stands for an empty value, which also covers a dossier that could not be read: the form
  // still opens, since saving a member needs the household id and not these two texts.
  QLabel* v = client::plain_label(q(value.empty() ? "—" : value), cell, client::_font(14), C.ink);
  v->setObjectName(QString::fromLatin1(name));
  col->addWidget(v);
  return cell;
}

json household_of_dossier(client::Api& api, long long hid) {
  json d = api.get("/api/households/" + std::to_string(hid) + "/dossier", {{"lite", "true"}});
  // A reply of another shape becomes an empty object, so the caller reads its fields the same way
  // in both cases. A failing request still throws, and the caller catches it.
  return d.is_object() && d.contains("household") && d["household"].is_object() ? d["household"] : json::object();
}

std::vector<std::string> read_groups(client::Api& api) {
  // The sources are tried in order and the first with a real group wins. An exception and a reply
  // without names both lead to the next one. The result has at least one label in every case,
  // which the caller relies on when it takes groups.front() as the preset.
  for (const char* path : {"/api/groups", "/api/groups/options"}) {
    try {
      // path is a plain char pointer, so it is compared through std::string; == on two pointers
      // would compare addresses and not the text. Only the first source is given a page size.
      auto labels = group_labels(api.get(path, path == std::string("/api/groups") ? client::Params{{"page_size", "500"}}
                                                                                 : client::Params{}));
      // group_labels answers an empty reply with the placeholder alone, so exactly this one label
      // means that nothing was found here.
      if (!(labels.size() == 1 && labels[0] == NO_GROUP_LABEL)) return labels;
    } catch (const std::exception&) {
      // the next source, else the empty label
    }
  }
  return {NO_GROUP_LABEL};
}

// Every household whose list entry matches the head's name, page by page.
json households_named(client::Api& api, const std::string& head) {
  json rows = json::array();
  for (int page = 1;; ++page) {
    json reply = api.get("/api/households", {{"q", head}, {"page", std::to_string(page)},
                                             {"page_size", std::to_string(kHouseholdPage)}});
    // A reply without an items array counts as an empty page, which ends the loop below instead of
    // throwing.
    const json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                  : json::array();
    for (const auto& it : items) rows.push_back(it);
    // A missing or non-integer total counts as 0, so the loop then stops after the first page.
    const long long total = reply.is_object() && reply.contains("total") && reply["total"].is_number_integer()
                                ? reply["total"].get<long long>()
                                : 0;
    // With a total of 4500, pages 1 and 2 cover 2000 and 4000 rows, so page 3 is read and 6000 >=
    // 4500 ends the loop. The empty-page test ends it too when the total promises more rows than
    // the server delivers. The product is taken as long long so that a high page number cannot
    // overflow int.
    if (items.empty() || static_cast<long long>(page) * kHouseholdPage >= total) return rows;
  }
}

// The save on the worker: the household, the duplicate check, the create.
long long create_resident(client::Api& api, std::optional<long long> hid, const Inputs& in) {
  platform::set_thread_name("velso-simple-add");
  long long household = hid.value_or(0);
  // Only resident mode has to find the household. All pages are collected before choosing, because
  // a row in the exact group beats an earlier one without a group, and that row may be on a later
  // page. Each throw up to the post leaves the server without a new resident.
  if (!hid) {
    auto row = pick_household(households_named(api, in.head), in.head, in.group);
    if (!row) throw std::runtime_error(not_found_text(in.head, in.group));
    auto id = client::card::record_id(*row, "id");
    if (!id) throw std::runtime_error("匹配到的户籍户无效");
    household = *id;
  }
  // Declared outside the try so that the throw for a found duplicate happens after the catch
  // block. Thrown inside it, the refusal would be swallowed like a failed check and the resident
  // would be posted anyway.
  std::string duplicate;
  try {
    duplicate = duplicate_text(api.get("/api/check/id_card", {{"id_card", in.id_card}}));
  } catch (const std::exception&) {
    // a failing check does not stop the save
  }
  if (!duplicate.empty()) throw std::runtime_error(duplicate);
  json reply = api.post("/api/residents", create_body(household, in));
  // The id is what after_success opens the new card with in member mode, so a reply without one is
  // reported as a failure.
  auto id = client::card::record_id(reply, "id");
  if (!id) throw std::runtime_error("保存失败：未返回居民编号");
  return *id;
}

// Runs on every change of the ID entry. While the number is incomplete the reading falls back to
// 未知 and a dash, so a result from an earlier, complete number does not stay on display.
void update_reading(FormState& st) {
  st.reading->setText(q(reading_line(read_id_card(st.id_card->text().toStdString()))));
}

// Runs only after on_save has checked that page and dialog still exist. Member mode ends here with
// the dialog closed and the new card opened; resident mode clears the personal fields and keeps
// head and group, so the next person of the same household needs less typing.
void after_success(const std::shared_ptr<FormState>& st, long long id, const Inputs& in) {
  MainPage& m = *st->m;
  if (st->hid) {
    st->win->close();
    // The dialog has just been told to close and is deleted on closing, so this message hangs on
    // the main page and not on st->win.
    m.services().show_info(&m, QStringLiteral("完成"), QStringLiteral("成员已新增"));
    m.load("residents");
    m.load("households");
    client::dossier::reload_open_dossier(m, *st->hid);
    m.open_resident_card(id);
    return;
  }
  m.services().show_info(st->win, QStringLiteral("完成"), QStringLiteral("「%1」已保存，可继续录入下一位。").arg(q(in.name)));
  // The dialog may be gone by the time the message returns; the QPointer is then null, and the
  // widget pointers used below would be dangling.
  if (!st->win) return;
  st->name->clear();
  st->id_card->clear();
  st->phone->clear();
  if (st->head) st->head->setModified(false);  // kept for the next member of the household
  st->relation->setCurrentText(q(st->relation_preset));
  st->ethnicity->setCurrentText(QStringLiteral("汉族"));
  // Must follow the clearing of the ID entry: that change fires textChanged, and update_reading
  // would otherwise leave 未知 and a dash here instead of the initial text.
  st->reading->setText(QString::fromUtf8(UNREAD));
  st->name->setFocus();
  m.load("residents");
}

// Collects and checks the inputs on the GUI thread, hands copies to create_resident on a worker,
// and treats the outcome back in a callback. Either pointer being null means the form is no longer
// there to save.
void on_save(const std::shared_ptr<FormState>& st) {
  if (!st->m || !st->win) return;
  Inputs in;
  // Set before the entries are read, because head and group have no widgets in member mode and
  // would be null pointers below.
  in.member_mode = st->hid.has_value();
  auto trimmed = [](const QString& s) { return text::strip(s.toStdString()); };
  if (!in.member_mode) {
    in.head = trimmed(st->head->text());
    in.group = trimmed(st->group->currentText());
  }
  in.name = trimmed(st->name->text());
  in.id_card = trimmed(st->id_card->text());
  in.phone = trimmed(st->phone->text());
  in.relation = trimmed(st->relation->currentText());
  in.ethnicity = trimmed(st->ethnicity->currentText());
  // Checked before the button is disabled, so returning here leaves the form ready for another
  // try.
  if (std::string problem = first_problem(in); !problem.empty()) {
    st->m->services().show_error(st->win, QStringLiteral("提示"), q(problem));
    return;
  }
  // Stays disabled until the callback runs; a second click meanwhile would start a second create
  // for the same person.
  st->save->setEnabled(false);
  st->save->setText(QStringLiteral("保存中…"));
  // The worker gets the API pointer, the household id and a copy of the inputs, never the form
  // state: Qt widgets may be touched only on the GUI thread, and the user can keep editing while
  // the request runs.
  client::Api* api = &st->m->http();
  const std::optional<long long> hid = st->hid;
  // Weak, so that a running save does not keep the state of a closed form alive.
  std::weak_ptr<FormState> weak = st;
  client::run_in_worker(
      st->win, [api, hid, in] { return create_resident(*api, hid, in); },
      [weak, in](client::Outcome<long long> out) {
        auto s = weak.lock();
        if (!s || !s->m || !s->win) return;
        // Done before the outcome is looked at, so that success and failure both give back a
        // usable button. Its label differs by mode and therefore comes from save_text.
        s->save->setEnabled(true);
        s->save->setText(s->save_text);
        if (!out.ok()) {
          // The log keeps the raw error, while the user sees the text that _zh_err makes of it.
          log(*s->loaders, "create fail: " + out.error);
          s->m->services().show_error(s->win, QStringLiteral("失败"), q(client::Api::_zh_err(out.error)));
          return;
        }
        // The inputs passed on are those that were sent, so the message names the saved person
        // even if the name entry has been changed since.
        after_success(s, *out.value, in);
      });
}

}  // namespace

void open_simple_add_form(Loaders& l, MainPage& m, std::optional<long long> hid_arg) {
  // Zero and negative ids count as no household: 12 opens member mode, while 0 or an absent id
  // opens resident mode.
  const std::optional<long long> hid = hid_arg && *hid_arg > 0 ? hid_arg : std::nullopt;
  auto st = std::make_shared<FormState>();
  st->loaders = &l;
  st->m = &m;
  st->hid = hid;
  std::string head, group;
  std::vector<std::string> groups;
  // These requests finish before the dialog is built. Member mode reads head and group for display
  // only, so a failure is tolerated; resident mode needs the groups as choices.
  if (hid) {
    try {
      json h = household_of_dossier(m.http(), *hid);
      head = text::strip(text_of(h, "head_name"));
      group = text::strip(text_of(h, "group_name"));
    } catch (const std::exception&) {
      // shown as "—"
    }
  } else {
    groups = read_groups(m.http());
  }

  const QString title = hid ? QStringLiteral("新增成员") : QStringLiteral("新增居民");
  auto* win = new client::AskingDialog(m.window(), m.services());
  st->win = win;
  // Closing destroys the dialog, which turns st->win null; on_save and its callback depend on that
  // to notice a closed form.
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setObjectName(QStringLiteral("simpleAdd"));
  win->setWindowTitle(title);
  win->resize(480, hid ? 560 : 620);
  win->setModal(true);
  win->setWindowModality(Qt::ApplicationModal);
  win->setStyleSheet(QStringLiteral("QDialog#simpleAdd { background: %1; }").arg(css(C.bg)));
  auto* outer = new QVBoxLayout(win);
  outer->setContentsMargins(14, 14, 14, 14);
  auto* scroll = new QScrollArea(win);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* panel = new QFrame(scroll);
  panel->setObjectName(QStringLiteral("simpleAddPanel"));
  // The object name in the selector limits the style to this one frame. QLabel derives from
  // QFrame, so a bare QFrame rule would also reach the labels inside.
  panel->setStyleSheet(QStringLiteral("QFrame#simpleAddPanel { background: %1; border-radius: 12px; }").arg(css(C.panel)));
  scroll->setWidget(panel);
  outer->addWidget(scroll);
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(20, 16, 20, 16);
  col->setSpacing(6);

  col->addWidget(client::plain_label(title, panel, client::_font(18), C.ink));
  QLabel* tip = client::plain_label(hid ? QStringLiteral("已从一户一档带出组别与户主姓名，无需再填。")
                                        : QStringLiteral("请填写户主姓名与组别绑定户籍户（不用填户号）；性别/年龄由身份证自动识别。"),
                                    panel, client::_font(12), C.muted);
  tip->setWordWrap(true);
  tip->setMaximumWidth(420);
  col->addWidget(tip);

  if (hid) {
    auto* soft = new QFrame(panel);
    soft->setObjectName(QStringLiteral("simpleAddKnown"));
    soft->setStyleSheet(QStringLiteral("QFrame#simpleAddKnown { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(css(C.accent_soft), css(C.line)));
    auto* cells = new QHBoxLayout(soft);
    cells->setContentsMargins(12, 8, 12, 8);
    cells->addWidget(shown_cell(soft, QStringLiteral("组别"), group, "known_group"), 1);
    cells->addWidget(shown_cell(soft, QStringLiteral("户主姓名"), head, "known_head"), 1);
    col->addWidget(soft);
  } else {
    // The first label is preselected. If no group could be read it is the placeholder, which
    // first_problem refuses, so a save cannot go ahead without a group.
    st->group = add_choice(col, panel, QStringLiteral("组别 *"), "simple_group", groups, groups.front());
    st->head = add_entry(col, panel, QStringLiteral("户主姓名 *"), "simple_head",
                         QStringLiteral("请填写该成员所属户的户主姓名"));
  }
  st->name = add_entry(col, panel, QStringLiteral("姓名 *"), "simple_name");
  st->id_card = add_entry(col, panel, QStringLiteral("身份证 *"), "simple_id_card", QStringLiteral("输入后自动识别性别与出生日期"));
  st->phone = add_entry(col, panel, QStringLiteral("电话"), "simple_phone");
  const auto relations = relation_choices();
  // Kept in the state because after_success puts the relation box back to it for each next person.
  st->relation_preset = relation_preset(relations);
  st->relation = add_choice(col, panel, QStringLiteral("与户主关系 *"), "simple_relation", relations, st->relation_preset);
  st->ethnicity = add_choice(col, panel, QStringLiteral("民族"), "simple_ethnicity", ethnicity_choices(), "汉族");
  st->reading = client::plain_label(QString::fromUtf8(UNREAD), panel, client::_font(12), C.muted);
  st->reading->setObjectName(QStringLiteral("simple_reading"));
  col->addWidget(st->reading);
  col->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  st->save_text = hid ? QStringLiteral("保存") : QStringLiteral("保存并新建下一位");
  st->save = client::forms::tone_button(st->save_text, panel, client::Tone::accent, 36, hid ? 110 : 160);
  st->save->setObjectName(QStringLiteral("simple_save"));
  // Enter in an entry saves. Buttons in a QDialog are auto-default on their own, so the close
  // button has this turned off below; otherwise it would take over Enter while it has the focus.
  st->save->setDefault(true);
  auto* close = new QPushButton(hid ? QStringLiteral("取消") : QStringLiteral("完成"), panel);
  close->setObjectName(QStringLiteral("simple_close"));
  close->setFixedSize(110, 36);
  close->setFont(client::_font(12));
  close->setAutoDefault(false);
  close->setCursor(Qt::PointingHandCursor);
  close->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }")
                           .arg(css(C.line), css(C.ink)));
  buttons->addWidget(st->save);
  buttons->addWidget(close);
  buttons->addStretch(1);
  col->addLayout(buttons);

  // The handlers below capture only this weak reference and do nothing once the state is gone.
  std::weak_ptr<FormState> weak = st;
  // Escape, 完成/取消 and the window's close button ask before typed entries are lost.
  win->set_changed([weak] {
    auto s = weak.lock();
    return s && typed_unsaved(*s);
  });
  QObject::connect(close, &QPushButton::clicked, win, &client::AskingDialog::close_asking);
  QObject::connect(st->save, &QPushButton::clicked, win, [weak] {
    if (auto s = weak.lock()) on_save(s);
  });
  // Connected only now because update_reading writes to st->reading, which is created after the ID
  // entry.
  QObject::connect(st->id_card, &QLineEdit::textChanged, win, [weak] {
    if (auto s = weak.lock()) update_reading(*s);
  });
  // Ties the state to the dialog. The local st is otherwise its last strong reference, so it would
  // end with this function and every lock() above would fail.
  client::forms::keep_with(win, st);
  log(l, std::string("simple add opened dossier=") + (hid ? "member hid=" + std::to_string(*hid) : "resident hid=none") +
             " head=" + head + " group=" + group);
  win->show();
  (hid ? st->name : st->head)->setFocus();
}

bool install_simple_add(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  // Makes repeated calls harmless to the hooks: once the marker is there nothing is wrapped again,
  // and false reports that nothing changed.
  if (ops.markers.count(MARKER)) return false;
  ops.resident_form.wrap(MARKER, [&l](auto inner) {
    return [&l, inner](MainPage& m, const client::ResidentFormArgs& a) {
      // inner is the handler that was in place before. Editing an existing record goes straight to
      // it; only new records get the short form.
      if (client::forms::is_edit(a.edit_item)) return inner(m, a);
      try {
        open_simple_add_form(l, m, a.prefill_household_id);
      } catch (const std::exception& e) {
        // If the short form cannot be opened, the earlier form opens with the same arguments, so
        // the clerk can still add the resident.
        log(l, std::string("simple add fallback to orig: ") + e.what());
        inner(m, a);
      }
    };
  });
  ops.add_member_to_household.wrap(MARKER, [&l](auto inner) {
    return [&l, inner](MainPage& m, long long hid) {
      try {
        open_simple_add_form(l, m, hid);
      } catch (const std::exception& e) {
        log(l, std::string("add_member simple fail: ") + e.what());
        inner(m, hid);
      }
    };
  });
  // Set after both wraps, so its presence means that both replacements are in place.
  ops.markers.insert(MARKER);
  log(l, "installed on MainPage");
  return true;
}

Module resident_add_simple_module(Loaders& l) {
  Module m;
  m.name = "resident_add_simple";
  // Turns an exception into a logged false, so that the direct install and the boot poll share one
  // function that reports failure by its result. It holds l by reference, so the loaders must
  // outlive the module's ops.
  auto guarded = [&l] {
    try {
      return install_simple_add(l);
    } catch (const std::exception& e) {
      log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    return start_install_poll(l, {"velso-add-simple", 80, 500, 2}, guarded, [&l](const std::string& s) { log(l, s); });
  };
  return m;
}

}  // namespace velso::ext::simple_add
