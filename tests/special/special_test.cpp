// The special registers through real HTTP on SQLite and MariaDB: the five
// kinds' list, create, update and delete, the veteran status and 优抚对象
// rule, masking and masked search, the disability grade with its subsidy
// rows, benefits ended with a row, and the person-register sync and tags.
#include <gtest/gtest.h>

#include "api/http/app.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/registry/special.hpp"
#include "util/clock.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
using namespace velso::test;
namespace special = velso::api::special;

namespace {

// In an 18-digit resident ID the digits 7 to 14 are the birth date, here 19500101. Tests that
// leave the resident's birth_date null rely on this part alone to give an age.
const char* kOldId = "430102195001011234";    // born 1950-01-01
const char* kYoungId = "430102199001012345";  // born 1990-01-01

// The helpers work on two sides of the server. exec, query and the add_ functions go straight to
// the database to plant or inspect rows, while create and list go through HTTP with a token. A
// test usually plants residents or households directly, drives the API, then checks the stored
// rows.
class Special : public ServerTest {
 protected:
  // The fixed time lives outside the fixture, so a date left set here would carry over into the
  // next test. TearDown also runs after an ASSERT leaves a test early, so tests don't need to
  // clear the clock themselves.
  void TearDown() override {
    velso::clock::clear_fixed();
    ServerTest::TearDown();
  }

  // Logs in on first use and keeps the token for later calls. GoogleTest builds a new fixture
  // object for each test, so a token is not carried into another test.
  std::string admin() {
    if (admin_token_.empty()) admin_token_ = srv->admin_token();
    return admin_token_;
  }

  // Opens its own connection and commits before returning, because the server reads through other
  // connections and would not see an uncommitted row. The return value is the new row's id and
  // means something only for an INSERT.
  long long exec(const std::string& sql, const velso::db::Args& args) {
    auto c = srv->connect();
    auto r = c->exec(sql, args);
    c->commit();
    return r.lastrowid;
  }
  // A new connection for each call means the read starts after the preceding request has finished,
  // so it isn't held to an older snapshot.
  std::vector<velso::db::Row> query(const std::string& sql, const velso::db::Args& args = {}) {
    auto c = srv->connect();
    auto rows = c->query(sql, args);
    c->commit();
    return rows;
  }

  long long add_household(const std::string& head, const std::string& no = "") {
    return exec("INSERT INTO households (household_no, head_name) VALUES (%s,%s)", {no, head});
  }
  // The json parameters let a caller pass SQL NULL. With birth left null, only the ID number can
  // tell the age. Gender is always stored as 男, which the linking test relies on when it posts 女.
  long long add_resident(const std::string& name, const std::string& id_card, json birth = nullptr,
                         json household = nullptr, const std::string& phone = "13800138000") {
    return exec(
        "INSERT INTO residents (household_id, name, id_card, phone, gender, birth_date) VALUES (%s,%s,%s,%s,%s,%s)",
        {household, name, id_card, phone, "男", birth});
  }
  // A null end_date makes an open benefit, and a given date makes one that has already ended. The
  // name is a fixed filler that matches no resident in these tests, so a row can be tied to its
  // person only by resident id, household or ID number.
  long long add_benefit(json resident, json household, const std::string& id_card, const std::string& type,
                        json end_date = nullptr) {
    return exec(
        "INSERT INTO resident_benefits (resident_id, household_id, id_card, name, benefit_type, start_date, end_date) "
        "VALUES (%s,%s,%s,%s,%s,%s,%s)",
        {resident, household, id_card, "某人", type, "2020-01-01", end_date});
  }
  // at(0) throws when the row is gone, so a benefit that was deleted instead of ended fails the
  // test.
  json benefit(long long id) { return query("SELECT * FROM resident_benefits WHERE id=%s", {id}).at(0); }

  // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. After a
  // refusal the caller goes on with id 0, so the first failure reported is the one to read.
  long long create(const std::string& kind, const json& body) {
    auto r = http().post("/api/" + kind, body, admin());
    EXPECT_EQ(r.status, 200) << kind << " " << r.raw;
    return r.status == 200 ? r.body["id"].get<long long>() : 0;
  }
  // An empty token stands for the administrator. The query is appended as it is, so callers must
  // encode spaces and percent signs themselves.
  json list(const std::string& kind, const std::string& query = "", const std::string& token = "") {
    auto r = http().get("/api/" + kind + "?" + query, token.empty() ? admin() : token);
    EXPECT_EQ(r.status, 200) << kind << "?" << query << " " << r.raw;
    return r.body;
  }
  // Keeps the order of the reply, so comparing the result with a vector checks the sorting as well
  // as the content.
  std::vector<long long> ids_of(const json& reply) {
    std::vector<long long> ids;
    for (const auto& it : reply["items"]) ids.push_back(it["id"].get<long long>());
    return ids;
  }

