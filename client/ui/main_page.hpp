// The main page shown after login: the sidebar of menus, the top tabs, the
// header and the body in which one page is shown at a time; page switching,
// pages built on their first visit from a registry of builders and loaders
// by kind, and the counters' jump into a filtered list.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/json.hpp"
#include "client/core/nav_menus.hpp"
#include "client/core/tab_defs.hpp"
#include "client/ui/hook.hpp"
#include "client/ui/record_ops.hpp"
#include "client/ui/ui_services.hpp"

class QFrame;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace velso::client {

class ListPage;
class MainPage;

// Named values a counter opens a list with (flag, life_status, gender,
// special, age_min, age_max, death_from, death_to, status, party_branch_id,
// party_status, service_status); absent keys are not given.
using StatFilters = std::map<std::string, std::string>;

// A statistic group of the workbench: items of label, value and what a
// click opens.
struct StatItem {
  std::string label;
  long long value = 0;
  std::function<void()> open;
};
struct StatGroup {
  std::string title;
  std::vector<StatItem> items;
};

// How a page kind is built and refreshed.
struct PageSpec {
  // Fills the page frame on the first visit.
  std::function<void(MainPage&, QWidget* page)> build;
  // Runs on every show; empty: MainPage::load with the kind.
  std::function<void(MainPage&)> load;
  // The step of _stat_goto once the page is shown: sets the filters the
  // page has and reloads it. Empty: nothing more.
  std::function<void(MainPage&, const StatFilters&)> goto_filters;
};

// What a button or page whose handler is not installed yet answers: "提示"
// with "暂未开放". The hooks of such buttons start with it, so a handler
// installed later takes over by itself.
void show_not_open(MainPage& m);

// Every operation add-ons and later pages wrap or fill in, one hook point each.
struct MainPageOps {
  Hook<void(MainPage&, const std::string& kind)> show_kind;
  Hook<void(MainPage&, const std::string& kind, const std::optional<std::string>& q, std::optional<int> page)> load;
  Hook<void(MainPage&, const std::string& kind, const StatFilters& filters)> stat_goto;
  Hook<void(MainPage&, QWidget* page, const TabDef& row)> build_list_tab;
  // A list toolbar command or double-click by its name (export_kind,
  // add_item, open_selected_dossier, open_group_households, …) with the
  // list's kind; "暂未开放" until the page that handles it exists.
  Hook<void(MainPage&, const std::string& kind, const std::string& command)> list_command;

  // Record forms; the forms install the built-in ones (client/forms).
  Hook<void(MainPage&, const std::string& kind)> add_item{[](MainPage&, const std::string&) {}};
  Hook<void(MainPage&, const ResidentFormArgs& args)> resident_form{[](MainPage&, const ResidentFormArgs&) {}};
  Hook<void(MainPage&, long long hid)> add_member_to_household{[](MainPage&, long long) {}};
  Hook<void(MainPage&, long long rid, std::optional<long long> household_id, std::optional<long long> refresh_hid,
            QWidget* refresh_card_win)>
      edit_resident_dialog{[](MainPage&, long long, std::optional<long long>, std::optional<long long>, QWidget*) {}};
  Hook<void(MainPage&)> household_form{[](MainPage&) {}};
  Hook<void(MainPage&)> house_form{[](MainPage&) {}};
  Hook<void(MainPage&)> group_form{[](MainPage&) {}};
  Hook<void(MainPage&, const TabDef& def, const json& force_extra)> pick_resident_special{
      [](MainPage&, const TabDef&, const json&) {}};
  Hook<void(MainPage&, const TabDef& def)> pick_household_special{[](MainPage&, const TabDef&) {}};
  // Runs on the UI thread; the placeholder first.
  Hook<std::vector<BranchChoice>(MainPage&)> fetch_party_branch_choices{
      [](MainPage&) { return std::vector<BranchChoice>{}; }};
  Hook<void(MainPage&)> load_party_all{[](MainPage&) {}};

  // The person card and its building blocks (client/card).
  Hook<void(MainPage&, long long rid)> open_resident_card{[](MainPage&, long long) {}};
  Hook<void(MainPage&)> open_selected_resident_card{[](MainPage&) {}};
  Hook<void(MainPage&, const CardFillArgs& args)> fill_resident_card{[](MainPage&, const CardFillArgs&) {}};
  Hook<QFrame*(MainPage&, QWidget* parent, const json& member, const PersonCardArgs& args)> make_person_card{
      [](MainPage&, QWidget*, const json&, const PersonCardArgs&) -> QFrame* { return nullptr; }};
  Hook<QFrame*(MainPage&, QWidget* parent, const QString& label, const QString& value, QWidget* win)>
      copyable_field{[](MainPage&, QWidget*, const QString&, const QString&, QWidget*) -> QFrame* { return nullptr; }};
  // After the last batch of a person-card grid: the grid's frame and the
  // window its cards' buttons close.
  Hook<void(MainPage&, QWidget* grid, QWidget* win)> card_grid_built{[](MainPage&, QWidget*, QWidget*) {}};

