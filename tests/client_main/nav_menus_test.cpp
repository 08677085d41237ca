// The navigation tables and the rules that pick what one user sees, without widgets.
#include <QtTest>

#include <set>

#include <nlohmann/json.hpp>

#include "client/core/nav_menus.hpp"
#include "client/core/tab_defs.hpp"
#include "tests/client/qt_env.hpp"

namespace vc = velso::client;
using velso::json;

namespace {

// Both overloads read the bytes as UTF-8. Comparing as QString lets QCOMPARE print the Chinese
// text of both sides when a row fails.
QString q(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a zero byte, so the length is passed along with the pointer.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Table order is kept, so comparing the result checks the order of the menus as well as which ones
// are there.
QStringList menu_ids(const std::vector<vc::NavMenu>& menus) {
  QStringList out;
  for (const auto& m : menus) out << q(m.id);
  return out;
}

// A null menu gives an empty list, so a menu that find_menu() does not find shows up as a failed
// comparison instead of a crash.
QStringList item_kinds(const vc::NavMenu* m) {
  QStringList out;
  if (m)
    for (const auto& i : m->items) out << q(i.kind);
  return out;
}

QStringList card_kinds(const vc::NavMenu* m) {
  QStringList out;
  if (m)
    for (const auto& c : m->cards) out << q(c.kind);
  return out;
}

// Collects kinds in TAB_DEFS order. A group name that matches nothing gives an empty list.
QStringList list_kinds_of_group(std::string_view group) {
  QStringList out;
  for (const auto& d : vc::TAB_DEFS)
    if (d.group == group) out << q(d.kind);
  return out;
}

}  // namespace

// QtTest runs the private slots in the order declared. A slot whose name ends in _data fills the
// rows, and the slot without the suffix then runs once per row.
class NavMenusTest : public QObject {
  Q_OBJECT

 private slots:
  void menus_per_user_data();
  void menus_per_user();
  void kind_to_menu_drops_what_cannot_open();
  void user_access_flags_data();
  void user_access_flags();
  void roles();
  void list_menus_follow_tab_defs();
  void every_page_has_a_header();
  void org_brand_data();
  void org_brand();
  void card_flow_data();
  void card_flow();
  void card_flow_changed();
};

// Each row holds the user record as JSON text, the yibao switch, and the expected menus, assistant
// items and assistant cards.
void NavMenusTest::menus_per_user_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<bool>("yibao");
  QTest::addColumn<QStringList>("menus");
  QTest::addColumn<QStringList>("assistant");  // items after 功能中心
  QTest::addColumn<QStringList>("cards");

  // The two lists differ in "system" alone, which the admin rows expect and the others do not.
  const QStringList seven{"office", "hukou", "cunqing", "civil", "assistant", "analytics", "personal"};
  const QStringList eight{"office", "hukou", "cunqing", "civil", "assistant", "analytics", "system", "personal"};
  // Items and cards hold the same kinds in different orders: docs is fourth among the items but
  // second among the cards. Keep the two lists apart when adding a kind.
  const QStringList plain_items{"farm_subsidy", "head_card", "yibao_check", "docs", "cert_archive"};
  const QStringList plain_cards{"farm_subsidy", "docs", "head_card", "yibao_check", "cert_archive"};
  const QStringList clerk_items{"farm_subsidy", "ledger", "reimburse", "head_card", "yibao_check", "docs",
                                "cert_archive"};
  const QStringList clerk_cards{"farm_subsidy", "ledger", "reimburse", "docs", "head_card", "yibao_check",
                                "cert_archive"};