  std::string admin_token_;
};
VELSO_BOTH_BACKENDS(Special);

TEST_P(Special, PersonKindsLinkAResidentOnce) {
  long long hid = add_household("李四");
  long long rid = add_resident("张三", kYoungId, "1990-01-01", hid, "13912345678");
  struct Case {
    const char* kind;
    const char* label;
    json extra;
  } cases[] = {{"veterans", "军人", {{"military_type", "陆军"}}},
               {"party_members", "党员", {{"party_branch", "第一支部"}}},
               {"disabled_persons", "残疾人", {{"disability_type", "肢体"}}}};
  // The same resident goes through all three kinds, so a resident may be in several registers at
  // once and the duplicate check counts only within one kind.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    json body = k.extra;
    // The body has no resident_id yet. A missing key and an empty string must give the same
    // request to choose a resident, while an id that matches nobody gets its own message.
    auto r = http().post(std::string("/api/") + k.kind, body, admin());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["detail"], "请先选择户籍居民");
    body["resident_id"] = "";
    EXPECT_EQ(http().post(std::string("/api/") + k.kind, body, admin()).body["detail"], "请先选择户籍居民");
    body["resident_id"] = 9999;
    r = http().post(std::string("/api/") + k.kind, body, admin());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["detail"], "所选居民不存在");

    body["resident_id"] = rid;
    // These three values contradict the resident on purpose. The stored row must show 张三, the real
    // number and 男, which proves that the fields are copied from the linked resident and not taken
    // from the body.
    body["name"] = "别人";
    body["id_card"] = "000";
    body["gender"] = "女";
    long long id = create(k.kind, body);
    auto row = query(std::string("SELECT * FROM ") + k.kind + " WHERE id=%s", {id}).at(0);
    EXPECT_EQ(row["name"], "张三");
    EXPECT_EQ(row["id_card"], kYoungId);
    EXPECT_EQ(row["phone"], "13912345678");
    EXPECT_EQ(row["gender"], "男");

    r = http().post(std::string("/api/") + k.kind, body, admin());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["detail"], std::string("该居民已是") + k.label + "，请勿重复添加");

    // Four posts for this kind were refused: no id, empty id, unknown id and the duplicate. A
    // single log row shows that only the successful create is recorded.
    auto log = query("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type=%s", {k.kind});
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["action"], "create");
    EXPECT_EQ(log[0]["target_id"], id);
    EXPECT_EQ(log[0]["detail"], "张三");

    auto items = list(k.kind)["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["resident_id"], rid);
  }
}

TEST_P(Special, HouseholdKindsTakeTheHeadName) {
  long long named = add_household("王五", "H-1");
  long long unnamed = add_household("", "H-2");
  for (const char* kind : {"dibao_households", "tekun_households"}) {
    SCOPED_TRACE(kind);
    const std::string label = std::string(kind) == "dibao_households" ? "低保户" : "特困户";
    // A head name alone does not identify a household, so the request is refused although the name
    // is filled in.
    auto r = http().post(std::string("/api/") + kind, {{"head_name", "某"}}, admin());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["detail"], "请先选择户籍户");
    r = http().post(std::string("/api/") + kind, {{"household_id", 9999}}, admin());
    EXPECT_EQ(r.body["detail"], "所选户籍户不存在");

    // Empty strings stand for form fields left blank. They must not fail validation: the amount
    // becomes 0, the start date null and, for 低保户, the member count 1. The posted head name loses
    // to 王五 from the household.
    long long a = create(kind, {{"household_id", named}, {"head_name", "别人"}, {"monthly_amount", ""},
                                {"member_count", ""}, {"start_date", ""}});
    // This household has a blank head_name, so the name from the body is kept as a fallback. The
    // amount is sent as text and must come back as the number 350.5.
    long long b = create(kind, {{"household_id", unnamed}, {"head_name", "表上户主"}, {"monthly_amount", "350.5"}});
    r = http().post(std::string("/api/") + kind, {{"household_id", named}}, admin());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["detail"], "该户籍户已是" + label + "，请勿重复添加");

    auto reply = list(kind);
    EXPECT_EQ(reply["total"], 2);
    EXPECT_EQ(ids_of(reply), (std::vector<long long>{b, a}));  // newest first
    // Items come newest first, so index 1 is the first row created and index 0 the second.
    EXPECT_EQ(reply["items"][1]["head_name"], "王五");
    EXPECT_EQ(reply["items"][0]["head_name"], "表上户主");
    EXPECT_EQ(reply["items"][1]["monthly_amount"], 0.0);
    EXPECT_EQ(reply["items"][0]["monthly_amount"], 350.5);
    EXPECT_EQ(reply["items"][1]["start_date"], nullptr);
    if (label == "低保户") {
      EXPECT_EQ(reply["items"][1]["member_count"], 1);
    }
    auto log = query("SELECT detail FROM op_logs WHERE target_type=%s ORDER BY id", {kind});
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["detail"], "王五");
  }
}

