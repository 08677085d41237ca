// Boundary of the medical-insurance check component: the result store, the
// embedded web-view client, its messages and the host entry. The system only
// calls these; a null store answers empty until a real one is installed.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velso::yibao {

using json = nlohmann::ordered_json;

struct PageSpec {
  std::string key;    // insure, resident_fee, national_insure
  std::string label;
  std::vector<std::string> columns;  // captions
};
// PAGE_SPECS (api/yibao/page_specs.hpp) in this form.
std::vector<PageSpec> standard_page_specs();

class Store {
 public:
  virtual ~Store() = default;
  virtual std::string default_query_url() const = 0;
  virtual std::vector<PageSpec> page_specs() const = 0;
  virtual void ensure_schema() = 0;  // failures ignored
  // Stored persons: id, id_card, status, insure_status, person_type, insure_place,
  // fee_periods, personal_pay, fiscal_sub, national_status.
  virtual json list_persons() = 0;
  // The same persons handed over a part at a time, each part an array (this
  // one hands list_persons() over in one part).
  virtual void visit_persons(const std::function<void(json& part)>& visit);
  // The stored persons whose name, number or group contains q, as
  // list_persons gives them (this one filters list_persons()).
  virtual json find_persons(const std::string& q);
  // {"person": …, "pages": {key: [rows by caption]}}, or null when none is stored.
  virtual json get_person_by_id_card(const std::string& id_card) = 0;
  // The same by the stored person's id (for rows whose numbers are masked).
  virtual json get_person(long long person_id) = 0;
  // Replaces the person's pages; {"person_id", "counts", "status"}.
  virtual json save_capture_bundle(const json& resident_id, const std::string& name, const std::string& id_card,
                                   const std::string& group_name, const std::string& phone, const json& pages) = 0;
  virtual void export_selected(const std::vector<long long>& person_ids, const std::vector<std::string>& pages,
                               const json& columns_by_page, const std::string& path) = 0;
  virtual std::string page_preview(const json& person, int max_chars) = 0;
  virtual json load_prefs() = 0;  // {"query_url", "auto_batch" (persons per automatic batch)}
  virtual void save_prefs(const std::string& query_url, int auto_batch) = 0;
};

// Answers empty; used while no real store is installed.
class NullStore final : public Store {
 public:
  std::string default_query_url() const override { return ""; }
  std::vector<PageSpec> page_specs() const override;
  void ensure_schema() override {}
  json list_persons() override { return json::array(); }
  json get_person_by_id_card(const std::string&) override { return nullptr; }
  json get_person(long long) override { return nullptr; }
  json save_capture_bundle(const json&, const std::string&, const std::string&, const std::string&, const std::string&,
                           const json&) override {
    return {{"person_id", nullptr}, {"counts", json::object()}, {"status", "待查"}};
  }
  void export_selected(const std::vector<long long>&, const std::vector<std::string>&, const json&,
                       const std::string&) override {}
  std::string page_preview(const json&, int) override { return ""; }
  json load_prefs() override { return {{"query_url", ""}, {"auto_batch", 1}}; }
  void save_prefs(const std::string&, int) override {}
};

// The store that look-ups find.
std::shared_ptr<Store> store();
void set_store(std::shared_ptr<Store> s);

// Loads one replacement store library and installs the store it yields
// through velso_yibao_check_create(). A file that is not a shared library
// owned by root or the current user and writable by no one else is refused.
struct StoreLibrary {
  bool loaded = false;
  std::string error;  // names the file
  long long size = 0;
  std::string md5;    // hex digest of the file
};
StoreLibrary load_store_library(const std::string& path);

// Looks for a replacement store library named yibao_check (yibao_check.so) in
// the folders, in order; the first that loads and yields a store replaces the
// current one. A refused or failing file is skipped with a line on stderr.
bool load_replacement_store(const std::vector<std::string>& folders);
// The server's search order: the server code's folder, its parent, and the
// app folder of the parent's parent.
std::vector<std::string> replacement_store_folders();

// Messages of the embedded client (the "type" field): yibao_capture_ready,
// yibao_auto_status (phase: waiting, insure, resident_fee, national_insure,
// done; with done, tabs), yibao_capture_bundle (pages, and id_card: the
// number read from the query form), yibao_query_failed (message: the query
// form or its results could not be read), yibao_capture_too_large (a
// capture over the cap was dropped) and yibao_host_exited (the host process
// ended).
using MessageHandler = std::function<void(const json& message)>;

// The embedded client; used on the UI thread.
class EmbedClient {
 public:
  virtual ~EmbedClient() = default;
  // Starts the host process (--yibao-webview-host) over host_window, owned by
  // owner_window; post_to_ui defers a call to the UI thread.
  virtual void start(void* host_window, void* owner_window, std::function<void(std::function<void()>)> post_to_ui) = 0;
  virtual bool alive() const = 0;
  virtual void set_web_message_handler(MessageHandler h) = 0;  // called from any thread
  virtual void set_visible(bool visible) = 0;
  virtual void sync_bounds() = 0;
  virtual void load_url(const std::string& url) = 0;
  virtual void enable_auto_capture(bool on) = 0;
  virtual void query_and_capture(const std::string& id_card) = 0;
};

// Entry of the web-view host process; returns its exit code.
using HostEntry = std::function<int(int argc, char** argv)>;
HostEntry host_entry();
void set_host_entry(HostEntry e);
inline int run_host(int argc, char** argv) { return host_entry()(argc, argv); }

}  // namespace velso::yibao

// Exported by a replacement store library.
extern "C" {
typedef velso::yibao::Store* (*velso_yibao_check_create_fn)();
}