  QTest::newRow("viewer") << R"({"role":"viewer"})" << true << seven << plain_items << plain_cards;
  QTest::newRow("staff") << R"({"role":"staff"})" << true << seven << plain_items << plain_cards;
  // Viewer and staff expect the same lists here, so this row shows that a missing role gives no
  // admin menu. That the role really becomes "staff" is checked in user_access_flags().
  QTest::newRow("role missing is staff") << R"({})" << true << seven << plain_items << plain_cards;
  QTest::newRow("role empty is staff") << R"({"role":""})" << true << seven << plain_items << plain_cards;
  QTest::newRow("admin") << R"({"role":"admin"})" << true << eight << plain_items << plain_cards;
  QTest::newRow("staff clerk") << R"({"role":"staff","is_reimburse_clerk":true})" << true << seven << clerk_items
                               << clerk_cards;
  // The clerk flag may arrive as the text "1", and it adds ledger and reimburse even for a viewer.
  QTest::newRow("viewer clerk as text") << R"({"role":"viewer","is_reimburse_clerk":"1"})" << true << seven
                                        << clerk_items << clerk_cards;
  // With the yibao switch off, yibao_check leaves both items and cards, whatever the role. The
  // other kinds keep their order.
  QTest::newRow("admin clerk win7")
      << R"({"role":"admin","is_reimburse_clerk":1})" << false << eight
      << QStringList{"farm_subsidy", "ledger", "reimburse", "head_card", "docs", "cert_archive"}
      << QStringList{"farm_subsidy", "ledger", "reimburse", "docs", "head_card", "cert_archive"};
  QTest::newRow("staff win7") << R"({"role":"staff"})" << false << seven
                              << QStringList{"farm_subsidy", "head_card", "docs", "cert_archive"}
                              << QStringList{"farm_subsidy", "docs", "head_card", "cert_archive"};
}

// Follows the whole path: JSON text to user_access(), its flags to menus_for(), then the trimmed
// set. The closing count of 8 on the shared table is assistant_home plus the seven clerk items, so
// trimming has to work on a copy.
void NavMenusTest::menus_per_user() {
  QFETCH(QString, user);
  QFETCH(bool, yibao);
  QFETCH(QStringList, menus);
  QFETCH(QStringList, assistant);
  QFETCH(QStringList, cards);
  vc::MenuSet set = vc::menus_for(vc::user_access(json::parse(user.toStdString())), yibao);
  QCOMPARE(menu_ids(set.menus), menus);
  const vc::NavMenu* a = vc::find_menu(set.menus, "assistant");
  // QVERIFY leaves the function on failure, so the menu is known to be non-null in the comparisons
  // below.
  QVERIFY(a && a->card_home);
  // The rows leave out assistant_home because it comes first for each user; it is put back here.
  QCOMPARE(item_kinds(a), QStringList{"assistant_home"} + assistant);
  QCOMPARE(card_kinds(a), cards);
  // The other menus are never trimmed.
  for (const auto& m : set.menus)
    if (m.id != "assistant") QCOMPARE(item_kinds(&m), item_kinds(vc::find_menu(vc::NAV_MENUS, m.id)));
  // The shared table is left as it was.
  QCOMPARE(item_kinds(vc::find_menu(vc::NAV_MENUS, "assistant")).size(), 8);
}

void NavMenusTest::kind_to_menu_drops_what_cannot_open() {
  // Every item of the table maps to its own menu; todos belongs to none.
  for (const auto& m : vc::NAV_MENUS)
    for (const auto& i : m.items) QCOMPARE(q(vc::KIND_TO_MENU.at(i.kind)), q(m.id));
  QVERIFY(!vc::KIND_TO_MENU.count("todos"));
  // One term per menu, 49 in all. Together with the loop above, this rules out a kind listed in
  // two menus and a map entry that no item backs. Adding an item to a menu means raising its term.
  QCOMPARE(vc::KIND_TO_MENU.size(), size_t(7 + 6 + 5 + 8 + 8 + 5 + 5 + 5));

  // A staff user without the clerk flag loses ledger and reimburse, the switch being off removes
  // yibao_check, and the other five go with the system menu.
  auto staff = vc::menus_for(vc::user_access(json{{"role", "staff"}}), false).kind_to_menu;
  for (const char* gone : {"ledger", "reimburse", "yibao_check", "op_logs", "users", "security", "village",
                           "update_log"})
    QVERIFY2(!staff.count(gone), gone);
  QCOMPARE(q(staff.at("farm_subsidy")), QString("assistant"));
  QCOMPARE(q(staff.at("_password")), QString("personal"));

  // An admin who is also a clerk, with yibao on, has nothing filtered out, so the map must equal
  // the full one.
  auto admin =
      vc::menus_for(vc::user_access(json{{"role", "admin"}, {"is_reimburse_clerk", 1}}), true).kind_to_menu;
  QCOMPARE(admin, vc::KIND_TO_MENU);

  // An edited map (todos added to office by an add-on) is filtered the same way.
  auto edited = vc::KIND_TO_MENU;
  // This is a copy, so the shared map stays as the other tests expect it.
  edited["todos"] = "office";
  auto viewer = vc::menus_for(vc::user_access(json{{"role", "viewer"}}), true, vc::NAV_MENUS, edited).kind_to_menu;
  QCOMPARE(q(viewer.at("todos")), QString("office"));
}

