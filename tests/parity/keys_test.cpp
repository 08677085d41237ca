// Keys on both databases: a number is free for one of many writers at once,
// keys are stored in the form they are checked in, building and group
// names compare exactly, a household write rewrites only the doorplates it
// can change, and an older database's keys come to their form at its first
// start, rows that would collide left as stored and logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "api/core/auth.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/xlsx_fixture.hpp"

using namespace velso;
using namespace velso::test;

class Keys : public RolesTest {
 protected:
  std::string text(const std::string& sql, const db::Args& args = {}) {
    json v = scalar(sql, args);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};
VELSO_BOTH_BACKENDS(Keys);

// 24 clerks send the same new number at once: one record, the others refused
// as they would be one after the other.
TEST_P(Keys, OneNumberForTwentyFourWritersAtOnce) {
  const struct {
    const char* path;
    json body;
    const char* refusal;
    const char* count;
  } cases[] = {
      {"/api/residents", {{"name", "张三"}, {"id_card", "430102199001011234"}}, "身份证号已存在：#",
       "SELECT COUNT(*) FROM residents WHERE id_card='430102199001011234'"},
      {"/api/households", {{"household_no", "D-24"}, {"head_name", "李四"}}, "户号已存在：#",
       "SELECT COUNT(*) FROM households WHERE household_no='D-24'"},
  };
  constexpr int kWriters = 24;  // as many connections as the server takes from one address
  for (const auto& c : cases) {
    http().send("GET", "/api/health", "", {{"Connection", "close"}});  // the test's own connection ends
    std::vector<int> status(kWriters);
    std::vector<std::string> detail(kWriters);
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        Client client(srv->port());
        start.arrive_and_wait();
        Reply r = client.send("POST", c.path, c.body.dump(),
                              {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}});
        status[i] = r.status;
        detail[i] = r.body.is_object() && r.body["detail"].is_string() ? r.body["detail"].get<std::string>() : r.raw;
      });
    for (auto& w : writers) w.join();
    int created = 0;
    for (int i = 0; i < kWriters; ++i) {
      if (status[i] == 200) {
        ++created;
      } else {
        EXPECT_EQ(status[i], 400) << c.path << " " << detail[i];
        EXPECT_EQ(detail[i].rfind(c.refusal, 0), 0u) << c.path << " " << detail[i];
      }
    }
    EXPECT_EQ(created, 1) << c.path;
    EXPECT_EQ(scalar(c.count), 1) << c.path;
  }
}

// What a route stores is what its check compares: blanks around household
// numbers and the parts of a doorplate, a lower-case x and blanks in an
// ID-card number; a second writer of the same key in another spelling is
// refused.
TEST_P(Keys, StoredInTheFormTheyAreChecked) {
  const long long hid = ok("POST", "/api/households", {{"household_no", " D002 "}, {"head_name", "甲"}})["id"];
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {hid}), "D002");
  EXPECT_EQ(call("POST", "/api/households", {{"household_no", "D002"}, {"head_name", "乙"}}, admin).status, 400);
  ok("PUT", "/api/households/" + std::to_string(hid), {{"household_no", "D003\u3000"}, {"head_name", "甲"}});
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {hid}), "D003");

  const long long rid = ok("POST", "/api/residents", {{"name", "丙"}, {"id_card", " 43010219900101123x "}})["id"];
  EXPECT_EQ(text("SELECT id_card FROM residents WHERE id=%s", {rid}), "43010219900101123X");
  EXPECT_EQ(call("POST", "/api/residents", {{"name", "丁"}, {"id_card", "43010219900101123X"}}, admin).status, 400);

  const long long house = ok("POST", "/api/houses", {{"building", "2栋 "}, {"unit", " 1单元"}, {"room_no", "301 "}})["id"];
  const json stored = srv->query("SELECT building, unit, room_no FROM houses WHERE id=%s", {house})[0];
  EXPECT_EQ(stored, (json{{"building", "2栋"}, {"unit", "1单元"}, {"room_no", "301"}}));
}

