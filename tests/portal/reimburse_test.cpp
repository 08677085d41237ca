// The reimbursement register through real HTTP: categories, the five steps
// as a table, bundles and their dissolution, ownership and races.
#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "tests/portal/portal_fixture.hpp"

using velso::json;
using namespace velso::test;

class Reimburse : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    if (!srv) return;
    velso::clock::set_fixed_local("2026-04-10 09:00:00");
    clerk = unlocked("clerk");
  }
  long long add(double amount, const std::string& date = "2024-03-01", const std::string& category = "办公",
                const Session* who = nullptr) {
    auto r = call(who ? *who : clerk, "POST", "/api/portal/reimburse/records",
                  {{"occur_date", date}, {"category", category}, {"amount", amount}, {"summary", "事由"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", 0LL);
  }
  Reply step(long long id, const std::string& action, const Session* who = nullptr) {
    return call(who ? *who : clerk, "POST", "/api/portal/reimburse/records/" + std::to_string(id) + "/" + action,
                {{"ignored", true}});
  }
  json record(long long id) {
    auto r = rows("SELECT * FROM reimburse_records WHERE id=%s", {id});
    return r.empty() ? json(nullptr) : r[0];
  }
  json list(const std::string& query = "") { return call(clerk, "GET", "/api/portal/reimburse/records" + query).body; }
  Reply bundle(const json& ids, const std::string& category = "汇总") {
    return call(clerk, "POST", "/api/portal/reimburse/bundle", {{"ids", ids}, {"bundle_category", category}});
  }
  Session clerk;
};
VELSO_BOTH_BACKENDS(Reimburse);

const char* const kToday = "2026-04-10";

TEST_P(Reimburse, StepsAsATable) {
  const std::vector<std::string> order = {"pending", "invoiced", "counted", "claimed", "paid"};
  const std::vector<std::string> columns = {"registered_at", "invoiced_at", "counted_at", "claimed_at", "paid_at"};
  struct Case {
    int from;  // index into order
    std::string action;
    int to;  // -1: refused
    std::string detail;
  } cases[] = {
      {0, "advance", 1, ""}, {1, "advance", 2, ""}, {2, "advance", 3, ""}, {3, "advance", 4, ""},
      {4, "advance", -1, "已是最后一步"},
      {0, "retreat", -1, "已在待报账，不能再退"},
      {1, "retreat", 0, ""}, {2, "retreat", 1, ""}, {3, "retreat", 2, ""}, {4, "retreat", 3, ""},
  };
  const std::vector<std::string> labels = {"待报账", "已开票", "已统计", "已报账", "已支付"};
  for (const auto& k : cases) {
    std::string name = order[k.from] + " " + k.action;
    long long id = add(10);
    for (int i = 0; i < k.from; ++i) ASSERT_EQ(step(id, "advance").status, 200) << name;
    auto r = step(id, k.action);
    json row = record(id);
    if (k.to < 0) {
      EXPECT_EQ(r.status, 400) << name;
      EXPECT_EQ(r.body["detail"], k.detail) << name;
      EXPECT_EQ(row["status"], order[k.from]) << name;
      continue;
    }
    EXPECT_EQ(r.status, 200) << name << r.raw;
    EXPECT_EQ(r.body, json({{"ok", true}, {"status", order[k.to]}, {"label", labels[k.to]}})) << name;
    EXPECT_EQ(row["status"], order[k.to]) << name;
    for (size_t c = 0; c < columns.size(); ++c) {
      bool stamped = static_cast<int>(c) <= std::max(k.to, 0);
      EXPECT_EQ(row[columns[c]], stamped ? json(kToday) : json(nullptr)) << name << " " << columns[c];
    }
  }
  // A status outside the five moves neither way.
  long long odd = add(1);
  sql("UPDATE reimburse_records SET status='lost' WHERE id=%s", {odd});
  EXPECT_EQ(step(odd, "advance").body["detail"], "已是最后一步");
  EXPECT_EQ(step(odd, "retreat").body["detail"], "已在待报账，不能再退");

  auto sum = call(clerk, "GET", "/api/portal/reimburse/summary").body;
  EXPECT_EQ(sum["statuses"], json(order));
  EXPECT_EQ(sum["labels"]["claimed"], "已报账");
  // Two of each: the refused paid advance stays paid, the odd status is left out.
  EXPECT_EQ(sum["summary"]["paid"], json({{"count", 2}, {"amount", 20.0}, {"label", "已支付"}}));
  for (const auto& code : order) EXPECT_EQ(sum["summary"][code]["count"], 2) << code;
  EXPECT_EQ(sum["summary"].size(), 5u);
}

TEST_P(Reimburse, BundleCarriesItsRecordsAndDissolves) {
  long long a = add(10.10, "2024-03-09");
  long long b = add(20.25, "2024-03-01");
  long long c = add(0.3, "2024-03-05");
  long long loose = add(5);
  auto made = bundle({a, b, c, a, -1, 0}, " 汇总 ");
  ASSERT_EQ(made.status, 200) << made.raw;
  long long id = made.body["id"];
  json head = record(id);
  EXPECT_EQ(head["amount"], 30.65);
  EXPECT_EQ(head["summary"], "组合开票 3 笔（2024-03-01～2024-03-09）");
  EXPECT_EQ(head["occur_date"], "2024-03-09");
  EXPECT_EQ(head["category"], "汇总");
  EXPECT_EQ(head["status"], "invoiced");
  EXPECT_EQ(head["registered_at"], kToday);
  for (long long r : {a, b, c}) {
    EXPECT_EQ(record(r)["parent_id"], id);
    EXPECT_EQ(record(r)["invoiced_at"], kToday);
  }

  auto invoiced = list("?status=invoiced");
  ASSERT_EQ(invoiced["total"], 1);
  const json& item = invoiced["items"][0];
  EXPECT_EQ(item["op_date"], kToday);
  ASSERT_EQ(item["details"].size(), 3u);
  EXPECT_EQ(item["details"][0]["id"], b);  // by occurrence date
  EXPECT_EQ(item["details"][2]["id"], a);
  EXPECT_EQ(list()["total"], 1);  // pending: only the loose record
  auto sum = call(clerk, "GET", "/api/portal/reimburse/summary").body["summary"];
  EXPECT_EQ(sum["invoiced"]["count"], 1);
  EXPECT_EQ(sum["invoiced"]["amount"], 30.65);
  EXPECT_EQ(sum["pending"]["count"], 1);

  // A record inside a bundle is nobody's top-level record.
  EXPECT_EQ(step(a, "advance").status, 404);
  EXPECT_EQ(call(clerk, "DELETE", "/api/portal/reimburse/records/" + std::to_string(id)).body["detail"],
            "仅待报账可删除");

  ASSERT_EQ(step(id, "advance").status, 200);
  for (long long r : {id, a, b, c}) {
    EXPECT_EQ(record(r)["status"], "counted");
    EXPECT_EQ(record(r)["counted_at"], kToday);
  }
  ASSERT_EQ(step(id, "retreat").status, 200);
  for (long long r : {id, a, b, c}) {
    EXPECT_EQ(record(r)["status"], "invoiced");
    EXPECT_EQ(record(r)["counted_at"], nullptr);
  }
  velso::clock::set_fixed_local("2026-04-11 09:00:00");
  clerk.unlock = http().post("/api/portal/auth/unlock", {{"pin", "1234"}}, clerk.token).body["unlock_token"];
  auto back = step(id, "retreat");
  EXPECT_EQ(back.body, json({{"ok", true}, {"status", "pending"}, {"label", "待报账"}}));
  EXPECT_EQ(record(id), nullptr);
  for (long long r : {a, b, c}) {
    json row = record(r);
    EXPECT_EQ(row["status"], "pending");
    EXPECT_EQ(row["parent_id"], nullptr);
    EXPECT_EQ(row["invoiced_at"], nullptr);
    EXPECT_EQ(row["registered_at"], kToday);
  }
  EXPECT_EQ(list()["total"], 4);

  // Same-day records; refusals that leave nothing behind.
  long long d = add(1, "2024-03-01"), e = add(2, "2024-03-01");
  auto same = bundle({d, e});
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(record(same.body["id"])["summary"], "组合开票 2 笔（2024-03-01）");
  Session other = unlocked("other");
  long long foreign = add(3, "2024-03-01", "办公", &other);
  long long bundles_before = rows("SELECT id FROM reimburse_records WHERE is_bundle=1").size();
  struct Refusal {
    json ids;
    std::string category, detail;
  } refusals[] = {
      {{loose, loose}, "汇总", "请至少勾选两条待报账再组合"},
      {{loose}, "汇总", "请至少勾选两条待报账再组合"},
      {{loose, a}, "", "请选择或填写费用项"},
      {{loose, foreign}, "汇总", "部分记录不是待报账或已变更，请刷新后重试"},
      {{loose, d}, "汇总", "部分记录不是待报账或已变更，请刷新后重试"},  // d is invoiced
      {{loose, same.body["id"]}, "汇总", "部分记录不是待报账或已变更，请刷新后重试"},
      {{loose, 999999}, "新费用项", "部分记录不是待报账或已变更，请刷新后重试"},
  };
  for (const auto& k : refusals) {
    auto r = bundle(k.ids, k.category);
    EXPECT_EQ(r.status, 400) << k.ids.dump();
    EXPECT_EQ(r.body["detail"], k.detail) << k.ids.dump();
  }
  EXPECT_EQ(rows("SELECT id FROM reimburse_records WHERE is_bundle=1").size(), static_cast<size_t>(bundles_before));
  EXPECT_EQ(rows("SELECT id FROM reimburse_categories WHERE name='新费用项'").size(), 0u);
  EXPECT_EQ(record(loose)["parent_id"], nullptr);
}

TEST_P(Reimburse, RecordsCategoriesAndOwnership) {
  long long id = add(12.345, "2024-03-01", " 新项 ");  // a new name makes the category
  auto cats = call(clerk, "GET", "/api/portal/reimburse/categories").body["items"];
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0]["name"], "新项");
  EXPECT_EQ(cats[0]["require_project"], 0);
  EXPECT_EQ(cats[0]["created_by"], clerk.id);
  EXPECT_EQ(record(id)["amount"], 12.35);  // 12.345 is a little above the half cent
  auto logs = rows("SELECT action, target_type, detail FROM op_logs WHERE target_type='reimburse_records'");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["detail"], "新项");

  auto path = [](long long r) { return "/api/portal/reimburse/records/" + std::to_string(r); };
  // Pending: everything but empty texts and a zero amount is replaced.
  ASSERT_EQ(call(clerk, "PUT", path(id), {{"occur_date", "2024-03-05"}, {"amount", 0}, {"summary", ""}, {"note", "备"}})
                .status,
            200);
  json row = record(id);
  EXPECT_EQ(row["occur_date"], "2024-03-05");
  EXPECT_EQ(row["amount"], 12.35);
  EXPECT_EQ(row["summary"], "事由");
  EXPECT_EQ(row["category"], "新项");
  EXPECT_EQ(row["note"], "备");
  // Later steps change only the reason and the remark.
  ASSERT_EQ(step(id, "advance").status, 200);
  ASSERT_EQ(step(id, "advance").status, 200);
  ASSERT_EQ(step(id, "advance").status, 200);
  ASSERT_EQ(call(clerk, "PUT", path(id),
                 {{"occur_date", "2020-01-01"}, {"amount", 99}, {"category", "别的"}, {"summary", ""}, {"note", "改"}})
                .status,
            200);
  row = record(id);
  EXPECT_EQ(row["status"], "claimed");
  EXPECT_EQ(row["occur_date"], "2024-03-05");
  EXPECT_EQ(row["amount"], 12.35);
  EXPECT_EQ(row["summary"], "事由");
  EXPECT_EQ(row["note"], "改");
  EXPECT_EQ(rows("SELECT id FROM reimburse_categories WHERE name='别的'").size(), 0u);

  // Another clerk sees and touches none of it.
  Session other = unlocked("other");
  EXPECT_EQ(call(other, "GET", "/api/portal/reimburse/records?status=claimed").body["total"], 0);
  EXPECT_EQ(call(other, "GET", "/api/portal/reimburse/summary").body["summary"]["claimed"]["count"], 0);
  for (const auto& [method, p] : {std::pair{"PUT", path(id)}, {"DELETE", path(id)}, {"POST", path(id) + "/advance"},
                                  {"POST", path(id) + "/retreat"}}) {
    auto r = call(other, method, p, {{"summary", "x"}});
    EXPECT_EQ(r.status, 404) << method << p;
    EXPECT_EQ(r.body["detail"], "记录不存在");
  }

  // Categories: the project flag blocks every use; names in use stay.
  auto blocked = call(clerk, "POST", "/api/portal/reimburse/categories", {{"name", "工程"}, {"require_project", true}});
  ASSERT_EQ(blocked.status, 200);
  long long pending = add(1, "2024-03-02");
  long long pending2 = add(1, "2024-03-02");
  const std::string needs = "该费用项需关联项目。项目资料库尚未完善，暂不能报账。";
  struct Case {
    std::string name, method, path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"add", "POST", "/api/portal/reimburse/records", {{"occur_date", "2024-03-01"}, {"category", "工程"}, {"amount", 1}},
       400, needs},
      {"edit", "PUT", path(pending), {{"category", "工程"}}, 400, needs},
      {"bundle", "POST", "/api/portal/reimburse/bundle", {{"ids", {pending, pending2}}, {"bundle_category", "工程"}}, 400,
       "汇总费用项需关联项目。项目资料库尚未完善，暂不能组合开票。"},
      {"no date", "POST", "/api/portal/reimburse/records", {{"category", "办公"}, {"amount", 1}}, 400, "请填写有效发生日期"},
      {"date before amount", "POST", "/api/portal/reimburse/records", {{"amount", 0}}, 400, "请填写有效发生日期"},
      {"amount", "POST", "/api/portal/reimburse/records", {{"occur_date", "2024-03-01"}, {"amount", 0.004}}, 400,
       "金额必须大于 0"},
      {"no category", "POST", "/api/portal/reimburse/records", {{"occur_date", "2024-03-01"}, {"amount", 1}}, 400,
       "请选择或填写费用项"},
      {"duplicate name", "POST", "/api/portal/reimburse/categories", {{"name", " 工程 "}}, 400, "该费用项已存在"},
      {"blank name", "POST", "/api/portal/reimburse/categories", {{"name", " "}}, 400, "请填写费用项名称"},
      {"rename onto another", "PUT", "/api/portal/reimburse/categories/" + std::to_string(blocked.body["id"].get<long long>()),
       {{"name", "办公"}}, 400, "该费用项名称已存在"},
      {"rename missing", "PUT", "/api/portal/reimburse/categories/999", {{"name", "x"}}, 404, "费用项不存在"},
      {"delete missing", "DELETE", "/api/portal/reimburse/categories/999", nullptr, 404, "费用项不存在"},
      {"delete in use", "DELETE", "/api/portal/reimburse/categories/" + cats[0]["id"].dump(), nullptr, 400,
       "该费用项已有报账记录，不能删除"},
      {"delete a bundle", "DELETE", path(id), nullptr, 400, "仅待报账可删除"},
  };
  for (const auto& k : cases) {
    auto r = call(clerk, k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.raw;
    EXPECT_EQ(r.body["detail"], k.detail) << k.name;
  }
  // A rename carries over to top-level records of every clerk.
  long long office = rows("SELECT id FROM reimburse_categories WHERE name='办公'")[0]["id"];
  add(2, "2024-03-02", "办公", &other);
  ASSERT_EQ(call(clerk, "PUT", "/api/portal/reimburse/categories/" + std::to_string(office), {{"name", "办公费"}}).status,
            200);
  EXPECT_EQ(rows("SELECT id FROM reimburse_records WHERE category='办公费'").size(), 3u);
  EXPECT_EQ(call(clerk, "DELETE", path(pending)).status, 200);
  EXPECT_EQ(record(pending), nullptr);

  // List filters: the occurrence month, the step's month and the text.
  EXPECT_EQ(list("?occur_month=2024-03")["total"], 1);
  EXPECT_EQ(list("?occur_month=2024-04")["total"], 0);
  EXPECT_EQ(list("?op_month=2026-04")["total"], 1);
  EXPECT_EQ(list("?op_month=2026-05")["total"], 0);
  EXPECT_EQ(list("?q=%E5%8A%9E%E5%85%AC%E8%B4%B9")["total"], 1);  // 办公费
  EXPECT_EQ(list("?status=bogus")["status"], "pending");
  EXPECT_EQ(list("?status=claimed")["items"][0]["op_date"], kToday);
}

