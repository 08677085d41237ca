// A household's flags and land area, from the household list or the dossier.
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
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

namespace velso::client::lifeops {

namespace {

// The household list's selected row and its record of the last load (an
// empty record when absent); the hint without a selection.
std::optional<std::pair<long long, json>> selected_household(MainPage& m) {
  if (!m.can_write) return std::nullopt;
  ListPage* lp = m.list_page("households");
  if (!lp) return std::nullopt;
  // With several households selected only the first id is used; the rest are ignored without a
  // hint.
  std::vector<long long> ids = lp->selected_ids();
  if (ids.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中户籍户"));
    return std::nullopt;
  }
  json record = json::object();
  // Ids are compared as text, so the number is converted first. The loop does not stop at a match:
  // should an id occur twice, the later row wins.
  for (const auto& row : lp->last_items())
    if (forms::text_of(row, "id") == std::to_string(ids.front())) record = row;
  return std::pair{ids.front(), record};
}

// What a successful save does: the dialog closes, "完成" tells it, the
// household list reloads and, with refresh, the dossier opens again.
void saved(MainPage& m, QDialog* win, long long hid, bool refresh, const QString& done) {
  // Both the message and the reload come before later uses of the page, so the pointer is tested
  // after each of them. The dialog is closed first, so that the message appears over the page
  // alone.
  QPointer<MainPage> mp(&m);
  win->close();
  m.services().show_info(&m, QStringLiteral("完成"), done);
  if (!mp) return;
  m.load("households");
  // The dossier opens last, after the list reload has been started. Callers coming from the
  // household list pass refresh as false and skip this step.
  if (refresh && mp) m.open_dossier(hid);
}

}  // namespace

void edit_household_flags_selected(MainPage& m) {
  // The dialog is opened through the hook table, not by a direct call, so a replacement installed
  // there takes effect for the list command as well.
  if (auto s = selected_household(m)) MainPage::ops().edit_household_flags_dialog(m, s->first, s->second, false);
}

void edit_household_land_selected(MainPage& m) {
  if (auto s = selected_household(m)) MainPage::ops().edit_household_land_dialog(m, s->first, s->second, false);
}

void edit_household_flags_dialog(MainPage& m, long long hid, const json& household, bool refresh) {
  // Anything but an object, such as a JSON null, becomes an empty object, so the field lookups
  // below have an object to work on.
  const json record = household.is_object() ? household : json::object();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("空挂户 / 人户分离"), QStringLiteral("460x320"));
  QCheckBox* vacant = forms::check_box(sh.box, QStringLiteral("空挂户（户籍在本地、人不在）"));
  vacant->setObjectName("is_vacant");
  vacant->setChecked(card::truthy_flag(record, "is_vacant"));
  QCheckBox* separated = forms::check_box(sh.box, QStringLiteral("人户分离（实际住址与户籍住址不同）"));
  separated->setObjectName("is_separated");
  separated->setChecked(card::truthy_flag(record, "is_separated"));
  QLineEdit* address = add_entry(sh.box, QStringLiteral("实际居住地址"), "actual_address");
  address->setText(q(forms::text_of(record, "actual_address")));
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  // The handler holds copies of hid and refresh plus the widget pointers. The household record is
  // not captured: what gets saved is read from the widgets at the moment of the click.
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, win, hid, refresh, vacant, separated, address] {
    if (!win) return;
    // Both flags and the address are passed together on every save, whichever of them was changed.
    const json body = flags_body(vacant->isChecked(), separated->isChecked(), address->text().toStdString());
    const std::string path = "/api/households/" + std::to_string(hid) + "/flags";
    // The reply's content is not used; only whether the call succeeded matters. After a failure
    // the box has been shown and the dialog keeps its entries.
    if (!call_or_fail(*mp, win, [&] { return mp->http().put(path, body); })) return;
    saved(*mp, win, hid, refresh, QStringLiteral("已保存标记"));
  });
  save->setObjectName("save_btn");
}

void edit_household_land_dialog(MainPage& m, long long hid, const json& household, bool refresh) {
  const json record = household.is_object() ? household : json::object();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("户主耕地面积"), QStringLiteral("420x220"));
  QLineEdit* area = add_entry(sh.box, QStringLiteral("户主耕地面积（亩）*"), "land_area", 340);
  area->setText(q(land_area_entry(record)));
  // This line describes the record as it was when the dialog opened; it is not updated while the
  // area is being edited.
  add_note(sh.box, q(land_owner_line(record)), 12, C.muted);
  QPointer<QDialog> win(sh.window);
  MainPage* mp = &m;
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, win, hid, refresh, area] {
    if (!win) return;
    // The text is checked before any request goes out. An invalid area shows its own error and
    // leaves the dialog open for correction.
    Parsed<double> v = land_area_value(area->text().toStdString());
    if (!v.ok()) return fail(*mp, win, v.error);
    const std::string path = "/api/households/" + std::to_string(hid) + "/land-area";
    // The parsed double is sent, so land_area travels as a JSON number and not as the typed text.
    if (!call_or_fail(*mp, win, [&] { return mp->http().put(path, json{{"land_area", *v.value}}); })) return;
    saved(*mp, win, hid, refresh, QStringLiteral("已保存户主耕地面积"));
  });
  save->setObjectName("save_btn");
  forms::submit_on_enter(area, save);
}

}  // namespace velso::client::lifeops