TEST_P(Special, UpdateAndDeleteAnswer404ForMissingRows) {
  long long hid = add_household("赵六");
  long long rid = add_resident("赵六", kYoungId, nullptr, hid);
  // Each body is the least its kind accepts here: a resident or household id, and for party
  // members also a branch. The same body serves the update, so a 404 can't be mistaken for a
  // validation error.
  struct Case {
    const char* kind;
    const char* missing;
    json body;
  } cases[] = {{"veterans", "军人不存在", {{"resident_id", rid}, {"name", "赵六"}}},
               {"party_members", "党员不存在", {{"resident_id", rid}, {"party_branch", "一支部"}}},
               {"dibao_households", "低保户不存在", {{"household_id", hid}}},
               {"tekun_households", "特困户不存在", {{"household_id", hid}}},
               {"disabled_persons", "残疾人不存在", {{"resident_id", rid}}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    const std::string base = std::string("/api/") + k.kind;
    auto r = http().put(base + "/9999", k.body, admin());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["detail"], k.missing);
    r = http().del(base + "/9999", admin());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["detail"], k.missing);

    long long id = create(k.kind, k.body);
    json changed = k.body;
    changed["remark"] = "已核实";
    r = http().put(base + "/" + std::to_string(id), changed, admin());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, json({{"ok", true}}));
    EXPECT_EQ(query(std::string("SELECT remark FROM ") + k.kind + " WHERE id=%s", {id}).at(0)["remark"], "已核实");
    r = http().del(base + "/" + std::to_string(id), admin());
    EXPECT_EQ(r.body, json({{"ok", true}}));
    EXPECT_TRUE(query(std::string("SELECT id FROM ") + k.kind + " WHERE id=%s", {id}).empty());
    // Exactly three entries, for create, update and delete, show that the two requests answered
    // with 404 were not logged.
    auto log = query("SELECT action, target_id FROM op_logs WHERE target_type=%s ORDER BY id", {k.kind});
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["action"], "update");
    EXPECT_EQ(log[2]["action"], "delete");
    EXPECT_EQ(log[2]["target_id"], id);
  }
}

TEST_P(Special, GuardsAndValidation) {
  long long rid = add_resident("钱七", kYoungId);
  srv->add_user("viewer1", "pw-viewer", "viewer");
  std::string viewer = srv->login("viewer1", "pw-viewer");
  EXPECT_EQ(http().get("/api/veterans").status, 401);
  EXPECT_EQ(http().get("/api/veterans", viewer).status, 200);
  EXPECT_EQ(http().post("/api/veterans", {{"resident_id", rid}}, viewer).status, 403);
  // No veteran exists at this point, yet the answer is 403 and not 404, so the role is checked
  // before the row is looked up.
  EXPECT_EQ(http().del("/api/veterans/1", viewer).status, 403);

  // Malformed input gives 422 with an array in detail, unlike the 400 refusals elsewhere, whose
  // detail is a plain string. The last case names a household that this test never adds, and still
  // gets 422, so the field types are checked before the household is looked up.
  struct Case {
    const char* method;
    const char* path;
    json body;
  } refused[] = {{"GET", "/api/veterans?page_size=501", nullptr},
                 {"GET", "/api/dibao_households?page=0", nullptr},
                 {"POST", "/api/disabled_persons", {{"resident_id", rid}, {"gender", "X"}}},
                 {"POST", "/api/veterans", {{"resident_id", rid}, {"enlist_date", "2020-13-01"}}},
                 {"POST", "/api/dibao_households", {{"household_id", "abc"}}},
                 {"POST", "/api/tekun_households", {{"household_id", 1}, {"monthly_amount", "很多"}}}};
  for (const auto& k : refused) {
    auto r = std::string(k.method) == "GET" ? http().get(k.path, admin()) : http().post(k.path, k.body, admin());
    EXPECT_EQ(r.status, 422) << k.path << " " << r.raw;
    EXPECT_TRUE(r.body["detail"].is_array()) << k.path;
  }
  // Routes of other groups stay theirs.
  EXPECT_NE(http().get("/api/veteransx", admin()).status, 200);
}

TEST_P(Special, VeteranStatusIsNormalised) {
  struct Case {
    json given;
    const char* stored;
  } cases[] = {{"现役", "现役军人"}, {"现役军人", "现役军人"}, {"", "退役军人"}, {"退伍", "退役军人"}, {nullptr, "退役军人"}};
  for (const auto& k : cases) {
    // Each case needs a new resident because a resident can be a veteran only once. They all share
    // one ID number, so the duplicate check must go by resident and not by number.
    long long rid = add_resident("兵", kYoungId);
    json body = {{"resident_id", rid}};
    // A null case leaves the key out of the body instead of sending null, so it tests the default.
    // Blank, unknown and absent values all end as 退役军人; only the two active-service spellings are
    // stored as 现役军人.
    if (!k.given.is_null()) body["service_status"] = k.given;
    long long id = create("veterans", body);
    EXPECT_EQ(query("SELECT service_status FROM veterans WHERE id=%s", {id}).at(0)["service_status"], k.stored)
        << k.given.dump();
  }
  // Two of the five cases were stored as active service and three as discharged. The clock is not
  // fixed here, which is harmless because a person born in 1990 does not turn 60 before 2050.
  auto reply = list("veterans", "service_status=" + std::string("现役军人"));
  EXPECT_EQ(reply["total"], 2);
  for (const auto& it : reply["items"]) {
    EXPECT_EQ(it["service_status"], "现役军人");
    EXPECT_EQ(it["service_status_raw"], "现役军人");
    EXPECT_EQ(it["is_youfu"], false);
    EXPECT_EQ(it["youfu_label"], "");
  }
  EXPECT_EQ(list("veterans", "service_status=退役军人")["total"], 3);
  // A filter word that is not recognised is ignored rather than matching nothing, so all five rows
  // come back.
  EXPECT_EQ(list("veterans", "service_status=别的")["total"], 5);
}

