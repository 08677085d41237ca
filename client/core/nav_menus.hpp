// The main page's navigation as plain data: roles, the menu table NAV_MENUS,
// the page-to-menu map KIND_TO_MENU, the header texts of the pages that are
// not list kinds, and the rules that pick what one user sees.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client {

// Role code to label, in this order.
extern const std::vector<std::pair<std::string, std::string>> ROLE_LABELS;
// (label, code) pairs in the order of ROLE_LABELS.
extern const std::vector<std::pair<std::string, std::string>> ROLE_CHOICES;
extern const std::map<std::string, std::string> ROLE_CN;  // code -> label
extern const std::map<std::string, std::string> ROLE_EN;  // label -> code

struct NavItem {
  std::string kind;
  std::string title;
};

// A feature card of a card-home menu.
struct FeatureCard {
  std::string kind;
  std::string title;
  std::string desc;
  std::string tone;  // "#RRGGBB"; empty: accent_soft
};

struct NavMenu {
  std::string id;
  std::string title;
  std::vector<NavItem> items;
  bool admin_only = false;
  bool card_home = false;
  std::vector<FeatureCard> cards;

  bool has_item(const std::string& kind) const;
};

// The card home's own page kind.
inline constexpr const char* ASSISTANT_HOME = "assistant_home";

// The menu table. Add-ons may edit it before a main page is built.
extern std::vector<NavMenu> NAV_MENUS;
// Every item kind of NAV_MENUS -> its menu id.
extern std::map<std::string, std::string> KIND_TO_MENU;
std::map<std::string, std::string> build_kind_to_menu(const std::vector<NavMenu>& menus);

// What a user record allows.
struct UserAccess {
  std::string role = "staff";  // "staff" when missing or empty
  bool can_write = true;
  bool is_admin = false;
  bool can_portal_finance = false;
  bool has_portal_pin = false;
};
UserAccess user_access(const json& user);

// The menus one user sees and the page-to-menu map without what they cannot open.
struct MenuSet {
  std::vector<NavMenu> menus;
  std::map<std::string, std::string> kind_to_menu;
};
MenuSet menus_for(const UserAccess& access, bool yibao_on, const std::vector<NavMenu>& table = NAV_MENUS,
                  const std::map<std::string, std::string>& kind_to_menu = KIND_TO_MENU);
// The menu of that id, or null.
const NavMenu* find_menu(const std::vector<NavMenu>& menus, const std::string& id);

// Header texts and access of the pages that are not list kinds.
struct PageInfo {
  std::string title;
  std::string hint;
  bool admin_only = false;
  bool needs_yibao = false;    // only while the medical-insurance feature is on
  bool transparent = false;    // drawn without a panel
};
extern const std::map<std::string, PageInfo> PAGE_TABLE;
const PageInfo* page_info(const std::string& kind);

// The sidebar brand and the window title from an organisation record.
struct OrgBrand {
  std::string title;
  std::string subtitle;
  std::string window_title;
};
OrgBrand org_brand(const json& org);

// Geometry of the card home's grid.
inline constexpr int CARD_MIN_W = 220;
inline constexpr int CARD_MAX_W = 320;
inline constexpr int CARD_H = 148;
inline constexpr int CARD_GAP = 14;

struct CardFlow {
  int width = 0;  // the width W the flow was made for
  int columns = 1;
  int card_width = CARD_MIN_W;
};
// grid_w: the grid's width; page_w: the page's, used while the grid is not
// laid out (below 80). Nothing when no width can be read or there are no cards.
std::optional<CardFlow> card_flow(std::optional<int> grid_w, std::optional<int> page_w, int cards);
// Whether a new flow is to be applied: other columns, or W moved by 6 px or more.
bool card_flow_changed(const std::optional<CardFlow>& last, const CardFlow& next);

}  // namespace velso::client
