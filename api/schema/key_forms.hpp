// Keys as they are stored and checked: household numbers and the parts of a
// house's doorplate (building, unit, room number) trimmed, ID-card numbers
// normalised (trimmed, blanks removed, upper-case X). The look-up that finds
// a key in any stored form an older database may still hold, and the pass
// that brings an older database's keys to their form, once.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"

namespace velso::schema {

enum class KeyForm { trimmed, id_card };

std::string key_form(KeyForm form, std::string_view raw);
inline std::string household_no_form(std::string_view raw) { return key_form(KeyForm::trimmed, raw); }
inline std::string id_card_form(std::string_view raw) { return key_form(KeyForm::id_card, raw); }
inline std::string doorplate_part_form(std::string_view raw) { return key_form(KeyForm::trimmed, raw); }

// A condition on `column` that holds for every text whose form is `key`
// (not empty) that the start-up pass may have left as stored: the key
// itself, texts that begin with a blank, the key followed by a blank and,
// for ID-card numbers, the key with a lower-case x. Each part is a range an
// index on the column serves. It also holds for some texts of other forms:
// keep the rows whose column has the form `key` (holds_key).
std::string key_holders_sql(const std::string& column, KeyForm form, const std::string& key, db::Args& args);
inline bool holds_key(KeyForm form, std::string_view stored, const std::string& key) {
  return stored == key || key_form(form, stored) == key;
}

// Brings the stored keys of an older database to their form, once (the
// setting `key_forms` marks it done): household numbers, ID-card numbers,
// the houses' building, unit and room number on both databases; on MySQL
// also the other columns make_key_columns_exact converts, which compared
// without trailing blanks before. A row whose new form another row already
// holds where the key must be unique (household numbers and ID-card numbers
// of rows not in the recycle bin, user names, names of groups, party
// branches and cost categories, a grid's buildings) is left as stored and
// reported through `note`, one line for each such key, and through
// `clash`, once for each row left beside the row that holds its key (both
// after the table's unit has committed). Each table's rows are changed in
// one unit of work that claims the table's name.
struct KeyClash {
  std::string target_type;             // the kind of record, as the operation log names it
  std::optional<long long> target_id;  // the row left as stored (a grid's buildings: the grid)
  std::string detail;                  // both rows' ids and values and the key, ID-card numbers masked
};
void bring_keys_to_form(const std::function<db::ConnPtr()>& connect, const std::function<void(const std::string&)>& note,
                        const std::function<void(const KeyClash&)>& clash);

}  // namespace velso::schema