TEST_P(Reimburse, ConcurrentStepsNeverSkipOne) {
  long long id = add(10);
  std::vector<std::function<Reply(Client&)>> advances;
  for (int i = 0; i < 6; ++i)
    advances.push_back([this, id](Client& cl) {
      return call(cl, clerk, "POST", "/api/portal/reimburse/records/" + std::to_string(id) + "/advance");
    });
  int won = 0;
  for (const auto& r : side_by_side(advances)) {
    if (r.status == 200) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(r.body["detail"] == "状态已变更，请刷新" || r.body["detail"] == "已是最后一步") << r.raw;
    }
  }
  const std::vector<std::string> order = {"pending", "invoiced", "counted", "claimed", "paid"};
  EXPECT_EQ(record(id)["status"], order[won]);  // every success moved exactly one step
}

TEST_P(Reimburse, TwoClientsAdvancingOneRecordOneWins) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "the meeting point is a row lock";
  long long id = add(10);
  auto advance = [this, id](Client& cl) {
    return call(cl, clerk, "POST", "/api/portal/reimburse/records/" + std::to_string(id) + "/advance");
  };
  auto replies = meet_at_lock("SELECT id FROM reimburse_records WHERE id=" + std::to_string(id) + " FOR UPDATE",
                              "^UPDATE reimburse_records SET status", {advance, advance});
  int won = (replies[0].status == 200) + (replies[1].status == 200);
  EXPECT_EQ(won, 1);
  for (const auto& r : replies)
    if (r.status != 200) { EXPECT_EQ(r.body["detail"], "状态已变更，请刷新"); }
  EXPECT_EQ(record(id)["status"], "invoiced");
}