  // Calls out of the person card into later pages; nothing until they exist.
  Hook<void(MainPage&, long long hid, std::optional<long long> focus_rid)> open_dossier{
      [](MainPage&, long long, std::optional<long long>) {}};
  Hook<void(MainPage&, QWidget* host, const HistoryTrioArgs& args)> paint_history_trio{
      [](MainPage&, QWidget*, const HistoryTrioArgs&) {}};
  Hook<void(MainPage&, long long rid, std::optional<long long> hid, QWidget* win)> family_link_dialog{
      [](MainPage&, long long, std::optional<long long>, QWidget*) {}};
  Hook<void(MainPage&, long long rid, std::optional<long long> hid, QWidget* win)> family_smart_link_dialog{
      [](MainPage&, long long, std::optional<long long>, QWidget*) {}};
  Hook<void(MainPage&, long long link_id, long long rid, QWidget* win)> family_unlink{
      [](MainPage&, long long, long long, QWidget*) {}};
  Hook<void(MainPage&, long long rid, std::optional<long long> hid, QWidget* win)> revive_resident_dialog{
      [](MainPage&, long long, std::optional<long long>, QWidget*) {}};
  Hook<void(MainPage&, long long rid, const json& person, QWidget* win)> add_benefit_dialog{
      [](MainPage&, long long, const json&, QWidget*) {}};
  Hook<void(MainPage&, long long rid, const json& person, const json& specials, QWidget* win)>
      bind_party_branch_dialog{[](MainPage&, long long, const json&, const json&, QWidget*) {}};
  Hook<void(MainPage&, const std::string& id_card, const std::string& name)> yibao_show_detail_by_id_card{
      [](MainPage&, const std::string&, const std::string&) {}};

  // Household operations of the dossier, the list and the wizards; nothing
  // until the page that handles each is installed. `members` is the array
  // of living members already shown (null: the wizard reads them).
  Hook<void(MainPage&)> open_selected_dossier{[](MainPage&) {}};
  Hook<void(MainPage&, long long hid, const json& members, bool refresh)> change_head_dialog{
      [](MainPage&, long long, const json&, bool) {}};
  Hook<void(MainPage&, long long hid, const json& members, bool refresh)> split_household_dialog{
      [](MainPage&, long long, const json&, bool) {}};
  Hook<void(MainPage&, long long keep_hid, bool refresh)> merge_household_dialog{[](MainPage&, long long, bool) {}};
  Hook<void(MainPage&)> change_head_selected{[](MainPage&) {}};
  Hook<void(MainPage&)> split_household_selected{[](MainPage&) {}};
  Hook<void(MainPage&)> merge_household_selected{[](MainPage&) {}};
  // `household` is the record already read (null: the dialog reads it).
  Hook<void(MainPage&, long long hid, const json& household, bool refresh)> edit_household_flags_dialog{
      [](MainPage&, long long, const json&, bool) {}};
  Hook<void(MainPage&, long long hid, const json& household, bool refresh)> edit_household_land_dialog{
      [](MainPage&, long long, const json&, bool) {}};
  Hook<void(MainPage&, long long hid, const json& household, bool refresh)> set_household_group_dialog{
      [](MainPage&, long long, const json&, bool) {}};
  // Visits and attachments.
  Hook<void(MainPage&, std::optional<long long> household_id, std::optional<long long> resident_id)> add_visit_dialog{
      [](MainPage&, std::optional<long long>, std::optional<long long>) {}};
  Hook<void(MainPage&, const std::string& entity_type, long long entity_id, std::optional<long long> refresh_hid)>
      upload_attachment_dialog{[](MainPage&, const std::string&, long long, std::optional<long long>) {}};
  Hook<void(MainPage&, long long attachment_id, const std::string& file_name)> preview_attachment{
      [](MainPage&, long long, const std::string&) {}};
  Hook<void(MainPage&, long long attachment_id, const std::string& file_name)> download_attachment{
      [](MainPage&, long long, const std::string&) {}};
  // Loaders and actions of the visit, building, change-history, recycle-bin
  // and report pages.
  Hook<void(MainPage&)> load_visits{[](MainPage&) {}};
  Hook<void(MainPage&)> load_buildings{[](MainPage&) {}};
  Hook<void(MainPage&)> on_building_dbl{[](MainPage&) {}};
  Hook<void(MainPage&)> load_changes{[](MainPage&) {}};
  Hook<void(MainPage&)> load_recycle{[](MainPage&) {}};
  Hook<void(MainPage&)> restore_recycle_selected{[](MainPage&) {}};
  Hook<void(MainPage&)> purge_recycle_selected{[](MainPage&) {}};
  Hook<void(MainPage&, const std::string& kind)> export_special_report{[](MainPage&, const std::string&) {}};
  Hook<void(MainPage&)> export_population_report{[](MainPage&) {}};
  // Life events and batch operations of the residents list.
  Hook<void(MainPage&)> move_resident_dialog{[](MainPage&) {}};
  Hook<void(MainPage&)> edit_household_flags_selected{[](MainPage&) {}};
  Hook<void(MainPage&)> edit_household_land_selected{[](MainPage&) {}};
  Hook<void(MainPage&)> decease_selected_resident{[](MainPage&) {}};
  Hook<void(MainPage&, long long rid, const std::string& name, std::optional<long long> refresh_hid)>
      decease_resident_dialog{[](MainPage&, long long, const std::string&, std::optional<long long>) {}};
  Hook<void(MainPage&)> batch_move_selected{[](MainPage&) {}};
  Hook<void(MainPage&)> batch_decease_selected{[](MainPage&) {}};
  // residents or households; any other kind does nothing.
  Hook<void(MainPage&, const std::string& kind)> soft_delete_selected{[](MainPage&, const std::string&) {}};