TEST_P(Special, YoufuFromTheSixtiethBirthday) {
  // The mark needs both discharged status and a sixtieth birthday that has been reached. The clock
  // must be fixed before any listing, since one veteran below is exactly one day short of 60.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  // Turns 60 tomorrow, by birth date.
  long long tomorrow = create("veterans", {{"resident_id", add_resident("明天", "", "1966-06-16")}});
  // 70, by ID number only, but on active service.
  long long active =
      create("veterans", {{"resident_id", add_resident("现役", kOldId)}, {"service_status", "现役"}});
  // 76 by ID number only.
  long long old = create("veterans", {{"resident_id", add_resident("老兵", kOldId)}});
  // Linked resident's birth date wins over the row's own number.
  long long young = create("veterans", {{"resident_id", add_resident("青年", kYoungId, "1990-01-01")}});
  // Not linked: the row's own number.
  long long unlinked = exec("INSERT INTO veterans (name, id_card, service_status) VALUES (%s,%s,%s)",
                            {"无户籍", kOldId, "退役军人"});

  auto youfu_ids = [&](const std::string& word) { return ids_of(list("veterans", "service_status=" + word)); };
  EXPECT_EQ(youfu_ids("优抚对象"), (std::vector<long long>{unlinked, old}));
  EXPECT_EQ(youfu_ids("优抚"), (std::vector<long long>{unlinked, old}));
  // Paging must come after the age filter. The filtered list is unlinked, old, so page 2 with one
  // row per page holds old and the total is 2. Paging the unfiltered rows would put young there
  // and count five.
  auto page2 = list("veterans", "service_status=优抚&page=2&page_size=1");
  EXPECT_EQ(page2["total"], 2);
  EXPECT_EQ(ids_of(page2), (std::vector<long long>{old}));
  // A page past the end is an ordinary reply with no items, not an error.
  EXPECT_EQ(list("veterans", "service_status=优抚&page=3&page_size=1")["items"].size(), 0u);

  auto all = list("veterans");
  EXPECT_EQ(all["total"], 5);
  std::map<long long, json> by_id;
  for (const auto& it : all["items"]) by_id[it["id"].get<long long>()] = it;
  EXPECT_EQ(by_id[tomorrow]["is_youfu"], false);
  EXPECT_EQ(by_id[active]["is_youfu"], false);
  EXPECT_EQ(by_id[active]["service_status"], "现役军人");
  EXPECT_EQ(by_id[young]["is_youfu"], false);
  EXPECT_EQ(by_id[old]["is_youfu"], true);
  // For display the mark replaces the status, while service_status_raw keeps what is stored.
  EXPECT_EQ(by_id[old]["service_status"], "优抚对象");
  EXPECT_EQ(by_id[old]["service_status_raw"], "退役军人");
  EXPECT_EQ(by_id[old]["youfu_label"], "优抚对象");

  // No row is written between the two dates, yet the list grows by one, so the mark is worked out
  // at read time. The birthday itself already counts. The new entry comes last because it has the
  // lowest id.
  velso::clock::set_fixed_local("2026-06-16 08:00:00");
  EXPECT_EQ(youfu_ids("优抚对象"), (std::vector<long long>{unlinked, old, tomorrow}));
  // The reply is held in a named variable because looping over list(...)["items"] directly would
  // use a reference into a temporary that, before C++23, is destroyed before the loop body runs.
  json veterans = list("veterans");
  for (const auto& it : veterans["items"]) {
    if (it["id"] == tomorrow) {
      EXPECT_EQ(it["is_youfu"], true);
    }
  }
}

TEST_P(Special, ViewersSeeMaskedNumbersAndTheSameYoufuMarks) {
  long long rid = add_resident("老兵", kOldId, nullptr, nullptr, "13912345678");
  create("veterans", {{"resident_id", rid}});
  exec("INSERT INTO veterans (name, id_card, phone, service_status) VALUES (%s,%s,%s,%s)",
       {"无户籍", kOldId, nullptr, "退役军人"});
  srv->add_user("viewer1", "pw-viewer", "viewer");
  std::string viewer = srv->login("viewer1", "pw-viewer");
  // Plain numbers need both an administrator and online not switched off. An administrator can ask
  // for the masked view with online=false, but a viewer who sends online=true still gets masked
  // numbers, and the reply's own online field reports the mode in force.
  struct Case {
    std::string token, query;
    bool plain;
  } cases[] = {{"", "", true}, {"", "online=false", false}, {viewer, "", false}, {viewer, "online=true", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query + (k.token.empty() ? " admin" : " viewer"));
    auto reply = list("veterans", k.query, k.token);
    EXPECT_EQ(reply["online"], k.plain);
    ASSERT_EQ(reply["items"].size(), 2u);
    const json& unlinked = reply["items"][0];
    const json& linked = reply["items"][1];
    // The ID mask keeps the first four and last four of 18 characters, with ten stars between. The
    // phone mask keeps three and four of 11 digits, with four stars between.
    EXPECT_EQ(linked["id_card"], k.plain ? kOldId : "4301**********1234");
    EXPECT_EQ(linked["phone"], k.plain ? "13912345678" : "139****5678");
    // A missing phone stays null in the plain view but becomes an empty string in the masked one.
    // Both branches are wrapped in json because the conditional operator needs a common type.
    EXPECT_EQ(unlinked["phone"], k.plain ? json(nullptr) : json(""));
    // The masked ID hides the birth date digits and the resident has no birth_date, so the mark
    // has to be worked out from the full number before masking.
    EXPECT_EQ(linked["is_youfu"], true);
    EXPECT_EQ(unlinked["is_youfu"], true);
  }
}