// The user column holds raw JSON so that odd shapes such as null, arrays and text flags reach
// user_access() as a server could send them.
void NavMenusTest::user_access_flags_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("role");
  QTest::addColumn<bool>("can_write");
  QTest::addColumn<bool>("is_admin");
  QTest::addColumn<bool>("clerk");
  QTest::addColumn<bool>("pin");
  // Viewer is the one row here that may not write; a missing or null role falls back to staff, who
  // may.
  QTest::newRow("viewer") << R"({"role":"viewer"})" << "viewer" << false << false << false << false;
  QTest::newRow("admin") << R"({"role":"admin"})" << "admin" << true << true << false << false;
  QTest::newRow("null role") << R"({"role":null})" << "staff" << true << false << false << false;
  // A value that is not an object is read like an empty record instead of raising an error.
  QTest::newRow("not an object") << R"([1,2])" << "staff" << true << false << false << false;
  QTest::newRow("clerk 1") << R"({"is_reimburse_clerk":1})" << "staff" << true << false << true << false;
  // Any non-zero number tested counts as set, so 2 gives the same flags as 1.
  QTest::newRow("clerk 2") << R"({"is_reimburse_clerk":2})" << "staff" << true << false << true << false;
  QTest::newRow("clerk 0") << R"({"is_reimburse_clerk":0})" << "staff" << true << false << false << false;
  QTest::newRow("clerk false") << R"({"is_reimburse_clerk":false})" << "staff" << true << false << false << false;
  // Text is not judged by being non-empty: "0" and "yes" both mean no, while "1" means yes in the
  // menu rows above.
  QTest::newRow("clerk text 0") << R"({"is_reimburse_clerk":"0"})" << "staff" << true << false << false << false;
  QTest::newRow("clerk text word") << R"({"is_reimburse_clerk":"yes"})" << "staff" << true << false << false
                                   << false;
  QTest::newRow("clerk null") << R"({"is_reimburse_clerk":null})" << "staff" << true << false << false << false;
  QTest::newRow("pin true") << R"({"has_portal_pin":true})" << "staff" << true << false << false << true;
  QTest::newRow("pin 0") << R"({"has_portal_pin":0})" << "staff" << true << false << false << false;
}

void NavMenusTest::user_access_flags() {
  QFETCH(QString, user);
  QFETCH(QString, role);
  QFETCH(bool, can_write);
  QFETCH(bool, is_admin);
  QFETCH(bool, clerk);
  QFETCH(bool, pin);
  vc::UserAccess a = vc::user_access(json::parse(user.toStdString()));
  QCOMPARE(q(a.role), role);
  QCOMPARE(a.can_write, can_write);
  QCOMPARE(a.is_admin, is_admin);
  // The record's is_reimburse_clerk field comes out as can_portal_finance.
  QCOMPARE(a.can_portal_finance, clerk);
  QCOMPARE(a.has_portal_pin, pin);
}

void NavMenusTest::roles() {
  QCOMPARE(vc::ROLE_CHOICES.size(), size_t(3));
  // Each choice is a pair of the shown label and the stored role. ROLE_CN maps role to label, and
  // ROLE_EN maps label back to role.
  QCOMPARE(q(vc::ROLE_CHOICES[0].first), QString("管理员"));
  QCOMPARE(q(vc::ROLE_CHOICES[2].second), QString("viewer"));
  QCOMPARE(q(vc::ROLE_CN.at("staff")), QString("录入员"));
  QCOMPARE(q(vc::ROLE_EN.at("只读")), QString("viewer"));
}

