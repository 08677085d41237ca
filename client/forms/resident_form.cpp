// The resident form (add and edit), its save on a worker, and the edit loader.
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/card/person_card.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/record_forms.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::forms {

namespace {

// Base entries, in order: key, label.
const std::pair<const char*, const char*> kBaseEntries[] = {
    {"name", "姓名*"},
    {"id_card", "身份证（填完自动识别性别、年龄）"},
    {"phone", "手机"},
    {"ethnicity", "民族"},
    {"education", "学历(小学/初中/高中/中专/大专/本科等)"},
    {"identity_info", "身份信息(农民/工人/学生/干部等)"},
    {"work_info", "务工信息(本地务农/外出务工地点等)"},
    {"household_id", "户籍户ID(可空)"},
    {"remark", "备注"}};
// The keys serve both as entry names and as field names of the resident record, so fill_entries
// and collect need no mapping. resident_form also looks up the two date keys by name, so renaming
// them here means renaming them there.
const std::pair<const char*, const char*> kVeteranEntries[] = {
    {"veteran_enlist_date", "入伍时间"},     {"veteran_discharge_date", "退伍时间"},
    {"veteran_military_type", "军种类别"},   {"veteran_rank_title", "军衔职务"},
    {"veteran_disability_level", "伤残等级"}, {"veteran_merit_info", "立功信息"},
    {"veteran_address", "地址"}};
// These entries sit inside the party block. Hiding the block does not empty them, and collect
// still hands over their text.
const std::pair<const char*, const char*> kPartyEntries[] = {
    {"party_join_date", "入党日期"}, {"party_duty", "党内职务"}, {"party_introducer", "介绍人"}, {"party_address", "地址"}};
// disability_address is the last entry of the form and is looked up by name to make Enter save.
const std::pair<const char*, const char*> kDisabilityEntries[] = {
    {"disability_type", "残疾类别"},
    {"disability_level", "残疾等级(一级/二级有护理与生活补贴)"},
    {"disability_certificate_no", "残疾证号"},
    {"disability_nursing_amount", "护理补贴(元/月)"},
    {"disability_living_amount", "生活补贴(元/月)"},
    {"disability_address", "地址"}};

// What the open form holds; lives as long as its window's widgets.
struct ResidentFormState {
  ResidentFormArgs args;
  bool editing = false;
  // Remembered when the form opens, because the QPointer in args turns null if the card closes
  // meanwhile; after_save still has to know that the form came from a card.
  bool card_given = false;
  // Empty when adding. It decides between PUT and POST and keeps an edited resident out of the
  // duplicate check.
  std::optional<long long> rid;
  // The same list fills the combo box, finds the preset and is given to resident_body, so a chosen
  // label is resolved against the branches that were shown.
  std::vector<BranchChoice> branches;
  std::optional<std::string> birth_date;  // set by a successful recognition only
  EntryStore entries;
  // Turns null once the dialog is destroyed. The widget pointers below are raw and belong to that
  // dialog, so code that runs after a wait must test win before using them.
  QPointer<QDialog> win;
  QComboBox* gender = nullptr;
  QComboBox* relation = nullptr;
  QLabel* age = nullptr;
  QCheckBox* veteran = nullptr;
  QCheckBox* party = nullptr;
  QCheckBox* disabled = nullptr;
  QComboBox* veteran_status = nullptr;
  QComboBox* party_status = nullptr;
  QComboBox* party_branch = nullptr;
  QWidget* party_block = nullptr;
  QWidget* branch_block = nullptr;
  QPushButton* save = nullptr;
};

// A value outside the offered choices is written as free text, so an unusual stored value is still
// shown. Qt ignores setEditText on a box that is not editable.
void set_combo_text(QComboBox* box, const QString& text) {
  int i = box->findText(text);
  if (i >= 0) box->setCurrentIndex(i);
  else box->setEditText(text);
}

QString entry_text(const ResidentFormState& st, const char* key) {
  auto it = st.entries.find(QString::fromLatin1(key));
  return it == st.entries.end() ? QString() : it->second->text();
}

// Success overwrites the gender box. Failure leaves it alone, so a gender picked by hand survives
// while the number is still incomplete. The age label takes the recognition's text in both cases
// and is muted on failure.
void recognize(ResidentFormState& st) {
  IdRecognition r = recognize_id_card(entry_text(st, "id_card").toStdString());
  if (r.ok) {
    set_combo_text(st.gender, q(r.gender));
    st.birth_date = r.birth_date;
  } else {
    st.birth_date.reset();
  }
  st.age->setText(q(r.label));
  st.age->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(r.ok ? C.ink : C.muted)));
}