  // List export, compare-then-replace import and print, by kind.
  Hook<void(MainPage&, const std::string& kind)> export_kind{[](MainPage&, const std::string&) {}};
  Hook<void(MainPage&, const std::string& kind)> compare_import_kind{[](MainPage&, const std::string&) {}};
  Hook<void(MainPage&, const std::string& kind)> print_kind{[](MainPage&, const std::string&) {}};
  Hook<void(MainPage&)> load_farm_subsidies{[](MainPage&) {}};
  Hook<void(MainPage&)> load_head_cards{[](MainPage&) {}};
  Hook<void(MainPage&)> export_residents_dialog{[](MainPage&) {}};
  Hook<void(MainPage&, const std::string& kind)> import_kind{[](MainPage&, const std::string&) {}};
  Hook<void(MainPage&, const std::string& kind)> reload_after_import{[](MainPage&, const std::string&) {}};

  // Handlers the office shells' controls call (accounts, grids and
  // disputes, the scans and the analytics screen).
  Hook<void(MainPage&)> load_users{[](MainPage&) {}};
  Hook<void(MainPage&)> add_user_dialog{[](MainPage&) {}};
  Hook<void(MainPage&)> reset_user_password{[](MainPage&) {}};
  Hook<void(MainPage&)> toggle_user_status{[](MainPage&) {}};
  Hook<void(MainPage&)> edit_user_portal_finance{[](MainPage&) {}};
  Hook<void(MainPage&)> edit_user_cadre_bind{[](MainPage&) {}};
  Hook<void(MainPage&)> load_grids{[](MainPage&) {}};
  Hook<void(MainPage&)> load_grid_households{[](MainPage&) {}};
  Hook<void(MainPage&)> add_grid_dialog{[](MainPage&) {}};
  Hook<void(MainPage&)> add_grid_staff_dialog{[](MainPage&) {}};
  Hook<void(MainPage&)> open_grid_hh_dossier{[](MainPage&) {}};
  Hook<void(MainPage&)> load_disputes{[](MainPage&) {}};
  Hook<void(MainPage&)> add_dispute_dialog{[](MainPage&) {}};
  Hook<void(MainPage&)> edit_dispute_dialog{[](MainPage&) {}};
  Hook<void(MainPage&)> open_analytics_screen{show_not_open};
  Hook<void(MainPage&)> load_duplicates{show_not_open};
  Hook<void(MainPage&)> dup_goto{[](MainPage&) {}};
  Hook<void(MainPage&)> load_checkup{show_not_open};
  Hook<void(MainPage&)> checkup_goto{[](MainPage&) {}};