// The comparisons cover order too, so moving an entry in TAB_DEFS means moving it in its menu. In
// the title loop, a kind without a tab definition is skipped.
void NavMenusTest::list_menus_follow_tab_defs() {
  QCOMPARE(item_kinds(vc::find_menu(vc::NAV_MENUS, "hukou")), list_kinds_of_group("户籍信息"));
  QCOMPARE(item_kinds(vc::find_menu(vc::NAV_MENUS, "cunqing")), list_kinds_of_group("村情管理") + QStringList{"grids"});
  QCOMPARE(item_kinds(vc::find_menu(vc::NAV_MENUS, "civil")), list_kinds_of_group("民政救助"));
  // Tab titles of list kinds are their list titles.
  for (const char* id : {"hukou", "cunqing", "civil"})
    for (const auto& i : vc::find_menu(vc::NAV_MENUS, id)->items)
      if (const auto* d = vc::find_tab_def(i.kind)) QCOMPARE(q(i.title), q(d->title));
}

void NavMenusTest::every_page_has_a_header() {
  // Every page a menu opens has header texts from TAB_DEFS or the page table;
  // the two dialog kinds have none.
  for (const auto& m : vc::NAV_MENUS)
    for (const auto& i : m.items) {
      // A leading underscore marks a kind that opens a dialog, such as _password, so it must have
      // no page entry.
      if (i.kind[0] == '_') {
        QVERIFY(!vc::page_info(i.kind));
        continue;
      }
      // Either source is enough. The kind is passed as the message so that a failure names the
      // page.
      QVERIFY2(vc::find_tab_def(i.kind) || vc::page_info(i.kind), i.kind.c_str());
      if (const auto* info = vc::page_info(i.kind)) QVERIFY(!info->title.empty());
    }
  std::set<std::string> admin_only;
  for (const auto& [kind, info] : vc::PAGE_TABLE)
    if (info.admin_only) admin_only.insert(kind);
  // A std::set sorts its entries, so the order written here does not matter. The extra parentheses
  // stop the macro from splitting the braces at their commas.
  QCOMPARE(admin_only, (std::set<std::string>{"op_logs", "users", "security", "village", "update_log"}));
  QVERIFY(vc::page_info("yibao_check")->needs_yibao);
  QVERIFY(vc::page_info("assistant_home")->transparent);
  QCOMPARE(q(vc::page_info("todos")->title), QString("待办中心"));
}

void NavMenusTest::org_brand_data() {
  QTest::addColumn<QString>("org");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("subtitle");
  QTest::addColumn<QString>("window");
  // The display title wins over the village name, and the window title adds the system name after
  // it.
  QTest::newRow("display title") << R"({"display_title":"青山村","village_name":"别名"})" << "青山村"
                                 << "数字乡村 · 智治"
                                 << "青山村 · 岚禾系统";
  // A display title of blanks counts as missing, so the village name is used. Name and subtitle
  // are both trimmed.
  QTest::newRow("village name, trimmed") << R"({"display_title":"  ","village_name":" 绿水村 ","subtitle":" 一村一档 "})"
                                         << "绿水村"
                                         << "一村一档"
                                         << "绿水村 · 岚禾系统";
  QTest::newRow("empty profile") << R"({})" << "岚禾系统" << "数字乡村 · 智治" << "岚禾系统";
  QTest::newRow("not an object") << R"(null)" << "岚禾系统" << "数字乡村 · 智治" << "岚禾系统";
  // When the title already equals the system name, the window title does not repeat it.
  QTest::newRow("title is the system name") << R"({"display_title":"岚禾系统"})" << "岚禾系统" << "数字乡村 · 智治"
                                            << "岚禾系统";
  // The number 12 is not turned into text; it is passed over like a missing title.
  QTest::newRow("numbers ignored") << R"({"display_title":12,"village_name":"东村"})" << "东村" << "数字乡村 · 智治"
                                   << "东村 · 岚禾系统";
}