// Blank or missing values leave an entry as it was instead of clearing it. Keys in skip are not
// touched at all.
void fill_entries(ResidentFormState& st, const json& rec, std::initializer_list<const char*> skip = {}) {
  for (auto& [key, entry] : st.entries) {
    bool skipped = false;
    for (const char* s : skip) skipped = skipped || key == QLatin1String(s);
    if (skipped) continue;
    std::string v = text::strip(text_of(rec, key.toStdString()));
    if (!v.empty()) entry->setText(q(v));
  }
}

// Reads widgets, so it must run on the UI thread. Texts are passed on untrimmed; checking them is
// left to resident_body.
ResidentFormValues collect(const ResidentFormState& st) {
  ResidentFormValues v;
  for (const auto& [key, entry] : st.entries) v.entries[key.toStdString()] = entry->text().toStdString();
  v.gender = st.gender->currentText().toStdString();
  v.relation = st.relation->currentText().toStdString();
  v.is_veteran = st.veteran->isChecked();
  v.is_party_member = st.party->isChecked();
  v.is_disabled = st.disabled->isChecked();
  v.veteran_service_status = st.veteran_status->currentText().toStdString();
  v.party_status = st.party_status->currentText().toStdString();
  v.party_branch = st.party_branch->currentText().toStdString();
  return v;
}

// The save button dies with its window, so nothing may be touched once win is null.
void restore_button(ResidentFormState& st) {
  if (!st.win) return;
  st.save->setEnabled(true);
  st.save->setText(QStringLiteral("保存"));
}

// Runs on the UI thread after the server accepted the save. rid is empty when the reply to a new
// record carried no usable id; the lists still reload, but no card can be opened.
void after_save(MainPage& m, ResidentFormState& st, std::optional<long long> rid) {
  if (st.win) st.win->close();
  // One resident can appear in all four lists through the identity check boxes, so a single save
  // may change each of them.
  for (const char* kind : {"residents", "veterans", "party_members", "disabled_persons"}) m.load(kind);
  // The box opens over the window the clerk came from: the card painted
  // again in place, else the main window.
  QWidget* over = &m;
  // A card takes precedence over refresh_hid: a form opened from a card with refresh_hid 7 reopens
  // the card and leaves dossier 7 alone.
  if (st.card_given) {
    // The resident's own card is painted again in place; another window
    // (a dossier) closes for the card.
    if (st.args.refresh_card_win && !(rid && card::shows_resident(st.args.refresh_card_win, *rid)))
      st.args.refresh_card_win->close();
    else if (st.args.refresh_card_win)
      over = st.args.refresh_card_win;
    if (rid) {
      QPointer<MainPage> mp(&m);
      long long id = *rid;
      // The timer runs the call later from the event loop instead of inside this function. The
      // page may be gone by then, hence the QPointer, and the id is copied because the parameter
      // no longer exists.
      QTimer::singleShot(80, &m, [mp, id] {
        if (mp) mp->open_resident_card(id);
      });
    }
  } else if (st.args.refresh_hid) {
    m.open_dossier(*st.args.refresh_hid);
  }
  m.services().show_info(over, QStringLiteral("完成"), QStringLiteral("已保存"));
}

// Building the body happens on the UI thread, the requests on a worker, and the outcome is handled
// through the page. The button is disabled first so that a second click cannot start a second
// save. Both failure paths restore it; success closes the window instead.
void save(MainPage& m, const std::shared_ptr<ResidentFormState>& st) {
  st->save->setEnabled(false);
  st->save->setText(QStringLiteral("保存中…"));
  BodyResult built = resident_body(collect(*st), st->args.edit_item, st->branches);
  if (!built.ok()) {
    restore_button(*st);
    m.services().show_error(st->win, QStringLiteral("失败"), q(built.error));
    return;
  }
  // The worker receives plain copies and the Api pointer, no widget and no form state, since Qt
  // widgets may be used on the UI thread only.
  Api* api = &m.http();
  json body = std::move(built.body);
  std::optional<long long> rid = st->rid;
  QPointer<MainPage> mp(&m);
  run_in_worker(
      &m,
      [api, body, rid]() -> std::optional<long long> {
        // The body must hold id_card as a string, even when it is empty; an empty one skips the
        // duplicate check.
        const std::string id_card = body["id_card"].get<std::string>();
        if (!id_card.empty()) {
          Params p{{"id_card", id_card}};
          // Without this, saving resident 5 with an unchanged number would report resident 5 as
          // the duplicate.
          if (rid) p.emplace_back("exclude_id", std::to_string(*rid));
          json check = api->get("/api/check/id_card", p);
          if (check.is_object() && truthy(check.value("exists", json(false)))) {
            json first = check.contains("items") && check["items"].is_array() && !check["items"].empty()
                             ? check["items"][0]
                             : json::object();
            // Throwing ends the work before the PUT or POST, so a duplicate is reported and
            // nothing is written.
            throw std::runtime_error("身份证号已存在：#" + text_of(first, "id") + " " + text_of(first, "name"));
          }
        }
        if (rid) {
          api->put("/api/residents/" + std::to_string(*rid), body);
          return rid;
        }
        json reply = api->post("/api/residents", body);
        // An accepted POST without an integer id still counts as saved; the empty result only
        // tells after_save that it has no card to open.
        if (reply.is_object() && reply.contains("id") && reply["id"].is_number_integer())
          return reply["id"].get<long long>();
        return std::nullopt;
      },
      [mp, st](Outcome<std::optional<long long>> out) {
        if (!mp) return;
        if (!out.ok()) {
          restore_button(*st);
          // The dialog may have been closed while the request ran, so the error then appears over
          // the main page. The captured st keeps the state itself alive until here.
          QWidget* parent = st->win ? static_cast<QWidget*>(st->win.data()) : mp.data();
          mp->services().show_error(parent, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
          return;
        }
        after_save(*mp, *st, *out.value);
      });
}

}  // namespace

