// The household form with its group options and register blocks, the house
// form and the simple form of plain text fields.
#include <map>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/record_forms.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::forms {

namespace {

// Builds dialogs that gather typed text under form keys, turn it into a JSON body and post it: one
// for a household with its register blocks, and a generic one that the house dialog reuses. The
// household dialog loads its group choices in a worker while the user types. Its save builds the
// body, asks whether the number is taken, posts, closes the window, reloads lists and then selects
// the new row. Button handlers hold weak pointers to the form state, so a builder must tie that
// state to the window before it returns.
const std::pair<const char*, const char*> kHouseholdEntries[] = {
    {"household_no", "户号"}, {"head_name", "户主"}, {"land_area", "户主耕地面积(亩)"}, {"house_id", "房屋ID(可空)"},
    {"remark", "备注"}};
// These keys share one EntryStore with the other two tables, so a key must be unique across the
// three. The dibao_ and tekun_ prefixes keep the two phone, address and amount fields apart.
const std::pair<const char*, const char*> kDibaoEntries[] = {
    {"dibao_id_card", "身份证"},        {"dibao_phone", "手机"},          {"dibao_member_count", "保障人数"},
    {"dibao_category", "低保类别"},     {"dibao_monthly_amount", "月保障金"}, {"dibao_start_date", "开始日期"},
    {"dibao_address", "地址"}};
const std::pair<const char*, const char*> kTekunEntries[] = {
    {"tekun_id_card", "身份证"},   {"tekun_phone", "手机"},           {"tekun_support_type", "供养方式(集中/分散)"},
    {"tekun_monthly_amount", "月救助金"}, {"tekun_start_date", "开始日期"}, {"tekun_address", "地址"}};

// Shared by the builder, the group reply and the save handler. The widget pointers are raw and
// belong to the dialog, while win turns null by itself once the dialog is destroyed.
struct HouseholdFormState {
  EntryStore entries;
  std::map<std::string, long long> groups;  // label → group id
  QPointer<QDialog> win;
  QComboBox* group = nullptr;
  QCheckBox* dibao = nullptr;
  QCheckBox* tekun = nullptr;
};

// Copies the texts untrimmed into plain strings, which lets household_body work without widgets.
std::map<std::string, std::string> texts_of(const EntryStore& entries) {
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : entries) out[key.toStdString()] = entry->text().toStdString();
  return out;
}

// The households list, when built, shows the new household selected: its
// filters cleared and its search entry set to the number (else the head's
// name).
void show_new_household(MainPage& m, long long id, const std::string& search) {
  ListPage* list = m.list_page("households");
  if (!list) return;
  list->clear_filters();
  list->q_entry()->setText(q(search));
  // The handler has to disconnect itself, but its connection handle exists only after connect
  // returns. The shared holder is captured empty and filled by the assignment.
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = QObject::connect(list, &ListPage::loaded, list, [list, id, once] {
    // Disconnecting first makes this a single use; otherwise later reloads of the list would jump
    // back to this household.
    QObject::disconnect(*once);
    list->select_id(id);
  });
  // Must follow the connect above, or a load that finishes at once would emit loaded with nobody
  // listening.
  m.load("households", search, 1);
}

// Runs in a fixed order: build, duplicate check, post, then close and refresh. Any failure up to
// the post returns with the dialog still open, so the typed values are kept.
void save_household(MainPage& m, HouseholdFormState& st) {
  UiServices& ui = m.services();
  long long id = 0;
  auto fail = [&](const std::string& text) { ui.show_error(st.win, QStringLiteral("失败"), q(text)); };
  // The box is editable, so its text may be a listed label or free typing. A label typed with
  // leading digits, such as "12·" and a name, still gives 12 when the groups map is empty.
  BodyResult built = household_body(texts_of(st.entries), st.dibao->isChecked(), st.tekun->isChecked(),
                                    group_id_for(st.group->currentText().toStdString(), st.groups));
  if (!built.ok()) return fail(built.error);
  try {
    const std::string no = built.body["household_no"].get<std::string>();
    // A blank number skips the duplicate query, so households without a number are not compared
    // with one another.
    if (!no.empty()) {
      json check = m.http().get("/api/check/household_no", {{"household_no", no}});
      if (check.is_object() && truthy(check.value("exists", json(false)))) {
        // The reply may say the number exists without listing the holder; an empty object then
        // makes text_of give empty text instead of failing.
        json first = check.contains("items") && check["items"].is_array() && !check["items"].empty()
                         ? check["items"][0]
                         : json::object();
        return fail("户号已存在：#" + text_of(first, "id") + " " + text_of(first, "head_name"));
      }
    }
    json reply = m.http().post("/api/households", built.body);
    // A reply without a usable id becomes 0 and does not undo the save, which has already
    // succeeded here.
    id = parse_whole(text_of(reply, "id")).value_or(0);
  } catch (const std::exception& e) {
    return fail(Api::_zh_err(e.what()));
  }
  st.win->close();
  // Both register lists reload whichever boxes were ticked.
  for (const char* kind : {"dibao_households", "tekun_households"}) m.load(kind);
  const std::string no = built.body["household_no"].get<std::string>(), head = built.body["head_name"].get<std::string>();
  show_new_household(m, id, no.empty() ? head : no);
  // Parented to the main page because the form is already closed. Stripping removes the joining
  // space when one part is empty: number "12" with no head shows as "12".
  ui.show_info(&m, QStringLiteral("完成"), q("已保存户籍户「" + text::strip(no + " " + head) + "」"));
}

}  // namespace

