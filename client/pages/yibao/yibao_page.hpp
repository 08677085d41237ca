// The medical-insurance check page ("湘医保核对", kind yibao_check): the
// roster of residents with their stored results, the preferences, the
// filter-and-export window, the embedded query page in the host pane, the
// runs that query person after person and store each capture, and the
// detail window of one person's captured pages.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QTreeView>

#include "api/yibao/yibao.hpp"
#include "client/pages/yibao/yibao_rules.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QWidget;

namespace velso::client::yibao_check {

class RosterModel;
struct FilterWindow;

struct YibaoState {
  // Widgets.
  QLineEdit* q_yibao_check = nullptr;
  QComboBox* yibao_life = nullptr;
  QLabel* yibao_summary = nullptr;
  QComboBox* yibao_auto_batch = nullptr;
  QLineEdit* yibao_query_url = nullptr;  // the stored query_url
  QPointer<QTreeView> tree_yibao_check;
  RosterModel* model = nullptr;
  QWidget* _yibao_web_host = nullptr;
  QLabel* _yibao_web_hint = nullptr;

  // The roster.
  Roster _yibao_rows;
  json _yibao_items;
  int _yibao_loaded_page = 0;
  long long _yibao_list_total = 0;
  LoadGate gate;
  int loads = 0;  // finished roster loads
  json prefs;     // the stored preferences last read or written
  std::shared_ptr<yibao::Store> store;

  // The embedded client and the runs.
  std::unique_ptr<yibao::EmbedClient> _yibao_webview;
  std::string _yibao_current_rid;
  int _yibao_batch_total = 0, _yibao_batch_done = 0, _yibao_batch_remaining = 0;
  bool _yibao_batch_stop = false;
  std::deque<std::string> _yibao_hh_queue, _yibao_retry_queue;
  bool _yibao_hh_mode = false, _yibao_retry_mode = false;
  bool _yibao_embed_disabled = false;
  int saves = 0;  // captures handled, stored or refused

  std::shared_ptr<char> alive;  // the embedded client's messages are dropped once it is gone
  std::shared_ptr<FilterWindow> filter;
  QPointer<QDialog> detail;

  ~YibaoState();
};

// Makes the embedded client; tests put a fake one in its place.
using EmbedFactory = std::function<std::unique_ptr<yibao::EmbedClient>()>;
EmbedFactory& embed_factory();

// Registers the page and fills in the main page's hooks of the check.
void install_yibao_check(MainPageOps& ops);

// The page (roster, preferences, filter and export).
void _build_yibao_check_tab(MainPage& m, QWidget* page);
void _yibao_init_expect_place(MainPage& m);
void load_yibao_check(MainPage& m, bool append = false);
void _yibao_fill_tree(MainPage& m);
std::vector<std::string> _yibao_selected_ids(MainPage& m);
std::string _yibao_query_url(MainPage& m);
int _yibao_batch_size(MainPage& m);
// Writes what the clerk changed on the page (the query address, the batch
// size) over the stored preferences read anew; nothing when nothing changed.
void _yibao_persist(MainPage& m);
// The same; answers the store's refusal, empty when written or nothing changed.
std::string save_changed_prefs(MainPage& m);
// The stored preferences read anew and shown on the page; false when they
// could not be read (the page keeps what it shows).
bool _yibao_read_prefs(MainPage& m);
// Before a run: the clerk's changes written, then the stored values read.
void _yibao_sync_prefs(MainPage& m);
// Shows the preferences on the page and keeps them as the last read.
void show_prefs(MainPage& m, const json& prefs);
long long stored_batch_of(const json& prefs);
void _yibao_open_filter_page(MainPage& m);
void _yibao_export_xlsx(MainPage& m, bool selected_only);
// Selects a row and scrolls it into view; false when it is not on the table.
bool select_row(MainPage& m, const std::string& rid);
std::shared_ptr<yibao::Store> page_store(MainPage& m);

// The embedded query page and the runs.
bool _yibao_ensure_webview(MainPage& m, bool silent = false);
bool _yibao_load_in_webview(MainPage& m, const std::string& url);
bool _yibao_open_url(MainPage& m, bool prefer_embed = true);
bool _open_browser_url(MainPage& m, const std::string& url);
void _yibao_open_site_only(MainPage& m);
void _yibao_open_external(MainPage& m);
void _yibao_prepare_webview(MainPage& m);
void _yibao_set_embed_visible(MainPage& m, bool visible);
void _yibao_on_web_message(MainPage& m, const json& message);
void _yibao_start_query_capture(MainPage& m, const std::string& rid, bool reopen = false);
void _yibao_do_query_capture(MainPage& m, const std::string& id_card);
void _yibao_set_auto_status(MainPage& m, const std::string& phase, const json& message);
// pages: the captured pages; id_card: the number the host read from the query form ("" when unknown).
void _yibao_save_bundle(MainPage& m, const json& pages, const std::string& id_card = "");
std::optional<std::string> _yibao_target_rid(MainPage& m);
bool _yibao_copy_text(MainPage& m, const std::string& text);
void _yibao_start_auto_batch(MainPage& m);
void _yibao_stop_auto_batch(MainPage& m);
void _yibao_open_next_pending_silent(MainPage& m, bool from_start = false);
void _yibao_query_household_overwrite(MainPage& m);
void _yibao_open_next_hh_queue(MainPage& m);
void _yibao_retry_not_found(MainPage& m);
void _yibao_open_next_retry_queue(MainPage& m);
void _yibao_requery_selected(MainPage& m);
void _yibao_trigger_full_auto(MainPage& m);
void _yibao_copy_id_card(MainPage& m);
void _yibao_view_detail(MainPage& m);
void _yibao_show_detail_by_id_card(MainPage& m, const std::string& id_card, const std::string& name,
                                   std::optional<long long> person_id = std::nullopt);

// The status line's text, and a new tail on it.
std::string status_text(MainPage& m);
void set_tail(MainPage& m, const std::string& tail, const std::string& default_base = "");

}  // namespace velso::client::yibao_check
