// The civil registers and the certificate archive through real HTTP on
// SQLite and MariaDB: the five kinds' add, duplicate, change, delete and
// masking rules, the statistics, and the archive's filters.
#include <gtest/gtest.h>

#include "tests/support/fixtures.hpp"

using velso::json;
using namespace velso::test;

namespace {

// All residents share this number, so the tests tell them apart by name or id. Masking keeps its
// first four and last four characters and stars the ten between.
const char* kIdCard = "430102195001011234";

// Parent rows go straight into the tables through row(), while list() reads back over HTTP, so a
// check on a list covers the route, the role and the JSON together.
class Civil : public RolesTest {
 protected:
  // The household number is the same on each call; each test creates just one household.
  long long household(const std::string& head) { return row("households", {{"household_no", "H1"}, {"head_name", head}}); }
  // With the default null the resident belongs to no household, which the archive test needs for
  // its second resident.
  long long resident(const std::string& name, json household_id = nullptr) {
    return row("residents", {{"name", name}, {"id_card", kIdCard}, {"phone", "13800138000"}, {"gender", "女"},
                             {"household_id", household_id}});
  }
  // The query is appended as it stands, so callers must percent-encode it. A wrong status is
  // recorded but does not stop the test, and the body is returned either way.
  json list(const std::string& kind, const std::string& token, const std::string& query = "") {
    auto r = call("GET", "/api/" + kind + "?" + query, nullptr, token);
    EXPECT_EQ(r.status, 200) << kind << " " << r.raw;
    return r.body;
  }
};
VELSO_BOTH_BACKENDS(Civil);

// The household flag picks the link field (household_id or resident_id) and the name field
// (head_name or name), and turns off the id card, phone and gender checks.
struct KindCase {
  const char* kind;
  const char* label;
  bool household;
  const char* extra;  // a stored field of the kind besides the common ones
};
// The kind is both the path segment under /api/ and the key in the statistics; the label must
// match the server's wording, since it is spliced into the expected duplicate message.
const KindCase kKinds[] = {
    {"only_children", "独生子女", false, "certificate_no"},
    {"two_daughter_households", "二女户", true, "address"},
    {"unsupported_children", "事实无人抚养", false, "guardian"},
    {"shidu_elderly", "失独老人", false, "address"},
    {"shinen_elderly", "失能老人", false, "care_level"},
};

TEST_P(Civil, FiveKindsAddChangeDeleteAndMask) {
  // One household and one resident serve all five rounds, so each register ends the loop with
  // exactly one row.
  const long long hid = household("王大");
  const long long rid = resident("李四", hid);
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.kind);
    const std::string base = std::string("/api/") + k.kind;
    const std::string link = k.household ? "household_id" : "resident_id";
    // The body names someone else: the resident's (household's) values are stored.
    json body = {{link, k.household ? hid : rid}, {k.extra, "甲"}, {"remark", "备注"}, {"cert_date", "2020-05-06"}};
    body[k.household ? "head_name" : "name"] = "别人";
    // These values differ from the stored resident's, so if the body won over the resident row,
    // the checks on id_card and gender below would fail.
    if (!k.household) body.update({{"id_card", "1"}, {"phone", "2"}, {"gender", "男"}});
    auto add = call("POST", base, body, staff);
    ASSERT_EQ(add.status, 200) << add.raw;
    const long long id = add.body["id"].get<long long>();

    // The same resident (household) a second time in the same kind is refused;
    // every resident kind accepts the one resident (the loop adds it to each).
    auto dup = call("POST", base, body, staff);
    EXPECT_EQ(dup.status, 400);
    // For only_children this gives 该居民已是独生子女，请勿重复添加.
    EXPECT_EQ(dup.body["detail"], std::string(k.household ? "该户籍户已是" : "该居民已是") + k.label + "，请勿重复添加");

    json item = list(k.kind, admin)["items"].at(0);
    EXPECT_EQ(item[k.household ? "head_name" : "name"], k.household ? "王大" : "李四");
    EXPECT_EQ(item[k.extra], "甲");
    EXPECT_EQ(item["cert_date"], "2020-05-06");
    if (!k.household) {
      EXPECT_EQ(item["id_card"], kIdCard);
      EXPECT_EQ(item["gender"], "女");
    }
    // The online flag goes with the role: true for the admin, who sees full values, and false for
    // the viewer, who gets masked ones.
    EXPECT_EQ(list(k.kind, admin)["online"], true);
    json masked = list(k.kind, viewer);
    EXPECT_EQ(masked["online"], false);
    if (!k.household) {
      EXPECT_EQ(masked["items"][0]["id_card"], "4301**********1234");
      // The phone keeps three digits in front and four at the end, with four stars between.
      EXPECT_EQ(masked["items"][0]["phone"], "138****8000");
    }