TEST_P(Reimburse, OverlappingBundlesAttachAllOrNothing) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "the meeting point is a row lock";
  long long a = add(1), b = add(2), c = add(4);
  sql("INSERT INTO reimburse_categories (name) VALUES ('汇总')");
  auto make = [this](json ids) {
    return [this, ids](Client& cl) {
      return call(cl, clerk, "POST", "/api/portal/reimburse/bundle", {{"ids", ids}, {"bundle_category", "汇总"}});
    };
  };
  auto replies = meet_at_lock("SELECT id FROM reimburse_records WHERE id=" + std::to_string(c) + " FOR UPDATE",
                              "^UPDATE reimburse_records SET parent_id", {make({a, c}), make({b, c})});
  int won = (replies[0].status == 200) + (replies[1].status == 200);
  EXPECT_EQ(won, 1);
  for (const auto& r : replies)
    if (r.status != 200) { EXPECT_EQ(r.body["detail"], "部分记录不是待报账或已变更，请刷新后重试"); }
  auto heads = rows("SELECT id, amount FROM reimburse_records WHERE is_bundle=1");
  ASSERT_EQ(heads.size(), 1u);
  auto kids = rows("SELECT SUM(amount) AS s, COUNT(*) AS n FROM reimburse_records WHERE parent_id=%s", {heads[0]["id"]});
  EXPECT_EQ(kids[0]["n"], 2);
  EXPECT_EQ(kids[0]["s"], heads[0]["amount"]);
}

