// The village ledger through real HTTP: running balance, filters and
// summaries, money in cents, refusals and the CSV export.
#include <gtest/gtest.h>

#include <string>

#include "tests/portal/portal_fixture.hpp"

using velso::json;
using namespace velso::test;

class Ledger : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    if (srv) clerk = unlocked("clerk");
  }
  long long add(const std::string& type, const json& amount, const std::string& date, const std::string& note) {
    auto r = call(clerk, "POST", "/api/portal/ledger/records",
                  {{"type", type}, {"amount", amount}, {"record_date", date}, {"note", note}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", 0LL);
  }
  json records(const std::string& query = "") { return call(clerk, "GET", "/api/portal/ledger/records" + query).body; }
  json summary(const std::string& query = "") { return call(clerk, "GET", "/api/portal/ledger/summary" + query).body; }
  Session clerk;
};
VELSO_BOTH_BACKENDS(Ledger);

json sums(double income, double expense, double balance, int count) {
  return {{"income", income}, {"expense", expense}, {"balance", balance}, {"count", count}};
}

// The ledger's, reimbursements' and documents' tables are made at start,
// not at their first use under other clerks' writes.
TEST_P(Ledger, ModuleTablesStandBeforeTheirFirstUse) {
  auto c = srv->connect();
  for (const std::string table : {"ledger_records", "reimburse_categories", "reimburse_records", "village_docs",
                                  "village_doc_templates", "village_doc_numbers"})
    EXPECT_TRUE(c->try_exec("SELECT 1 FROM " + table + " LIMIT 1")) << table;
}

TEST_P(Ledger, RunningBalanceFollowsEntryOrder) {
  long long a = add("income", 100, "2024-12-01", "拨款");
  long long b = add("expense", 30, "2024-12-31", "办公用品");
  long long c = add("income", 5.5, "2025-01-01", "利息");
  auto all = records();
  ASSERT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"][0]["id"], c);  // newest first
  EXPECT_EQ(all["items"][0]["running_balance"], 75.5);
  EXPECT_EQ(all["items"][1]["running_balance"], 70.0);
  EXPECT_EQ(all["items"][2]["running_balance"], 100.0);
  const json& first = all["items"][2];
  EXPECT_EQ(first["id"], a);
  EXPECT_EQ(first["category"], "");
  EXPECT_EQ(first["created_by"], clerk.id);
  EXPECT_EQ(first["record_date"], "2024-12-01");
  EXPECT_EQ(first["created_at"].get<std::string>().size(), 19u);

  auto expense = records("?type=expense");
  ASSERT_EQ(expense["total"], 1);
  EXPECT_EQ(expense["items"][0]["id"], b);
  EXPECT_EQ(expense["items"][0]["running_balance"], 70.0);  // over the whole ledger, not the filtered rows
  auto s = summary("?type=expense");
  EXPECT_EQ(s["total"], sums(105.5, 30, 75.5, 3));
  EXPECT_EQ(s["filtered"], sums(0, 30, -30, 1));
  EXPECT_EQ(s["month"], s["total"]);

  // December runs up to, not into, the new year; unusable months filter nothing.
  EXPECT_EQ(summary("?month=2024-12")["month"], sums(100, 30, 70, 2));
  EXPECT_EQ(records("?month=2024-12")["total"], 2);
  for (const char* m : {"2024-13", "2024-1", "", "2024-00", "abcd-ef"}) {
    auto r = summary(std::string("?month=") + m);
    EXPECT_EQ(r["month"], r["total"]) << m;
    EXPECT_EQ(r["filtered"], r["total"]) << m;
  }
  EXPECT_EQ(summary("?month=2025-01&type=income")["filtered"], sums(5.5, 0, 5.5, 1));

  // A back-dated entry counts where it was entered.
  long long d = add("expense", 10, "2020-01-01", "补记 50%");
  all = records();
  EXPECT_EQ(all["items"][0]["id"], d);
  EXPECT_EQ(all["items"][0]["running_balance"], 65.5);
  // The text filter takes its text literally.
  EXPECT_EQ(records("?q=%2050%25")["total"], 1);
  EXPECT_EQ(records("?q=%25")["total"], 1);
  EXPECT_EQ(records("?q=_")["total"], 0);
  EXPECT_EQ(summary("?q=%E5%88%A9")["filtered"], sums(5.5, 0, 5.5, 1));  // 利

  // Changing or deleting an entry moves every later balance.
  ASSERT_EQ(call(clerk, "PUT", "/api/portal/ledger/records/" + std::to_string(a),
                 {{"type", "income"}, {"amount", 200}, {"record_date", "2024-12-01"}, {"note", "拨款"}})
                .status,
            200);
  ASSERT_EQ(call(clerk, "DELETE", "/api/portal/ledger/records/" + std::to_string(b)).status, 200);
  all = records();
  ASSERT_EQ(all["total"], 3);
  EXPECT_EQ(all["items"][1]["running_balance"], 205.5);
  EXPECT_EQ(all["items"][0]["running_balance"], 195.5);
  EXPECT_EQ(summary()["total"], sums(205.5, 10, 195.5, 3));

  // Every clerk keeps the one ledger.
  Session other = unlocked("other");
  EXPECT_EQ(call(other, "GET", "/api/portal/ledger/records").body["total"], 3);
  auto logs = rows("SELECT action, target_type, detail FROM op_logs WHERE target_type='ledger_records' ORDER BY id");
  ASSERT_EQ(logs.size(), 6u);
  EXPECT_EQ(logs[4], json({{"action", "update"}, {"target_type", "ledger_records"}, {"detail", "拨款"}}));
  EXPECT_EQ(logs[5], json({{"action", "delete"}, {"target_type", "ledger_records"}, {"detail", ""}}));
}

TEST_P(Ledger, AmountsAreWholeCents) {
  // (amount sent, amount served): rounded in decimal, half away from zero.
  const std::vector<std::pair<json, double>> cases = {
      {2.675, 2.68}, {0.125, 0.13}, {0.375, 0.38}, {1.005, 1.01}, {0.005, 0.01},
      {0.015, 0.02}, {12.5, 12.5},  {"3.14159", 3.14}, {"2.675", 2.68}, {0.1, 0.1}, {0.2, 0.2},
  };
  long long cents = 0;
  for (const auto& [sent, served] : cases) {
    long long id = add("income", sent, "2024-05-01", "x");
    cents += static_cast<long long>(served * 100 + 0.5);
    auto first = records()["items"][0];
    EXPECT_EQ(first["id"], id);
    EXPECT_EQ(first["amount"], served) << sent;
    EXPECT_EQ(first["running_balance"], static_cast<double>(cents) / 100) << sent;  // 0.1 + 0.2 is 0.3 here
  }
  EXPECT_EQ(summary()["total"]["income"], static_cast<double>(cents) / 100);
  auto stored = rows("SELECT amount FROM ledger_records ORDER BY id");
  EXPECT_EQ(stored[0]["amount"], 2.68);

  auto big = call(clerk, "POST", "/api/portal/ledger/records",
                  {{"amount", 9999999999.99}, {"record_date", "2024-05-01"}, {"note", "最大"}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(records()["items"][0]["amount"], 9999999999.99);
}

TEST_P(Ledger, Refusals) {
  struct Case {
    std::string name, method, path;
    json body;
    int status;
    json detail;
  } cases[] = {
      {"amount rounds to zero", "POST", "", {{"amount", 0.004}, {"record_date", "2024-01-01"}, {"note", "x"}}, 400,
       "金额必须大于 0"},
      {"amount before note", "POST", "", {{"amount", 0}, {"record_date", "2024-01-01"}, {"note", ""}}, 400,
       "金额必须大于 0"},
      {"blank amount is zero", "POST", "", {{"amount", ""}, {"record_date", "2024-01-01"}, {"note", "x"}}, 400,
       "金额必须大于 0"},
      {"negative", "POST", "", {{"amount", -5}, {"record_date", "2024-01-01"}, {"note", "x"}}, 400, "金额必须大于 0"},
      {"blank note", "POST", "", {{"amount", 1}, {"record_date", "2024-01-01"}, {"note", "  "}}, 400, "请填写摘要"},
      {"no date", "POST", "", {{"amount", 1}, {"note", "x"}}, 400, "请填写有效日期"},
      {"checks before the entry is looked up", "PUT", "/99", {{"amount", 1}, {"note", "x"}}, 400, "请填写有效日期"},
      {"missing entry", "PUT", "/99", {{"amount", 1}, {"record_date", "2024-01-01"}, {"note", "x"}}, 404, "记录不存在"},
      {"missing entry", "DELETE", "/99", nullptr, 404, "记录不存在"},
  };
  for (const auto& k : cases) {
    auto r = call(clerk, k.method, "/api/portal/ledger/records" + k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.raw;
    EXPECT_EQ(r.body["detail"], k.detail) << k.name;
  }
  for (const json& body : {json{{"amount", 1}, {"record_date", "2024-02-30"}, {"note", "x"}},
                           json{{"amount", 1e10}, {"record_date", "2024-02-01"}, {"note", "x"}},
                           json{{"amount", "abc"}, {"record_date", "2024-02-01"}, {"note", "x"}}}) {
    auto r = call(clerk, "POST", "/api/portal/ledger/records", body);
    EXPECT_EQ(r.status, 422) << body.dump();
    EXPECT_TRUE(r.body["detail"].is_array());
  }
  EXPECT_EQ(rows("SELECT id FROM ledger_records").size(), 0u);

  // Only the exact word "income" is income; long notes are cut.
  add("INCOME", 1, "2024-01-01", "a");
  add("收入", 1, "2024-01-01", std::string(300, 'n'));
  auto items = records()["items"];
  EXPECT_EQ(items[0]["type"], "expense");
  EXPECT_EQ(items[1]["type"], "expense");
  EXPECT_EQ(items[0]["note"].get<std::string>().size(), 255u);
  EXPECT_EQ(rows("SELECT detail FROM op_logs WHERE action='create' ORDER BY id DESC")[0]["detail"],
            std::string(80, 'n'));
}

TEST_P(Ledger, CsvExport) {
  add("income", 100, "2024-03-01", "=SUM(A1:A9)");
  add("expense", 130.5, "2024-03-02", "油费, \"加急\"");
  add("expense", 1, "2024-04-01", "-拆借");
  auto r = call(clerk, "GET", "/api/portal/ledger/export.csv?month=2024-03");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=ledger.csv");
  EXPECT_EQ(r.raw,
            "\xEF\xBB\xBF"
            "编号,类型,日期,摘要,金额,流水结余\r\n"
            "2,支出,2024-03-02,\"油费, \"\"加急\"\"\",130.50,-30.50\r\n"
            "1,收入,2024-03-01,'=SUM(A1:A9),100.00,100.00\r\n");
  auto all = call(clerk, "GET", "/api/portal/ledger/export.csv");
  EXPECT_NE(all.raw.find("\r\n3,支出,2024-04-01,'-拆借,1.00,-31.50\r\n"), std::string::npos) << all.raw;
  EXPECT_EQ(rows("SELECT id FROM op_logs WHERE action='export'").size(), 0u);
}
