// One sequence of writes across the modules sent to a server on SQLite and
// to one on MariaDB; every reply, and then every list, detail, export and
// report, compared between the two (row ids and time stamps aside).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using velso::json;
using namespace velso;
using namespace velso::test;

namespace {

// The same record's id on each side.
struct Ids {
  // Zero means no id: create() returns it for a side whose reply carries none.
  long long lite = 0, maria = 0;
};

// The match is on the key's name alone, so "household_id" is left out while "id_card" and
// "household_no" are still compared. Tokens go too, since each server issues its own. A key
// matched here is dropped without a look at its value, so a difference in it does not show.
bool is_id_key(const std::string& k) {
  return k == "id" || k.ends_with("_id") || k.ends_with("_ids") || k == "token" || k == "unlock_token";
}

// What both sides must agree on: ids left out, time stamps (in texts too) masked.
json comparable(const json& v) {
  // Needs a date and a time together, seconds optional: "2026-03-10 09:00:00" and
  // "2026-03-10T09:00" both become "<stamp>", while a bare date such as "2026-03-05" stays and has
  // to agree.
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2})?)");
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, x] : v.items())
      if (!is_id_key(k)) out[k] = comparable(x);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& x : v) out.push_back(comparable(x));
    return out;
  }
  if (v.is_string()) return std::regex_replace(v.get<std::string>(), stamp, "<stamp>");
  // Numbers, booleans and nulls pass unchanged, so an amount rounded differently on one side shows
  // up as a difference.
  return v;
}

// A workbook as its sheets' cell texts.
json cells_of(const std::string& bytes) {
  // Sheets are keyed by name, so their order in the book is not compared, while rows and cells are
  // arrays and must stand in the same places. Only the cell text is taken; styles and the bytes of
  // the file itself play no part.
  json out = json::object();
  for (const auto& sheet : xlsx::read_book(bytes).sheets) {
    json rows = json::array();
    for (const auto& row : sheet.rows) {
      json cells = json::array();
      for (const auto& cell : row) cells.push_back(cell.text);
      rows.push_back(std::move(cells));
    }
    out[sheet.name] = std::move(rows);
  }
  return out;
}

// The path with its non-ASCII bytes percent-encoded (the paths here hold no
// other byte that needs it).
std::string enc(const std::string& path) {
  std::string out;
  // Room for "%", two hex digits and the closing zero.
  char hex[4];
  // The byte has to be unsigned: as a signed char a UTF-8 lead byte would be negative, pass the
  // test below as ASCII and go out unencoded. 张, for example, is E5 BC A0 and becomes "%E5%BC%A0".
  for (unsigned char ch : path) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
      continue;
    }
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    out += hex;
  }
  return out;
}

// Holds one server per database and puts every step to SQLite first, then to MariaDB, so both go
// through the same history. Differences are recorded with non-fatal checks: the run goes on after
// one, and a write that went differently can make later reads differ as well.
class Pair {
 public:
  // A server with the tokens used against it. The admin token is there from construction; clerk
  // and unlock stay empty until clerk_session() has run, so requests sent as the clerk have to
  // come after it.
  struct Side {
    TestServer server;
    std::string admin, clerk, unlock;
    explicit Side(Backend b) : server(b) { admin = server.admin_token(); }
  };

  Pair() : lite_(Backend::sqlite), maria_(Backend::mysql) {}