TEST_P(Reimburse, TwoClientsMakingOneNewCategoryBothSucceed) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "the meeting point is a row lock";
  add(1);  // the tables exist
  auto add_with_new = [this](Client& cl) {
    return call(cl, clerk, "POST", "/api/portal/reimburse/records",
                {{"occur_date", "2024-03-01"}, {"category", "新项"}, {"amount", 1}});
  };
  auto replies = meet_at_lock("INSERT INTO reimburse_categories (name) VALUES ('新项')",
                              "^INSERT INTO reimburse_categories", {add_with_new, add_with_new});
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(rows("SELECT id FROM reimburse_records WHERE category='新项'").size(), 2u);
  EXPECT_EQ(rows("SELECT id FROM reimburse_categories WHERE name='新项'").size(), 1u);
}

TEST_P(Reimburse, RetreatAndAdvanceOfOneBundleKeepItWhole) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "the meeting point is a row lock";
  long long a = add(1), b = add(2);
  long long id = bundle({a, b}).body["id"];
  auto send = [this, id](const std::string& action) {
    return [this, id, action](Client& cl) {
      return call(cl, clerk, "POST", "/api/portal/reimburse/records/" + std::to_string(id) + "/" + action);
    };
  };
  // The bundle's records are held: the advance moves the bundle and waits,
  // the retreat waits behind it.
  auto replies = meet_at_lock("SELECT id FROM reimburse_records WHERE parent_id=" + std::to_string(id) + " FOR UPDATE",
                              "^(UPDATE|DELETE FROM) reimburse_records",
                              {send("advance"), send("retreat")});
  EXPECT_EQ((replies[0].status == 200) + (replies[1].status == 200), 1);
  json head = record(id);
  for (long long r : {a, b}) {
    json row = record(r);
    if (head.is_null()) {  // dissolved
      EXPECT_EQ(row["parent_id"], nullptr);
      EXPECT_EQ(row["status"], "pending");
    } else {
      EXPECT_EQ(row["parent_id"], id);
      EXPECT_EQ(row["status"], head["status"]);
    }
  }
}