  // Operations of later pages the frame calls; until they exist they answer
  // "暂未开放" (a quiet update check says nothing; the portal gate answers
  // "not unlocked").
  Hook<void(MainPage&)> change_password_dialog;
  Hook<void(MainPage&, bool quiet)> check_for_updates;
  Hook<bool(MainPage&)> ensure_portal_unlocked;
  Hook<void(MainPage&, bool visible)> yibao_set_embed_visible;
  // Run on the backup worker: they touch no widget.
  Hook<json()> conn_prefs_for_backup;
  Hook<void(MainPage&)> create_backup_now{[](MainPage&) {}};
  Hook<std::optional<std::string>()> remembered_backup_password;

  // The workbench (built-in page) and what the compact workbench replaces
  // or wraps; they do nothing until the workbench is installed. A null
  // roster paints the last one.
  Hook<void(MainPage&, QWidget* page)> build_workbench_tab;
  Hook<void(MainPage&)> load_workbench;
  Hook<void(MainPage&, const json& roster)> format_wb_roster;
  Hook<void(MainPage&, QWidget* parent, const std::vector<StatGroup>& groups, int per_row)> wb_render_group_cards;
  Hook<void(MainPage&, const json& todos)> wb_paint_todos;
  Hook<void(MainPage&, const json& item)> wb_open_todo;

  // The end of a login (MainPage::_return_to_login), once no box is open:
  // the root window shows the login page with the notice.
  Hook<void(MainPage&, const QString& notice)> return_to_login;

  // Versioned markers of the add-ons installed on this class (set once).
  std::set<std::string> markers;

  // Run at the end of every construction, in order.
  std::vector<std::function<void(MainPage&)>> on_built;
  // Builders and loaders by kind. The generic list kinds need no entry.
  std::map<std::string, PageSpec> pages;

  MainPageOps();
};

class MainPage : public QWidget {
  Q_OBJECT
 public:
  MainPage(QWidget* master, const json& user_record, Api& api = client::api, UiServices* ui = nullptr);
  ~MainPage() override;

  // The process-wide operations and page registry.
  static MainPageOps& ops();
  static void register_page(const std::string& kind, PageSpec entry);

  Api& http() const { return api_; }
  // The services of this login: silent once the login has ended.
  UiServices& services() const { return ui_; }

  // Shared state.
  json user;
  std::string role;
  bool can_write = true;
  bool is_admin = false;
  bool can_portal_finance = false;
  bool has_portal_pin = false;
  bool _portal_unlocked = false;
  json org;
  std::map<std::string, const TabDef*> defs;
  std::string current_kind = "workbench";
  std::string current_menu = "office";
  std::vector<NavMenu> menus;
  std::map<std::string, std::string> _kind_to_menu;
  std::map<std::string, std::string> _menu_last_kind;
  std::map<std::string, QPushButton*> nav_btns;
  std::map<std::string, QPushButton*> top_tab_btns;
  std::map<std::string, QWidget*> pages;
  // Rows last loaded by the pages that are not generic lists, by kind.
  std::map<std::string, json> _last_items;
  QLabel* side_brand = nullptr;
  QLabel* side_sub = nullptr;
  QWidget* top_tabs = nullptr;
  QLabel* title_lbl = nullptr;
  QLabel* hint_lbl = nullptr;
  QWidget* body = nullptr;
  QPushButton* side_password_btn = nullptr;  // administrators only
  QPushButton* side_share_btn = nullptr;

  // The frame.
  void _apply_org_brand(const std::optional<json>& org_record = std::nullopt);
  void _warn_weak_password();
  void _quiet_auto_backup();
  void _build_sidebar();
  void _copy_lan_share();
  void select_menu(const std::string& menu_id);
  void _highlight_primary(const std::string& menu_id);
  void _rebuild_top_tabs(const std::string& menu_id, const std::string& active_kind);
  void _build_assistant_home(QWidget* page);
  void _top_tab_click(const std::string& kind);
  void _build_content();
  QFrame* _panel_page(bool transparent = false, int radius = 18);

  // Page switching.
  void show_kind(const std::string& kind);
  // show_kind for a press of a menu, tab or feature card: a page whose
  // builder is not installed yet answers "暂未开放".
  void open_pressed(const std::string& kind);
  bool _ensure_page(const std::string& kind);
  void _build_list_tab(QWidget* page, const TabDef& row);
  void load(const std::string& kind, const std::optional<std::string>& q = std::nullopt,
            std::optional<int> page = std::nullopt);
  void _stat_goto(const std::string& kind, const StatFilters& filters = {});

