// The feature modules in their registration order.
#include "api/core/server.hpp"
#include "api/modules/admin/admin.hpp"
#include "api/modules/attachments/attachments.hpp"
#include "api/modules/backups/backups.hpp"
#include "api/modules/batches/batches.hpp"
#include "api/modules/civil/civil.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/modules/docs/docs.hpp"
#include "api/modules/family/family.hpp"
#include "api/modules/farm/farm.hpp"
#include "api/modules/grids/grids.hpp"
#include "api/modules/groups.hpp"
#include "api/modules/history/history.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/modules/party.hpp"
#include "api/modules/portal/portal.hpp"
#include "api/modules/quality/quality.hpp"
#include "api/modules/recycle/recycle.hpp"
#include "api/modules/restructure/restructure.hpp"
#include "api/modules/rosters/rosters.hpp"
#include "api/modules/workbench/workbench.hpp"
#include "api/modules/yibao/yibao_store.hpp"

namespace velso::api {

// Takes the same arguments as the register_routes functions, which lets it stand in the table as
// an entry of its own, between batch3 and batch4. A definition with another signature or namespace
// would leave this one unresolved at link time.
void load_stored_signing_key(http::App&, Services&);

// The table is built on the first call, and later calls return the same vector, so the reference
// stays usable until static destruction. Construction of a function-local static is thread-safe,
// so two first callers can't build it twice.
const std::vector<Module>& feature_modules() {
  // The name is a label and not a key: batch2, batch4 and batch6 each have two entries with
  // different functions. A lookup by name that stopped at the first hit would miss attachments,
  // backups and batches.
  static const std::vector<Module> modules = {
      {"batch2", history::register_routes},
      {"batch2", attachments::register_routes},  // the same module's attachments and building tree
      {"batch3", grids::register_routes},
      {"load_signing_key", load_stored_signing_key},
      {"batch4", admin::register_routes},
      {"batch4", backups::register_routes},  // the same module's backups, restore, clearing and snapshot
      {"batch6", workbench::register_routes},
      {"batch6", batches::register_routes},  // the same module's household-flag and batch routes
      {"batch7", recycle::register_routes},
      {"batch8", quality::register_routes},
      {"batch9", groups::register_routes},
      {"batch10", farm::register_routes},
      {"batch11", onecards::register_routes},
      {"batch13", family::register_routes},
      {"batch14", restructure::register_routes},
      {"batch16", party::register_routes},
      {"batch17", compare_import::register_routes},
      {"batch18", rosters::register_routes},
      {"batch19_portal", portal::register_routes},
      {"batch20_docs", docs::register_routes},
      {"batch21_civil", civil::register_routes},
      {"batch_yibao", yibao_store::register_routes},
  };
  return modules;
}

}  // namespace velso::api
