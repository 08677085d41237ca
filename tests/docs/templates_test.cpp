// Certificate templates, print styles, issuing and numbering through real
// HTTP on both databases.
#include <gtest/gtest.h>

#include "tests/docs/docs_fixture.hpp"

using velso::json;
using namespace velso::test;

namespace {

// Follows a certificate over HTTP from its template to its number: what is listed and in which
// style, what is refused, how values fill the body and how numbers are drawn. Built-in templates
// lead the list, followed by user templates, whose key is "c" and their id. The numbering tests
// mix issued certificates with rows written straight into the database, so each expected number
// depends on what was issued, typed, stored or deleted earlier in the same test. The style below
// is expected wherever no other was saved.
const json kDefaultStyle = {{"font_size", 16}, {"line_height", 1.9}, {"margin_mm", 18}, {"title_size", 26}};

}  // namespace

class DocTemplates : public DocsTest {};
VELSO_BOTH_BACKENDS(DocTemplates);

// Watches one list while templates are added, changed, styled and deleted. The fixed positions
// rely on five built-ins in front and on the newer user template coming before the older one.
TEST_P(DocTemplates, BuiltinsThenUserTemplatesWithStyles) {
  auto list = http().get("/api/portal/docs/templates", token);
  ASSERT_EQ(list.status, 200) << list.raw;
  std::vector<std::string> keys, prefixes;
  for (const auto& t : list.body["items"]) {
    keys.push_back(t["key"]);
    prefixes.push_back(t["prefix"]);
    EXPECT_EQ(t["builtin"], true);
    EXPECT_EQ(t["style"], kDefaultStyle);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"reside", "situation", "unemployed", "kinship", "custom"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"JZ", "QK", "WY", "QS", "ZM"}));
  const json& reside = list.body["items"][0];
  EXPECT_EQ(reside["body"], "兹证明 {{姓名}}（身份证号：{{身份证号}}）居住在 {{住址}}。\n\n特此证明。\n\n用途：{{用途}}");
  // In the custom template the person's name is optional, so such a certificate can be issued
  // without a party.
  EXPECT_EQ(list.body["items"][4]["fields"][1], json({{"key", "name"}, {"label", "当事人姓名"}, {"type", "text"},
                                                      {"required", false}}));

  auto a = http().post("/api/portal/docs/templates",
                       {{"title", " 低保证明 "}, {"prefix", "db-01"}, {"field_labels", "姓名，身份证号;住址\n情况说明"},
                        {"font_size", 50}, {"line_height", 0.5}},
                       token);
  ASSERT_EQ(a.status, 200) << a.raw;
  long long ida = a.body["id"];
  // The key follows from the id; issuing uses it to address a user template.
  EXPECT_EQ(a.body["key"], "c" + std::to_string(ida));
  auto b = http().post("/api/portal/docs/templates",
                       {{"title", "二"}, {"fields", {{{"label", "电话"}}}}, {"body", "电话{{电话}}"}}, token);
  ASSERT_EQ(b.status, 200) << b.raw;

  list = http().get("/api/portal/docs/templates", token);
  auto& items = list.body["items"];
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[5]["id"], b.body["id"]);  // newest user template first
  const json& ta = items[6];
  EXPECT_EQ(ta["title"], "低保证明");
  EXPECT_EQ(ta["prefix"], "db01");
  EXPECT_EQ(ta["builtin"], false);
  EXPECT_EQ(ta["kind"], "cert");
  EXPECT_EQ(ta["fields"].size(), 4u);
  EXPECT_EQ(ta["fields"][3]["type"], "textarea");
  // No body was sent, so the default one is built, with a line for each label.
  EXPECT_EQ(ta["body"], "兹证明：\n\n姓名：{{姓名}}\n身份证号：{{身份证号}}\n住址：{{住址}}\n情况说明：{{情况说明}}\n\n特此证明。");
  // The font size of 50 is lowered to 36 and the line height of 0.5 raised to 1.2; the two values
  // not sent take their defaults.
  EXPECT_EQ(ta["style"], json({{"font_size", 36}, {"line_height", 1.2}, {"margin_mm", 18}, {"title_size", 26}}));

  // An update without style fields returns the template to the default style.
  auto u = http().put("/api/portal/docs/templates/" + std::to_string(ida), {{"title", "新名"}, {"field_labels", "甲"}}, token);
  ASSERT_EQ(u.status, 200) << u.raw;
  list = http().get("/api/portal/docs/templates", token);
  EXPECT_EQ(list.body["items"][6]["title"], "新名");
  // An update replaces the template as a whole: the prefix db01 is not carried over when the
  // request leaves it out, and ZM takes its place.
  EXPECT_EQ(list.body["items"][6]["prefix"], "ZM");
  EXPECT_EQ(list.body["items"][6]["style"], kDefaultStyle);

  // Styles of built-ins (and of any key) are saved from the defaults, clamped.
  auto st = http().put("/api/portal/docs/templates/style/reside", {{"margin_mm", 2}, {"title_size", 99}}, token);
  ASSERT_EQ(st.status, 200) << st.raw;
  // The margin of 2 is raised to 10 and the title size of 99 lowered to 40, while the two values
  // not sent come from the defaults.
  EXPECT_EQ(st.body["style"], json({{"font_size", 16}, {"line_height", 1.9}, {"margin_mm", 10}, {"title_size", 40}}));
  list = http().get("/api/portal/docs/templates", token);
  EXPECT_EQ(list.body["items"][0]["style"], st.body["style"]);

  ASSERT_EQ(http().del("/api/portal/docs/templates/" + std::to_string(ida), token).status, 200);
  EXPECT_EQ(http().get("/api/portal/docs/templates", token).body["items"].size(), 6u);

  auto c = srv->connect();
  auto logs = c->query("SELECT action, target_type, detail FROM op_logs WHERE action<>'login' ORDER BY id");
  // Two creations, one update, one style change and one deletion; logins are filtered out because
  // drawing tokens may log some.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0], json({{"action", "create"}, {"target_type", "village_doc_templates"}, {"detail", "低保证明"}}));
  EXPECT_EQ(logs[3], json({{"action", "update"}, {"target_type", "doc_tpl_style"}, {"detail", "reside"}}));
  EXPECT_EQ(logs[4]["action"], "delete");
}

