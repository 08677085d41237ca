// Navigation tables and the per-user filtering of the menus.
#include "client/core/nav_menus.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/names.hpp"
#include "util/text.hpp"

namespace velso::client {

// Holds the role, menu and page tables of the client and works out what a given user sees of them.
// user_access reduces the user's JSON to a few rights; menus_for then copies the menu table
// without what those rights exclude and returns a matching map from page kind to menu. The
// namespace-scope tables are built from one another at start-up, so their order in the file
// matters. org_brand and card_flow derive the title texts and the card grid measures from their
// arguments alone.
const std::vector<std::pair<std::string, std::string>> ROLE_LABELS = {
    {"admin", "管理员"}, {"staff", "录入员"}, {"viewer", "只读"}};

namespace {

// Keeps the order of the pairs, so ROLE_CHOICES lists the roles in the same order as ROLE_LABELS.
std::vector<std::pair<std::string, std::string>> swapped(const std::vector<std::pair<std::string, std::string>>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [a, b] : v) out.emplace_back(b, a);
  return out;
}

}  // namespace

// Has to stay below ROLE_LABELS, because objects in one source file are initialised in the order
// of their definitions; the two maps after it depend on that too.
const std::vector<std::pair<std::string, std::string>> ROLE_CHOICES = swapped(ROLE_LABELS);
const std::map<std::string, std::string> ROLE_CN(ROLE_LABELS.begin(), ROLE_LABELS.end());
const std::map<std::string, std::string> ROLE_EN(ROLE_CHOICES.begin(), ROLE_CHOICES.end());

bool NavMenu::has_item(const std::string& kind) const {
  return std::any_of(items.begin(), items.end(), [&](const NavItem& i) { return i.kind == kind; });
}

namespace {

NavMenu plain_menu(std::string id, std::string title, std::vector<NavItem> items, bool admin_only = false) {
  NavMenu m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.items = std::move(items);
  m.admin_only = admin_only;
  return m;
}

NavMenu card_home_menu(std::string id, std::string title, std::vector<NavItem> items, std::vector<FeatureCard> cards) {
  NavMenu m = plain_menu(std::move(id), std::move(title), std::move(items));
  m.card_home = true;
  m.cards = std::move(cards);
  return m;
}

}  // namespace

