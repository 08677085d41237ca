// Visits and change history (module batch2): the change-history writer and
// the field-diff logger (published as the application's change hooks),
// the visit records, the change-history list, the single move of a
// resident and the registration and revocation of a death.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::history {

// The one text form in which history values are stored and compared: null
// is "", a text itself, an integral number its digits (3, 3.0 and "3" are
// equal), another number its shortest decimal, a boolean "1" or "0".
std::string canonical_text(const json& v);

// Label of a history field ("与户主关系" for relation); the field name when it has none.
std::string field_label(const std::string& field);

// An id as stored: null for none (0 or below).
inline json id_or_null(long long id) { return id > 0 ? json(id) : json(nullptr); }

inline constexpr size_t kValueCut = 500;

// One change_logs row on the caller's connection, inside its unit of work.
// Old and new values are cut to their first value_cut characters, the detail to 500.
void write_change(db::Connection& c, std::optional<long long> user_id, const std::string& entity_type,
                  long long entity_id, const std::string& action, const std::string& field_name = "",
                  const json& old_value = "", const json& new_value = "", const std::string& detail = "",
                  size_t value_cut = kValueCut);

// For each field in order whose old and new values differ as canonical
// texts, one row with the action and the detail "{label}变更".
void diff_and_log(db::Connection& c, std::optional<long long> user_id, const std::string& entity_type,
                  long long entity_id, const json& old_row, const json& new_values,
                  const std::vector<std::string>& fields, const std::string& action = "update");

// Route groups of the module, declared in this order by register_routes.
void declare_visits(http::App& app, Services& s);
void declare_change_logs(http::App& app, Services& s);
void declare_life_events(http::App& app, Services& s);  // move, decease, revive

// Publishes the change hooks and declares the module's route groups.
void register_routes(http::App& app, Services& s);

}  // namespace velso::api::history