  // A request to both sides; "{0}", "{1}" … in the path and in the body's
  // texts stand for ids (a text that is only "{n}" becomes the number).
  // The statuses and replies must agree; the SQLite side's reply is returned.
  json send(const std::string& method, const std::string& path, const json& body = nullptr,
            const std::vector<Ids>& ids = {}, bool as_clerk = false) {
    // The flag before as_clerk picks which half of each Ids fills the placeholders: false for
    // SQLite, true for MariaDB.
    Reply a = on(lite_, method, path, body, ids, false, as_clerk);
    Reply b = on(maria_, method, path, body, ids, true, as_clerk);
    expect_alike(method + " " + path, a, b);
    // Refusals are allowed, since some requests repeat a number or a name on purpose; only a
    // server error fails here. Checking one side is enough because expect_alike() has already
    // compared the statuses.
    EXPECT_LT(a.status, 500) << method << " " << path << " " << a.raw;
    last_status_ = a.status;
    compared_bytes_ += a.raw.size();
    return a.body;
  }
  int last_status() const { return last_status_; }
  size_t compared_bytes() const { return compared_bytes_; }
  // Unlike send(), this insists on status 200. It returns both new ids, which later requests pass
  // as placeholders because the two databases need not have given the same number.
  Ids create(const std::string& path, const json& body, const std::vector<Ids>& ids = {}) {
    Reply a = on(lite_, "POST", path, body, ids, false, false);
    Reply b = on(maria_, "POST", path, body, ids, true, false);
    expect_alike("POST " + path, a, b);
    EXPECT_EQ(a.status, 200) << path << " " << a.raw;
    // value() throws on anything but an object, so an error reply of another form gives id 0 here
    // and the failed checks above tell the story.
    auto id = [](const Reply& r) { return r.body.is_object() ? r.body.value("id", 0LL) : 0LL; };
    return {id(a), id(b)};
  }
  // The ids at a JSON pointer of a GET reply on each side.
  Ids id_at(const std::string& path, const std::string& pointer) {
    // For records whose ids no create() call returned, such as imported plots. The path is encoded
    // but not searched for placeholders, and at() throws when the pointer finds nothing, which
    // ends the test. The replies themselves are not compared.
    auto get = [&](Side& s) { return s.server.client().get(enc(path), s.admin).body.at(json::json_pointer(pointer)); };
    return {get(lite_).get<long long>(), get(maria_).get<long long>()};
  }
  // The path goes out as written, with neither enc() nor placeholders applied, so it has to be
  // plain ASCII.
  void upload_both(const std::string& path, const std::string& bytes, const std::string& name) {
    Reply a = upload(lite_.server.client(), path, bytes, lite_.admin, name);
    Reply b = upload(maria_.server.client(), path, bytes, maria_.admin, name);
    expect_alike("upload " + path, a, b);
    EXPECT_EQ(a.status, 200) << path << " " << a.raw;
  }
  // Logs the user in on both sides, then trades the PIN for the unlock token that on() sends along
  // as X-Portal-Unlock. The account must already exist on both, with portal_pin "1234".
  void clerk_session(const std::string& user, const std::string& password) {
    for (Side* s : {&lite_, &maria_}) {
      s->clerk = s->server.login(user, password);
      auto r = s->server.client().post("/api/portal/auth/unlock", {{"pin", "1234"}}, s->clerk);
      EXPECT_EQ(r.status, 200) << r.raw;
      s->unlock = r.body.value("unlock_token", "");
    }
  }

