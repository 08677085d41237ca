// Rules of the offline resident cache, free of widgets and of the network:
// which GETs it may answer, their time-outs, which failures are the
// network's, the cache query read from the request, the house address label
// and member counts laid on the items, masking, and the page steps of a sync.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/api.hpp"
#include "client/core/list_model.hpp"
#include "client/core/json.hpp"

namespace velso::ext::offline {

using std::chrono::milliseconds;

inline constexpr const char* MARKER = "_velso_offline_search_v6";
inline constexpr const char* PROOF_FILE = "_velso_offline_search_proof.txt";
inline constexpr const char* CACHE_FILE = "offline_search_cache.db";
// The random key of the cache file, kept protected for the current user.
inline constexpr const char* KEY_FILE = "offline_search_cache.key";
inline constexpr const char* BLOCKED_MESSAGE =
    "已离网。请输入至少 2 个字的姓名、身份证号或手机号后再查，不能浏览全部名单。";
inline constexpr const char* LIVING = "在世";
inline constexpr const char* DECEASED = "去世";

// Every duration of the module; the tests shorten them.
struct Timings {
  milliseconds probe{400};          // TCP connect test of a list request
  milliseconds sync_probe{1000};    // the sync's connect test
  milliseconds probe_reuse{3000};   // a good probe younger than this counts without connecting
  milliseconds offline_window{60000};
  milliseconds trusted{180000};     // a good probe younger than this, outside the offline window
  milliseconds search{1500};        // resident or household list with a keyword
  milliseconds list{6000};          // the same without one
  milliseconds other{30000};
  milliseconds sync_start{1200};
  milliseconds sync_trusted{90000};
  milliseconds sync_untrusted{20000};
  milliseconds page_pause{50};
  milliseconds sync_request{25000};
  int sync_pages = 30;              // pages 1 … sync_pages per life status
  int sync_page_size = 200;
};

// The path as compared: query and trailing "/" removed.
std::string bare_path(std::string_view path);
bool is_resident_list(std::string_view bare);
// The resident or the household list.
bool is_searchable_list(std::string_view bare);

// The last value of a parameter, empty when absent.
std::string param(const client::Params& q, std::string_view key);
// has_server_filters (client/core/list_model.hpp) tells what the cache cannot honour.
using client::has_server_filters;
// online "false", "0", "no" or "off" (case ignored) asks for masked numbers.
bool asks_masked(const client::Params& q);

milliseconds timeout_for(const Timings& t, std::string_view bare, const client::Params& q);

// A failure of the host's reachability (told by the transport's kind).
bool is_network_failure(const std::exception& e);

// Host and port a base URL connects to (port 443 for https, else 80 when
// none is given); none without a host.
struct Target {
  std::string host;
  int port = 0;
};
std::optional<Target> probe_target(std::string_view base);
// The data host a copy belongs to: the base URL trimmed, without a trailing
// "/", scheme and host in lower case.
std::string host_key(std::string_view base);

// What a cache answer is asked for.
struct CacheQuery {
  std::string q;                 // trimmed
  std::string life_status;       // "在世" when empty
  int page = 1;                  // at least 1
  int page_size = 20;            // 1 … 5000
  bool masked = true;
};
CacheQuery cache_query(const client::Params& q, bool viewer);
// The asked life status keeps a row of this status ("" counts as 在世): 在世
// and 去世 filter, any other value keeps every status.
bool life_status_keeps(std::string_view asked, std::string_view row_status);

// "{group}{head}屋" followed by "（{n}人）" when n > 0; empty without a head.
std::string house_label(std::string_view group_name, std::string_view head_name, long long members);
// Lays the household's member count and the house address label on an item:
// the count of its household (household id above 0), else its own
// member_count; written when above 0; the label replaces house_address and
// address when there is one.
void enrich_item(json& item, std::optional<long long> household_count);
// A live reply's items: per household the largest member_count any item
// carries, else the number of its living items.
void enrich_live_reply(json& reply);

// The number formed by the first run of digits of a group name (999999 without).
long long group_number(std::string_view group_name);

// ID-card and phone numbers of an item masked by the shared rule (util/mask).
void mask_item(json& item);

// The page loop of one sync for one life status, through fetch(page) (which
// answers the reply or throws). write(items) stores a page. The status is
// read to its end when a page is empty or page × page_size reaches total
// before the page cap; a failure, a reply that is not an object or the cap
// leaves it unfinished.
struct StatusPass {
  bool finished = false;
  bool failed = false;  // the fetch failed or did not answer an object
  long long written = 0;
  std::string error;
  int last_page = 0;
};
StatusPass read_status(int page_cap, int page_size, const std::function<json(int page)>& fetch,
                       const std::function<long long(const json& items)>& write,
                       const std::function<bool()>& stopping = {});

}  // namespace velso::ext::offline