    // A PUT keeps what it leaves out and writes what it sends, even empty.
    auto put = call("PUT", base + "/" + std::to_string(id), {{"remark", ""}, {link, 999}}, staff);
    // The request also sends 999 as the link. Success here, with the old link still in place
    // below, means that the field is ignored and not refused.
    ASSERT_EQ(put.status, 200) << put.raw;
    item = list(k.kind, admin)["items"].at(0);
    EXPECT_EQ(item[k.household ? "head_name" : "name"], k.household ? "王大" : "李四");
    // The PUT left this field out, so the value from the POST must survive.
    EXPECT_EQ(item[k.extra], "甲");
    EXPECT_EQ(item["remark"], "");
    EXPECT_EQ(item[link], k.household ? hid : rid);  // the link never changes

    // Missing rows answer 404 for PUT and DELETE.
    for (const char* method : {"PUT", "DELETE"}) {
      // The register holds a single row, so id + 100 matches nothing. The PUT sends an empty but
      // valid object, so that the missing row is what decides the answer.
      auto miss = call(method, base + "/" + std::to_string(id + 100), std::string(method) == "PUT" ? json::object() : json(nullptr), staff);
      EXPECT_EQ(miss.status, 404) << method;
      EXPECT_EQ(miss.body["detail"], "记录不存在");
    }
    EXPECT_EQ(call("DELETE", base + "/" + std::to_string(id), nullptr, viewer).status, 403);
    // Still one row: the duplicate POST, the DELETE of a missing id and the viewer's DELETE
    // changed nothing.
    EXPECT_EQ(list(k.kind, admin)["total"], 1);
  }
  // Each kind counts in the statistics.
  auto stats = call("GET", "/api/stats", nullptr, admin);
  // This must run before the delete below, while each register still has its one row.
  for (const auto& k : kKinds) EXPECT_EQ(stats.body[k.kind], 1) << k.kind;

  auto del = call("DELETE", "/api/shidu_elderly/" + list("shidu_elderly", admin)["items"][0]["id"].dump(), nullptr, staff);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(list("shidu_elderly", admin)["total"], 0);
}