 private:
  // Replaces every "{n}" in the text, braces included (hence the + 2). With ids 7 and 9,
  // "/api/households/{0}/merge-preview?from_hid={1}" becomes
  // "/api/households/7/merge-preview?from_hid=9". The search restarts from the front each time and
  // still ends, because an id put in holds only digits and no new placeholder.
  static std::string filled(std::string s, const std::vector<long long>& ids) {
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t at; (at = s.find("{" + std::to_string(i) + "}")) != std::string::npos;)
        s.replace(at, std::to_string(i).size() + 2, std::to_string(ids[i]));
    return s;
  }
  // Builds a new value instead of changing the body, because the same body is filled a second time
  // with the other side's ids.
  static json filled(const json& v, const std::vector<long long>& ids) {
    if (v.is_object()) {
      json out = json::object();
      for (const auto& [k, x] : v.items()) out[k] = filled(x, ids);
      return out;
    }
    if (v.is_array()) {
      json out = json::array();
      for (const auto& x : v) out.push_back(filled(x, ids));
      return out;
    }
    if (v.is_string()) {
      // A text that is nothing but a placeholder has to turn into a JSON number: with id 7, "{0}"
      // becomes 7 and not "7". Any other text keeps its type and has the digits put inside it.
      const std::string s = v.get<std::string>();
      for (size_t i = 0; i < ids.size(); ++i)
        if (s == "{" + std::to_string(i) + "}") return ids[i];
      return filled(s, ids);
    }
    return v;
  }

  Reply on(Side& s, const std::string& method, const std::string& path, const json& body, const std::vector<Ids>& ids,
           bool maria, bool as_clerk) {
    // Cuts the pairs down to this side's ids, in the same order, so that "{0}" means the same
    // record on both servers.
    std::vector<long long> mine;
    for (const auto& i : ids) mine.push_back(maria ? i.maria : i.lite);
    std::multimap<std::string, std::string> h = {{"Authorization", "Bearer " + (as_clerk ? s.clerk : s.admin)},
                                                 {"Content-Type", "application/json"}};
    if (as_clerk) h.emplace("X-Portal-Unlock", s.unlock);
    // A null body is sent as no body at all; dumping it would send the text "null".
    return s.server.client().send(method, enc(filled(path, mine)), body.is_null() ? "" : filled(body, mine).dump(), h);
  }

  // Brings both replies into one comparable form, chosen by the SQLite reply: cell texts for a
  // workbook, raw text where there is no JSON body, otherwise the JSON. The statuses are compared
  // apart from that, with the start of both raw replies in the message.
  static void expect_alike(const std::string& what, const Reply& a, const Reply& b) {
    EXPECT_EQ(a.status, b.status) << what << "\n sqlite: " << a.raw.substr(0, 400) << "\n mysql: " << b.raw.substr(0, 400);
    json x, y;
    if (a.content_type.find("spreadsheetml") != std::string::npos) {
      x = cells_of(a.raw);
      y = cells_of(b.raw);
    } else if (a.body.is_null()) {
      // A plain text such as a CSV export gets only its time stamps masked; ids inside it are not
      // left out and would have to agree.
      x = a.raw;
      y = b.raw;
    } else {
      x = a.body;
      y = b.body;
    }
    x = comparable(x);
    y = comparable(y);
    // The message holds a JSON patch that leads from the SQLite reply to the MariaDB one, so it
    // names just the differing paths. It is cut at 2000 characters to keep a long list readable.
    if (x != y) ADD_FAILURE() << what << " differs (sqlite → mysql): " << json::diff(x, y).dump().substr(0, 2000);
  }

  Side lite_, maria_;
  int last_status_ = 0;
  size_t compared_bytes_ = 0;
};

}  // namespace

