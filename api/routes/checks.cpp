// Duplicate checks of ID-card and household numbers for the record forms,
// and the start-up steps of an older database: such keys made to compare
// exactly on MySQL, the writers' guard rows made possible, stored keys
// brought to their form, the indexes the registry's reads rely on added.
#include "api/core/server.hpp"
#include "api/registry/keys.hpp"
#include "api/routes/routes.hpp"
#include "api/schema/schema.hpp"
#include "storage/prefs.hpp"
#include "util/text.hpp"
#include "storage/idcard.hpp"

namespace velso::api::routes {

namespace {
namespace F = http::F;
const http::Model kIdCheck("IdCardCheck", {F::str("id_card").dflt(""), F::integer("exclude_id")});
const http::Model kNoCheck("HouseholdNoCheck", {F::str("household_no").dflt(""), F::integer("exclude_id")});
}  // namespace

void declare_checks(http::App& app, Services& s) {
  // An older MySQL database compares keys without regard to case and
  // trailing blanks until its key columns are converted, once.
  if (!s.is_sqlite()) {
    add_startup_hook(app, [&s] { s.tx([](Connection& c) { schema::make_key_columns_exact(c); }); });
    add_startup_hook(app, [&s] { s.tx([](Connection& c) { schema::add_write_guards(c); }); });
    add_startup_hook(app, [&s] { s.tx([](Connection& c) { schema::add_change_marks(c); }); });
  }
  // Rows left as stored beside the row that holds their key are named in the
  // operation log too, which the administrator reads.
  add_startup_hook(app, [&s] {
    schema::bring_keys_to_form([&s] { return s.db(); }, storage::append_start_log, [&s](const schema::KeyClash& k) {
      s.write_log(std::nullopt, "key_clash", k.target_type, k.target_id, k.detail);
    });
  });
  add_startup_hook(app, [&s] { s.tx([](Connection& c) { schema::add_missing_indexes(c); }); });
  // Only the record forms ask, before a write: a user who sees numbers
  // masked would learn from `exists` whether a guessed number is someone's,
  // so the check is for those who may write (and see numbers plainly).
  declare(app, s, "GET", "/api/check/id_card", {.guard = Guard::write, .query = &kIdCheck}, [](Ctx& c) {
    // Normalised as resident create stores it, so that the form's check and create agree.
    std::string number = schema::id_card_form(c.query.str("id_card"));
    if (number.empty()) return ok({{"exists", false}, {"items", json::array()}});
    auto exclude = c.query.opt_int("exclude_id");
    bool plain = Services::can_see_plain(c.me(), true);
    auto rows = c.s.tx([&](Connection& conn) {
      std::string where = "deleted_at IS NULL";
      db::Args args;
      if (exclude && *exclude != 0) {
        where += " AND id<>%s";
        args.push_back(*exclude);
      }
      return keys::holders(conn, "SELECT id, name, id_card, phone, household_id FROM residents", "id_card",
                           schema::KeyForm::id_card, number, where, args);
    });
    for (auto& r : rows) {
      r["id_card"] = Services::mask_id_card(r["id_card"], plain);
      r["phone"] = Services::mask_phone(r["phone"], plain);
    }
    return ok({{"exists", !rows.empty()}, {"items", rows}});
  });

  declare(app, s, "GET", "/api/check/household_no", {.guard = Guard::user, .query = &kNoCheck}, [](Ctx& c) {
    std::string number = schema::household_no_form(c.query.str("household_no"));
    if (number.empty()) return ok({{"exists", false}, {"items", json::array()}});
    auto exclude = c.query.opt_int("exclude_id");
    auto rows = c.s.tx([&](Connection& conn) {
      std::string where = "deleted_at IS NULL";
      db::Args args;
      if (exclude && *exclude != 0) {
        where += " AND id<>%s";
        args.push_back(*exclude);
      }
      return keys::holders(conn, "SELECT id, household_no, head_name, house_id FROM households", "household_no",
                           schema::KeyForm::trimmed, number, where, args);
    });
    return ok({{"exists", !rows.empty()}, {"items", rows}});
  });
}

}  // namespace velso::api::routes