// The "assistant" menu names its features twice, as items and as cards, and menus_for filters both
// lists by kind. A new feature there needs the same kind in each; only assistant_home has no card.
std::vector<NavMenu> NAV_MENUS = {
    plain_menu("office",
     "日常办公",
     {{"workbench", "工作台"},
      {"notices", "通知公告"},
      {"visits", "巡查记录"},
      {"buildings", "楼栋视图"},
      {"disputes", "调解诉求"},
      {"change_logs", "变更历史"},
      {"recycle", "回收站"}}),
    plain_menu("hukou",
     "户籍信息",
     {{"residents", "居民"},
      {"households", "户籍户"},
      {"houses", "房屋"},
      {"groups", "村民小组"},
      {"veterans", "军人"},
      {"party_members", "党建"}}),
    plain_menu("cunqing",
     "村情管理",
     {{"committee_members", "村委成员"},
      {"stationed_cadres", "驻村干部"},
      {"finance_team", "理财小组"},
      {"grid_workers", "网格员"},
      {"grids", "网格管理"}}),
    plain_menu("civil",
     "民政救助",
     {{"dibao_households", "低保户"},
      {"tekun_households", "特困户"},
      {"disabled_persons", "残疾人信息"},
      {"only_children", "独生子女"},
      {"two_daughter_households", "二女户"},
      {"unsupported_children", "事实无人抚养"},
      {"shidu_elderly", "失独老人"},
      {"shinen_elderly", "失能老人"}}),
    card_home_menu("assistant",
     "岚禾助手",
     {{"assistant_home", "功能中心"},
      {"farm_subsidy", "种田补贴助手"},
      {"ledger", "岚禾账本"},
      {"reimburse", "村账报账登记"},
      {"head_card", "一卡通"},
      {"yibao_check", "湘医保核对"},
      {"docs", "文书"},
      {"cert_archive", "证件归档"}},
     {{"farm_subsidy", "种田补贴助手", "导入耕地、标注种植人、分解面积，并查看数据分析", "#E7F5F0"},
      {"ledger", "岚禾账本", "单位收支记账、摘要说明、按月汇总与导出", "#F5F0E7"},
      {"reimburse", "村账报账登记", "待报账到已支付五库登记，费用项可设，支持组合开票", "#EAF1F8"},
      {"docs", "文书", "证明开具与起草存稿，模板可预览并改样式", "#F8F0E8"},
      {"head_card", "一卡通", "每人可登记银行账号与开户行", "#F0EAF5"},
      {"yibao_check", "湘医保核对", "半自动：打开湘医保查询，回填参保与2026缴费结论", "#EAF6F0"},
      {"cert_archive", "证件归档", "归档身份证、户口本等证件照片；人员卡片可点击查看", "#F3EEE6"}}),
    plain_menu("analytics",
     "分析质检",
     {{"dashboard", "数据看板"},
      {"screen", "统计大屏"},
      {"reports", "报表中心"},
      {"duplicates", "智能查重"},
      {"checkup", "数据质检"}}),
    plain_menu("system",
     "系统管理",
     {{"op_logs", "操作日志"},
      {"update_log", "更新记录"},
      {"users", "账号权限"},
      {"village", "村名设置"},
      {"security", "安全备份"}},
     true),
    plain_menu("personal",
     "个人设置",
     {{"theme", "界面风格"},
      {"autostart", "开机启动"},
      {"_check_update", "检查更新"},
      {"_password", "修改密码"},
      {"_logout", "退出登录"}}),
};

// emplace keeps the first entry, so a kind listed in two menus belongs to the earlier one.
std::map<std::string, std::string> build_kind_to_menu(const std::vector<NavMenu>& menus) {
  std::map<std::string, std::string> out;
  for (const auto& m : menus)
    for (const auto& i : m.items) out.emplace(i.kind, m.id);
  return out;
}

// A snapshot taken at start-up: changing NAV_MENUS later does not update it, and it must stay
// below that table.
std::map<std::string, std::string> KIND_TO_MENU = build_kind_to_menu(NAV_MENUS);

namespace {


// A value read as a whole number the way the flag column is stored: 0/1,
// true/false or their text; anything unreadable counts as 0.
long long whole_number(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  // The fraction is cut off, so 0.5 reads as 0 and the flag counts as unset.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    std::string s = text::strip(v.get_ref<const std::string&>());
    bool neg = !s.empty() && s[0] == '-';
    std::string digits = neg ? s.substr(1) : s;
    // Up to 18 digits always fit a long long, so stoll below cannot overflow; longer texts read as
    // 0.
    if (!text::is_ascii_digits(digits) || digits.size() > 18) return 0;
    long long n = std::stoll(digits);
    return neg ? -n : n;
  }
  return 0;
}

}  // namespace

// Anything but an object returns the plain UserAccess defaults, and a missing or empty role keeps
// the default role. The role is compared as exact text, so "Admin" does not make an administrator.
UserAccess user_access(const json& user) {
  UserAccess a;
  if (!user.is_object()) return a;
  auto role = user.find("role");
  if (role != user.end() && role->is_string() && !role->get_ref<const std::string&>().empty())
    a.role = role->get<std::string>();
  a.can_write = a.role != "viewer";
  a.is_admin = a.role == "admin";
  // A missing flag is read as 0; going through whole_number lets 1, true and "1" all grant the
  // right.
  a.can_portal_finance = whole_number(user.value("is_reimburse_clerk", json(0))) != 0;
  a.has_portal_pin = truthy(user.value("has_portal_pin", json(false)));
  return a;
}