void household_form(MainPage& m) {
  auto st = std::make_shared<HouseholdFormState>();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("新增户籍户"), QStringLiteral("520x720"));
  st->win = sh.window;
  QWidget* box = sh.box;
  for (auto [key, label] : kHouseholdEntries) _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);

  caption(box, QStringLiteral("所属村民小组"));
  st->group = choice_box(box, {q(NO_GROUP)}, 420);
  st->group->setObjectName("group_box");
  add_field_widget(box, st->group);

  section_title(box, QStringLiteral("专项身份（在户籍户中勾选）"));
  st->dibao = check_box(box, QStringLiteral("低保户"));
  st->dibao->setObjectName("check_dibao");
  for (auto [key, label] : kDibaoEntries) _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);
  st->tekun = check_box(box, QStringLiteral("特困户"));
  st->tekun->setObjectName("check_tekun");
  for (auto [key, label] : kTekunEntries) _entry(box, q(label), st->entries, QString::fromLatin1(key), 420);
  // Runs after the three entry loops so that the names cover their fields, for example
  // entry_head_name.
  for (auto& [key, entry] : st->entries) entry->setObjectName(QStringLiteral("entry_") + key);

  Api* api = &m.http();
  std::weak_ptr<HouseholdFormState> weak = st;
  // The request captures just the Api pointer; widgets are touched in the reply function, after
  // the weak pointer shows that the form still exists.
  run_in_worker(
      sh.window, [api] { return api->get("/api/groups/options"); },
      [weak](Outcome<json> out) {
        auto s = weak.lock();
        if (!s || !out.ok()) return;  // the form keeps "未分组" alone
        const json& reply = *out.value;
        if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return;
        // The user may have typed a group while the request ran. The text is saved here and put
        // back after the items are added.
        QString typed = s->group->currentText();
        for (const auto& g : reply["items"]) {
          auto id = parse_whole(text_of(g, "id"));
          // An item without a whole-number id is left out, since its label could not be mapped to
          // a group.
          if (!id) continue;
          std::string label = group_label(g);
          s->groups[label] = *id;
          s->group->addItem(q(label));
        }
        s->group->setEditText(typed);
      });

  MainPage* mp = &m;
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak] {
    if (auto s = weak.lock()) save_household(*mp, *s);
  });
  save->setObjectName("save_btn");
  // The key must be one created above, here the last field of the form. operator[] on an unknown
  // key would insert a null entry.
  submit_on_enter(st->entries["tekun_address"], save);
  // The handlers hold weak pointers, so without this the state would end with this function and
  // saving would do nothing.
  keep_with(sh.window, st);
}

// Sends each field as stripped text under its key, with blanks as empty strings. An exception from
// submit is shown and leaves the window open; after runs only once submit has succeeded and the
// window is closed. Either callback may be empty.
void simple_form(MainPage& m, const QString& title, const Fields& fields, std::function<void(const json&)> submit,
                 std::function<void()> after) {
  auto entries = std::make_shared<EntryStore>();
  DialogShell sh = _dialog_shell(&m, title, QStringLiteral("480x460"));
  for (const auto& [key, label] : fields) _entry(sh.box, label, *entries, q(key), 420);
  for (auto& [key, entry] : *entries) entry->setObjectName(QStringLiteral("entry_") + key);
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  // The keys are copied because the handler runs long after the caller's field list may be gone.
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.first);
  std::weak_ptr<EntryStore> weak = entries;
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, win, weak, keys, submit, after] {
    auto store = weak.lock();
    if (!store || !win) return;
    json body = json::object();
    for (const auto& k : keys) body[k] = text::strip((*store)[q(k)]->text().toStdString());
    try {
      if (submit) submit(body);
    } catch (const std::exception& e) {
      mp->services().show_error(win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    win->close();
    if (after) after();
  });
  save->setObjectName("save_btn");
  // back() is undefined on an empty list, hence the guard.
  if (!fields.empty()) submit_on_enter((*entries)[q(fields.back().first)], save);
  keep_with(sh.window, entries);
}

// Adds no checks of its own: the stripped texts are posted as they are, and the houses list
// reloads after success.
void house_form(MainPage& m) {
  MainPage* mp = &m;
  simple_form(
      m, QStringLiteral("新增房屋"),
      {{"building", QStringLiteral("楼栋")},
       {"unit", QStringLiteral("单元")},
       {"room_no", QStringLiteral("门牌")},
       {"address", QStringLiteral("地址")},
       {"remark", QStringLiteral("备注")}},
      [mp](const json& body) { mp->http().post("/api/houses", body); }, [mp] { mp->load("houses"); });
}

}  // namespace velso::client::forms