// Building and group names compare byte for byte, letter case and trailing
// blanks counted, on both databases: a grid's buildings, an import's groups.
TEST_P(Keys, BuildingAndGroupNamesCompareExactly) {
  for (const char* building : {"2栋", "2栋 ", "z栋", "Z栋"}) {
    const long long house = row("houses", {{"building", building}});
    row("households", {{"house_id", house}, {"head_name", std::string("户") + building}});
  }
  const long long grid = ok("POST", "/api/grids", {{"name", "一网格"}, {"buildings", "2栋,z栋"}})["id"];
  std::vector<std::string> heads;
  const json listed = ok("GET", "/api/grids/" + std::to_string(grid) + "/households");
  for (const auto& h : listed["items"]) heads.push_back(h["head_name"]);
  EXPECT_EQ(heads, (std::vector<std::string>{"户2栋", "户z栋"}));
  EXPECT_EQ(listed["total"], 2);
  const json grids = ok("GET", "/api/grids")["items"];
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0]["stats"]["households"], 2);

  row("village_groups", {{"name", "A组"}, {"code", "A"}});
  xlsx::Workbook book;
  auto& sheet = book.add_sheet("导入模板");
  sheet.write_row(0, {std::string("户号"), std::string("户主"), std::string("村民小组")});
  sheet.write_row(1, {std::string("G-1"), std::string("赵"), std::string("a组")});
  sheet.write_row(2, {std::string("G-2"), std::string("钱"), std::string("A组")});
  ASSERT_EQ(upload(http(), "/api/import/households", book.bytes(), admin).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM village_groups"), 2);
  EXPECT_NE(scalar("SELECT group_id FROM households WHERE household_no='G-1'"),
            scalar("SELECT group_id FROM households WHERE household_no='G-2'"));
}

// A village whose doorplates were never written: a household write rewrites
// the houses its group and head name reach, never the rest; the start
// writes them all.
TEST_P(Keys, HouseholdWritesRewriteOnlyTheirDoorplates) {
  const long long group = row("village_groups", {{"name", "3组"}, {"code", "3"}});
  std::vector<long long> houses;
  for (int i = 0; i < 40; ++i) houses.push_back(row("houses", {{"building", "1栋"}, {"room_no", ""}}));
  // Houses 1 and 2 hold 张三 of 3组 (one stored with a blank); the others a
  // head each of their own.
  row("households", {{"house_id", houses[1]}, {"group_id", group}, {"head_name", "张三"}});
  row("households", {{"house_id", houses[2]}, {"group_id", group}, {"head_name", "张三 "}});
  for (int i = 3; i < 40; ++i)
    row("households", {{"house_id", houses[i]}, {"group_id", group}, {"head_name", "户" + std::to_string(i)}});
  auto plates = [&] {
    std::vector<std::string> out;
    for (long long h : houses) out.push_back(text("SELECT room_no FROM houses WHERE id=%s", {h}));
    return out;
  };
  auto written = [&] {
    return scalar("SELECT COUNT(*) FROM houses WHERE room_no <> ''").get<long long>();
  };

  // A third 张三 on the lowest house renumbers the other two.
  const long long hid = ok("POST", "/api/households",
                           {{"house_id", houses[0]}, {"group_id", group}, {"head_name", "张三"}})["id"];
  auto p = plates();
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 3),
            (std::vector<std::string>{"3组张三屋", "3组张三屋2", "3组张三屋3"}));
  EXPECT_EQ(written(), 3);
  // A new head: the house takes it, the namesakes close up.
  ok("PUT", "/api/households/" + std::to_string(hid), {{"house_id", houses[0]}, {"group_id", group}, {"head_name", "王五"}});
  p = plates();
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 3),
            (std::vector<std::string>{"3组王五屋", "3组张三屋", "3组张三屋2"}));
  EXPECT_EQ(written(), 3);
  // The house a deleted household leaves keeps its last doorplate.
  ok("DELETE", "/api/households/" + std::to_string(hid));
  EXPECT_EQ(written(), 3);

  srv->restart();
  p = plates();
  EXPECT_EQ(p[0], "3组王五屋");
  EXPECT_EQ(p[1], "3组张三屋");
  EXPECT_EQ(p[2], "3组张三屋2");
  for (int i = 3; i < 40; ++i) EXPECT_EQ(p[i], "3组户" + std::to_string(i) + "屋");
}

