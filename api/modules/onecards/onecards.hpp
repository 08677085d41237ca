// One-card accounts (module batch11): per person the bank account that
// subsidies are paid into, kept in head_onecards, with filters, a summary,
// the spreadsheet export and the sync from the living residents.
#pragma once
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::onecards {

// STATUSES, in order: "正常", "未登记", "挂失", "注销".
const std::vector<std::string>& statuses();
// The status as counted: blank → "正常", "未发卡" → "未登记", else trimmed.
std::string effective_status(const std::string& stored);

// Adds head_onecards.resident_id (with its index) to an older table; failures pass.
void ensure_resident_column(db::Connection& c);
// Writes the household's villager-group name into cards whose group_name is
// blank; a failure stops the copy silently.
void copy_live_groups(db::Connection& c);

// A card follows its resident between households: each card of these
// residents (its resident_id, or, without one, its ID-card number) names
// the household the resident is in now (none when it is in none), and a
// group name that was its old household's group becomes the new one's.
// Called by every write that moves residents, in its unit of work.
void follow_residents(db::Connection& c, const std::vector<long long>& resident_ids);
// The cards still naming household `from` name `to` the same way (a merge:
// the household went into the other).
void follow_household(db::Connection& c, long long from, long long to);

struct SyncCounts {
  long long created = 0, skipped = 0;
};
// A card for every living resident that has none (by ID-card number or resident id).
SyncCounts sync_from_residents(db::Connection& c);

// Filters of the list and the export.
struct CardFilter {
  std::string q, group_name, status, card_no, household_id;
  bool plain = true;
};
struct CardPage {
  long long total = 0;
  json items = json::array();
};
// Matching cards as served, newest first; limit < 0 takes every one.
CardPage list_cards(db::Connection& c, const CardFilter& f, long long offset, long long limit);
// Up to `limit` cards of the filter with ids below `below` (any for 0), in
// the list's order (newest first): the export reads its chunks so.
std::vector<json> cards_below(db::Connection& c, const CardFilter& f, long long below, long long limit);
// The card as served, or null.
json card_item(db::Connection& c, long long id, bool plain);
// Distinct non-blank live groups, in text order.
std::vector<std::string> live_groups(db::Connection& c);
// total, by_status, by_group.
json summary(db::Connection& c);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::onecards