// dropped gathers every hidden kind, first from the rights and then from skipped admin menus. A
// staff user without the finance right loses ledger and reimburse from the assistant's items and
// cards, and the whole system menu.
MenuSet menus_for(const UserAccess& access, bool yibao_on, const std::vector<NavMenu>& table,
                  const std::map<std::string, std::string>& kind_to_menu) {
  std::set<std::string> dropped;
  if (!access.can_portal_finance) dropped.insert({"ledger", "reimburse"});
  if (!yibao_on) dropped.insert("yibao_check");

  MenuSet out;
  for (const auto& row : table) {
    if (row.admin_only && !access.is_admin) {
      // The kinds of a skipped menu are recorded too, or the map below would still lead to its
      // pages.
      for (const auto& i : row.items) dropped.insert(i.kind);
      continue;
    }
    // Works on a copy, so the shared table stays whole for the next user.
    NavMenu m = row;
    // Only this menu is thinned out item by item; a kind dropped by a right but listed in another
    // menu would stay visible there.
    if (m.id == "assistant") {
      std::erase_if(m.items, [&](const NavItem& i) { return dropped.count(i.kind) > 0; });
      std::erase_if(m.cards, [&](const FeatureCard& c) { return dropped.count(c.kind) > 0; });
    }
    out.menus.push_back(std::move(m));
  }
  // Runs after the loop because dropped is complete only once all the admin menus have been seen.
  for (const auto& [kind, menu] : kind_to_menu)
    if (!dropped.count(kind)) out.kind_to_menu.emplace(kind, menu);
  return out;
}

// The pointer leads into menus, so it must not outlive that vector or a change to it.
const NavMenu* find_menu(const std::vector<NavMenu>& menus, const std::string& id) {
  for (const auto& m : menus)
    if (m.id == id) return &m;
  return nullptr;
}

// Flags left out at the end of an entry keep the PageInfo defaults. The autostart text is put
// together while the table is built, so it stays fixed for the run.
const std::map<std::string, PageInfo> PAGE_TABLE = {
    {"op_logs", {"操作日志", "仅管理员可查；记录登录与增删改导入导出", true}},
    {"users", {"账号权限", "管理员 / 录入员 / 只读；只读账号不可写入且敏感字段脱敏", true}},
    {"visits", {"巡查记录", "登记巡查；可关联户籍户或居民"}},
    {"buildings", {"楼栋视图", "按楼栋 → 单元 → 室号浏览，双击户籍户打开一户一档"}},
    {"change_logs", {"变更历史", "迁入迁出、关系变更、字段修改留痕"}},
    {"dashboard", {"数据看板", "点数字进入居民/户籍/专项等明细列表"}},
    {"screen", {"统计大屏", "全屏投屏用；人口、专项、趋势、网格热力"}},
    {"duplicates", {"智能查重", "身份证完全相同、同名同生日、同名同手机尾号、同址不同户同名"}},
    {"checkup", {"数据质检", "缺户主、空身份证、人户分离未填住址、专项未关联等"}},
    {"workbench", {"工作台", "数据概况、待办中心与通知；点数字/事项直接进入对应业务"}},
    {"todos", {"待办中心", "待办已并入工作台"}},
    {"notices", {"通知公告", "村委内部通知公告；手机端可同步查看"}},
    {"reports", {"报表中心", "专项报表一键导出；人口结构季报/年报（按楼栋或网格）"}},
    {"recycle", {"回收站", "软删除的居民/户籍户可恢复；彻底删除仅管理员"}},
    {"grids", {"网格管理", "按楼栋划分网格；显示巡查覆盖率与未办结调解"}},
    {"disputes", {"调解诉求", "矛盾调解 / 诉求反映台账，可关联户籍户与网格"}},
    {"security", {"安全备份", "修改密码、库加密、登录令牌、加密备份 / 恢复 / 清空数据库", true}},
    {"village", {"村名设置", "设置本村名称与村情介绍，显示在登录页、侧栏与工作台", true}},
    {"update_log", {"更新记录", "查看本客户端各版本功能更新说明，并可检查在线更新", true}},
    {"theme", {"界面风格", "自由选择界面风格，应用后自动重启客户端"}},
    {"autostart", {"开机启动", platform::session_start_words() + "自动打开岚禾系统，本机接口随之启动，供其它电脑/手机连接"}},
    {"farm_subsidy", {"种田补贴助手", "种田补贴助手：按组填种植人、拆分耕地、稻作全种（方案对齐岚禾助手网站）"}},
    {"ledger", {"岚禾账本", "岚禾账本：记收入/支出，看资金结余与流水；可按月筛选导出"}},
    {"reimburse", {"村账报账登记", "村账报账：待报账→已开票→已统计→已报账→已支付；支持组合开票"}},
    {"docs", {"文书", "证明开具（居住、情况说明等）与起草存稿，可打印留存；模板可预览并改样式"}},
    {"cert_archive", {"证件归档", "归档身份证、户口本等证件照片；人员卡片可点击查看"}},
    {"head_card", {"一卡通", "一卡通：每位居民均可登记银行账号；可从居民批量同步"}},
    {"yibao_check",
     {"湘医保核对",
      "湘医保半自动核对：内嵌登录 → 加载名单 → 开始自动查询，逐人填身份证、查询并收录", false,
      true}},
    {"assistant_home", {"岚禾助手", "点选下方功能卡片进入对应业务", false, false, true}},
};

