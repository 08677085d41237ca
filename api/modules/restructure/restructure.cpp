/*
 * Registers the change-of-head, split and merge routes by calling their three declare functions.
 */
#include "api/modules/restructure/restructure.hpp"

namespace velso::api::restructure {

void register_routes(http::App& app, Services& s) {
  declare_change_head(app, s);
  declare_split(app, s);
  declare_merge(app, s);
}

}  // namespace velso::api::restructure