TEST_P(DocTemplates, Refusals) {
  // Label text made only of separators and an entry with a key but no label both count as no
  // field. The path ending in %20 decodes to a blank template key.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"POST", "/api/portal/docs/templates", {{"title", " "}, {"field_labels", "甲"}}, 400, "请填写模板名称"},
      {"POST", "/api/portal/docs/templates", {{"title", "x"}, {"field_labels", " ，；"}}, 400, "请至少添加一个字段"},
      {"POST", "/api/portal/docs/templates", {{"title", "x"}, {"fields", {{{"key", "k"}}}}}, 400, "请至少添加一个字段"},
      {"PUT", "/api/portal/docs/templates/99", {{"title", "x"}, {"field_labels", "甲"}}, 404, "自制模板不存在"},
      {"DELETE", "/api/portal/docs/templates/99", nullptr, 404, "自制模板不存在（内置模板不可删）"},
      {"PUT", "/api/portal/docs/templates/style/%20", json::object(), 400, "缺少模板代号"},
      {"POST", "/api/portal/docs/issue", {{"template_key", "c99"}}, 400, "未知模板"},
      {"POST", "/api/portal/docs/issue", {{"template_key", "nosuch"}}, 400, "未知模板"},
  };
  for (const auto& k : cases) {
    // The DELETE case has a null body, which must go out empty; dump() would send the word null.
    auto r = http().send(k.method, k.path, k.body.is_null() ? "" : k.body.dump(),
                         {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << r.raw;
    EXPECT_EQ(r.body["detail"], k.detail) << k.method << " " << k.path;
  }
  // Values that are too long are answered with 422, in contrast to the 400 for missing content in
  // the table.
  EXPECT_EQ(http().put("/api/portal/docs/templates/style/" + std::string(51, 'k'), json::object(), token).status, 422);
  EXPECT_EQ(http().post("/api/portal/docs/templates", {{"title", std::string(201, 'x')}}, token).status, 422);
  std::string viewer = viewer_token();
  EXPECT_EQ(http().get("/api/portal/docs/templates", viewer).status, 200);
  EXPECT_EQ(http().post("/api/portal/docs/templates", {{"title", "x"}, {"field_labels", "甲"}}, viewer).status, 403);
}

TEST_P(DocTemplates, IssuingFillsTheBodyByKeyOrLabel) {
  auto r = issue({{"template_key", "reside"}, {"fields", {{"name", "张三"}, {"id_card", "430102199001011234"}, {"address", "一组"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "请填写：用途");
  // A blank value given under the label counts as missing, just like one not sent at all, and the
  // message names the missing labels together.
  r = issue({{"template_key", "reside"}, {"fields", {{"id_card", "x"}, {"address", "一组"}, {"姓名", "  "}}}});
  EXPECT_EQ(r.body["detail"], "请填写：姓名、用途");

  // The template key is padded, some values are named by label and others by key, and the purpose
  // is a number. All of these must be accepted, and the 3 ends up in the body as text.
  r = issue({{"template_key", " kinship "},
             {"fields",
              {{"当事人", "李四"}, {"当事人身份证号", "43010219900101123x"}, {"rel_name", "李五"}, {"关系", "父子"}, {"purpose", 3}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  json d = doc(r.body["id"]);
  EXPECT_EQ(d["party_name"], "李四");
  // The separate id_card column is normalised to a capital X, while the body text checked below
  // keeps the x as typed.
  EXPECT_EQ(d["id_card"], "43010219900101123X");
  EXPECT_EQ(d["title"], "亲属关系证明");
  EXPECT_EQ(d["kind"], "cert");
  EXPECT_EQ(d["status"], "issued");
  EXPECT_EQ(d["template_key"], "kinship");
  EXPECT_EQ(d["body_text"], "兹证明 李四（身份证号：43010219900101123x）与 李五 系 父子 关系。\n\n用途：3\n\n特此证明。");
  // A value sent under its label is also stored under its key, and the next line shows the
  // opposite direction.
  EXPECT_EQ(d["fields"]["name"], "李四");
  EXPECT_EQ(d["fields"]["关系人"], "李五");
  EXPECT_EQ(d["doc_no"], "QS-2026-0001");
  EXPECT_EQ(d["doc_date"], "2026-03-15");

  // The custom template takes its title from 证明标题; a placeholder naming no field stays.
  r = issue({{"template_key", "custom"}, {"fields", {{"证明标题", "收入证明"}, {"content", "月收入{{未知}}元"}}}, {"status", "draft"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  d = doc(r.body["id"]);
  EXPECT_EQ(d["title"], "收入证明");
  EXPECT_EQ(d["body_text"], "月收入{{未知}}元");
  EXPECT_EQ(d["party_name"], "");
  // A draft draws no number, so it leaves no gap in the sequence.
  EXPECT_EQ(d["doc_no"], "");
  EXPECT_EQ(d["status"], "draft");

  // A user template's placeholders name its labels.
  long long tid = http().post("/api/portal/docs/templates",
                              {{"title", "务工证明"}, {"prefix", "WG"}, {"field_labels", "姓名,单位"}}, token)
                      .body["id"];
  r = issue({{"template_key", "c" + std::to_string(tid)}, {"fields", {{"姓名", "王六"}, {"单位", "工厂"}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  d = doc(r.body["id"]);
  EXPECT_EQ(d["body_text"], "兹证明：\n\n姓名：王六\n单位：工厂\n\n特此证明。");
  EXPECT_EQ(d["doc_no"], "WG-2026-0001");
  // This template has no key called "name"; the party is found through the field 姓名.
  EXPECT_EQ(d["party_name"], "王六");
  auto c = srv->connect();
  EXPECT_EQ(c->scalar("SELECT detail FROM op_logs WHERE action='issue' ORDER BY id DESC LIMIT 1"), "务工证明");
}

TEST_P(DocTemplates, TypedNumbersStayWithinReachOfTheSequence) {
  // Issues with a number typed by the caller instead of a drawn one. The reply is returned
  // unchecked, because several of these calls are meant to be refused.
  auto typed = [&](const std::string& no) {
    return issue({{"template_key", "reside"}, {"doc_no", no},
                  {"fields", {{"name", "甲"}, {"id_card", "1"}, {"address", "a"}, {"purpose", "b"}}}});
  };
  // Before, this one number made every later one JZ-2026-1000000000000000 and up.
  auto r = typed("JZ-2026-99999999999999999999");
  EXPECT_EQ(r.status, 400);
  // Nothing has been drawn this year, so the highest typed number allowed is 9999, and the message
  // states it.
  EXPECT_EQ(r.body["detail"], "文号 JZ-2026-99999999999999999999 的序号超出编号范围（本年最大可用 9999），请更换文号");
  // One past the limit and in lower case: the prefix is recognised regardless of letter case, so
  // spelling it differently is no way round the range.
  EXPECT_EQ(typed("jz-2026-10000").status, 400);
  EXPECT_EQ(typed("JZ-2026-9999").status, 200);
  EXPECT_EQ(doc_no(issue_reside("乙")), "JZ-2026-10000");  // a typed number counts
  // Drawn 10000: typed numbers reach 1,000 further.
  EXPECT_EQ(typed("JZ-2026-11001").status, 400);
  // 10000 + 1000 is 11000, the last number still accepted. It moves the sequence too, so the next
  // one drawn is 11001.
  long long far = typed("JZ-2026-11000").body["id"].get<long long>();
  EXPECT_EQ(doc_no(issue_reside("丙")), "JZ-2026-11001");
  ASSERT_EQ(http().del("/api/portal/docs/" + std::to_string(far), token).status, 200);
  // Deleting the typed 11000 gives nothing back; counting goes on from 11001.
  EXPECT_EQ(doc_no(issue_reside("丁")), "JZ-2026-11002");
  // Numbers in other forms are free.
  for (const char* other : {"第99999999999号", "JZ-2026-99999999-补", "ABCDEFGHI-2026-99999999"})
    EXPECT_EQ(typed(other).status, 200) << other;

  // A number out of reach kept from before (or restored) moves nothing, nor does its deletion.
  long long stray;
  {
    auto c = srv->connect();
    // Written directly because issuing would refuse this number.
    stray = c->exec("INSERT INTO village_docs (kind, template_key, title, doc_no, body_text, status, doc_date) "
                    "VALUES ('cert','reside','居住证明','JZ-2026-99999999999999999999','x','issued','2026-01-01')")
                .lastrowid;
    c->commit();
  }
  // The draw continues from 11002 as though the stray row were not there.
  EXPECT_EQ(doc_no(issue_reside("戊")), "JZ-2026-11003");
  ASSERT_EQ(http().del("/api/portal/docs/" + std::to_string(stray), token).status, 200);
  // A deleted number normally stays used up, so deletion is a second way for the stray to push the
  // sequence; it must not do so either.
  EXPECT_EQ(doc_no(issue_reside("己")), "JZ-2026-11004");
}

TEST_P(DocTemplates, NumbersFollowTheYearAndNeverRepeat) {
  long long first = issue_reside("甲");
  EXPECT_EQ(doc_no(first), "JZ-2026-0001");
  {
    auto c = srv->connect();
    // Two numbers belong to the sequence; the other two differ in year or in prefix.
    for (const char* no : {"JZ-2026-0007", "JZ-2026-0012", "JZ-2025-0099", "QK-2026-0500"})
      c->exec("INSERT INTO village_docs (kind, template_key, title, doc_no, body_text, status, doc_date) "
              "VALUES ('cert','reside','居住证明',%s,'x','issued','2026-01-01')",
              {no});
    c->commit();
  }
  // The highest number counts and not how many there are: 0012 is followed by 0013. Neither 0099
  // of 2025 nor 0500 of QK has any effect.
  EXPECT_EQ(doc_no(issue_reside("乙")), "JZ-2026-0013");
  long long third = issue_reside("丙");
  EXPECT_EQ(doc_no(third), "JZ-2026-0014");

  // The newest number deleted is not drawn again.
  ASSERT_EQ(http().del("/api/portal/docs/" + std::to_string(third), token).status, 200);
  // The highest number still stored is 0013, so looking at the remaining rows alone would give
  // 0014 a second time.
  EXPECT_EQ(doc_no(issue_reside("丁")), "JZ-2026-0015");

  // A number typed in long ago, behind more than 30 newer documents, still counts.
  {
    auto c = srv->connect();
    // Changes the oldest document, and the 35 unnumbered rows added next push it far back.
    // Searching only the latest rows would miss 0040 and go on from 0015.
    c->exec("UPDATE village_docs SET doc_no='JZ-2026-0040' WHERE id=%s", {first});
    for (int i = 0; i < 35; ++i)
      c->exec("INSERT INTO village_docs (kind, template_key, title, doc_no, body_text, status, doc_date) "
              "VALUES ('draft','blank','稿','', 'x','draft','2026-01-01')");
    c->commit();
  }
  EXPECT_EQ(doc_no(issue_reside("戊")), "JZ-2026-0041");

  // A document saved again as issued keeps its number; a draft is numbered when issued.
  long long draft = issue_reside("己", {{"status", "draft"}});
  EXPECT_EQ(doc_no(draft), "");
  // With an id the call saves over that document instead of adding one, and without a status it
  // counts as issued, so the number is drawn now.
  issue_reside("己", {{"id", draft}});
  EXPECT_EQ(doc_no(draft), "JZ-2026-0042");
  // Issuing the same document again must not use up 0043.
  issue_reside("己", {{"id", draft}});
  EXPECT_EQ(doc_no(draft), "JZ-2026-0042");

  // A number another document carries is refused, also in another letter case.
  auto r = issue({{"template_key", "reside"}, {"doc_no", "jz-2026-0042"},
                  {"fields", {{"name", "庚"}, {"id_card", "1"}, {"address", "a"}, {"purpose", "b"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "文号 jz-2026-0042 已被其他文书使用，请更换文号");
  // The check for a number already in use has to leave out the document being saved, or nobody
  // could save again with the number shown in the form.
  r = issue({{"template_key", "reside"}, {"doc_no", "JZ-2026-0042"}, {"id", draft},
             {"fields", {{"name", "己"}, {"id_card", "1"}, {"address", "a"}, {"purpose", "b"}}}});
  EXPECT_EQ(r.status, 200) << r.raw;  // its own number

  // A new year starts a new sequence.
  velso::clock::set_fixed_local("2027-01-01 00:00:05");
  token = srv->admin_token();  // the old token expired with the jump
  // The year in the number follows the clock, so 0042 of 2026 has no influence on the first number
  // of 2027.
  EXPECT_EQ(doc_no(issue_reside("辛")), "JZ-2027-0001");
  EXPECT_EQ(doc_no(issue_reside("壬")), "JZ-2027-0002");
}