TEST_P(Special, MaskedSearchMatchesOnlyWholeNumbers) {
  const std::string id_x = "43010219900101234X";
  long long rid = add_resident("孙八", id_x, nullptr, nullptr, "13912345678");
  create("disabled_persons", {{"resident_id", rid}});
  create("veterans", {{"resident_id", rid}});
  srv->add_user("viewer1", "pw-viewer", "viewer");
  std::string viewer = srv->login("viewer1", "pw-viewer");
  // In masked mode a piece of a number finds nothing, and only the whole number matches, after
  // spaces are dropped and x is read as X. Names match as usual. The administrator's part search
  // for 430102 finds the row online but not with online=false, so the rule follows the masking and
  // not the role alone.
  struct Case {
    bool as_viewer;
    std::string q;
    bool online;
    int found;
  } cases[] = {
      {true, "430102", true, 0},           {true, "1234X", true, 0},
      {true, "139123", true, 0},           {true, "43010219900101234x", true, 1},
      {true, " 4301 0219 9001 0123 4X ", true, 1}, {true, "13912345678", true, 1},
      {true, "孙八", true, 1},              {false, "430102", true, 1},
      {false, "139123", true, 1},          {false, "430102", false, 0},
      {false, "43010219900101234X", false, 1},
  };
  for (const auto& k : cases) {
    std::string query = "q=" + k.q + (k.online ? "" : "&online=false");
    // Spaces in the query string.
    for (auto pos = query.find(' '); pos != std::string::npos; pos = query.find(' ')) query.replace(pos, 1, "%20");
    for (const char* kind : {"disabled_persons", "veterans"}) {
      auto reply = list(kind, query, k.as_viewer ? viewer : "");
      EXPECT_EQ(reply["total"], k.found) << kind << " " << query << (k.as_viewer ? " viewer" : " admin");
    }
  }
  // Wildcards in q are plain characters.
  EXPECT_EQ(list("disabled_persons", "q=%25")["total"], 0);
  // As an SQL LIKE wildcard, the underscore would match the one stored row, so a total of 0 shows
  // it is taken literally.
  EXPECT_EQ(list("disabled_persons", "q=_")["total"], 0);
}

TEST(SpecialRules, DisabilityGrade) {
  // Grades one and two count as severe whether written in Chinese, Arabic or Roman form, with
  // padding or extra words around them. III must not be taken for II because it begins with the
  // same letters, and a blank or a lone full-width space counts as no grade.
  struct Case {
    const char* level;
    bool severe;
  } cases[] = {{"二级", true},  {"2级", true},     {"Ⅱ", true},   {"一级（重度）", true}, {"Ⅰ级", true},
               {"壹级", true},  {" 1 ", true},     {"II", true},  {"一等", true},         {"残疾2", true},
               {"3级", false},  {"四级", false},   {"12", false}, {"", false},            {"　", false},
               {"三级", false}, {"21级", true},    {"III", false}};
  for (const auto& k : cases) EXPECT_EQ(velso::api::benefits::is_severe_disability(k.level), k.severe) << k.level;
}