  // Back to the login page, the user name kept: after the server refused
  // this login's token, with "登录已失效，请重新登录" (once, whichever request
  // was refused), or by 退出登录 without a message. The token is dropped at
  // once and every box of this page stays shut from then on; the page is
  // replaced once no box or dialog is open any more.
  void _return_to_login(const QString& notice = {});
  bool session_ended() const { return session_ui_->closed(); }

  // A prompt that opens by itself after login (the password prompt, the
  // new-version prompt, the update dialog): prompts open one after another,
  // each over the main window once no other box or dialog is open. show
  // answers the window it left open (the prompt ends when it closes), or
  // null when it is done on return.
  void _after_login_prompt(std::function<QWidget*()> show);

  // Operations of later pages, through their hooks.
  void change_password_dialog();
  void check_for_updates(bool quiet);
  bool _ensure_portal_unlocked();
  void _yibao_set_embed_visible(bool visible);

  // Record forms, through their hooks (client/forms).
  void add_item(const std::string& kind);
  void _resident_form(const ResidentFormArgs& args = {});
  void add_member_to_household(long long hid);
  void edit_resident_dialog(long long rid, std::optional<long long> household_id = std::nullopt,
                            std::optional<long long> refresh_hid = std::nullopt, QWidget* refresh_card_win = nullptr);
  void _household_form();
  void _house_form();
  void _group_form();
  void _pick_resident_special(const TabDef& def, const json& force_extra = nullptr);
  void _pick_household_special(const TabDef& def);
  std::vector<BranchChoice> _fetch_party_branch_choices();
  void load_party_all();

  // The person card, through its hooks (client/card).
  void open_resident_card(long long rid);
  void open_selected_resident_card();
  void _fill_resident_card(const CardFillArgs& args);
  QFrame* _make_person_card(QWidget* parent, const json& member, const PersonCardArgs& args = {});
  QFrame* _copyable_field(QWidget* parent, const QString& label, const QString& value, QWidget* win = nullptr);
  // Card building blocks that no add-on replaces.
  QFrame* _render_person_card_grid(QWidget* parent, const json& people, const CardGridArgs& args = {});
  void _copy_to_clipboard(const QString& text, const QString& field = QStringLiteral("内容"), QWidget* host = nullptr);

  // Later pages the card calls.
  void open_dossier(long long hid, std::optional<long long> focus_rid = std::nullopt);
  void _paint_history_trio(QWidget* host, const HistoryTrioArgs& args);

  // List export, compare-then-replace import and print, through their hooks (client/listio).
  void export_kind(const std::string& kind);
  void _export_residents_dialog();
  void import_kind(const std::string& kind);
  void compare_import_kind(const std::string& kind);
  void _reload_after_import(const std::string& kind);
  void print_kind(const std::string& kind);

  // The generic list page of a kind once built, else null.
  ListPage* list_page(const std::string& kind) const;
  // The page shown in the body, null before the first.
  QWidget* shown_page() const;
  // The menu a user sees, null when not.
  const NavMenu* menu(const std::string& menu_id) const;

  // The state of a page or add-on installed from outside the frame: one
  // object per type, made on first use, living as long as the main page.
  template <class T>
  T& state() {
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  // The same, null when not made yet.
  template <class T>
  T* find_state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  // The built-in bodies of the hooked operations.
  friend struct MainPageOps;
  void builtin_show_kind(const std::string& kind);
  void builtin_load(const std::string& kind, const std::optional<std::string>& q, std::optional<int> page);
  void builtin_stat_goto(const std::string& kind, const StatFilters& filters);
  void builtin_build_list_tab(QWidget* page, const TabDef& row);

  std::optional<PageSpec> spec_for(const std::string& kind) const;
  // Whether the user may open the page kind (administrators' pages, the
  // medical-insurance page only while the feature is on).
  bool page_allowed(const std::string& kind) const;
  void set_header(const std::string& kind);
  QPushButton* make_tab(const QString& text, bool active);
  void on_token_refused(const std::string& token);
  void leave_when_quiet(const QString& notice);
  void pump_prompts();

  std::unique_ptr<SessionUi> session_ui_;
  Api& api_;
  UiServices& ui_;
  std::shared_ptr<const Api::UnauthorizedListener> unauthorized_listener_;
  struct Prompts {
    std::vector<std::function<QWidget*()>> waiting;
    bool running = false;
    bool showing = false;  // a prompt's box is open in its own loop
    QPointer<QWidget> open;  // the window the running prompt left open
    bool ticking = false;
  } prompts_;
  QStackedLayout* stack_ = nullptr;
  std::map<std::string, ListPage*> list_pages_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velso::client
