// The text bounds a restore applies, taken from the routes themselves: the
// body model each write route of a table was declared with, and the
// special registers' own models.
#include <algorithm>
#include <atomic>

#include "api/modules/backups/internal.hpp"
#include "api/registry/special.hpp"

namespace velso::api::backups {

namespace {

std::atomic<long long> g_rows{0};
std::atomic<std::uint64_t> g_stretch{0};

// The routes whose bodies become rows of each table, as declared.
struct TableWrites {
  const char* table;
  std::vector<const char*> routes;
};
const std::vector<TableWrites>& table_writes() {
  static const std::vector<TableWrites> writes = {
      {"users", {"POST /api/users", "PUT /api/users/{uid}"}},
      {"houses", {"POST /api/houses", "PUT /api/houses/{hid}"}},
      {"households", {"POST /api/households", "PUT /api/households/{hid}"}},
      {"residents", {"POST /api/residents", "PUT /api/residents/{rid}"}},
      {"party_branches", {"POST /api/party-branches", "PUT /api/party-branches/{bid}"}},
      {"party_excellent_awards", {"POST /api/party-awards", "PUT /api/party-awards/{aid}"}},
      {"committee_members", {"POST /api/committee_members", "PUT /api/committee_members/{mid}"}},
      {"resident_benefits", {"POST /api/benefits", "PUT /api/benefits/{bid}"}},
      {"resident_links", {"POST /api/residents/{rid}/family-links"}},
      {"visit_records", {"POST /api/visits", "PUT /api/visits/{vid}"}},
      {"grids", {"POST /api/grids", "PUT /api/grids/{gid}"}},
      {"grid_staff", {"POST /api/grids/{gid}/staff"}},
      {"disputes", {"POST /api/disputes", "PUT /api/disputes/{did}"}},
      {"notices", {"POST /api/notices", "PUT /api/notices/{nid}"}},
      {"village_groups", {"POST /api/groups", "PUT /api/groups/{gid}"}},
      {"head_onecards", {"POST /api/head-cards", "PUT /api/head-cards/{cid}"}},
      {"farm_plots", {"PUT /api/farm/plots/{plot_id}"}},
      {"farm_plantings", {"POST /api/farm/plots/{plot_id}/plantings", "PUT /api/farm/plantings/{planting_id}"}},
      {"village_docs", {"POST /api/portal/docs", "PUT /api/portal/docs/{did}"}},
      {"village_doc_templates", {"POST /api/portal/docs/templates", "PUT /api/portal/docs/templates/{tid}"}},
      {"ledger_records", {"POST /api/portal/ledger/records", "PUT /api/portal/ledger/records/{rid}"}},
      {"reimburse_categories", {"POST /api/portal/reimburse/categories", "PUT /api/portal/reimburse/categories/{cid}"}},
      {"reimburse_records", {"POST /api/portal/reimburse/records", "PUT /api/portal/reimburse/records/{rid}"}},
  };
  return writes;
}

}  // namespace

long long max_restore_rows() {
  const long long lowered = g_rows.load();
  return lowered > 0 ? lowered : kMaxRestoreRows;
}

std::uint64_t max_stretch() {
  const std::uint64_t lowered = g_stretch.load();
  return lowered > 0 ? lowered : EntryStream::kMaxStretch;
}

namespace testing {
void lower_bounds(long long rows, std::uint64_t stretch_bytes) {
  g_rows = rows;
  g_stretch = stretch_bytes;
}
}  // namespace testing

ColumnLimits::ColumnLimits(const http::App& app, const Services& s) {
  // A column that several models write keeps the largest bound among them.
  auto take = [&](const std::string& table, const http::Model& m) {
    auto& columns = chars_[table];
    for (const auto& f : m.fields()) {
      if (f.type != http::Type::Str) continue;
      size_t& bound = columns[f.name];
      bound = std::max(bound, f.max_len_.value_or(m.text_max()));
    }
  };
  for (const auto& w : table_writes())
    for (const char* route : w.routes) {
      std::string_view r(route);
      const size_t gap = r.find(' ');
      if (const http::Model* m = declared_body(app, std::string(r.substr(0, gap)), std::string(r.substr(gap + 1))))
        take(w.table, *m);
    }
  for (const auto& k : s.special().kinds()) take(k->table, k->model);
}

size_t ColumnLimits::chars(const std::string& table, const std::string& column) const {
  auto t = chars_.find(table);
  if (t == chars_.end()) return 0;
  auto c = t->second.find(column);
  return c == t->second.end() ? 0 : c->second;
}

}  // namespace velso::api::backups