TEST_P(Special, DisabilityGradeOpensAndEndsSubsidies) {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  struct Case {
    const char* level;
    bool severe;
  } cases[] = {{"二级", true}, {"2级", true}, {"Ⅱ", true}, {"一级（重度）", true}, {"3级", false}, {"四级", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.level);
    // Every grade gets a new household and resident, so the benefit queries by resident id can't
    // pick up rows from an earlier pass.
    long long hid = add_household("周九");
    long long rid = add_resident("周九", kYoungId, nullptr, hid);
    long long id = create("disabled_persons", {{"resident_id", rid},
                                               {"disability_level", k.level},
                                               {"nursing_amount", 80},
                                               {"living_amount", "70.5"}});
    // Sorting by benefit_type fixes the positions: disabled_living is row 0 and disabled_nursing
    // is row 1.
    auto rows = query(
        "SELECT * FROM resident_benefits WHERE resident_id=%s AND end_date IS NULL ORDER BY benefit_type", {rid});
    // Amounts were posted for these grades too, so an empty result shows that the grade decides
    // whether a subsidy opens.
    if (!k.severe) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["benefit_type"], "disabled_living");
    EXPECT_EQ(rows[0]["benefit_label"], "生活补贴");
    EXPECT_DOUBLE_EQ(rows[0]["amount"].get<double>(), 70.5);
    EXPECT_EQ(rows[1]["benefit_type"], "disabled_nursing");
    EXPECT_EQ(rows[1]["benefit_label"], "护理补贴");
    EXPECT_DOUBLE_EQ(rows[1]["amount"].get<double>(), 80);
    for (const auto& b : rows) {
      EXPECT_EQ(b["category"], k.level);
      EXPECT_EQ(b["unit"], "元/月");
      EXPECT_EQ(b["household_id"], hid);
      EXPECT_EQ(b["start_date"], "2026-06-15");
      EXPECT_EQ(b["source"], "system");
      EXPECT_EQ(b["source_ref"], "disabled_persons:" + std::to_string(id));
      EXPECT_EQ(b["name"], "周九");
    }
    // A new amount updates the open rows; a lower grade ends them.
    auto r = http().put("/api/disabled_persons/" + std::to_string(id),
                        {{"resident_id", rid}, {"name", "周九"}, {"disability_level", k.level}, {"nursing_amount", 90}},
                        admin());
    ASSERT_EQ(r.status, 200) << r.raw;
    auto after = query("SELECT amount FROM resident_benefits WHERE resident_id=%s AND benefit_type=%s AND end_date IS NULL",
                       {rid, "disabled_nursing"});
    // Still a single open nursing row, now at 90 instead of 80: the amount is changed in place,
    // not by ending one row and opening another.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_DOUBLE_EQ(after[0]["amount"].get<double>(), 90);
    // Moving the clock two days on makes the end date differ from the start date, so the check
    // below can tell which day was written.
    velso::clock::set_fixed_local("2026-06-17 09:00:00");
    r = http().put("/api/disabled_persons/" + std::to_string(id), {{"resident_id", rid}, {"disability_level", "3级"}},
                   admin());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(query("SELECT id FROM resident_benefits WHERE resident_id=%s AND end_date IS NULL", {rid}).empty());
    auto ended = query("SELECT end_date FROM resident_benefits WHERE resident_id=%s", {rid});
    // Two rows in total, open or ended, also shows that the earlier change of amount left no extra
    // rows behind.
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& e : ended) EXPECT_EQ(e["end_date"], "2026-06-17");
    // The next pass expects its subsidies to start on 2026-06-15, so the clock must go back before
    // the loop repeats.
    velso::clock::set_fixed_local("2026-06-15 10:00:00");
  }
}

TEST_P(Special, DeleteEndsTheKindsOpenBenefits) {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  long long hid = add_household("吴十");
  long long rid = add_resident("吴十", kYoungId, nullptr, hid);
  long long vet = create("veterans", {{"resident_id", rid}});
  // The next rows each differ from this one in one respect that matters: already ended, another
  // benefit type, or another person. Only the open veteran row of this resident may be ended by
  // the delete.
  long long vet_open = add_benefit(rid, hid, kYoungId, "veteran");
  long long vet_closed = add_benefit(rid, hid, kYoungId, "veteran", "2021-01-01");
  long long party_open = add_benefit(rid, hid, kYoungId, "party");
  long long other_person = add_benefit(nullptr, nullptr, "430102198001011111", "veteran");

  // Subsistence row without an ID number: the household's rows.
  long long dibao = create("dibao_households", {{"household_id", hid}});
  long long dibao_member = add_benefit(nullptr, hid, "", "dibao");
  long long dibao_elsewhere = add_benefit(nullptr, add_household("别户"), "", "dibao");
  // Extreme poverty with an ID number: rows of that number only.
  long long hid2 = add_household("郑一");
  long long tekun = create("tekun_households", {{"household_id", hid2}, {"id_card", kOldId}});
  long long tekun_by_card = add_benefit(nullptr, nullptr, kOldId, "tekun");
  long long tekun_by_household = add_benefit(nullptr, hid2, "", "tekun");

  ASSERT_EQ(http().del("/api/veterans/" + std::to_string(vet), admin()).status, 200);
  ASSERT_EQ(http().del("/api/dibao_households/" + std::to_string(dibao), admin()).status, 200);
  ASSERT_EQ(http().del("/api/tekun_households/" + std::to_string(tekun), admin()).status, 200);

  // The ended row must keep 2021-01-01, so a delete touches only rows without an end date. The two
  // household kinds show the choice of key: 低保户 without an ID number ends its household's row,
  // while 特困户 with a number ends the row with that number and leaves the household's row open.
  struct Expect {
    long long id;
    json end;
  } expect[] = {{vet_open, "2026-06-15"},       {vet_closed, "2021-01-01"},  {party_open, nullptr},
                {other_person, nullptr},        {dibao_member, "2026-06-15"}, {dibao_elsewhere, nullptr},
                {tekun_by_card, "2026-06-15"},  {tekun_by_household, nullptr}};
  for (const auto& e : expect) EXPECT_EQ(benefit(e.id)["end_date"], e.end) << e.id;
}