void NavMenusTest::org_brand() {
  QFETCH(QString, org);
  QFETCH(QString, title);
  QFETCH(QString, subtitle);
  QFETCH(QString, window);
  vc::OrgBrand b = vc::org_brand(json::parse(org.toStdString()));
  QCOMPARE(q(b.title), title);
  QCOMPARE(q(b.subtitle), subtitle);
  QCOMPARE(q(b.window_title), window);
}

void NavMenusTest::card_flow_data() {
  QTest::addColumn<int>("grid");  // -1: cannot be read
  QTest::addColumn<int>("page");  // -1: cannot be read
  QTest::addColumn<int>("cards");
  QTest::addColumn<int>("columns");  // 0: nothing happens
  QTest::addColumn<int>("width");
  // Four cards of 232 take 928 of the 1000 px, which leaves 72 for the space around them.
  QTest::newRow("1000 px: 4 of 232") << 1000 << -1 << 7 << 4 << 232;
  QTest::newRow("470 px: 2 held at 220") << 470 << -1 << 7 << 2 << 220;
  // There is room for more columns, but the count stops at the number of cards. Card widths stay
  // between 220 and 320.
  QTest::newRow("wide: bounded by the cards") << 2000 << -1 << 7 << 7 << 269;
  QTest::newRow("very wide: held at 320") << 3000 << -1 << 7 << 7 << 320;
  QTest::newRow("three cards") << 1000 << -1 << 3 << 3 << 314;
  QTest::newRow("narrow: one column") << 200 << -1 << 7 << 1 << 220;
  // A grid of 60 px is taken as not laid out yet, so the page is used: 1040 less 40 is 1000,
  // giving the same result as the first row. A grid of 200 px is still believed.
  QTest::newRow("grid not laid out: page less 40") << 60 << 1040 << 7 << 4 << 232;
  QTest::newRow("grid not laid out, small page: 220") << 0 << 100 << 7 << 1 << 220;
  QTest::newRow("grid not laid out, no page width") << 60 << -1 << 7 << 0 << 0;
  // An unreadable grid stops the calculation even though the page width is known; the page stands
  // in for a grid that is too small, not for a missing one.
  QTest::newRow("no grid width") << -1 << 1000 << 7 << 0 << 0;
  QTest::newRow("no cards") << 1000 << -1 << 0 << 0 << 0;
}

void NavMenusTest::card_flow() {
  QFETCH(int, grid);
  QFETCH(int, page);
  QFETCH(int, cards);
  QFETCH(int, columns);
  QFETCH(int, width);
  // Negative numbers stand for a width that cannot be read. Zero is passed on as a real width.
  auto opt = [](int v) { return v < 0 ? std::nullopt : std::optional<int>(v); };
  auto f = vc::card_flow(opt(grid), opt(page), cards);
  if (columns == 0) {
    QVERIFY(!f);
    return;
  }
  QVERIFY(f);
  QCOMPARE(f->columns, columns);
  QCOMPARE(f->card_width, width);
}

void NavMenusTest::card_flow_changed() {
  // Seven cards and these widths give a result each time, so the optional can be unwrapped
  // directly.
  auto at = [](int w) { return *vc::card_flow(w, std::nullopt, 7); };
  // With no earlier flow, any flow counts as a change, so a first layout gets applied.
  QVERIFY(vc::card_flow_changed(std::nullopt, at(1000)));
  // Small shifts are ignored: from 1000 px, five px either way is no change, while six is.
  QVERIFY(!vc::card_flow_changed(at(1000), at(1005)));
  QVERIFY(!vc::card_flow_changed(at(1000), at(995)));
  QVERIFY(vc::card_flow_changed(at(1000), at(1006)));
  QVERIFY(vc::card_flow_changed(at(1000), at(1200)));  // 4 -> 5 columns
}

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it.
VELSO_QTEST_APPLESS_MAIN(NavMenusTest)
#include "nav_menus_test.moc"
