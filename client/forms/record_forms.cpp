// add_item's dispatch, the branch choices, and the record forms installed as
// the main page's built-in operations.
#include "client/forms/record_forms.hpp"

#include <nlohmann/json.hpp>

#include "client/core/tab_defs.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace forms {

// The write check comes first, so a read-only account gets its message whatever the kind. A
// definition's mode is tried before its pick, and each branch calls the MainPage member instead of
// the function in this namespace, so the operation installed at that moment runs. A kind with no
// definition, a null one, or one that matches no branch does nothing and shows nothing.
void add_item(MainPage& m, const std::string& kind) {
  if (!m.can_write) {
    m.services().show_warning(&m, QStringLiteral("提示"), QStringLiteral("只读账号无新增权限"));
    return;
  }
  auto it = m.defs.find(kind);
  if (it == m.defs.end() || !it->second) return;
  const TabDef& def = *it->second;
  if (def.mode == "resident") m._resident_form();
  else if (def.mode == "household") m._household_form();
  else if (def.mode == "house") m._house_form();
  else if (def.mode == "group") m._group_form();
  else if (def.pick == "resident") m._pick_resident_special(def);
  else if (def.pick == "household") m._pick_household_special(def);
}

// The request runs on the calling thread and asks for one page of up to 200 branches. An exception
// from the request or from reading its reply is swallowed and branch_choices(nullptr) supplies the
// list, so the resident form can still open when this route fails.
std::vector<BranchChoice> fetch_party_branch_choices(MainPage& m) {
  try {
    return branch_choices(m.http().get("/api/party-branches", {{"q", ""}, {"page_size", "200"}}));
  } catch (const std::exception&) {
    return branch_choices(nullptr);
  }
}

void install_record_forms(MainPageOps& ops) {
  ops.add_item.replace([](MainPage& m, const std::string& kind) { add_item(m, kind); });
  ops.resident_form.replace([](MainPage& m, const ResidentFormArgs& a) { resident_form(m, a); });
  // Adding a member is the resident form with one id used twice: for hid 12 the household entry
  // starts as 12, and after the save the dossier of household 12 opens.
  ops.add_member_to_household.replace([](MainPage& m, long long hid) {
    ResidentFormArgs a;
    a.prefill_household_id = hid;
    a.refresh_hid = hid;
    m._resident_form(a);
  });
  ops.edit_resident_dialog.replace(
      [](MainPage& m, long long rid, std::optional<long long> household_id, std::optional<long long> refresh_hid,
         QWidget* card_win) { edit_resident_dialog(m, rid, household_id, refresh_hid, card_win); });
  ops.household_form.replace([](MainPage& m) { household_form(m); });
  ops.house_form.replace([](MainPage& m) { house_form(m); });
  ops.pick_resident_special.replace(
      [](MainPage& m, const TabDef& def, const json& force) { pick_resident_special(m, def, force); });
  ops.pick_household_special.replace([](MainPage& m, const TabDef& def) { pick_household_special(m, def); });
  ops.fetch_party_branch_choices.replace([](MainPage& m) { return fetch_party_branch_choices(m); });
  using ListCommand = decltype(ops.list_command)::Op;
  // wrap hands over the handler installed so far. This layer answers add_item and passes other
  // commands inward unchanged; without the call to inner, the commands of earlier layers would
  // stop working.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      if (command == "add_item") return m.add_item(kind);
      inner(m, kind, command);
    };
  });
}

}  // namespace forms

// These members hold no logic of their own. Going through ops() means that replacing an entry also
// redirects the calls the forms make to one another.
void MainPage::add_item(const std::string& kind) { ops().add_item(*this, kind); }
void MainPage::_resident_form(const ResidentFormArgs& args) { ops().resident_form(*this, args); }
void MainPage::add_member_to_household(long long hid) { ops().add_member_to_household(*this, hid); }
void MainPage::edit_resident_dialog(long long rid, std::optional<long long> household_id,
                                    std::optional<long long> refresh_hid, QWidget* refresh_card_win) {
  ops().edit_resident_dialog(*this, rid, household_id, refresh_hid, refresh_card_win);
}
void MainPage::_household_form() { ops().household_form(*this); }
void MainPage::_house_form() { ops().house_form(*this); }
void MainPage::_group_form() { ops().group_form(*this); }
void MainPage::_pick_resident_special(const TabDef& def, const json& force_extra) {
  ops().pick_resident_special(*this, def, force_extra);
}
void MainPage::_pick_household_special(const TabDef& def) { ops().pick_household_special(*this, def); }
std::vector<BranchChoice> MainPage::_fetch_party_branch_choices() { return ops().fetch_party_branch_choices(*this); }
void MainPage::load_party_all() { ops().load_party_all(*this); }

}  // namespace velso::client