TEST_P(Special, PartyMembersResolveTheirBranch) {
  long long a = add_resident("党员甲", kYoungId);
  long long b = add_resident("党员乙", kOldId);
  long long c = add_resident("党员丙", "");
  // Neither a branch id nor a branch name is given, which is a different refusal from an id that
  // does not exist.
  auto r = http().post("/api/party_members", {{"resident_id", a}}, admin());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "请选择所属党支部");
  r = http().post("/api/party_members", {{"resident_id", a}, {"party_branch_id", 9999}}, admin());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "党支部不存在");

  // The name has spaces around it and no such branch exists yet. The create trims it, adds the
  // branch and stores both its id and its name on the member. The short status 预备 is stored as
  // 预备党员.
  long long first = create("party_members", {{"resident_id", a}, {"party_branch", " 新建支部 "}, {"party_status", "预备"}});
  auto branches = query("SELECT id, name FROM party_branches");
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0]["name"], "新建支部");
  auto row = query("SELECT * FROM party_members WHERE id=%s", {first}).at(0);
  EXPECT_EQ(row["party_branch_id"], branches[0]["id"]);
  EXPECT_EQ(row["party_branch"], "新建支部");
  EXPECT_EQ(row["party_status"], "预备党员");

  // The branch id wins over a name; the same name reuses the branch.
  long long second = create("party_members", {{"resident_id", b}, {"party_branch_id", branches[0]["id"]},
                                              {"party_branch", "别的"}, {"party_status", "发展对象"}});
  long long third = create("party_members", {{"resident_id", c}, {"party_branch", "新建支部"}});
  // The count stays at one, so the name 别的 sent next to a valid branch id did not create a branch.
  EXPECT_EQ(query("SELECT id FROM party_branches").size(), 1u);
  row = query("SELECT * FROM party_members WHERE id=%s", {second}).at(0);
  EXPECT_EQ(row["party_branch"], "新建支部");
  EXPECT_EQ(row["party_status"], "入党积极分子");
  // No status was sent for the third member, so the default full membership is stored.
  EXPECT_EQ(query("SELECT party_status FROM party_members WHERE id=%s", {third}).at(0)["party_status"], "正式党员");
}

