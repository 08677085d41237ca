// The medical-insurance store of the check component over the server's
// /api/yibao routes through an HTTP access object. Callable from workers.
#pragma once
#include <memory>

#include "api/yibao/yibao.hpp"
#include "client/core/api.hpp"

namespace velso::client::yibao_check {

class ApiStore final : public yibao::Store {
 public:
  explicit ApiStore(Api& api) : api_(api) {}
  Api& api() const { return api_; }

  std::string default_query_url() const override;
  std::vector<yibao::PageSpec> page_specs() const override;
  void ensure_schema() override;
  // Read in pages of kPersonsPage (the route's own window), never whole.
  json list_persons() override;
  void visit_persons(const std::function<void(json& part)>& visit) override;
  json find_persons(const std::string& q) override;
  json get_person_by_id_card(const std::string& id_card) override;
  json get_person(long long person_id) override;
  json save_capture_bundle(const json& resident_id, const std::string& name, const std::string& id_card,
                           const std::string& group_name, const std::string& phone, const json& pages) override;
  void export_selected(const std::vector<long long>& person_ids, const std::vector<std::string>& pages,
                       const json& columns_by_page, const std::string& path) override;
  std::string page_preview(const json& person, int max_chars) override;
  json load_prefs() override;
  void save_prefs(const std::string& query_url, int auto_batch) override;

  static constexpr int kPersonsPage = 500;

 private:
  // Every page of the persons the query finds, handed over one at a time.
  void visit_pages(const Params& query, const std::function<void(json& part)>& visit);
  json all_pages(const Params& query);

  Api& api_;
};

// Installs a store over the process's access object unless one is installed.
void install_api_store();
// The store a page calls: the installed one, or one over the page's own
// access object when the installed store talks through another.
std::shared_ptr<yibao::Store> store_for(Api& api);

}  // namespace velso::client::yibao_check
