// Civil-assistance registers (module batch21_civil): five register tables
// described by one table, CIVIL_META, whose routes are made in one loop, and
// the certificate archive over the resident and household attachments.
#pragma once
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::civil {

// One civil register: its table (also the route segment and statistics key).
struct CivilMeta {
  std::string kind;
  std::string label;
  std::string link;                 // "resident" or "household"
  std::vector<std::string> search;  // columns searched by q
  std::vector<std::string> fields;  // stored fields, in insert order
  bool links_resident() const { return link == "resident"; }
  std::string link_column() const { return link + "_id"; }
};

// CIVIL_META, in route declaration order.
const std::vector<CivilMeta>& civil_meta();
// CERT_CATS: the certificate categories of the archive, in order.
const std::vector<std::string>& cert_cats();

// Creates the five tables that are missing, in the connection's dialect;
// failures are passed over.
void ensure_civil_tables(db::Connection& c);
// Adds the five kinds to the special registry (replacing ones of the same name).
void add_special_kinds(SpecialRegistry& registry);

// GET /api/cert-archive
void declare_archive(http::App& app, Services& s);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::civil