TEST_P(Special, PersonSyncFollowsTheFlags) {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  long long hid = add_household("冯二");
  long long rid = add_resident("冯二", kOldId, nullptr, hid);
  // Calls the sync directly inside one transaction, without HTTP. An exception from the sync
  // passes out through tx, which the refusal case below depends on.
  auto sync = [&](const json& body) {
    srv->services().tx([&](velso::db::Connection& c) { special::sync_person_registers(c, rid, body); });
  };
  // The base body has no register flags at all. The later bodies add flags to a copy of it, so an
  // absent flag and a false flag can be tested apart.
  json base = {{"name", "冯二"}, {"id_card", kOldId}, {"phone", "13700000000"}, {"gender", "男"}, {"household_id", hid}};
  json all = base;
  all.update(json{{"is_veteran", true},
                  {"veteran_service_status", "现役"},
                  {"veteran_military_type", "海军"},
                  {"veteran_enlist_date", "1970-03-01"},
                  {"is_party_member", true},
                  {"party_branch", "第二支部"},
                  {"party_status", ""},
                  {"is_disabled", true},
                  {"disability_level", "一级"},
                  {"disability_certificate_no", "C-1"},
                  {"disability_nursing_amount", 100},
                  {"disability_living_amount", ""}});
  sync(all);
  auto vet = query("SELECT * FROM veterans WHERE resident_id=%s", {rid});
  ASSERT_EQ(vet.size(), 1u);
  EXPECT_EQ(vet[0]["service_status"], "现役军人");
  EXPECT_EQ(vet[0]["military_type"], "海军");
  EXPECT_EQ(vet[0]["enlist_date"], "1970-03-01");
  EXPECT_EQ(vet[0]["phone"], "13700000000");
  auto party = query("SELECT * FROM party_members WHERE resident_id=%s", {rid});
  ASSERT_EQ(party.size(), 1u);
  EXPECT_EQ(party[0]["party_status"], "正式党员");
  EXPECT_EQ(party[0]["party_branch"], "第二支部");
  EXPECT_FALSE(party[0]["party_branch_id"].is_null());
  auto dis = query("SELECT * FROM disabled_persons WHERE resident_id=%s", {rid});
  ASSERT_EQ(dis.size(), 1u);
  EXPECT_EQ(dis[0]["certificate_no"], "C-1");
  auto subs = query("SELECT benefit_type, amount, source_ref, household_id FROM resident_benefits WHERE end_date IS "
                    "NULL ORDER BY benefit_type");
  ASSERT_EQ(subs.size(), 2u);
  // The blank living amount is stored as 0 and the row is opened all the same, because the grade
  // is severe.
  EXPECT_DOUBLE_EQ(subs[0]["amount"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(subs[1]["amount"].get<double>(), 100);
  // Subsidies opened by the sync refer to the resident, whereas those opened through the
  // disabled_persons route refer to the register row.
  EXPECT_EQ(subs[1]["source_ref"], "residents:" + std::to_string(rid));
  EXPECT_EQ(subs[1]["household_id"], hid);

  // Updating again edits the same rows.
  json again = all;
  // The status word 退役 is not an active-service spelling, so it is stored as 退役军人.
  again["veteran_service_status"] = "退役";
  sync(again);
  vet = query("SELECT * FROM veterans WHERE resident_id=%s", {rid});
  ASSERT_EQ(vet.size(), 1u);
  EXPECT_EQ(vet[0]["service_status"], "退役军人");

  // No flags: every register and subsidy stays.
  sync(base);
  // An absent flag means no change. Treating it as false would remove people from the registers
  // whenever a caller sends only the basic fields.
  EXPECT_EQ(query("SELECT id FROM disabled_persons").size(), 1u);
  EXPECT_EQ(query("SELECT id FROM resident_benefits WHERE end_date IS NULL").size(), 2u);

  // A party block that names no branch is refused and leaves nothing half done.
  json bad = base;
  // The veteran flag is false in the same body, so a removal is requested alongside the refused
  // party block. The veteran row must still be there afterwards, which holds only if the whole
  // sync is undone or refused up front.
  bad.update(json{{"is_veteran", false}, {"is_party_member", true}, {"party_branch", ""}});
  try {
    sync(bad);
    // Reached only if the sync raises nothing. ADD_FAILURE records the failure without throwing,
    // so the catch below can't hide it.
    ADD_FAILURE() << "no refusal";
  } catch (const velso::http::HttpError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, "请选择所属党支部");
  }
  EXPECT_EQ(query("SELECT id FROM veterans").size(), 1u);

  // Flags false: rows go, and so do their open benefits.
  long long vet_benefit = add_benefit(rid, hid, kOldId, "veteran");
  long long party_benefit = add_benefit(rid, hid, kOldId, "party");
  long long disabled_benefit = add_benefit(rid, hid, kOldId, "disabled");
  json off = base;
  off.update(json{{"is_veteran", false}, {"is_party_member", false}, {"is_disabled", false}});
  sync(off);
  EXPECT_TRUE(query("SELECT id FROM veterans").empty());
  EXPECT_TRUE(query("SELECT id FROM party_members").empty());
  EXPECT_TRUE(query("SELECT id FROM disabled_persons").empty());
  // Covers the benefits added by hand as well as the nursing and living rows opened by the first
  // sync, so clearing the disability flag must end all three disability types.
  EXPECT_TRUE(query("SELECT id FROM resident_benefits WHERE end_date IS NULL").empty());
  for (long long id : {vet_benefit, party_benefit, disabled_benefit}) EXPECT_EQ(benefit(id)["end_date"], "2026-06-15");
}

TEST_P(Special, TagsForManyResidentsAndHouseholds) {
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  long long h1 = add_household("甲"), h2 = add_household("乙"), h3 = add_household("丙");
  // These two residents share an ID number but have different service statuses, so tags must be
  // matched by resident id and not by number.
  long long old = add_resident("老兵", kOldId, nullptr, h1);
  long long active = add_resident("现役", kOldId, nullptr, h1);
  long long young = add_resident("青年", kYoungId, nullptr, h2);
  long long plain = add_resident("普通", kYoungId, nullptr, h3);
  create("veterans", {{"resident_id", old}});
  create("veterans", {{"resident_id", active}, {"service_status", "现役军人"}});
  create("party_members", {{"resident_id", old}, {"party_branch", "一支部"}});
  create("disabled_persons", {{"resident_id", old}});
  create("disabled_persons", {{"resident_id", young}});
  create("dibao_households", {{"household_id", h1}});
  create("tekun_households", {{"household_id", h1}});
  create("tekun_households", {{"household_id", h2}});

  // The list repeats one id and includes -1 and 0, which belong to nobody. Repeats must not double
  // the tags, and ids without a tag, such as plain, are left out of the map instead of getting an
  // empty string.
  auto tags = srv->services().tx([&](velso::db::Connection& c) {
    return special::resident_tags(c, {old, active, young, plain, old, -1, 0});
  });
  // The order inside a string is fixed: veteran status, 优抚对象, party member, disabled. Here the
  // stored status and the age mark stand side by side, unlike the veterans list, where the mark
  // replaces the status.
  EXPECT_EQ(tags, (std::map<long long, std::string>{
                      {old, "退役军人、优抚对象、党员、残疾人"}, {active, "现役军人"}, {young, "残疾人"}}));
  auto htags = srv->services().tx(
      [&](velso::db::Connection& c) { return special::household_tags(c, {h1, h2, h3, h2}); });
  EXPECT_EQ(htags, (std::map<long long, std::string>{{h1, "低保户、特困户"}, {h2, "特困户"}}));
  EXPECT_TRUE(srv->services().tx([](velso::db::Connection& c) { return special::resident_tags(c, {}); }).empty());
}

TEST_P(Special, RegistryHoldsTheCoreKindsAndTakesMore) {
  // A registry built here starts with the core kinds already in it, and the additions below are
  // made to this local object.
  velso::api::SpecialRegistry reg;
  EXPECT_EQ(reg.keys(), velso::api::SpecialRegistry::core_kinds());
  auto vet = reg.find("veterans");
  ASSERT_TRUE(vet);
  EXPECT_EQ(vet->label, "军人");
  EXPECT_EQ(vet->detail_field, "name");
  EXPECT_TRUE(vet->mask);
  velso::api::SpecialKind extra;
  extra.kind = extra.table = "only_children";
  extra.label = "独生子女";
  extra.civil_link = "resident";
  reg.add(extra);
  extra.label = "独生子女户";
  // Adding a kind under an existing key replaces it. Five core kinds plus one new key make six,
  // and the lookup returns the second label.
  reg.add(extra);
  EXPECT_EQ(reg.keys().size(), 6u);
  EXPECT_EQ(reg.find("only_children")->label, "独生子女户");
}

}  // namespace
