// The start shared by the suites that run the real web-view host: the
// browser's environment, the in-process server with the query page's three
// persons in one household, the client's look, the query page and the host
// program (the client executable of the build).
#pragma once
#include "client/core/theme.hpp"
#include "client/pages/yibao/embed_client.hpp"
#include "client/ui/style.hpp"
#include "client/views/builtin_views.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client_yibao/query_page.hpp"

namespace velso::testing {

// False when the query page cannot be served.
inline bool start_host_suite(RecordFixture& fx, QueryPageServer& site, const std::string& host_program) {
  prepare_browser_env();
  fx.start();
  client::apply_theme_to(client::C, "yinxin");
  client::apply_client_look(*qApp);
  client::install_builtin_views();
  long long hh = fx.insert("households", {{"household_no", "H1"}, {"head_name", "王大"}});
  for (const auto& p : query_page_people())
    fx.insert("residents", {{"name", p.name}, {"household_id", hh}, {"relation", p.relation}, {"id_card", p.id_card}});
  client::yibao_check::YibaoEmbedClient::host_program() = host_program;
  return site.start();
}

}  // namespace velso::testing
