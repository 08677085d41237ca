// Documents through real HTTP on both databases: the save step, the list,
// one document with its resident, masking for viewers and parallel issuing.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/docs/docs_fixture.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Saves, lists, reads and issues documents as a client would, then checks the outcome through a
// further request or a direct query. The composed draft below is the base body, and with() lays
// each test's differences over it; its padded title and CRLF text make the trimming of the save
// step visible. Residents, their soft deletion and bulk rows are written by SQL. Expected ids,
// order and numbers depend on what the same test saved before, so requests cannot be reordered
// freely.
const json kComposed = {{"kind", "draft"}, {"template_key", "blank"}, {"title", " 通知 "}, {"body_text", "第一行\r\n第二行 "}};

// Works on a copy, so kComposed stays unchanged for the next case. Top-level keys of extra replace
// those of base as a whole.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

}  // namespace

class Documents : public DocsTest {};
VELSO_BOTH_BACKENDS(Documents);

// Saves one document and updates it again and again, then tries fallbacks, refusals and resident
// links that mean none. The number drawn by the first save has to survive all the later draft
// saves.
TEST_P(Documents, SaveNormalisesAndNumbersComposedDocuments) {
  auto r = http().post("/api/portal/docs",
                       with(kComposed, {{"status", "issued"}, {"id_card", " 43010219900101123x "}, {"doc_date", "2024/03/01"},
                                        {"use_seal", false}, {"fields", {{"a", 1}}}}),
                       token);
  ASSERT_EQ(r.status, 200) << r.raw;
  long long id = r.body["id"];
  // Reads the document by a second request, so the expectations below concern what was stored and
  // not an echo of the body.
  json d = doc(id);
  EXPECT_EQ(d["title"], "通知");
  EXPECT_EQ(d["body_text"], "第一行\n第二行");
  EXPECT_EQ(d["id_card"], "43010219900101123X");
  EXPECT_EQ(d["doc_date"], "2026-03-15");  // not the date shape: today
  EXPECT_EQ(d["doc_no"], "QS-2026-0001");
  EXPECT_EQ(d["use_seal"], false);
  EXPECT_EQ(d["fields"], json({{"a", 1}}));
  EXPECT_EQ(d["village_name"], "本村（单机版）");
  EXPECT_EQ(d["style"], json({{"font_size", 16}, {"line_height", 1.9}, {"margin_mm", 18}, {"title_size", 26}}));
  EXPECT_EQ(d["resident"], nullptr);
  // 19 is the length of "YYYY-MM-DD HH:MM:SS"; only the shape is checked here.
  EXPECT_EQ(std::string(d["created_at"]).size(), 19u);

  // Dates of the right shape that are no real day are treated like any other bad date.
  struct DateCase {
    const char* given;
    const char* stored;
  } dates[] = {{"2024-02-29", "2024-02-29"}, {" 2025-12-31 ", "2025-12-31"}, {"2024-13-45", "2026-03-15"},
               {"2023-02-29", "2026-03-15"}, {"2024-3-1", "2026-03-15"},    {"2024-03-01 10:00", "2026-03-15"}};
  // 2024 is a leap year, so its 29 February is kept, while 2023-02-29 falls back to the fixed day.
  // Outer spaces are trimmed before the check, but a missing zero as in 2024-3-1 or a time after
  // the day spoils the shape.
  for (const auto& k : dates) {
    // The body carries no status, so each of these saves turns the issued document back into a
    // draft, which is checked after the loop.
    auto u = http().put("/api/portal/docs/" + std::to_string(id), with(kComposed, {{"doc_date", k.given}}), token);
    ASSERT_EQ(u.status, 200) << u.raw;
    EXPECT_EQ(doc(id)["doc_date"], k.stored) << k.given;
  }
  // Saved again as a draft without a number, the document keeps the one it had.
  EXPECT_EQ(doc(id)["doc_no"], "QS-2026-0001");
  EXPECT_EQ(doc(id)["status"], "draft");

  // Kind cert without a template draws from WS; other kinds and statuses fall back.
  r = http().post("/api/portal/docs", with(kComposed, {{"kind", "other"}, {"status", "issued"}, {"template_key", " "}}), token);
  ASSERT_EQ(r.status, 200) << r.raw;
  d = doc(r.body["id"]);
  EXPECT_EQ(d["kind"], "cert");
  EXPECT_EQ(d["template_key"], "blank");
  // Each prefix counts for itself: WS starts at 0001 although QS has already given out a number.
  EXPECT_EQ(d["doc_no"], "WS-2026-0001");
  r = http().post("/api/portal/docs", with(kComposed, {{"status", "ISSUED"}}), token);
  // The status is compared with its letter case, so "ISSUED" is not "issued" and falls back to
  // draft.
  EXPECT_EQ(doc(r.body["id"])["status"], "draft");

  struct Case {
    json body;
    int status;
    std::string detail;
  } refusals[] = {
      {with(kComposed, {{"title", "  "}}), 400, "请填写标题"},
      {with(kComposed, {{"body_text", " \r\n "}}), 400, "请填写正文"},
      {with(kComposed, {{"resident_id", 999}}), 400, "关联居民不存在或已删除"},
  };
  for (const auto& k : refusals) {
    auto x = http().post("/api/portal/docs", k.body, token);
    EXPECT_EQ(x.status, k.status) << k.body.dump();
    EXPECT_EQ(x.body["detail"], k.detail);
  }
  auto missing = http().put("/api/portal/docs/999", kComposed, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "文书不存在");
  EXPECT_EQ(http().get("/api/portal/docs/999", token).status, 404);
  EXPECT_EQ(http().del("/api/portal/docs/999", token).body["detail"], "文书不存在");
  // Too long a value is answered with 422, unlike the 400 given for missing content or a bad link
  // above.
  EXPECT_EQ(http().post("/api/portal/docs", with(kComposed, {{"id_card", std::string(33, '1')}}), token).status, 422);
  // A certificate value longer than its column is refused before the database sees it.
  auto longname = issue({{"template_key", "reside"},
                         {"fields", {{"name", std::string(81, 'n')}, {"id_card", "1"}, {"address", "a"}, {"purpose", "b"}}}});
  EXPECT_EQ(longname.status, 422) << longname.raw;

  // Links that mean none are accepted.
  for (const json& none : {json(nullptr), json(""), json(0), json("0"), json("abc"), json(-3)})
    EXPECT_EQ(http().post("/api/portal/docs", with(kComposed, {{"resident_id", none}}), token).status, 200) << none.dump();

  auto logs = srv->connect()->query("SELECT action, target_type FROM op_logs WHERE action IN ('create','update')");
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], json({{"action", "create"}, {"target_type", "village_docs"}}));
}