TEST_P(Civil, AddRefusalsSearchAndBounds) {
  // A null detail means that only the status is compared.
  struct Case {
    const char* kind;
    json body;
    int status;
    const char* detail;
  };
  // A missing, empty or unknown link answers 400 with a sentence; a malformed value answers 422.
  // No resident exists yet at this point, so the 422 for resident_id 1 with a bad date or long
  // remark shows that the fields are validated before the resident is looked up.
  const Case cases[] = {
      {"only_children", json::object(), 400, "请先选择户籍居民"},
      {"only_children", {{"resident_id", ""}}, 400, "请先选择户籍居民"},
      {"shinen_elderly", {{"resident_id", 9999}}, 400, "所选居民不存在"},
      {"two_daughter_households", json::object(), 400, "请先选择户籍户"},
      {"two_daughter_households", {{"household_id", 9999}}, 400, "所选户籍户不存在"},
      {"only_children", {{"resident_id", "abc"}}, 422, nullptr},
      {"only_children", {{"resident_id", 1}, {"cert_date", "2020-13-45"}}, 422, nullptr},
      {"only_children", {{"resident_id", 1}, {"remark", std::string(256, 'a')}}, 422, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("POST", std::string("/api/") + c.kind, c.body, staff);
    EXPECT_EQ(r.status, c.status) << c.kind << " " << c.body.dump() << " " << r.raw;
    if (c.detail) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // A household whose head name is empty keeps the body's.
  const long long hid = household("");
  // The opposite of the first test, where a head name that is filled in replaces the one in the
  // body.
  ASSERT_EQ(call("POST", "/api/two_daughter_households", {{"household_id", hid}, {"head_name", "赵六"}}, staff).status, 200);
  EXPECT_EQ(list("two_daughter_households", admin)["items"][0]["head_name"], "赵六");

  // A soft-deleted resident still counts as present.
  const long long rid = resident("钱七");
  auto c = srv->connect();
  // The row is marked deleted by SQL on a separate connection, so the commit is needed before the
  // server's requests can see it.
  c->exec("UPDATE residents SET deleted_at='2024-01-01 00:00:00' WHERE id=%s", {rid});
  c->commit();
  ASSERT_EQ(call("POST", "/api/unsupported_children", {{"resident_id", rid}, {"reason", "父母外出"}}, staff).status, 200);
  // The search reaches the reason field: 外出 is part of 父母外出.
  EXPECT_EQ(list("unsupported_children", admin, "q=%E5%A4%96%E5%87%BA")["total"], 1);  // 外出
  // 无 occurs in the kind's label but in none of the row's values, so the label is not searched.
  EXPECT_EQ(list("unsupported_children", admin, "q=%E6%97%A0")["total"], 0);

  EXPECT_EQ(call("GET", "/api/only_children?page_size=501", nullptr, admin).status, 422);
  EXPECT_EQ(call("GET", "/api/only_children?page=0", nullptr, admin).status, 422);
  // A page past the end is an empty list, not an error.
  EXPECT_EQ(call("GET", "/api/only_children?page=9", nullptr, admin).body["items"].size(), 0u);
  // The resident exists and the body is valid, so the refusal comes from the role alone.
  EXPECT_EQ(call("POST", "/api/only_children", {{"resident_id", rid}}, viewer).status, 403);
}

TEST_P(Civil, ArchiveFilters) {
  const long long hid = household("王大");
  const long long rid = resident("李四", hid);
  const long long other = resident("孙五");
  // All attachments get the same created_at, so the order expected below, newest id first, cannot
  // come from the time.
  auto attach = [&](const char* type, long long entity, const char* cat, const char* file, const char* remark) {
    return row("attachments", {{"entity_type", type}, {"entity_id", entity}, {"category", cat}, {"file_name", file},
                               {"stored_name", "x"}, {"mime_type", "image/png"}, {"file_size", 10}, {"remark", remark},
                               {"created_at", "2024-03-04 05:06:07"}});
  };
  const long long a1 = attach("resident", rid, "身份证", "front.png", "");
  const long long a2 = attach("household", hid, "户口本", "book.png", "首页");
  const long long a3 = attach("resident", other, "身份证", "id_50%.png", "");
  // Its category is 身份证 but it belongs to a house, so it must stay out of the results, even when
  // filtering by that category.
  attach("house", 1, "身份证", "house.png", "");
  // No household 777 exists; the attachment is still listed, with an empty person_name.
  attach("household", 777, "其他", "lost.png", "");

  // Ids are returned in response order, so comparing the vectors checks the sorting as well as the
  // filter.
  auto ids = [&](const std::string& query) {
    auto r = call("GET", "/api/cert-archive?" + query, nullptr, viewer);
    EXPECT_EQ(r.status, 200) << query << " " << r.raw;
    std::vector<long long> out;
    for (const auto& it : r.body["items"]) out.push_back(it["id"].get<long long>());
    return out;
  };
  const std::string all_cats = "category=%E5%85%A8%E9%83%A8%E7%B1%BB%E5%88%AB";  // 全部类别
  // Five rows were inserted and the house one is left out. This category value means no filter.
  EXPECT_EQ(ids(all_cats).size(), 4u);
  EXPECT_EQ(ids("category=%E8%BA%AB%E4%BB%BD%E8%AF%81"), (std::vector<long long>{a3, a1}));  // 身份证
  // A resident's filter also brings in the files of the household they belong to, hence a2. The
  // next resident has no household and gets only a3.
  EXPECT_EQ(ids("resident_id=" + std::to_string(rid)), (std::vector<long long>{a2, a1}));
  EXPECT_EQ(ids("resident_id=" + std::to_string(other)), (std::vector<long long>{a3}));
  EXPECT_EQ(ids("q=%E9%A6%96"), (std::vector<long long>{a2}));  // 首, in the remark
  EXPECT_EQ(ids("q=50%25"), (std::vector<long long>{a3}));       // a literal %
  EXPECT_EQ(ids("page_size=1&page=2").size(), 1u);

  auto r = call("GET", "/api/cert-archive?resident_id=" + std::to_string(rid), nullptr, admin);
  EXPECT_EQ(r.body["total"], 2);
  // The full list comes back although the stored rows use only three of these categories.
  EXPECT_EQ(r.body["categories"],
            json({"身份证", "户口本", "残疾证", "低保证", "特困证", "一卡通", "其他证件", "其他"}));
  // A household attachment takes its person_name from the head of household, a resident's from the
  // resident.
  EXPECT_EQ(r.body["items"][0]["person_name"], "王大");
  EXPECT_EQ(r.body["items"][1]["person_name"], "李四");
  EXPECT_EQ(r.body["items"][1]["created_at"], "2024-03-04 05:06:07");
  EXPECT_EQ(r.body["items"][0]["remark"], "首页");
  EXPECT_EQ(call("GET", "/api/cert-archive?" + all_cats, nullptr, admin).body["items"][0]["person_name"], "");
  // The archive's page size limit is lower than the registers', which are tested with 501.
  EXPECT_EQ(call("GET", "/api/cert-archive?page_size=201", nullptr, admin).status, 422);
  EXPECT_EQ(call("GET", "/api/cert-archive", nullptr, "").status, 401);

  // An older table without remark is still searched; a missing one answers
  // a sentence of ours, not the database's text.
  srv->exec("ALTER TABLE attachments DROP COLUMN remark");
  // With the column gone, the match comes from the file name, book.png.
  r = call("GET", "/api/cert-archive?q=book", nullptr, admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["items"][0]["id"], a2);
  // The field stays in the answer as an empty string, so clients see the same shape.
  EXPECT_EQ(r.body["items"][0]["remark"], "");
  // Dropping the table has to come last, since no archive query can succeed after it.
  srv->exec("DROP TABLE attachments");
  r = call("GET", "/api/cert-archive", nullptr, admin);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "附件表不可用，请检查数据库后重试");
}

}  // namespace