// A database whose keys were stored as typed: the first start brings them to
// their form; a row whose form another row holds stays as stored, is named in
// the start log and the operation log and still counts as that key.
class OlderKeys : public Keys {
 protected:
  void SetUp() override {
    Keys::SetUp();
    home_ = std::filesystem::temp_directory_path() / ("velso-keys-" + api::random_hex(6));
    std::filesystem::create_directories(home_);
    const char* was = std::getenv("LOCALAPPDATA");
    if (was) saved_ = was;
    setenv("LOCALAPPDATA", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("LOCALAPPDATA", saved_->c_str(), 1);
    else
      unsetenv("LOCALAPPDATA");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    Keys::TearDown();
  }
  std::string start_log() {
    std::ifstream in(home_ / "岚禾系统" / "data" / "local_api.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path home_;
  std::optional<std::string> saved_;
};
VELSO_BOTH_BACKENDS(OlderKeys);

TEST_P(OlderKeys, BroughtToFormAtFirstStart) {
  const long long lower_x = row("residents", {{"name", "旧甲"}, {"id_card", "43010119900101123x"}});
  const long long blank = row("households", {{"household_no", "b2 "}, {"head_name", "旧乙"}});
  const long long house = row("houses", {{"building", " 3栋"}, {"unit", "2单元 "}});
  // D5 is held; "D5 " would collide with it. "D6 " and "D6  " with each other.
  const long long d5 = row("households", {{"household_no", "D5"}, {"head_name", "丙"}});
  const long long d5_blank = row("households", {{"household_no", "D5 "}, {"head_name", "丁"}});
  const long long d6a = row("households", {{"household_no", "D6 "}, {"head_name", "戊"}});
  const long long d6b = row("households", {{"household_no", "D6  "}, {"head_name", "己"}});
  // In the recycle bin a number is nobody's: it comes to its form beside the held one.
  const long long binned = row("households", {{"household_no", "D5\t"}, {"head_name", "庚"}, {"deleted_at", "2024-01-01 00:00:00"}});
  const long long held_card = row("residents", {{"name", "辛"}, {"id_card", "430101199202021236"}});
  const long long blank_card = row("residents", {{"name", "壬"}, {"id_card", "430101199202021236 "}});
  srv->exec("DELETE FROM app_settings WHERE k='key_forms'");
  srv->restart();
  admin = srv->admin_token();

  EXPECT_EQ(text("SELECT id_card FROM residents WHERE id=%s", {lower_x}), "43010119900101123X");
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {blank}), "b2");
  EXPECT_EQ(srv->query("SELECT building, unit FROM houses WHERE id=%s", {house})[0],
            (json{{"building", "3栋"}, {"unit", "2单元"}}));
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {d5}), "D5");
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {d5_blank}), "D5 ");
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {d6a}), "D6 ");
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {d6b}), "D6  ");
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {binned}), "D5");

  const std::string log = start_log();
  EXPECT_NE(log.find("households.household_no rows #" + std::to_string(d5) + " \"D5\", #" + std::to_string(d5_blank) +
                     " \"D5 \" share \"D5\"; #" + std::to_string(d5_blank) + " left as stored"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("share \"D6\"; #" + std::to_string(d6a) + ", #" + std::to_string(d6b) + " left as stored"),
            std::string::npos)
      << log;

  // The operation log names each row left beside the row holding its key, numbers masked.
  auto id = [](long long v) { return "#" + std::to_string(v); };
  const std::string unchanged = "，升级时未改写，请核对后改正其一";
  EXPECT_EQ(srv->query("SELECT user_id, target_type, target_id, detail FROM op_logs WHERE action='key_clash' ORDER BY id"),
            json({{{"user_id", nullptr}, {"target_type", "household"}, {"target_id", d5_blank},
                   {"detail", "户号 " + id(d5_blank) + " \"D5 \" 与 " + id(d5) + " \"D5\" 同为 \"D5\"" + unchanged}},
                  {{"user_id", nullptr}, {"target_type", "household"}, {"target_id", d6b},
                   {"detail", "户号 " + id(d6b) + " \"D6  \" 与 " + id(d6a) + " \"D6 \" 同为 \"D6\"" + unchanged}},
                  {{"user_id", nullptr}, {"target_type", "resident"}, {"target_id", blank_card},
                   {"detail", "身份证号 " + id(blank_card) + " \"4301***********236 \" 与 " + id(held_card) +
                                  " \"4301**********1236\" 同为 \"4301**********1236\"" + unchanged}}}));

  // The duplicates are refused as before; the left rows count as their key.
  const struct {
    const char* path;
    json body;
  } refused[] = {
      {"/api/residents", {{"name", "新"}, {"id_card", "43010119900101123X"}}},
      {"/api/households", {{"household_no", "b2"}, {"head_name", "新"}}},
      {"/api/households", {{"household_no", "D6"}, {"head_name", "新"}}},
  };
  for (const auto& r : refused) EXPECT_EQ(call("POST", r.path, r.body, admin).status, 400) << r.body.dump();
  srv->exec("UPDATE households SET deleted_at='2024-01-02 00:00:00' WHERE id=%s", {d5});
  EXPECT_EQ(call("POST", "/api/households", {{"household_no", "D5"}, {"head_name", "新"}}, admin).status, 400);
  EXPECT_EQ(ok("GET", "/api/check/household_no?household_no=D6")["items"].size(), 2u);

  // Once done, a start leaves what it finds.
  srv->exec("UPDATE households SET household_no='b3 ' WHERE id=%s", {blank});
  srv->restart();
  EXPECT_EQ(text("SELECT household_no FROM households WHERE id=%s", {blank}), "b3 ");
}