TEST_P(Reimburse, EditAndDeleteOfARecordMovedMeanwhileAreRefused) {
  if (GetParam() != Backend::mysql) GTEST_SKIP() << "the meeting point is a row lock";
  long long edited = add(10), deleted = add(20);
  auto edit = [this, edited](Client& cl) {
    return call(cl, clerk, "PUT", "/api/portal/reimburse/records/" + std::to_string(edited),
                {{"amount", 99}, {"summary", "改过"}});
  };
  auto remove = [this, deleted](Client& cl) {
    return call(cl, clerk, "DELETE", "/api/portal/reimburse/records/" + std::to_string(deleted));
  };
  // Another request moves both records on while the edit and the delete have
  // read them as pending and wait at their conditional writes.
  auto replies = meet_at_lock("UPDATE reimburse_records SET status='invoiced', invoiced_at='2024-03-02' WHERE id IN (" +
                                  std::to_string(edited) + "," + std::to_string(deleted) + ")",
                              "^(UPDATE|DELETE FROM) reimburse_records", {edit, remove});
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body["detail"], "状态已变更，请刷新");
  }
  json e = record(edited);
  EXPECT_EQ(e["amount"], 10.0);
  EXPECT_EQ(e["summary"], "事由");
  EXPECT_EQ(record(deleted)["status"], "invoiced");
}
