// Team rosters through real HTTP on both databases.
#include <gtest/gtest.h>

#include "api/schema/schema.hpp"
#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Exercises the committee_members endpoints over real HTTP on both databases, from adding and
// listing to updating and deleting. SetUp seeds two residents and a grid straight into the
// database, and the tests then go through the server. Additions that should succeed go through
// added(), which hands back the new id; refusals use add(), which keeps the whole reply. Where a
// reply would not show what was stored, a test reads the table over its own connection.
class Rosters : public RolesTest {
 protected:
  void SetUp() override {
    RolesTest::SetUp();
    // The base set-up can leave no server, so the seeding stops here instead of using a null srv.
    if (!srv) return;
    auto c = srv->connect();
    zhang = insert_row(*c, "residents", {{"name", "张三"}, {"id_card", "430102197001011234"}, {"phone", "13812345678"},
                                         {"gender", "男"}});
    // The blank gender is deliberate: members copied from this resident show the fallback value.
    li = insert_row(*c, "residents", {{"name", "李四"}, {"gender", ""}});
    grid = insert_row(*c, "grids", {{"name", "一网格"}});
    // The server reads on its own connections, so the seeded rows must be committed before the
    // first request.
    c->commit();
  }
  Reply add(const json& body) { return http().post("/api/committee_members", body, staff); }
  // A refused add is recorded as a failure without ending the test; a reply object without an id
  // gives 0.
  long long added(const json& body) {
    auto r = add(body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", 0LL);
  }
  // The query is appended as it stands, so it must start with "?" and already be percent-encoded;
  // an empty one asks for the server's defaults.
  json list(const std::string& query, const std::string& token) {
    auto r = http().get("/api/committee_members" + query, token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  long long zhang = 0, li = 0, grid = 0;
};
VELSO_BOTH_BACKENDS(Rosters);

TEST_P(Rosters, MembersCopiedFromResidentsAndMasked) {
  // No team_type is given, so this lands in the committee team. The padded texts, the
  // 300-character duty, the grid and the blank term_end each meet a different storing rule,
  // checked below.
  long long id = added({{"resident_id", zhang}, {"role_title", " 村委会主任 "}, {"duty_desc", std::string(300, 'd')},
                        {"grid_id", grid}, {"term_start", "2026-01-01"}, {"term_end", ""}, {"address", " 一组 "}});
  auto plain = list("", staff);
  EXPECT_EQ(plain["online"], true);
  EXPECT_EQ(plain["total"], 1);
  EXPECT_EQ(plain["roles"][0], "村党组织书记");
  const json& m = plain["items"][0];
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["name"], "张三");
  EXPECT_EQ(m["id_card"], "430102197001011234");
  EXPECT_EQ(m["phone"], "13812345678");
  EXPECT_EQ(m["gender"], "男");
  EXPECT_EQ(m["role_title"], "村委会主任");
  EXPECT_EQ(std::string(m["duty_desc"]).size(), 255u);
  EXPECT_EQ(m["grid_id"], nullptr);  // only grid workers keep a grid
  EXPECT_EQ(m["grid_name"], nullptr);
  EXPECT_EQ(m["term_start"], "2026-01-01");
  // A blank date is stored as null, not as an empty text.
  EXPECT_EQ(m["term_end"], nullptr);
  EXPECT_EQ(m["is_current"], 1);
  EXPECT_EQ(m["is_current_label"], "在任");
  EXPECT_EQ(m["address"], "一组");
  // A date such as 2026-01-01 fills indexes 0 to 9, so index 10 is the separator: a space, not a
  // "T".
  EXPECT_EQ(std::string(m["created_at"])[10], ' ');

  // Asking for online=true does not lift the mask for a viewer; the reply's own flag says what was
  // granted.
  auto masked = list("?online=true", viewer);
  EXPECT_EQ(masked["online"], false);
  // The 18 characters keep their first and last four with ten stars between; the 11-digit phone
  // keeps three and four around four stars.
  EXPECT_EQ(masked["items"][0]["id_card"], "4301**********1234");
  EXPECT_EQ(masked["items"][0]["phone"], "138****5678");
  // Staff, who see full numbers by default, can ask for the masked form.
  EXPECT_EQ(list("?online=false", staff)["items"][0]["phone"], "138****5678");
  // A masked reader finds a member by the whole number only, not by its hidden digits.
  EXPECT_EQ(list("?q=19700101", viewer)["total"], 0);
  // 19700101 is characters 7 to 14 of the number, all of them under the stars in the masked form.
  EXPECT_EQ(list("?q=19700101", staff)["total"], 1);
  EXPECT_EQ(list("?q=430102197001011234", viewer)["total"], 1);
  EXPECT_EQ(list("?q=%E4%B8%BB%E4%BB%BB", viewer)["total"], 1);  // role 主任

  // A resident without a gender is stored as "未知"; a blank role takes the team's default.
  long long fin = added({{"resident_id", li}, {"team_type", " Finance "}, {"role_title", " "}});
  // " Finance " was trimmed and lower-cased when stored, so the plain key finds it.
  auto f = list("?team_type=finance", staff)["items"][0];
  EXPECT_EQ(f["id"], fin);
  EXPECT_EQ(f["gender"], "未知");
  EXPECT_EQ(f["role_title"], "理财小组成员");
  EXPECT_EQ(f["team_type"], "finance");
}

TEST_P(Rosters, TeamsRolesAndCurrentOnly) {
  long long g = added({{"resident_id", zhang}, {"team_type", "grid"}, {"grid_id", grid}, {"role_title", ""}});
  // Not current, so the default listing leaves it out; its sort_order of 5 also puts it last when
  // everyone is listed.
  added({{"resident_id", li}, {"is_current", false}, {"sort_order", 5}});
  added({{"resident_id", zhang}, {"sort_order", 1}});
  auto grids = list("?team_type=GRID", staff);
  EXPECT_EQ(grids["total"], 1);
  EXPECT_EQ(grids["items"][0]["id"], g);
  EXPECT_EQ(grids["items"][0]["grid_name"], "一网格");
  EXPECT_EQ(grids["items"][0]["role_title"], "网格员");
  EXPECT_EQ(grids["roles"], json({"网格长", "网格员", "兼职网格员", "其他"}));
  // An unknown team falls back to the committee: it has two members here, but only the current one
  // is counted.
  auto other = list("?team_type=whatever", staff);
  EXPECT_EQ(other["total"], 1);
  EXPECT_EQ(other["roles"][0], "村党组织书记");
  auto all = list("?team_type=all&current_only=false", staff);
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"][0]["id"], g);  // sort_order 0 first
  EXPECT_EQ(all["items"][2]["is_current_label"], "卸任");
  // "*" also means every team, but current_only is left at its default, so the retired member
  // drops out and two of three remain.
  EXPECT_EQ(list("?team_type=*", staff)["total"], 2);
  EXPECT_EQ(list("?team_type=stationed", staff)["roles"][0], "第一书记");
  // An oversized page is refused, not cut down to the limit.
  EXPECT_EQ(http().get("/api/committee_members?page_size=501", staff).status, 422);
  // Three members in pages of two leave one for the second page.
  auto page = list("?team_type=all&current_only=false&page=2&page_size=2", staff);
  EXPECT_EQ(page["items"].size(), 1u);
}

// A term that has ended is not current, whatever its stored flag says.
TEST_P(Rosters, EndedTermIsNotListedCurrent) {
  // Neither body sends is_current, so only the dates can tell the two apart; they lie far enough
  // from today that the result does not depend on when the test runs.
  long long ended = added({{"resident_id", zhang}, {"term_start", "1990-01-01"}, {"term_end", "2000-12-31"}});
  long long running = added({{"resident_id", li}, {"term_start", "2020-01-01"}, {"term_end", "2999-12-31"}});
  auto current = list("", staff);
  ASSERT_EQ(current["total"], 1);
  EXPECT_EQ(current["items"][0]["id"], running);
  auto all = list("?current_only=false", staff);
  ASSERT_EQ(all["total"], 2);
  for (const auto& m : all["items"]) {
    const bool over = m["id"] == ended;
    EXPECT_EQ(m["is_current"], over ? 0 : 1);
    EXPECT_EQ(m["is_current_label"], over ? "卸任" : "在任");
  }
}

TEST_P(Rosters, AdditionRules) {
  added({{"resident_id", zhang}});
  added({{"resident_id", zhang}, {"team_type", "finance"}});  // another team is fine
  // Stationed members need no resident, so the body supplies the person fields. The name is
  // trimmed before it is cut: 60 letters between spaces become exactly 50 letters, with no leading
  // space using up a place.
  long long outsider = added({{"team_type", "stationed"}, {"name", " " + std::string(60, 'n') + " "}, {"phone", std::string(40, '1')},
                              {"id_card", std::string(40, 'x')}, {"gender", ""}});
  auto c = srv->connect();
  auto o = c->one("SELECT name, phone, id_card, gender, resident_id FROM committee_members WHERE id=%s", {outsider});
  EXPECT_EQ((*o)["name"], std::string(50, 'n'));
  EXPECT_EQ((*o)["phone"], std::string(30, '1'));
  EXPECT_EQ((*o)["id_card"], std::string(32, 'x'));
  EXPECT_EQ((*o)["gender"], "未知");
  EXPECT_EQ((*o)["resident_id"], nullptr);
  // Without a resident, the name is what marks a stationed member as a duplicate, and only a
  // current namesake blocks a new one.
  added({{"team_type", "stationed"}, {"name", "王队长"}, {"is_current", false}});
  added({{"team_type", "stationed"}, {"name", "王队长"}});  // the earlier one is not current

  struct Case {
    json body;
    std::string detail;
  } cases[] = {
      {{{"resident_id", zhang}}, "该居民已是在任成员，请勿重复添加"},
      {{{"team_type", "stationed"}, {"name", "王队长"}}, "该驻村干部已在任，请勿重复添加"},
      {{{"team_type", "stationed"}, {"name", "  "}}, "请填写姓名"},
      {{{"name", "外人"}}, "请先选择户籍居民"},
      {{{"resident_id", ""}}, "请先选择户籍居民"},
      {{{"resident_id", 9999}}, "所选居民不存在"},
      {{{"resident_id", li}, {"team_type", "grid"}, {"grid_id", 9999}}, "所选网格不存在"},
  };
  // The first two refusals rest on the members added above. li has joined no team, so the last
  // case gets as far as the grid check.
  for (const auto& k : cases) {
    auto r = add(k.body);
    EXPECT_EQ(r.status, 400) << k.body.dump();
    EXPECT_EQ(r.body["detail"], k.detail) << k.body.dump();
  }
  // The same body would be accepted from staff, so the refusal comes from the viewer's role alone.
  EXPECT_EQ(http().post("/api/committee_members", {{"resident_id", li}}, viewer).status, 403);
}

TEST_P(Rosters, UpdatesAndDeletes) {
  // The sort_order of 7 makes a kept value distinguishable from a reset to 0.
  long long m = added({{"resident_id", zhang}, {"role_title", "村委会主任"}, {"sort_order", 7}});
  auto put = [&](long long id, const json& body) { return http().put("/api/committee_members/" + std::to_string(id), body, staff); };
  auto c = srv->connect();
  auto row = [&](long long id) {
    c->commit();  // a fresh snapshot on MySQL
    return *c->one("SELECT * FROM committee_members WHERE id=%s", {id});
  };

  // A resident member keeps its person fields; a body without sort_order keeps it; a blank role keeps the stored one.
  ASSERT_EQ(put(m, {{"name", "别名"}, {"phone", "1"}, {"role_title", " "}, {"duty_desc", " 管财务 "}, {"team_type", "grid"},
                    {"grid_id", grid}, {"is_current", false}})
                .status,
            200);
  json r = row(m);
  EXPECT_EQ(r["name"], "张三");
  EXPECT_EQ(r["phone"], "13812345678");
  EXPECT_EQ(r["role_title"], "村委会主任");
  EXPECT_EQ(r["duty_desc"], "管财务");
  EXPECT_EQ(r["team_type"], "committee");  // a member does not change team
  EXPECT_EQ(r["grid_id"], nullptr);
  EXPECT_EQ(r["sort_order"], 7);
  EXPECT_EQ(r["is_current"], 0);
  // A body without role_title carries the model default.
  ASSERT_EQ(put(m, {{"sort_order", 3}}).status, 200);
  // Missing and blank differ: the blank role above kept 村委会主任, while leaving the field out
  // overwrites it with the default.
  EXPECT_EQ(row(m)["role_title"], "村委委员");
  EXPECT_EQ(row(m)["sort_order"], 3);

  long long g = added({{"resident_id", li}, {"team_type", "grid"}});
  EXPECT_EQ(put(g, {{"grid_id", 9999}}).body["detail"], "所选网格不存在");
  // The blank role keeps what is stored and does not switch to the grid team's own default.
  ASSERT_EQ(put(g, {{"grid_id", grid}, {"role_title", ""}}).status, 200);
  EXPECT_EQ(row(g)["grid_id"], grid);
  EXPECT_EQ(row(g)["role_title"], "村委委员");  // stored from the body default at creation

  long long o = added({{"team_type", "stationed"}, {"name", "外来"}, {"phone", "139"}, {"gender", "女"}});
  EXPECT_EQ(put(o, {{"name", "新名"}, {"gender", ""}}).status, 200);
  r = row(o);
  EXPECT_EQ(r["name"], "新名");
  EXPECT_EQ(r["gender"], "女");
  // The body left phone out, so the stored 139 is replaced by an empty text, whereas the blank
  // gender kept its value.
  EXPECT_EQ(r["phone"], "");
  EXPECT_EQ(r["role_title"], "村委委员");
  ASSERT_EQ(put(o, {{"name", ""}}).status, 200);  // keeps the stored name
  EXPECT_EQ(row(o)["name"], "新名");

  EXPECT_EQ(put(9999, json::object()).status, 404);
  EXPECT_EQ(http().del("/api/committee_members/" + std::to_string(o), staff).status, 200);
  auto gone = http().del("/api/committee_members/" + std::to_string(o), staff);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["detail"], "记录不存在");
  // Ends the snapshot left open by the last row() read; on MySQL the log entry of the delete would
  // otherwise stay out of sight.
  c->commit();
  // Newest first, so this is the successful delete even though a refused one followed it; its
  // detail is the member's name as last updated.
  auto log = c->one("SELECT action, detail FROM op_logs WHERE target_type='committee_members' ORDER BY id DESC");
  EXPECT_EQ((*log)["action"], "delete");
  EXPECT_EQ((*log)["detail"], "新名");
}

// An older roster table without the team, duty and grid columns is widened on the first request.
TEST_P(Rosters, OlderTableIsWidened) {
  auto c = srv->connect();
  // This must run before any roster request: the statement has no IF NOT EXISTS and would fail if
  // the table were already there.
  c->exec(GetParam() == Backend::sqlite
              ? "CREATE TABLE committee_members (id INTEGER PRIMARY KEY AUTOINCREMENT, resident_id INTEGER, "
                "name VARCHAR(50) NOT NULL DEFAULT '', id_card VARCHAR(32) NOT NULL DEFAULT '', phone VARCHAR(30) NOT NULL DEFAULT '', "
                "gender VARCHAR(10) NOT NULL DEFAULT '未知', role_title VARCHAR(50) NOT NULL DEFAULT '村委委员', "
                "term_start DATE, term_end DATE, is_current INTEGER NOT NULL DEFAULT 1, address VARCHAR(255) NOT NULL DEFAULT '', "
                "remark VARCHAR(255) NOT NULL DEFAULT '', sort_order INT NOT NULL DEFAULT 0, "
                "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)"
              : "CREATE TABLE committee_members (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, resident_id INT UNSIGNED, "
                "name VARCHAR(50) NOT NULL DEFAULT '', id_card VARCHAR(32) NOT NULL DEFAULT '', phone VARCHAR(30) NOT NULL DEFAULT '', "
                "gender VARCHAR(10) NOT NULL DEFAULT '未知', role_title VARCHAR(50) NOT NULL DEFAULT '村委委员', "
                "term_start DATE, term_end DATE, is_current TINYINT(1) NOT NULL DEFAULT 1, address VARCHAR(255) NOT NULL DEFAULT '', "
                "remark VARCHAR(255) NOT NULL DEFAULT '', sort_order INT NOT NULL DEFAULT 0, "
                "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  c->exec("INSERT INTO committee_members (name, role_title) VALUES ('老成员', '村委委员')");
  // The commit makes the old row visible to the server and releases this connection's locks, which
  // could hold up the change to the table.
  c->commit();
  auto l = list("", staff);
  ASSERT_EQ(l["total"], 1);
  // The old row names no team, yet it is listed under the committee, so members from before the
  // widening do not vanish from the default view.
  EXPECT_EQ(l["items"][0]["team_type"], "committee");
  EXPECT_EQ(l["items"][0]["duty_desc"], "");
  for (const char* col : {"team_type", "duty_desc", "grid_id"})
    EXPECT_TRUE(velso::schema::column_exists(*c, "committee_members", col)) << col;
  // Writing through the new columns shows that the widened table takes additions as well as reads.
  EXPECT_GT(added({{"resident_id", li}, {"team_type", "grid"}, {"grid_id", grid}}), 0);
}

}  // namespace
