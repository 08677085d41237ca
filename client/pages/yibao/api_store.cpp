/*
 * Serves the yibao store interface over HTTP, so that pages written against a store work with
 * records kept on the server. Reads of the person list go through one paging loop, which hands
 * each part to a visitor; the list and search calls merely collect those parts. Single records are
 * normalised so that a person who is not stored comes back as null. The two functions at the end
 * decide which store a page gets, and leave alone a store that was put in place on purpose.
 */
#include "client/pages/yibao/api_store.hpp"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "api/yibao/page_specs.hpp"
#include "client/pages/yibao/yibao_rules.hpp"
#include "util/files.hpp"

namespace velso::client::yibao_check {

namespace {

// Slashes are encoded as well, so "a/b" becomes "a%2Fb" and stays one segment of the route.
std::string path_segment(const std::string& s) {
  return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString();
}

// The detail of a reply, null when the person is not stored.
json detail_or_null(const json& r) {
  if (!r.is_object() || !r.contains("person") || r["person"].is_null()) return nullptr;
  return r;
}

// The items of a list reply, taken out of it.
json items_of(json r) {
  // Takes the reply by value so that the items can be moved out of the copy; the caller's reply
  // keeps its counts. A reply of another shape gives an empty array, which ends the paging.
  if (!r.is_object()) return json::array();
  auto it = r.find("items");
  return it != r.end() && it->is_array() ? std::move(*it) : json::array();
}

}  // namespace

std::string ApiStore::default_query_url() const { return yibao::default_query_url(); }

std::vector<yibao::PageSpec> ApiStore::page_specs() const { return yibao::standard_page_specs(); }

// The server readies the store before every route.
void ApiStore::ensure_schema() {}

// Asks for pages from 1 up until the total is covered. Were kPersonsPage 100 and the total 250, it
// would stop after page 3, as 300 reaches 250. An empty page ends it too, whatever the total says.
// The visitor may move from the part it gets, since nothing reads it afterwards.
void ApiStore::visit_pages(const Params& query, const std::function<void(json& part)>& visit) {
  for (long long page = 1;; ++page) {
    Params params = query;
    params.emplace_back("page", std::to_string(page));
    params.emplace_back("page_size", std::to_string(kPersonsPage));
    json reply = api_.get("/api/yibao/persons", params);
    json items = items_of(reply);
    if (items.empty()) return;
    // A missing or non-integer count reads as 0, which stops the loop after the page just visited.
    auto number = [&](const char* key) {
      auto it = reply.find(key);
      return it != reply.end() && it->is_number_integer() ? it->get<long long>() : 0LL;
    };
    const long long total = number("total"), size = number("page_size");
    visit(items);
    // A server that answers its whole list whatever the window is read once.
    if (size != kPersonsPage || page * kPersonsPage >= total) return;
  }
}

void ApiStore::visit_persons(const std::function<void(json& part)>& visit) { visit_pages({}, visit); }

json ApiStore::all_pages(const Params& query) {
  json all = json::array();
  visit_pages(query, [&](json& part) {
    for (auto& p : part) all.push_back(std::move(p));
  });
  return all;
}

json ApiStore::list_persons() { return all_pages({}); }

json ApiStore::find_persons(const std::string& q) { return all_pages({{"q", q}}); }

json ApiStore::get_person_by_id_card(const std::string& id_card) {
  return detail_or_null(api_.get("/api/yibao/by-id-card/" + path_segment(id_card)));
}

// Both a 404 and a null person mean "not stored" and give null; other errors are passed on, so a
// failed request is not mistaken for an absent person.
json ApiStore::get_person(long long person_id) {
  try {
    return detail_or_null(api_.get("/api/yibao/persons/" + std::to_string(person_id)));
  } catch (const ApiError& e) {
    if (e.status() == 404) return nullptr;
    throw;
  }
}

json ApiStore::save_capture_bundle(const json& resident_id, const std::string& name, const std::string& id_card,
                                   const std::string& group_name, const std::string& phone, const json& pages) {
  return api_.post("/api/yibao/capture", {{"resident_id", text_of(resident_id)},
                                          {"name", name},
                                          {"id_card", id_card},
                                          {"group_name", group_name},
                                          {"phone", phone},
                                          {"pages", pages.is_object() ? pages : json::object()}});
}

// The bytes are fetched before write_atomic is entered, so a failing request throws with the
// target file untouched. The unnamed argument belongs to the interface and is not sent.
void ApiStore::export_selected(const std::vector<long long>& person_ids, const std::vector<std::string>& pages,
                               const json&, const std::string& path) {
  json body = {{"person_ids", person_ids}, {"pages", pages}};
  files::write_atomic(files::to_path(path), api_.post_bytes("/api/yibao/export", body, 120));
}

std::string ApiStore::page_preview(const json& person, int max_chars) {
  // The qualification is needed: a bare page_preview would find this member and call itself
  // without end.
  return yibao_check::page_preview(person, max_chars);
}

json ApiStore::load_prefs() { return api_.get("/api/yibao/prefs"); }

void ApiStore::save_prefs(const std::string& query_url, int auto_batch) {
  api_.put("/api/yibao/prefs", {{"query_url", query_url}, {"auto_batch", auto_batch}});
}

// Replaces just the placeholder store, so a store set earlier stays and a second call changes
// nothing.
void install_api_store() {
  if (dynamic_cast<yibao::NullStore*>(yibao::store().get())) yibao::set_store(std::make_shared<ApiStore>(api));
}

// Gives a store that talks to a. The placeholder, or an ApiStore tied to another Api, is answered
// with a new store for this caller, and the shared one is not replaced. A store of another kind is
// returned as it is.
std::shared_ptr<yibao::Store> store_for(Api& a) {
  auto s = yibao::store();
  auto* over = dynamic_cast<ApiStore*>(s.get());
  if (dynamic_cast<yibao::NullStore*>(s.get()) || (over && &over->api() != &a)) return std::make_shared<ApiStore>(a);
  return s;
}

}  // namespace velso::client::yibao_check
