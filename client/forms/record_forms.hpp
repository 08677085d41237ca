// The record forms: add_item's dispatch by list definition, the resident
// form (add and edit) with its edit loader, the household, house and simple
// forms, and the pick-then-fill form of the special registers. They install
// themselves as the built-in operations of the main page.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

class QLineEdit;
class QTreeWidget;
class QWidget;

#include "client/core/json.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/record_ops.hpp"

namespace velso::client {

class MainPage;
struct MainPageOps;
struct TabDef;

namespace forms {

void install_record_forms(MainPageOps& ops);

// The built-in operations.
void add_item(MainPage& m, const std::string& kind);
void resident_form(MainPage& m, const ResidentFormArgs& args);
void edit_resident_dialog(MainPage& m, long long rid, std::optional<long long> household_id,
                          std::optional<long long> refresh_hid, QWidget* refresh_card_win);
void household_form(MainPage& m);
void house_form(MainPage& m);
std::vector<BranchChoice> fetch_party_branch_choices(MainPage& m);

// A form of plain text fields: submit runs on the UI thread with the body
// of trimmed texts and throws to keep the form open.
using Fields = std::vector<std::pair<std::string, QString>>;  // key, label
void simple_form(MainPage& m, const QString& title, const Fields& fields, std::function<void(const json&)> submit,
                 std::function<void()> after);

// The pick-then-fill dialog of the special registers.
using BodyOp = std::function<BodyResult(const json& row, const ExtraValues& extras)>;
void pick_and_fill(MainPage& m, const QString& title, const std::string& list_route,
                   std::function<std::string(const json& row)> label_op, const std::string& kind,
                   const std::vector<std::pair<std::string, std::string>>& extra_fields, BodyOp body_op);
void pick_resident_special(MainPage& m, const TabDef& def, const json& force_extra);

// One search of a picker: GET `route` with the search text (first 50 online
// rows), refilling `table` with one labelled row per record (record id in
// the user role) and `rows` by id. A failure shows "错误" over `win`.
void search_into_table(MainPage& m, QWidget* win, QLineEdit* search, QTreeWidget* table,
                       std::map<std::string, json>& rows, const std::string& route,
                       const std::function<std::string(const json& row)>& label_op);
void pick_household_special(MainPage& m, const TabDef& def);

}  // namespace forms
}  // namespace velso::client
