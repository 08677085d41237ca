// Routes of the party module: branches, roster, awards and the summary.
#include "api/modules/party.hpp"

namespace velso::api::party {

void register_routes(http::App&, Services&) {}

}  // namespace velso::api::party