TEST_P(Documents, ResidentLinkAndSoftDeletedResidents) {
  long long rid = add_resident("赵一", "430102199001011234", "13812345678");
  // The link is sent as text on purpose; it must come back as a number equal to rid.
  long long id = issue_reside("赵一", {{"resident_id", std::to_string(rid)}});
  json d = doc(id);
  EXPECT_EQ(d["resident_id"], rid);
  ASSERT_TRUE(d["resident"].is_object());
  EXPECT_EQ(d["resident"]["name"], "赵一");
  EXPECT_EQ(d["resident"]["phone"], "13812345678");
  EXPECT_EQ(d["resident"]["actual_address"], "一组12号");
  EXPECT_EQ(d["resident"]["head_name"], "赵一");

  {
    auto c = srv->connect();
    c->exec("UPDATE residents SET deleted_at=%s WHERE id=%s", {"2026-03-01 10:00:00", rid});
    c->commit();
  }
  EXPECT_EQ(doc(id)["resident"]["name"], "赵一");  // still served
  // Reading tolerates a deleted resident, but saving checks the link afresh. It is refused even
  // though this document already carries the very same link.
  auto r = issue({{"template_key", "reside"}, {"id", id}, {"resident_id", rid},
                  {"fields", {{"name", "赵一"}, {"id_card", "1"}, {"address", "a"}, {"purpose", "b"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "关联居民不存在或已删除");
}

TEST_P(Documents, ListFiltersOrderAndLimit) {
  // The first two documents share the time 09:00:00 on the 15th, so only their ids decide between
  // them; the third is saved a day later and leads the list.
  long long a = issue_reside("张三");
  auto b = http().post("/api/portal/docs", with(kComposed, {{"party_name", "李四"}, {"title", "百分之%通知"}}), token);
  velso::clock::set_fixed_local("2026-03-16 09:00:00");
  long long c = issue_reside("王五", {{"status", "draft"}});
  // Returns the ids in the order served. It also holds the reply to the rule that total counts the
  // items sent, so a list cut at its limit reports the limit and not the number of rows stored.
  auto list = [&](const std::string& query) {
    auto r = http().get("/api/portal/docs" + query, token);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<long long> ids;
    for (const auto& it : r.body["items"]) ids.push_back(it["id"]);
    EXPECT_EQ(r.body["total"], ids.size());
    return ids;
  };
  long long bid = b.body["id"];
  EXPECT_EQ(list(""), (std::vector<long long>{c, bid, a}));  // newest updated first, then highest id
  EXPECT_EQ(list("?status=issued"), (std::vector<long long>{a}));
  EXPECT_EQ(list("?status=draft&kind=cert"), (std::vector<long long>{c}));
  EXPECT_EQ(list("?kind=draft"), (std::vector<long long>{bid}));
  // Unknown filter values are ignored instead of matching nothing, hence all three documents.
  EXPECT_EQ(list("?status=other&kind=other").size(), 3u);
  // The certificate of the second day is a draft without a number, so only the first one matches.
  EXPECT_EQ(list("?q=JZ-2026"), (std::vector<long long>{a}));
  EXPECT_EQ(list("?q=%E6%9D%8E"), (std::vector<long long>{bid}));  // 李
  // %25 decodes to a percent sign. Taken as a wildcard it would match all three documents, but
  // only one title contains it.
  EXPECT_EQ(list("?q=%25"), (std::vector<long long>{bid}));        // a literal %
  EXPECT_EQ(list("?q=1990010112"), (std::vector<long long>{c, a}));

  auto r = http().get("/api/portal/docs", token);
  // Index 2 is the oldest document, the one issued first. The keys are compared in sequence below,
  // so the reply must keep this field order as well as this set of fields.
  const json& item = r.body["items"][2];
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "template_key", "title", "doc_no", "party_name", "id_card",
                                            "status", "doc_date", "updated_at", "resident_id"}));
  EXPECT_EQ(item["updated_at"], "2026-03-15 09:00:00");
  EXPECT_EQ(item["doc_date"], "2026-03-15");

  {
    auto conn = srv->connect();
    std::vector<velso::db::Args> rows;
    // These rows are dated before the three documents above, so 313 are stored in all and the list
    // has to stop at 300.
    for (int i = 0; i < 310; ++i) rows.push_back({"稿" + std::to_string(i)});
    conn->run_many("INSERT INTO village_docs (kind, template_key, title, body_text, status, doc_date, updated_at) "
                   "VALUES ('draft','blank',%s,'x','draft','2026-01-01','2026-01-01 08:00:00')",
                   rows);
    conn->commit();
  }
  EXPECT_EQ(list("").size(), 300u);
}

TEST_P(Documents, ViewersSeePersonalNumbersMasked) {
  long long rid = add_resident("钱二", "430102199001011234", "13812345678");
  long long id = issue_reside("钱二", {{"resident_id", rid}});
  std::string viewer = viewer_token();

  json d = doc(id, viewer);
  // Of 18 characters the first four and last four stay and ten become stars; the phone number
  // below keeps three and four of its eleven.
  EXPECT_EQ(d["id_card"], "4301**********1234");
  EXPECT_EQ(d["fields"]["id_card"], "4301**********1234");
  // A value is stored under both its key and its label, so the mask has to reach both copies.
  EXPECT_EQ(d["fields"]["身份证号"], "4301**********1234");
  EXPECT_EQ(d["fields"]["name"], "钱二");
  // The number was filled into the running text when the certificate was issued, so it has to be
  // masked there too.
  EXPECT_EQ(d["body_text"], "兹证明 钱二（身份证号：4301**********1234）居住在 一组。\n\n特此证明。\n\n用途：上学");
  // fields_json repeats the fields as text; it must be masked alike, or the plain number would
  // still be in the reply.
  EXPECT_EQ(json::parse(std::string(d["fields_json"])), d["fields"]);
  EXPECT_EQ(d["resident"]["id_card"], "4301**********1234");
  EXPECT_EQ(d["resident"]["phone"], "138****5678");

  auto list = http().get("/api/portal/docs", viewer);
  EXPECT_EQ(list.body["items"][0]["id_card"], "4301**********1234");
  // Digits of a number cannot be probed through the keyword; the whole number is found.
  EXPECT_EQ(http().get("/api/portal/docs?q=19900101", viewer).body["total"], 0);
  EXPECT_EQ(http().get("/api/portal/docs?q=430102199001011234", viewer).body["total"], 1);

  // A writer asking with online=false is masked too; by default plain.
  EXPECT_EQ(http().get("/api/portal/docs/" + std::to_string(id) + "?online=false", token).body["id_card"],
            "4301**********1234");
  json plain = doc(id);
  EXPECT_EQ(plain["id_card"], "430102199001011234");
  EXPECT_EQ(plain["resident"]["phone"], "13812345678");

  // The body lacks every field the template requires and still gets 403 and not 400, so the role
  // is checked before the content.
  EXPECT_EQ(http().post("/api/portal/docs/issue", {{"template_key", "reside"}}, viewer).status, 403);
  EXPECT_EQ(http().del("/api/portal/docs/" + std::to_string(id), viewer).status, 403);
}

// Six clients issue five certificates each at the same time; the 30 numbers must be distinct and
// without gaps.
TEST_P(Documents, ClientsIssuingAtOnceGetDistinctNumbers) {
  constexpr int kClients = 6, kEach = 5;
  // The outer vector has its full size before any thread starts and each thread appends only to
  // its own slot, so no lock is needed. The main thread reads the slots after the joins.
  std::vector<std::vector<long long>> ids(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens a client of its own instead of sharing the one behind http().
      Client cli(srv->port());
      for (int i = 0; i < kEach; ++i) {
        json body = {{"template_key", "reside"},
                     {"fields", {{"name", "并发"}, {"id_card", "1"}, {"address", "a"}, {"purpose", "b"}}}};
        auto r = cli.post("/api/portal/docs/issue", body, token);
        // A refused request is not reported here; it shows later as a count below 30.
        if (r.status == 200) ids[t].push_back(r.body["id"]);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A set drops repeats, so its size equals the count of issued documents only if no number was
  // drawn twice. Four-digit padding makes text order equal number order, so the first and last
  // entries are the lowest and highest number.
  std::set<std::string> numbers;
  size_t issued = 0;
  auto c = srv->connect();
  for (const auto& v : ids) {
    issued += v.size();
    for (long long id : v) numbers.insert(velso::db::text_of(*c->one("SELECT doc_no FROM village_docs WHERE id=%s", {id}), "doc_no"));
  }
  EXPECT_EQ(issued, size_t(kClients * kEach));
  EXPECT_EQ(numbers.size(), issued);
  EXPECT_EQ(*numbers.begin(), "JZ-2026-0001");
  EXPECT_EQ(*numbers.rbegin(), "JZ-2026-0030");
}