// Adding and editing share this function. Order matters: entries are created before anything looks
// them up, signals are connected before the presets change the boxes, and the state is tied to the
// window last.
void resident_form(MainPage& m, const ResidentFormArgs& args) {
  auto st = std::make_shared<ResidentFormState>();
  st->args = args;
  st->editing = is_edit(args.edit_item);
  st->card_given = !args.refresh_card_win.isNull();
  if (st->editing) st->rid = parse_whole(text_of(args.edit_item, "id"));
  const json& rec = args.edit_item;

  DialogShell sh = _dialog_shell(&m, st->editing ? QStringLiteral("编辑居民") : QStringLiteral("新增居民"),
                                 QStringLiteral("520x780"));
  st->win = sh.window;
  QWidget* box = sh.box;
  // Fetched before the widgets are built, because the branch box takes its labels from this list
  // and the edit preset is searched in it.
  st->branches = m._fetch_party_branch_choices();

  for (auto [key, label] : kBaseEntries) _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);

  caption(box, QStringLiteral("性别 / 年龄（由身份证自动获得）"));
  auto* gender_row = new QWidget(box);
  auto* grow = new QHBoxLayout(gender_row);
  grow->setContentsMargins(0, 0, 0, 0);
  st->gender = choice_box(gender_row, {QStringLiteral("男"), QStringLiteral("女"), QStringLiteral("未知")}, 140);
  st->gender->setObjectName("gender_box");
  set_combo_text(st->gender, QStringLiteral("未知"));
  st->age = plain_label(QStringLiteral("年龄：—"), gender_row, _font(12), C.muted);
  st->age->setObjectName("age_label");
  grow->addWidget(st->gender);
  grow->addSpacing(12);
  grow->addWidget(st->age);
  grow->addStretch(1);
  add_field_widget(box, gender_row);

  caption(box, QStringLiteral("与户主关系"));
  RelationChoices rel = relation_choices(rec, args.prefill_household_id.has_value());
  st->relation = choice_box(box, qlist(rel.choices), 420);
  st->relation->setObjectName("relation_box");
  set_combo_text(st->relation, q(rel.preset));
  add_field_widget(box, st->relation);

  section_title(box, QStringLiteral("专项身份（在户籍信息中勾选）"));
  st->veteran = check_box(box, QStringLiteral("军人"));
  st->veteran->setObjectName("check_veteran");
  caption(box, QStringLiteral("军人类型"));
  st->veteran_status = choice_box(box, {QStringLiteral("退役军人"), QStringLiteral("现役军人")}, 420);
  st->veteran_status->setObjectName("veteran_status_box");
  add_field_widget(box, st->veteran_status);
  for (auto [key, label] : kVeteranEntries) _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);
  // Must follow the loop that creates both entries; indexing a key that is not there yet would
  // yield a null pointer.
  date_not_before(st->entries["veteran_discharge_date"], st->entries["veteran_enlist_date"]);

  st->party = check_box(box, QStringLiteral("党员/积极分子"));
  st->party->setObjectName("check_party");
  st->party_block = new QWidget(box);
  st->party_block->setObjectName("party_block");
  caption(st->party_block, QStringLiteral("状态*"));
  st->party_status = choice_box(st->party_block,
                                {QStringLiteral("正式党员"), QStringLiteral("预备党员"), QStringLiteral("入党积极分子")}, 420);
  st->party_status->setObjectName("party_status_box");
  add_field_widget(st->party_block, st->party_status);
  // Every party status needs a branch on the server, so the branch block
  // stays shown for all of them.
  st->branch_block = new QWidget(st->party_block);
  st->branch_block->setObjectName("branch_block");
  caption(st->branch_block, QStringLiteral("党支部"));
  QStringList branch_labels;
  for (const auto& b : st->branches) branch_labels << q(b.label);
  st->party_branch = choice_box(st->branch_block, branch_labels, 420);
  st->party_branch->setObjectName("party_branch_box");
  add_field_widget(st->branch_block, st->party_branch);
  column(st->party_block)->addWidget(st->branch_block);
  for (auto [key, label] : kPartyEntries) _entry(st->party_block, q(label), st->entries, QString::fromLatin1(key), 420);
  column(box)->addWidget(st->party_block);
  // toggled fires on a change only. An edited resident who is not a party member leaves the box
  // unchecked and sends no signal, so the block has to start hidden; for a member, setChecked
  // below shows it.
  st->party_block->setVisible(false);
  QObject::connect(st->party, &QCheckBox::toggled, st->party_block, [w = st->party_block](bool on) { w->setVisible(on); });

  st->disabled = check_box(box, QStringLiteral("残疾人"));
  st->disabled->setObjectName("check_disabled");
  for (auto [key, label] : kDisabilityEntries) _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);
  for (auto& [key, entry] : st->entries) entry->setObjectName(QStringLiteral("entry_") + key);

  // Presets.
  if (st->editing) {
    // Texts come first because recognize reads the id_card entry. It runs after the stored gender
    // is set, so a recognized number wins: a record stored as 未知 with a readable number shows the
    // gender taken from the number.
    fill_entries(*st, rec);
    std::string g = text::strip(text_of(rec, "gender"));
    if (g == "男" || g == "女" || g == "未知") set_combo_text(st->gender, q(g));
    recognize(*st);
    st->veteran->setChecked(truthy(rec.value("is_veteran", json(false))));
    st->party->setChecked(truthy(rec.value("is_party_member", json(false))));
    st->disabled->setChecked(truthy(rec.value("is_disabled", json(false))));
    if (std::string s = text::strip(text_of(rec, "veteran_service_status")); !s.empty())
      set_combo_text(st->veteran_status, q(s));
    set_combo_text(st->party_status, q(party_status_preset(rec)));
    set_combo_text(st->party_branch, q(branch_preset(st->branches, rec)));
  }
  // Placed after the edit presets, so the given household replaces a stored one. The ethnicity
  // default fills a blank entry only.
  if (args.prefill_household_id) {
    st->entries["household_id"]->setText(QString::number(*args.prefill_household_id));
    if (text::strip(st->entries["ethnicity"]->text().toStdString()).empty())
      st->entries["ethnicity"]->setText(QStringLiteral("汉族"));
  }

  QLineEdit* id_entry = st->entries["id_card"];
  // The handlers hold weak pointers and do nothing once the state is gone, which leaves its
  // lifetime to keep_with.
  std::weak_ptr<ResidentFormState> weak = st;
  // textEdited reports typing but not setText, which is why the edit presets call recognize
  // themselves. editingFinished repeats it on Enter or when the focus leaves.
  QObject::connect(id_entry, &QLineEdit::textEdited, id_entry, [weak] {
    if (auto s = weak.lock()) recognize(*s);
  });
  QObject::connect(id_entry, &QLineEdit::editingFinished, id_entry, [weak] {
    if (auto s = weak.lock()) recognize(*s);
  });

  MainPage* mp = &m;
  st->save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak] {
    if (auto s = weak.lock()) save(*mp, s);
  });
  st->save->setObjectName("save_btn");
  submit_on_enter(st->entries["disability_address"], st->save);
  // Without this the last lasting reference would end with this function, and the recognition and
  // save handlers would find nothing to lock.
  keep_with(sh.window, st);
}

// Loads the record on a worker and opens the form from the reply, so the form starts from what the
// server holds now and not from a list row. A read-only account gets no message here.
void edit_resident_dialog(MainPage& m, long long rid, std::optional<long long> household_id,
                          std::optional<long long> refresh_hid, QWidget* refresh_card_win) {
  if (!m.can_write) return;
  Api* api = &m.http();
  QPointer<MainPage> mp(&m);
  // If the card closes during the load this turns null, and the form then behaves as one opened
  // without a card and falls back to the household refresh.
  QPointer<QWidget> card_win(refresh_card_win);
  // An explicit refresh_hid wins: household 7 with refresh 9 gives 9, household 7 alone gives 7,
  // and neither gives no dossier.
  std::optional<long long> refresh = refresh_hid ? refresh_hid : household_id;
  run_in_worker(
      &m, [api, rid] { return edit_record(api->get("/api/residents/" + std::to_string(rid), {{"online", "true"}})); },
      [mp, card_win, refresh](Outcome<json> out) {
        if (!mp) return;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        ResidentFormArgs a;
        a.edit_item = std::move(*out.value);
        a.refresh_hid = refresh;
        a.refresh_card_win = card_win;
        mp->_resident_form(a);
      });
}

}  // namespace velso::client::forms
