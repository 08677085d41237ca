// The special registers: the registry of special kinds (veterans, party
// members, subsistence and extreme-poverty households, disabled persons, and
// the kinds feature modules add), the row serialiser, the veteran status and
// 优抚对象 rule, the sync of a resident's person registers and the tags that
// lists show. Benefit rows are opened and ended through api/modules/benefits.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/db/db.hpp"
#include "api/http/model.hpp"

namespace velso::api {

// One special register. The core routes serve every entry the registry holds
// when they are declared; entries added later are served by their module.
struct SpecialKind {
  std::string kind;                   // route segment and statistics key
  std::string table;                  // our own table
  std::string label;                  // "军人"
  std::vector<std::string> search;    // columns searched by q
  http::Model model{"", {}};          // the request body
  std::vector<std::string> fields;    // columns written, in order
  bool mask = true;                   // id_card and phone masked unless plain
  std::string detail_field;           // column logged as the create detail
  std::string civil_link;             // civil kinds: "resident" or "household"

  // Behaviour of the generic routes.
  std::string link_column;                  // "resident_id" or "household_id"
  std::vector<std::string> benefit_types;   // open benefits ended when a row goes
  bool veteran_status = false;              // status widening, normalisation, 优抚对象
  bool party_branch = false;                // branch resolution before each write
  bool disability_subsidies = false;        // nursing and living subsidy rows

  bool links_resident() const { return link_column == "resident_id"; }
};

// Built with the core kinds; feature modules add theirs while they register.
// Read-only once the server serves requests.
class SpecialRegistry {
 public:
  SpecialRegistry();
  // Adds a kind, replacing one of the same name in place.
  void add(SpecialKind k);
  std::shared_ptr<const SpecialKind> find(std::string_view kind) const;
  const std::vector<std::shared_ptr<const SpecialKind>>& kinds() const { return kinds_; }
  std::vector<std::string> keys() const;

  static const std::vector<std::string>& core_kinds();

 private:
  std::vector<std::shared_ptr<const SpecialKind>> kinds_;
};

namespace special {

// "现役" and "现役军人" → "现役军人"; anything else → "退役军人".
std::string normalize_veteran_status(std::string_view status);
// A retired veteran aged 60 or more in whole years (birth date, else the
// ID-card number; idcard::age_of with the clock).
bool is_youfu(std::string_view status, std::string_view birth_date, std::string_view id_card);

// The veteran status widening step (failures ignored).
void ensure_veteran_status_column(db::Connection& c);

// The register list (GET /api/{kind}): q over the search columns (masked
// numbers match only whole), for veterans the status filter ("退役军人",
// "现役军人", "优抚对象"), newest first; items as served, veterans with their
// 优抚对象 marks.
struct RegisterQuery {
  std::string q, service_status;
  bool plain = true;
  long long offset = 0, limit = 20;
};
struct RegisterPage {
  long long total = 0;
  std::vector<json> items;
};
RegisterPage list_register(db::Connection& c, const SpecialKind& k, const RegisterQuery& q);

// SpecialItem: a register row as served.
json serialize_row(const db::Row& row, bool plain, bool mask = true);

// Ends the open benefit rows of the kind's benefit types that belong to a
// register row (by resident, else ID-card number, else for household kinds
// by household).
void end_open_benefits(db::Connection& c, const SpecialKind& kind, const db::Row& row);

// Party-member values before a write: party tables and columns ensured,
// status normalised, party_branch_id / party_branch from the branch id, else
// from the branch name (a new branch when unknown). Throws HttpError 400
// "党支部不存在" or "请选择所属党支部".
void prepare_party_member(db::Connection& c, json& values);

// Applies the veteran, party and disability blocks of a validated resident
// body (is_veteran / is_party_member / is_disabled: null leaves the register,
// false removes the row, true writes it) on the resident's connection.
// Throws HttpError 400 for the party-branch refusals.
void sync_person_registers(db::Connection& c, long long resident_id, const json& body);

// Tags of many residents / households in a few queries: id → "退役军人、优抚对象、党员".
// Ids that are not positive and repeats are dropped; ids without tags are absent.
std::map<long long, std::string> resident_tags(db::Connection& c, const std::vector<long long>& resident_ids);
// The tags of one resident from what its registers hold: its veteran rows'
// service statuses in id order (with its birth date and ID-card number for
// 优抚对象), and whether it has party member and disabled rows.
std::string resident_tags_of(const std::vector<std::string>& veteran_statuses, std::string_view birth_date,
                             std::string_view id_card, bool party, bool disabled);
std::map<long long, std::string> household_tags(db::Connection& c, const std::vector<long long>& household_ids);
// The tags of one household from whether it has dibao and tekun rows ("" for none).
std::string household_tags_of(bool dibao, bool tekun);

}  // namespace special
}  // namespace velso::api