// Null for kinds without an entry, such as "residents", so callers have to check. Other pointers
// stay valid, as the table is constant.
const PageInfo* page_info(const std::string& kind) {
  auto it = PAGE_TABLE.find(kind);
  return it == PAGE_TABLE.end() ? nullptr : &it->second;
}

OrgBrand org_brand(const json& org) {
  // A missing key, a value that is not a string and a blank text all come out empty, which is what
  // moves org_brand on to its next choice.
  auto trimmed = [&](const char* key) {
    if (!org.is_object()) return std::string();
    auto it = org.find(key);
    return it != org.end() && it->is_string() ? text::strip(it->get_ref<const std::string&>()) : std::string();
  };
  OrgBrand b;
  b.title = trimmed("display_title");
  if (b.title.empty()) b.title = trimmed("village_name");
  if (b.title.empty()) b.title = "岚禾系统";
  b.subtitle = trimmed("subtitle");
  if (b.subtitle.empty()) b.subtitle = "数字乡村 · 智治";
  // Avoids naming the product twice: "东村" becomes "东村 · 岚禾系统", while the default title stands
  // alone.
  b.window_title = b.title == "岚禾系统" ? b.title : b.title + " · 岚禾系统";
  return b;
}

std::optional<CardFlow> card_flow(std::optional<int> grid_w, std::optional<int> page_w, int cards) {
  // Turning away zero cards keeps columns at 1 or more, and so the division for card_width away
  // from zero.
  if (!grid_w || cards <= 0) return std::nullopt;
  int w = *grid_w;
  // A grid narrower than 80 px is not measured by its own width; the page width less 40 is used,
  // and without one there is no layout yet.
  if (w < 80) {
    if (!page_w) return std::nullopt;
    w = std::max(*page_w - 40, CARD_MIN_W);
  }
  CardFlow f;
  f.width = w;
  // Adding one gap to the width accounts for n columns having only n - 1 gaps between them. There
  // is at least one column and never more columns than cards.
  f.columns = std::min(std::max(1, (w + CARD_GAP) / (CARD_MIN_W + CARD_GAP)), cards);
  // Here the outer edges count as well, so n columns share the width less n + 1 gaps.
  f.card_width = std::clamp((w - CARD_GAP * (f.columns + 1)) / f.columns, CARD_MIN_W, CARD_MAX_W);
  return f;
}

bool card_flow_changed(const std::optional<CardFlow>& last, const CardFlow& next) {
  if (!last) return true;
  // Width changes under 6 px are ignored to spare a new layout: 800 to 805 is no change, 800 to
  // 806 is. A different column count always is.
  return last->columns != next.columns || std::abs(last->width - next.width) >= 6;
}

}  // namespace velso::client