TEST(Differential, TheSameWritesGiveTheSameRepliesOnBothDatabases) {
  if (!mysql_available()) GTEST_SKIP() << "no MariaDB test server (VELSO_TEST_MYSQL_*)";
  // 4 is the lowest cost bcrypt allows and keeps password hashing quick. The last argument 0
  // leaves a value already in the environment alone. It is set before the servers are built so
  // that it is in place for whatever they hash.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  // Fixed before the servers start. Bare dates are not masked by comparable(), so a day changing
  // between the two sides' requests would look like a difference between the databases.
  FixedClock clock("2026-03-10 09:00:00");
  Pair both;

  // ---- the village: groups, houses, households, residents and registers ----
  const Ids g1 = both.create("/api/groups", {{"name", "1组"}, {"code", "G1"}, {"sort_order", 1}, {"leader_name", "Ａ组长"}});
  const Ids g2 = both.create("/api/groups", {{"name", "2组"}, {"code", "g2"}});
  const Ids a = both.create("/api/houses", {{"building", "A栋"}, {"unit", "1"}, {"address", "幸福路1号"},
                                            {"lat", 28.12345678}, {"lng", 112.98765432}});
  const Ids b = both.create("/api/houses", {{"building", "b栋"}, {"address", "幸福路2号"}});
  const Ids hh1 = both.create("/api/households",
                              {{"house_id", "{0}"}, {"group_id", "{1}"}, {"household_no", "DX-001"}, {"head_name", "张三"},
                               {"land_area", 2.675}, {"is_dibao", true}, {"dibao_monthly_amount", 10.005},
                               {"dibao_category", "A类"}, {"dibao_start_date", "2025-01-01"}},
                              {a, g1});
  // "dx-001" differs from the first household's number only in case, and create() expects it to be
  // accepted: both databases have to treat them as two numbers. The full-width head name is there
  // for the search "ａｂｃ" further down.
  const Ids hh2 = both.create("/api/households",
                              {{"group_id", "{0}"}, {"household_no", "dx-001"}, {"head_name", "Ａｂｃ"},
                               {"land_area", 0.33333333}, {"is_tekun", true}, {"tekun_monthly_amount", "2.675"}},
                              {g1});
  // The number ends in a space, and a later check asks for "DX-002" without it. Databases can
  // differ on whether trailing spaces count in a comparison.
  const Ids hh3 = both.create("/api/households",
                              {{"group_id", "{0}"}, {"house_id", "{1}"}, {"household_no", "DX-002 "}, {"head_name", "李四"}},
                              {g2, b});
  // An exact repeat of the first number, so it goes through send(): the test asks only that both
  // sides answer it alike.
  both.send("POST", "/api/households", {{"household_no", "DX-001"}, {"head_name", "重号"}});
  const Ids hh4 = both.create("/api/households", {{"household_no", "DX-003"}, {"head_name", "待删"}});
  const Ids branch = both.create("/api/party-branches", {{"name", "第一支部"}, {"code", "B1"}, {"secretary_name", "李书记"}});

  const Ids r1 = both.create("/api/residents", {{"name", "张三"}, {"household_id", "{0}"}, {"id_card", "43010219800101123x"},
                                                {"relation", "户主"}, {"phone", "13800000001"}, {"is_veteran", true},
                                                {"veteran_military_type", "陆军"}},
                             {hh1});
  // One allowance is sent as a number and the other as a text, both ending on a half cent, so both
  // ways of reading an amount are compared.
  const Ids r2 = both.create("/api/residents",
                             {{"name", "王芳"}, {"household_id", "{0}"}, {"id_card", "430102198205021246"},
                              {"relation", "配偶"}, {"is_disabled", true}, {"disability_type", "肢体"},
                              {"disability_level", "二级"}, {"disability_nursing_amount", 1.005},
                              {"disability_living_amount", "0.125"}},
                             {hh1});
  const Ids r3 = both.create("/api/residents", {{"name", "张小明"}, {"household_id", "{0}"}, {"id_card", "430102201001011239"},
                                                {"relation", "子"}},
                             {hh1});
  const Ids r4 = both.create("/api/residents", {{"name", "Ａｂｃ"}, {"household_id", "{0}"}, {"relation", "户主"},
                                                {"id_card", "430102195001012224"}, {"ethnicity", "汉族"}},
                             {hh2});
  // 𠀀 lies beyond the Basic Multilingual Plane and takes four bytes in UTF-8; the name is stored
  // here and searched for again below.
  const Ids r5 = both.create("/api/residents", {{"name", "𠀀丽"}, {"household_id", "{0}"}, {"relation", "户主"},
                                                {"is_party_member", true}, {"party_branch_id", "{1}"},
                                                {"party_join_date", "2001-07-01"}},
                             {hh3, branch});
  // No household and no id card, so gender and birth date are given outright. The birthday is a
  // leap day, which 2026 does not have; on the fixed day this person is 86 (2026 - 1940, with
  // February past).
  both.create("/api/residents", {{"name", "无户"}, {"gender", "女"}, {"birth_date", "1940-02-29"}});
  // The first resident's id card again, now with a capital X where that one was sent with a small
  // one.
  both.send("POST", "/api/residents", {{"name", "重复证号"}, {"id_card", "43010219800101123X"}});
  both.create("/api/veterans", {{"resident_id", "{0}"}, {"military_type", "海军"}, {"service_status", "退役军人"}}, {r4});
  both.create("/api/dibao_households", {{"household_id", "{0}"}, {"head_name", "李四"}, {"monthly_amount", "99.995"}}, {hh3});
  const Ids r6 = both.create("/api/residents", {{"name", "钱七"}, {"household_id", "{0}"}, {"id_card", "430102196001011111"},
                                                {"relation", "父亲"}},
                             {hh3});
  both.create("/api/disabled_persons", {{"resident_id", "{0}"}, {"disability_level", "一级"}, {"nursing_amount", 0.125},
                                        {"living_amount", 10.005}},
              {r6});
  both.create("/api/only_children", {{"resident_id", "{0}"}}, {r3});

  // ---- office work: visits, notices, grids, disputes, one-card, benefits, rosters ----
  both.create("/api/visits", {{"household_id", "{0}"}, {"resident_id", "{1}"}, {"visit_date", "2026-03-01"},
                              {"reason", "走访ABC"}, {"staff_name", "网格员"}, {"next_follow_date", "2026-03-20"}},
              {hh1, r1});
  both.create("/api/notices", {{"title", "通知Ａ"}, {"content", "内容abc"}, {"is_pinned", true}});
  const Ids grid = both.create("/api/grids", {{"name", "一网格"}, {"buildings", {"A栋", "b栋"}}, {"phone", "0731-1"}});
  both.create("/api/disputes", {{"title", "邻里纠纷"}, {"household_id", "{0}"}, {"grid_id", "{1}"},
                                {"occur_date", "2026-03-02"}, {"contact_phone", "13900000000"}},
              {hh1, grid});
  const Ids card = both.create("/api/head-cards", {{"household_id", "{0}"}, {"resident_id", "{1}"}, {"head_name", "张三"},
                                                   {"id_card", "43010219800101123X"}, {"bank_account", "6222000011112222"},
                                                   {"bank_name", "农商行"}},
                               {hh1, r1});
  // The same card number in the other case, sent before the sync so that the sync runs with a card
  // already present.
  both.send("POST", "/api/head-cards", {{"head_name", "重卡"}, {"id_card", "43010219800101123x"}});
  both.send("POST", "/api/head-cards/sync-from-residents", json::object());
  both.create("/api/benefits", {{"resident_id", "{0}"}, {"benefit_type", "other"}, {"amount", 0.015}, {"category", "临时救助"}},
              {r3});
  both.send("POST", "/api/benefits/backfill", json::object());
  both.create("/api/committee_members", {{"resident_id", "{0}"}, {"role_title", "村委委员"}, {"grid_id", "{1}"}}, {r1, grid});
  both.create("/api/party-awards", {{"resident_id", "{0}"}, {"name", "𠀀丽"}, {"award_year", 2025}, {"award_title", "优秀党员"}},
              {r5});

  // ---- farm: an import, then shares of the plots ----
  both.upload_both("/api/farm/import",
                   "村,组,户,耕地数量,身份证\n东村,1组,张三,2.675,43010219800101123X\n东村,2组,李四,0.33333333,\n",
                   "farm.csv");
  // The import gives no ids to this test, so the plots are looked up by household name; each
  // search has to list the wanted plot first.
  const Ids p1 = both.id_at("/api/farm/plots?q=张三", "/items/0/id");
  const Ids p2 = both.id_at("/api/farm/plots?q=李四", "/items/0/id");
  // The area is half of the plot's 2.675, once as a number and once as a text.
  both.send("POST", "/api/farm/plots/{0}/plantings", {{"planter_name", "张三"}, {"area", 1.3375}, {"early_rice", "1.3375"}}, {p1});
  both.send("POST", "/api/farm/plots/{0}/split", json::object(), {p2});
  // Sent twice on purpose: the second call meets a plot that has already been through a split, and
  // both sides have to answer that alike too.
  both.send("POST", "/api/farm/plots/{0}/split", json::object(), {p2});
  both.send("PUT", "/api/farm/plots/{0}", {{"village", "东村"}, {"group_name", "1组"}, {"household", "张三"}, {"land_area", 3.0000005}},
            {p1});

  // ---- households import, single-field edits, life events, the recycle bin ----
  {
    xlsx::Workbook book;
    auto& sheet = book.add_sheet("导入模板");
    sheet.write_row(0, {std::string("村民小组"), std::string("户号"), std::string("户主"), std::string("户主耕地面积")});
    // The two rows carry numbers that differ only in case, one area as a text and one as a number.
    // "3组" is a group that was not created above, while "2组" was.
    sheet.write_row(1, {std::string("2组"), std::string("IM-1"), std::string("孙八"), std::string("2.0000005")});
    sheet.write_row(2, {std::string("3组"), std::string("im-1"), std::string("周九"), 1.25});
    both.upload_both("/api/import/households", book.bytes(), "households.xlsx");
  }
  both.send("PUT", "/api/households/{0}/land-area", {{"land_area", "1.0000005"}}, {hh2});
  both.send("PUT", "/api/households/{0}/hukou-status", {{"hukou_status", "人户分离"}}, {hh2});
  both.send("PUT", "/api/houses/{0}/location", {{"lat", "30.00000005"}, {"lng", 120.1}}, {b});
  // She belongs to the first household, so the dossier, family and benefit reads below all come
  // after this death.
  both.send("POST", "/api/residents/{0}/decease", {{"death_date", "2026-03-05"}, {"death_cause", "病故"}}, {r2});
  both.send("DELETE", "/api/households/{0}", nullptr, {hh4});

  // ---- accounts and the ledger behind the second password ----
  both.create("/api/users", {{"username", "clerk"}, {"password", "clerk-pass"}, {"role", "staff"},
                             {"is_reimburse_clerk", true}, {"portal_pin", "1234"}});
  // Expected to succeed beside "clerk": user names differing only in case are two accounts. The
  // next request repeats "clerk" exactly and only has to be answered alike.
  both.create("/api/users", {{"username", "Clerk"}, {"password", "Clerk-pass1"}, {"role", "viewer"}});
  both.send("POST", "/api/users", {{"username", "clerk"}, {"password", "again-pass"}, {"role", "staff"}});
  // Has to follow the creation of the account and come before every request sent as the clerk.
  both.clerk_session("clerk", "clerk-pass");
  const std::vector<std::tuple<std::string, json, std::string>> entries = {
      {"income", 100, "拨款"}, {"expense", 2.675, "办公ABC"}, {"income", "5.5", "补助"}, {"expense", 10.005, "差旅"}};
  // Amounts come as whole numbers, fractions and a text, and two of them (2.675 and 10.005) end on
  // a half cent, so a difference in rounding would carry into the summary read later.
  for (const auto& [type, amount, note] : entries)
    both.send("POST", "/api/portal/ledger/records", {{"type", type}, {"amount", amount}, {"record_date", "2026-03-08"}, {"note", note}},
              {}, true);
  // The category comes first because the record after it names it.
  both.send("POST", "/api/portal/reimburse/categories", {{"name", "办公用品"}}, {}, true);
  both.send("POST", "/api/portal/reimburse/records",
            {{"occur_date", "2026-03-07"}, {"category", "办公用品"}, {"amount", 20.255}, {"summary", "纸笔"}}, {}, true);

  // ---- every list and detail ----
  const std::vector<std::pair<std::string, std::vector<Ids>>> reads = {
      {"/api/houses", {}}, {"/api/houses?q=a栋", {}}, {"/api/houses/map", {}}, {"/api/buildings/tree", {}},
      {"/api/households?page_size=100", {}}, {"/api/households?q=ａｂｃ", {}}, {"/api/households?q=DX", {}},
      {"/api/households?group_id={0}", {g1}}, {"/api/households?special=dibao", {}}, {"/api/households?flag=separated", {}},
      {"/api/households/{0}/dossier", {hh1}}, {"/api/households/{0}/dossier", {hh2}}, {"/api/households/{0}/dossier-extras", {hh1}},
      {"/api/households/{0}/split-preview?new_head_id={1}", {hh1, r3}},
      {"/api/households/{0}/change-head-preview?new_head_id={1}", {hh1, r3}},
      {"/api/households/{0}/merge-preview?from_hid={1}", {hh1, hh2}},
      {"/api/residents?page_size=100", {}}, {"/api/residents?q=123x", {}}, {"/api/residents?q=ａｂｃ", {}},
      {"/api/residents?q=𠀀", {}}, {"/api/residents?q=幸福路", {}}, {"/api/residents?life_status=去世", {}},
      {"/api/residents/{0}", {r1}}, {"/api/residents/{0}", {r2}}, {"/api/residents/{0}", {r4}},
      {"/api/residents/{0}/benefits", {r1}}, {"/api/residents/{0}/benefits", {r2}}, {"/api/residents/{0}/family", {r1}},
      {"/api/veterans", {}}, {"/api/veterans?q=Z", {}}, {"/api/party_members", {}}, {"/api/dibao_households", {}},
      {"/api/tekun_households", {}}, {"/api/disabled_persons", {}}, {"/api/only_children", {}},
      {"/api/two_daughter_households", {}}, {"/api/unsupported_children", {}}, {"/api/shidu_elderly", {}},
      {"/api/shinen_elderly", {}}, {"/api/cert-archive", {}},
      {"/api/check/id_card?id_card=43010219800101123x", {}}, {"/api/check/household_no?household_no=dx-001", {}},
      {"/api/check/household_no?household_no=DX-002", {}}, {"/api/check/household_no?household_no=Dx-001", {}},
      {"/api/stats", {}}, {"/api/dashboard", {}}, {"/api/workbench", {}}, {"/api/todos", {}}, {"/api/notices", {}},
      {"/api/notices?q=ａ", {}}, {"/api/visits", {}}, {"/api/visits?q=abc", {}}, {"/api/change_logs", {}},
      {"/api/change_logs?q=dx", {}}, {"/api/op_logs", {}}, {"/api/groups", {}}, {"/api/groups?q=ａ组长", {}},
      {"/api/groups/options", {}}, {"/api/groups/{0}/households", {g1}}, {"/api/grids", {}},
      {"/api/grids/{0}/households", {grid}}, {"/api/disputes", {}}, {"/api/quality/duplicates", {}},
      {"/api/quality/checkup", {}}, {"/api/screen", {}}, {"/api/farm/plots", {}}, {"/api/farm/plots?q=张", {}},
      {"/api/farm/plots/{0}/plantings", {p1}}, {"/api/farm/plots/{0}/plantings", {p2}}, {"/api/farm/dashboard", {}},
      {"/api/farm/summary/village-group", {}}, {"/api/farm/summary/planters", {}}, {"/api/farm/filters", {}},
      {"/api/farm-subsidies", {}}, {"/api/farm-subsidies/summary", {}}, {"/api/head-cards", {}},
      {"/api/head-cards?q=6222", {}}, {"/api/head-cards/summary", {}}, {"/api/head-cards/filters", {}},
      {"/api/head-cards/{0}", {card}}, {"/api/party/members", {}}, {"/api/party/summary", {}},
      {"/api/party-branches", {}}, {"/api/party-awards", {}}, {"/api/benefits", {}}, {"/api/benefits?q=临时", {}},
      {"/api/committee_members", {}}, {"/api/users", {}}, {"/api/me", {}}, {"/api/org", {}}, {"/api/recycle", {}},
      {"/api/sync/offline", {}}, {"/api/yibao/persons", {}},
      {"/api/export/houses", {}}, {"/api/export/households", {}}, {"/api/export/residents", {}},
      {"/api/export/veterans", {}}, {"/api/export/dibao_households", {}}, {"/api/export/tekun_households", {}},
      {"/api/export/disabled_persons", {}}, {"/api/reports/special", {}}, {"/api/reports/population?year=2026", {}},
      {"/api/farm/export", {}}, {"/api/farm-subsidies/export", {}}, {"/api/head-cards/export", {}},
  };
  // The reads start once all writes are done, so each one sees the final state of both servers.
  for (const auto& [path, ids] : reads) {
    both.send("GET", path, nullptr, ids);
    // Needed besides the comparison, since send() would be content with the same 404 from both
    // sides. The status kept is SQLite's.
    EXPECT_EQ(both.last_status(), 200) << path;
  }
  for (const char* path : {"/api/portal/ledger/records", "/api/portal/ledger/summary", "/api/portal/ledger/records?q=abc",
                           "/api/portal/ledger/export.csv", "/api/portal/reimburse/records", "/api/portal/reimburse/summary"}) {
    // Sent as the clerk, with the unlock token, because these pages lie behind the second
    // password.
    both.send("GET", path, nullptr, {}, true);
    EXPECT_EQ(both.last_status(), 200) << path;
  }
  // Counts the SQLite replies of send() only, not those of create() or the uploads; a very small
  // figure would mean that little was compared.
  std::printf("compared %zu bytes of replies\n", both.compared_bytes());
}
