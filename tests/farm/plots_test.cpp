// Farm plots and plantings through real HTTP on SQLite and MariaDB: the
// number rules, group order, the planting rules, split, delete and the sum
// rule on one plot, the single-planter and crop routes, the batch fills and
// the summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/modules/farm/farm.hpp"
#include "tests/farm/farm_fixture.hpp"

using velso::json;
using namespace velso::test;
namespace farm = velso::api::farm;

namespace {

// These cases first call the area reader and formatter directly, then drive the farm routes over
// HTTP. A case usually inserts rows straight into the tables with plot() and planting(), which
// skips the rules the routes enforce, so it can start from states a route would refuse. It then
// sends requests as staff through ok() and refused() and compares the replies, and often the
// stored rows and op_logs. Within one case the steps run on the rows the earlier steps left, so
// moving, adding or dropping a request changes the areas, counts and log positions expected
// further down.
TEST(FarmNumbers, AreaReaderAndFormat) {
  // An empty optional means the text is refused, while blank text is a valid 0. Commas are dropped
  // as thousands separators, the full-width one too, so "1，5" reads as 15 and not 1.5. The
  // ideographic space E3 80 80 is dropped inside a number as well; its literal is split before the
  // 2 because a hex escape would otherwise take that digit in. Hex, nan and inf are refused
  // although strtod would accept them, and 1e400 is refused because it overflows a double.
  struct Read {
    const char* text;
    std::optional<double> value;
  } reads[] = {
      {"", 0.0},          {"  ", 0.0},          {"2.5", 2.5},         {"1,234.5", 1234.5}, {"1，5", 15.0},
      {" 3 ", 3.0},       {"1\xE3\x80\x80" "2", 12.0}, {"+.5", 0.5},  {"1e2", 100.0},      {"-1", -1.0},
      {"1.2亩", std::nullopt}, {"abc", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"1e400", std::nullopt}, {"0x10", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
  };
  for (const auto& r : reads) EXPECT_EQ(farm::parse_area(r.text), r.value) << "'" << r.text << "'";
  // The reader for JSON values has no way to refuse: null, text that is no number, infinity and
  // NaN become 0. The last two must be tested in memory, since a json value holds them as doubles
  // but writes them out as null.
  EXPECT_EQ(farm::read_area(json(nullptr)), 0);
  EXPECT_EQ(farm::read_area(json("x")), 0);
  EXPECT_EQ(farm::read_area(json(std::numeric_limits<double>::infinity())), 0);
  EXPECT_EQ(farm::read_area(json(std::nan(""))), 0);

  // The text has at most eight decimals, without trailing zeros or an exponent: 1/3 gives
  // 0.33333333 and 0.1 + 0.2, stored as 0.30000000000000004, gives 0.3. A negative value that
  // rounds to nothing must lose its sign too, so -0.000000001 shows as 0 and not as -0.
  struct Shown {
    double value;
    const char* text;
  } shown[] = {{2.5, "2.5"},       {3, "3"},           {1.0 / 3, "0.33333333"}, {2.50000000, "2.5"}, {1e-13, "0"},
               {-1e-13, "0"},      {-0.000000001, "0"}, {-2.25, "-2.25"},       {0, "0"},            {1e10, "10000000000"},
               {0.1 + 0.2, "0.3"}, {std::nan(""), "0"}};
  for (const auto& s : shown) EXPECT_EQ(farm::area_text(s.value), s.text) << s.value;
}

// The empty subclass gives these parameterized cases a suite name of their own, so they are
// instantiated apart from the other suite built on the same fixture.
class FarmPlots : public FarmTest {};
VELSO_BOTH_BACKENDS(FarmPlots);

// The rows go in out of order, 10组 before 2组 and 乙 before 丙, so a list that merely followed the
// ids would fail. The last plot has a blank village and group and must not appear among the
// choices.
TEST_P(FarmPlots, GroupOrderChoicesAndTheFirstGroup) {
  plot("东村", "10组", "甲", 1);
  plot("东村", "2组", "乙", 2);
  plot("东村", "2组", "丙", 3, "430102196207121222");
  plot("东村", "组外", "丁", 4);
  plot("西村", "1组", "戊", 5);
  plot("", "", "己", 6);

  json f = ok("GET", "/api/farm/filters");
  EXPECT_EQ(f["villages"], json({"东村", "西村"}));
  // The group without a number leads and the others follow by number. Plain text order would put
  // 10组 before 2组.
  EXPECT_EQ(f["groups"], json({"组外", "1组", "2组", "10组"}));
  EXPECT_EQ(ok("GET", "/api/farm/filters?village=%E4%B8%9C%E6%9D%91")["groups"], json({"组外", "2组", "10组"}));  // 东村

  // Without a group or a keyword the list opens on the first group of the village.
  json list = ok("GET", "/api/farm/plots?village=%E4%B8%9C%E6%9D%91");
  // The reply names the group the route picked itself, so a client can show which one is open; 组外
  // is first in the order above and holds just 丁.
  EXPECT_EQ(list["filters"]["group_name"], "组外");
  EXPECT_EQ(list["filters"]["groups"], json({"组外", "2组", "10组"}));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["household"], "丁");
  // A date and time to the second takes 19 characters, so a fraction or a zone suffix from either
  // database would fail here.
  EXPECT_EQ(list["items"][0]["created_at"].get<std::string>().size(), 19u);

  // A keyword searches every group, in village, group and household order.
  list = ok("GET", "/api/farm/plots?q=%E6%9D%91");  // 村 matches no household
  // 村 is part of the village names, so the empty list shows that a keyword is not matched against
  // them.
  EXPECT_TRUE(list["items"].empty());
  const long long kept = plot("东村", "10组", "村长家", 1);
  planting(kept, "村民甲", 1);
  list = ok("GET", "/api/farm/plots?q=%E6%9D%91");
  ASSERT_EQ(list["items"].size(), 1u);
  // With a keyword no default group is chosen. If one were, the search would stay inside 组外 and
  // miss this plot in 10组.
  EXPECT_EQ(list["filters"]["group_name"], "");
  // Plantings come beside the plots, not inside them, as lists keyed by plot id; the id is turned
  // into text because JSON object keys are strings.
  EXPECT_EQ(list["plantings"][std::to_string(kept)][0]["planter_name"], "村民甲");
  std::vector<std::string> order;
  const json blank = ok("GET", "/api/farm/plots?q=%20");
  for (const auto& it : blank["items"]) order.push_back(it["household"]);
  // A blank keyword is no keyword: the first group of all villages.
  EXPECT_EQ(order, (std::vector<std::string>{"丁"}));

  // ID-card numbers: plain for staff, masked for viewers, who find them only whole.
  list = ok("GET", "/api/farm/plots?group_name=2%E7%BB%84");
  ASSERT_EQ(list["items"].size(), 2u);
  // 丙 was inserted after 乙 but has the lower code point, so its first place comes from the name
  // and not from the id.
  EXPECT_EQ(list["items"][0]["household"], "丙");  // household names in text order
  EXPECT_EQ(list["items"][0]["id_card"], "430102196207121222");
  auto masked = call("GET", "/api/farm/plots?group_name=2%E7%BB%84", nullptr, viewer);
  // The first four and last four digits stay and the ten between become stars, which keeps the
  // length of 18.
  EXPECT_EQ(masked.body["items"][0]["id_card"], "4301**********1222");
  // The keyword is the first ten digits, six of them masked for a viewer. A match on a part would
  // let a viewer learn hidden digits by searching; the same keyword finds the plot for staff
  // below.
  EXPECT_TRUE(call("GET", "/api/farm/plots?q=4301021962", nullptr, viewer).body["items"].empty());
  EXPECT_EQ(call("GET", "/api/farm/plots?q=430102196207121222", nullptr, viewer).body["items"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/farm/plots?q=4301021962", nullptr, staff).body["items"].size(), 1u);
}

// One group gets 801 plots, one more than the list returns, and the names h1000 to h1800 have
// equal length so that text order is number order. The last item must then be h1799, with h1800
// left out.
TEST_P(FarmPlots, ListOrdersTwoBeforeTenAndStopsAt800) {
  auto c = srv->connect();
  std::string sql = "INSERT INTO farm_plots (village, group_name, household, land_area) VALUES ";
  for (int i = 0; i < 801; ++i) sql += std::string(i ? "," : "") + "('东村', '2组', 'h" + std::to_string(1000 + i) + "', 1)";
  c->exec(sql);
  c->exec("INSERT INTO farm_plots (village, group_name, household, land_area) VALUES ('东村', '10组', 'x', 1)");
  // Rows left uncommitted on this connection would stay out of sight of the requests that follow.
  c->commit();
  json list = ok("GET", "/api/farm/plots");
  EXPECT_EQ(list["filters"]["group_name"], "2组");
  EXPECT_EQ(list["items"].size(), 800u);
  EXPECT_EQ(list["items"][799]["household"], "h1799");
  // The fills walk every plot of the group.
  json filled = ok("POST", "/api/farm/fill-planters", {{"group_name", "2组"}});
  // The count of 801 includes h1800, which the list dropped, so the list's limit must not reach
  // the query behind the fills.
  EXPECT_EQ(filled["filled"], 801);
  // With nothing skipped the message leaves out its second half; the Fills case shows the form
  // with both numbers.
  EXPECT_EQ(filled["msg"], "已填 801 户");
  json crops = ok("POST", "/api/farm/fill-crops-group", {{"group_name", "2组"}, {"crop", "late_rice"}});
  EXPECT_EQ(crops["filled"], 801);
  // The crop fill worked on the 801 rows the planter fill had added and inserted none, and the
  // plot in 10组 got no row from either.
  EXPECT_EQ(count("farm_plantings"), 801);
}

// The plot has 100 of land, far more than the cases use together, so the rule on the sum of areas
// cannot refuse one of them in place of the rule under test.
TEST_P(FarmPlots, PlantingRules) {
  const long long p = plot("东村", "1组", "甲", 100);
  const std::string path = "/api/farm/plots/" + std::to_string(p) + "/plantings";
  // Bodies that break two rules fix the order of the checks: an area of -1 without a name is
  // refused for the sign, not the name. Each crop is compared with the area by itself, not as a
  // sum, so early 1 and late 1 on an area of 1 pass. The comparison has a small tolerance: 1.0005
  // on an area of 1 is accepted and 1.002 is not.
  struct Case {
    const char* what;
    json body;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"negative crop", {{"planter_name", "张"}, {"area", 1}, {"late_rice", -0.1}}, "面积不能为负数"},
      {"negative before blank name", {{"area", -1}}, "面积不能为负数"},
      {"blank name", {{"planter_name", "  "}, {"area", 1}}, "请填写种植人"},
      {"no area", {{"planter_name", "张"}}, "分解面积须大于 0"},
      {"early and middle", {{"planter_name", "张"}, {"area", 1}, {"early_rice", 1}, {"middle_rice", 1}}, "种了早稻就不能再计中稻"},
      {"middle and late", {{"planter_name", "张"}, {"area", 1}, {"middle_rice", 1}, {"late_rice", 1}}, "种了中稻就不能再计晚稻"},
      {"early, late and ratoon",
       {{"planter_name", "张"}, {"area", 1}, {"early_rice", 1}, {"late_rice", 1}, {"ratoon_rice", 1}},
       "早稻+晚稻时不能再计再生稻"},
      {"early over the area", {{"planter_name", "张"}, {"area", 1}, {"early_rice", 1.002}}, "早稻面积不能超过该种植人分解面积"},
      {"ratoon over the area", {{"planter_name", "张"}, {"area", 1}, {"ratoon_rice", 1.5}}, "再生稻面积不能超过该种植人分解面积"},
      {"early within the tolerance", {{"planter_name", "张"}, {"area", 1}, {"early_rice", 1.0005}}, nullptr},
      {"early and late", {{"planter_name", "张"}, {"area", 1}, {"early_rice", 1}, {"late_rice", 1}}, nullptr},
      {"early and ratoon", {{"planter_name", "张"}, {"area", 1}, {"early_rice", 1}, {"ratoon_rice", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("POST", path, c.body, staff);
    if (c.refusal) {
      EXPECT_EQ(r.status, 400) << c.what;
      EXPECT_EQ(r.body["detail"], c.refusal) << c.what;
    } else {
      EXPECT_EQ(r.status, 200) << c.what << " " << r.raw;
    }
  }
  // The three accepted cases are the three rows; a refused body that had left a row behind would
  // show here.
  EXPECT_EQ(count("farm_plantings"), 3);
  // A value of the wrong type fails while the body is read and gives 422, apart from the 400 of
  // the planting rules.
  EXPECT_EQ(call("POST", path, {{"planter_name", "张"}, {"area", "x"}}, staff).status, 422);
  EXPECT_EQ(call("POST", path, {{"planter_name", "张"}, {"area", 1}}, viewer).status, 403);
  EXPECT_EQ(call("POST", "/api/farm/plots/999999/plantings", {{"planter_name", "张"}, {"area", 1}}, staff).body["detail"],
            "记录不存在");

  // An edit may leave the name blank; the remark is trimmed and cut to 255 characters.
  const long long pid = srv->query("SELECT MIN(id) AS id FROM farm_plantings")[0]["id"].get<long long>();
  // The body is 2 blanks, 300 letters and 1 blank. Trimming must come before the cut: cutting to
  // 255 first would keep the 2 leading blanks and leave 253 letters.
  json r = ok("PUT", "/api/farm/plantings/" + std::to_string(pid),
              {{"area", 2}, {"late_rice", 2}, {"remark", "  " + std::string(300, 'r') + " "}});
  // The name was left out of the body and the row had 张, so an edit replaces the stored name
  // instead of keeping it.
  EXPECT_EQ(r["plantings"][0]["planter_name"], "");
  EXPECT_EQ(r["plantings"][0]["remark"], std::string(255, 'r'));
  EXPECT_EQ(r["plantings"][0]["late_rice_text"], "2");
  auto missing = call("PUT", "/api/farm/plantings/999999", {{"area", 1}}, staff);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "种植记录不存在");
}

// One plot of 3 goes through the whole life of a split. The areas by row are 1.5 and 1.5, then 3
// after the delete, 2 after the edit, and 2 and 1 after the second split, and the refusals between
// them depend on these values.
TEST_P(FarmPlots, SplitDeleteAndTheSumRule) {
  const long long p = plot("东村", "1组", "甲", 3);
  const std::string base = "/api/farm/plots/" + std::to_string(p);

  // A split crop the rules refuse writes nothing, not even the first row.
  EXPECT_EQ(refused("POST", base + "/split", {{"early_rice", 1}, {"middle_rice", 1}}), "种了早稻就不能再计中稻");
  EXPECT_EQ(count("farm_plantings"), 0);

  // Two rows of half the land; the first carries the name hint and its crops cut to its half.
  json r = ok("POST", base + "/split", {{"planter_name", "张三"}, {"early_rice", 3}, {"late_rice", 2}});
  EXPECT_EQ(r["msg"], "已加一行");
  ASSERT_EQ(r["plantings"].size(), 2u);
  EXPECT_EQ(r["plantings"][0]["planter_name"], "张三");
  EXPECT_EQ(r["plantings"][0]["area_text"], "1.5");
  EXPECT_EQ(r["plantings"][0]["early_rice_text"], "1.5");
  EXPECT_EQ(r["plantings"][0]["late_rice_text"], "1.5");
  EXPECT_EQ(r["plantings"][1]["planter_name"], "");
  EXPECT_EQ(r["plantings"][1]["area"], 1.5);
  // The joined names keep a place for the row without a planter, which leaves the separator at the
  // end; planter_name gives the name alone.
  EXPECT_EQ(r["summary"]["planter_names"], "张三、");
  EXPECT_EQ(r["summary"]["planter_name"], "张三");
  EXPECT_EQ(r["summary"]["left_area"], 0);

  // The two halves use up the land, and a further row would have an area of 0, so the split asks
  // for a smaller row first.
  EXPECT_EQ(refused("POST", base + "/split"), "未分解为 0，请先减小某行「已分解」面积后再加行（户耕地总数不变）");
  EXPECT_EQ(refused("POST", base + "/plantings", {{"planter_name", "李四"}, {"area", 1}}),
            "分解合计将超过耕地（剩余 0，户耕地总数不变）");
  EXPECT_EQ(refused("PUT", base, {{"household", "甲"}, {"land_area", 2}}), "耕地不能小于已分解面积 3");
  // -1 is also less than the 3 already split, so the message shows that the sign is tested before
  // the sum.
  EXPECT_EQ(refused("PUT", base, {{"household", "甲"}, {"land_area", -1}}), "耕地数量不能为负");
  EXPECT_EQ(refused("PUT", base, {{"household", " "}, {"land_area", 3}}), "户名不能为空");
  // The routes for a single planter and its crops address the plot, not a row. With two rows they
  // could not tell which one is meant, so they refuse.
  EXPECT_EQ(refused("POST", base + "/planter", {{"planter_name", "王五"}}), "该户已拆分多行，请在各行分别修改");
  EXPECT_EQ(refused("POST", base + "/crops", {{"early_rice", 1}}), "该户已拆分多行，请在各行分别修改");

  // Deleting one of the two gives the other the whole land again.
  const long long second = r["plantings"][1]["id"];
  r = ok("DELETE", "/api/farm/plantings/" + std::to_string(second));
  EXPECT_EQ(r["msg"], "已删除");
  ASSERT_EQ(r["plantings"].size(), 1u);
  EXPECT_EQ(r["plantings"][0]["area"], 3);
  // The row's area grew from 1.5 to 3, but its crops stay as they were entered and are not scaled
  // with it.
  EXPECT_EQ(r["plantings"][0]["early_rice"], 1.5);
  EXPECT_EQ(call("DELETE", "/api/farm/plantings/" + std::to_string(second), nullptr, staff).status, 404);

  // An edit's sum check counts the other rows only; a split adds what is left.
  const long long first = r["plantings"][0]["id"];
  r = ok("PUT", "/api/farm/plantings/" + std::to_string(first), {{"planter_name", "张三"}, {"area", 2}});
  EXPECT_EQ(r["summary"]["left_area"], 1);
  EXPECT_EQ(refused("POST", base + "/plantings", {{"planter_name", "李四"}, {"area", 1.5}}),
            "分解合计将超过耕地（剩余 1，户耕地总数不变）");
  // A plot that already has a row gets one more with the land left, 3 - 2 = 1. Halving the land is
  // for a plot without rows.
  r = ok("POST", base + "/split");
  ASSERT_EQ(r["plantings"].size(), 2u);
  EXPECT_EQ(r["plantings"][1]["area"], 1);
  // The remainder leaves out the row being edited: 3 less the other row's 1 gives 2, and 2.5 is
  // over it. Counting the row's own 2 as well would report 0 and refuse edits that fit.
  EXPECT_EQ(refused("PUT", "/api/farm/plantings/" + std::to_string(first), {{"planter_name", "张三"}, {"area", 2.5}}),
            "分解合计将超过耕地（剩余 2，户耕地总数不变）");

  // The land may rise; the plot edit trims its names.
  r = ok("PUT", base, {{"village", " 西村 "}, {"group_name", " 2组"}, {"household", " 甲 "}, {"land_area", 4.5}});
  EXPECT_EQ(r["summary"]["left_area"], 1.5);
  json stored = srv->query("SELECT village, group_name, household FROM farm_plots WHERE id=%s", {p})[0];
  EXPECT_EQ(stored, json({{"village", "西村"}, {"group_name", "2组"}, {"household", "甲"}}));

  const long long bare = plot("东村", "1组", "乙", 0);
  EXPECT_EQ(refused("POST", "/api/farm/plots/" + std::to_string(bare) + "/split"), "该户耕地为 0，无法拆分");
  EXPECT_EQ(call("POST", "/api/farm/plots/999999/split", nullptr, staff).status, 404);

  auto logs = srv->query("SELECT action, target_type, target_id, detail FROM op_logs WHERE target_type LIKE 'farm%' "
                         "ORDER BY id");
  // The five rows are split, delete, planting edit, second split and plot edit. The refusals in
  // between wrote none, and rows inserted by the fixture are not logged.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0], json({{"action", "create"}, {"target_type", "farm_split"}, {"target_id", p}, {"detail", ""}}));
  EXPECT_EQ(logs[1], json({{"action", "delete"}, {"target_type", "farm_planting"}, {"target_id", second}, {"detail", ""}}));
  EXPECT_EQ(logs[4], json({{"action", "update"}, {"target_type", "farm_plot"}, {"target_id", p}, {"detail", "甲"}}));
}

// While a plot has no more than one planting, its planter and crops can be set through the plot.
// The first name creates the row with the land as its area, later calls change that same row, and
// a blank name removes it.
TEST_P(FarmPlots, SinglePlanterAndCrops) {
  const long long p = plot("东村", "1组", "甲", 2);
  const std::string base = "/api/farm/plots/" + std::to_string(p);
  // There is no planting yet to take the planter from and the body names none, so the crops would
  // belong to nobody.
  EXPECT_EQ(refused("POST", base + "/crops", {{"early_rice", 1}}), "请先填写种植人姓名");
  json r = ok("POST", base + "/planter", {{"planter_name", " 张三 "}});
  EXPECT_EQ(r["msg"], "已保存");
  EXPECT_EQ(r["summary"]["planter_names"], "张三");
  EXPECT_EQ(r["summary"]["split_area"], 2);
  // Crops keep the planter and take the land as the area.
  r = ok("POST", base + "/crops", {{"early_rice", 2}, {"late_rice", 2}});
  EXPECT_EQ(r["summary"]["early_sum"], 2);
  EXPECT_EQ(refused("POST", base + "/crops", {{"early_rice", 2}, {"middle_rice", 1}}), "种了早稻就不能再计中稻");
  // Renaming the planter leaves the crops alone: late rice is still 2 from the call before.
  r = ok("POST", base + "/planter", {{"planter_name", "李四"}});
  EXPECT_EQ(r["summary"]["planter_name"], "李四");
  EXPECT_EQ(r["summary"]["late_sum"], 2);
  r = ok("POST", base + "/planter", {{"planter_name", ""}});
  EXPECT_EQ(r["msg"], "已清空");
  EXPECT_EQ(r["summary"]["planter_count"], 0);

  // Without land the area is the largest crop.
  const long long bare = plot("东村", "1组", "乙", 0);
  r = ok("POST", "/api/farm/plots/" + std::to_string(bare) + "/crops", {{"planter_name", "王五"}, {"middle_rice", 0.6}});
  EXPECT_EQ(r["summary"]["split_area"], 0.6);
  // The land is still 0, so a rename that set the area from the land again would lose the 0.6 the
  // crops gave it.
  EXPECT_EQ(ok("POST", "/api/farm/plots/" + std::to_string(bare) + "/planter", {{"planter_name", "赵六"}})["summary"]["split_area"], 0.6);

  json view = ok("GET", base + "/plantings");
  EXPECT_EQ(view["plot"]["household"], "甲");
  EXPECT_TRUE(view["plantings"].empty());
  EXPECT_EQ(call("GET", "/api/farm/plots/999999/plantings", nullptr, viewer).body["detail"], "记录不存在");
  // The clearing writes no log row.
  EXPECT_EQ(srv->query("SELECT target_type FROM op_logs WHERE target_type IN ('farm_planter','farm_crops') ORDER BY id").size(), 5u);
}

// The group holds one plot for each way a fill can go: no planting, one row without a name, a
// named row, a split plot with one unnamed row, and a plot whose household is blank. 戊 lies in
// another group.
TEST_P(FarmPlots, Fills) {
  const long long none = plot("东村", "1组", "甲", 2);
  const long long empty = plot("东村", "1组", "乙", 0);
  planting(empty, "", 1, {{"early_rice", 1}});
  const long long named = plot("东村", "1组", "丙", 3);
  planting(named, "老丙", 3, {{"early_rice", 1}, {"late_rice", 3}, {"ratoon_rice", 1}});
  const long long split = plot("东村", "1组", "丁", 4);
  planting(split, "丁一", 2, {{"early_rice", 2}});
  planting(split, "", 0, {{"late_rice", 1}});
  const long long blank = plot("东村", "1组", "", 1);
  plot("东村", "2组", "戊", 1);

  json r = ok("POST", "/api/farm/fill-planters", {{"group_name", "1组"}});
  // 甲 gets a new row and 乙's unnamed row takes the household's name. Skipped are 丙, who has a
  // planter, 丁, which is split, and the plot without a household name to copy.
  EXPECT_EQ(r["msg"], "已填 2 户，跳过 3 户");
  auto names = [&](long long plot_id) {
    std::vector<std::string> out;
    for (const auto& row : srv->query("SELECT planter_name FROM farm_plantings WHERE plot_id=%s ORDER BY id", {plot_id}))
      out.push_back(row["planter_name"]);
    return out;
  };
  EXPECT_EQ(names(none), std::vector<std::string>{"甲"});
  EXPECT_EQ(names(empty), std::vector<std::string>{"乙"});
  EXPECT_EQ(names(named), std::vector<std::string>{"老丙"});

  // A big planter over the named plots, in the order given; a missing id is passed over.
  r = ok("POST", "/api/farm/fill-planters",
         {{"plot_ids", {named, 999999, none, named}}, {"planter_name", "大户"}, {"only_empty", false}});
  // Four ids give a count of 2: the repeated plot counts once, and the missing one counts neither
  // as filled nor as skipped.
  EXPECT_EQ(r["filled"], 2);
  EXPECT_EQ(r["skipped"], 0);
  // Existing names are protected by default; only_empty set to false is what lets 大户 replace 老丙.
  EXPECT_EQ(names(named), std::vector<std::string>{"大户"});
  EXPECT_EQ(names(blank), std::vector<std::string>{});

  EXPECT_EQ(refused("POST", "/api/farm/fill-crops-group", {{"group_name", "1组"}, {"crop", "rice"}}), "请选择稻作类型");
  EXPECT_EQ(refused("POST", "/api/farm/fill-crops-group", {{"group_name", " "}, {"crop", "late_rice"}}), "请先选择组别");
  EXPECT_EQ(call("POST", "/api/farm/fill-crops-group", {{"group_name", "1组"}}, staff).status, 422);

  // Ratoon rice cannot join early and late rice: that row is skipped.
  r = ok("POST", "/api/farm/fill-crops-group", {{"group_name", "1组"}, {"crop", "ratoon_rice"}});
  // The counts are of planting rows here, not plots. 丙's row keeps early 1 and late 3 and is
  // skipped, as is the plot without a household name; 甲, 乙 and both rows of 丁 are updated.
  EXPECT_EQ(r["msg"], "本组「再生稻」全种：已更新 4 条，跳过 2 条");

  // Middle rice over the group clears early and late rice on every row it fills.
  r = ok("POST", "/api/farm/fill-crops-group", {{"village", "东村"}, {"group_name", "1组"}, {"crop", "middle_rice"}});
  // This time 丙's row is filled as well, because clearing early and late rice removes what would
  // clash with middle rice. The plot without a household name remains the one skipped.
  EXPECT_EQ(r["msg"], "本组「中稻」全种：已更新 5 条，跳过 1 条");
  auto rows = srv->query("SELECT p.plot_id, p.planter_name, p.area, p.early_rice, p.middle_rice, p.late_rice, "
                         "p.ratoon_rice FROM farm_plantings p ORDER BY p.id");
  for (const auto& row : rows) {
    EXPECT_EQ(row["early_rice"], 0) << row.dump();
    EXPECT_EQ(row["late_rice"], 0) << row.dump();
    EXPECT_EQ(row["middle_rice"], row["area"]) << row.dump();
  }
  // The row without an area took the land; the one whose name was blank the household's.
  EXPECT_EQ(names(split), (std::vector<std::string>{"丁一", "丁"}));
  EXPECT_EQ(srv->query("SELECT area FROM farm_plantings WHERE plot_id=%s ORDER BY id", {split})[1]["area"], 4);
  EXPECT_EQ(srv->query("SELECT COUNT(*) AS n FROM farm_plantings WHERE plot_id=%s", {blank})[0]["n"], 0);
  auto logs = srv->query("SELECT target_type, target_id, detail FROM op_logs WHERE target_type LIKE 'farm_fill%' ORDER BY id");
  // Two planter fills and two crop fills succeeded, and the refused calls logged nothing. A fill
  // covers many plots, so its target_id is 0 and the detail carries the count or the crop.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], json({{"target_type", "farm_fill_planters"}, {"target_id", 0}, {"detail", "filled=2"}}));
  EXPECT_EQ(logs[3], json({{"target_type", "farm_fill_crops"}, {"target_id", 0}, {"detail", "middle_rice"}}));
}

// 乙 has 2 of land but plantings of 1 and 2, which the routes would refuse, so the rows are
// inserted directly. This overrun of 1 shows how the reports differ in what they call left over.
TEST_P(FarmPlots, DashboardAndSummaries) {
  const long long a = plot("西村", "10组", "甲", 4);
  planting(a, "张三", 3, {{"early_rice", 3}});
  planting(a, "", 0.5);
  const long long b = plot("东村", "2组", "乙", 2);
  planting(b, "张三", 1, {{"late_rice", 1}});
  planting(b, "李四", 2, {{"late_rice", 2}, {"ratoon_rice", 1}});
  plot("西村", "2组", "丙", 1.5);

  json d = ok("GET", "/api/farm/dashboard");
  EXPECT_EQ(d["plots"], 3);
  EXPECT_EQ(d["land"], 7.5);
  // 张三 plants in both villages but counts once, and the row without a name is no planter, though
  // its 0.5 is part of the split area.
  EXPECT_EQ(d["planters"], 2);
  EXPECT_EQ(d["split"], 6.5);
  // The dashboard subtracts the totals, 7.5 - 6.5 = 1, so 乙's overrun lowers what the other plots
  // have left.
  EXPECT_EQ(d["unsplit"], 1);
  EXPECT_EQ(d["late"], 3);
  EXPECT_EQ(d["by_village"], json::parse(R"([{"village":"东村","households":1,"land_area":2.0},
                                             {"village":"西村","households":2,"land_area":5.5}])"));
  EXPECT_EQ(d["by_group"][1]["group_name"], "2组");
  EXPECT_EQ(d["by_group"][2]["group_name"], "10组");
  EXPECT_EQ(d["crop_by_village"][1], json::parse(R"({"village":"西村","early_rice":3.0,"middle_rice":0.0,
                                                     "late_rice":0.0,"ratoon_rice":0.0})"));

  json vg = ok("GET", "/api/farm/summary/village-group");
  ASSERT_EQ(vg["groups"].size(), 3u);
  // Land of 2 less plantings of 3 would be -1; the summary stops at 0.
  EXPECT_EQ(vg["groups"][0]["left_area"], 0);
  EXPECT_EQ(vg["groups"][1]["group_name"], "2组");  // 西村 2组 before 10组
  EXPECT_EQ(vg["groups"][2]["left_area"], 0.5);
  EXPECT_EQ(vg["villages"][1], json::parse(R"({"village":"西村","groups":2,"households":2,"land_area":5.5,
      "split_area":3.5,"left_area":2.0,"early_rice":3.0,"middle_rice":0.0,"late_rice":0.0,"ratoon_rice":0.0})"));
  EXPECT_EQ(vg["total"]["groups"], 3);
  // The overrun does not reduce this total: 0 in 东村 and 1.5 + 0.5 in 西村 make 2, where the
  // dashboard reports 1 for the same rows.
  EXPECT_EQ(vg["total"]["left_area"], 2);

  json pl = ok("GET", "/api/farm/summary/planters");
  ASSERT_EQ(pl["rows"].size(), 2u);
  // 张三's areas of 3 and 1 add up across the villages, and the group names are joined in number
  // order, 2组 before 10组.
  EXPECT_EQ(pl["rows"][0], json::parse(R"({"planter_name":"张三","plots":2,"groups_cnt":2,"villages_cnt":2,
      "group_names":"2组、10组","area":4.0,"early_rice":3.0,"middle_rice":0.0,"late_rice":1.0,"ratoon_rice":0.0})"));
  // The area is 6 and not 6.5, because the row without a planter has no line here.
  EXPECT_EQ(pl["total"], json::parse(R"({"planters":2,"plots":3,"area":6.0,"early_rice":3.0,"middle_rice":0.0,
      "late_rice":3.0,"ratoon_rice":1.0})"));
}

}  // namespace
