// Family links through real HTTP on both databases.
#include <gtest/gtest.h>

#include "tests/family/family_fixture.hpp"

using velso::json;
using namespace family_test;

class Family : public RegistryTest {
 protected:
  // An empty tok falls back to the fixture's token, so this helper cannot send a request without
  // one. The query is appended unchanged and must bring its own question mark.
  velso::test::Reply view(const std::string& name, const std::string& query = "", const std::string& tok = "") {
    return http().get("/api/residents/" + std::to_string(ids.at(name)) + "/family" + query, tok.empty() ? token : tok);
  }
  // Flattens a group into name:relation strings in response order, with ~ added for an inferred
  // entry. One comparison then checks members, order and origin: "小孙:孙子~" is inferred, "小孙:孙子" is
  // stored.
  static std::vector<std::string> entries(const json& group) {
    std::vector<std::string> out;
    for (const auto& e : group)
      out.push_back(e["name"].get<std::string>() + ":" + e["link_relation"].get<std::string>() +
                    (e["inferred"].get<bool>() ? "~" : ""));
    return out;
  }
  // The relation is read from the sender's side: add_link("张妻", son, "子") says that the son is her
  // 子. Keys in extra are merged last and would overwrite the two set here.
  velso::test::Reply add_link(const std::string& from, long long to, const std::string& relation, json extra = json::object()) {
    json body = {{"related_id", to}, {"relation", relation}};
    body.update(extra);
    return http().post("/api/residents/" + std::to_string(ids.at(from)) + "/family-links", body, token);
  }
};
VELSO_BOTH_BACKENDS(Family);

TEST_P(Family, ViewGroupsStoredInferredAndCandidates) {
  family();
  person(home, "表弟", "侄", "男");
  const long long sister = person(home, "张女", "女", "女");
  const long long gone = person(home, "已删", "子", "男");
  run("UPDATE residents SET deleted_at = '2026-01-01 00:00:00' WHERE id = %s", {gone});
  link(ids["张妻"], gone, "子", home);  // to a resident in the recycle bin: not shown
  link(ids["张妻"], sister, "朋友", home, "备注一");  // outside the order list: first

  auto r = view("张妻");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& g = r.body["groups"];
  std::vector<std::string> keys;
  // The expected order is not the sorted order of the keys, so this check relies on json keeping
  // them in insertion order. A map sorted by key would fail it even with the right groups.
  for (const auto& [k, v] : g.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"配偶", "父母", "子女", "孙子女", "兄弟姐妹", "其他"}));
  EXPECT_EQ(entries(g["配偶"]), (std::vector<std::string>{"老张:夫"}));
  EXPECT_EQ(entries(g["子女"]), (std::vector<std::string>{"张儿:子"}));
  // 小孙 through 张儿's link; 儿媳 and 表弟 have no rule from 配偶.
  EXPECT_EQ(entries(g["孙子女"]), (std::vector<std::string>{"小孙:孙子~"}));
  EXPECT_EQ(g["孙子女"][0]["via"], "张儿");
  EXPECT_TRUE(g["孙子女"][0]["link_id"].is_null());
  EXPECT_EQ(entries(g["其他"]), (std::vector<std::string>{"张女:朋友"}));
  EXPECT_TRUE(g["父母"].empty());
  // Three stored links (夫, 子, 朋友) plus one inferred grandchild make four. The links array below
  // holds the stored three, and the link to the deleted resident is in neither number.
  EXPECT_EQ(r.body["total_linked"], 4);
  EXPECT_EQ(r.body["inferred_count"], 1);
  ASSERT_EQ(r.body["links"].size(), 3u);
  EXPECT_EQ(r.body["links"][0]["relation"], "朋友");  // position 0 comes first
  EXPECT_EQ(r.body["links"][0]["remark"], "备注一");
  EXPECT_EQ(r.body["links"][0]["person"]["relation_to_head"], "女");
  EXPECT_EQ(r.body["links"][1]["relation"], "夫");

  const json& me = r.body["person"];
  EXPECT_EQ(me["name"], "张妻");
  EXPECT_EQ(me["id_card"], "43052119800101102X");
  // The birth date stays empty although the identity number contains one: the view does not fill
  // the field from the number.
  EXPECT_EQ(me["birth_date"], "");
  EXPECT_EQ(me["household_id"], home);

  // Candidates: every other member, head first; the daughter's inference and links.
  std::vector<std::string> cand;
  for (const auto& c : r.body["candidates"])
    cand.push_back(c["name"].get<std::string>() + (c["already_linked"].get<bool>() ? "*" : "") + ":" +
                   c["suggested_relation"].get<std::string>());
  // A star marks an existing link. The word after the colon comes from the relations to the head,
  // not from that link: 张女 is linked as 朋友 yet suggested as 女. Members without a rule stay listed
  // with an empty suggestion.
  EXPECT_EQ(cand, (std::vector<std::string>{"老张*:夫", "张儿*:子", "儿媳:", "小孙:", "表弟:", "张女*:女"}));
  EXPECT_EQ(r.body["relation_options"].size(), 10u);

  // From the son: parents and child by links, the sister by inference.
  auto son = view("张儿");
  const json& sg = son.body["groups"];
  EXPECT_EQ(entries(sg["父母"]), (std::vector<std::string>{"老张:父", "张妻:母"}));
  EXPECT_EQ(entries(sg["子女"]), (std::vector<std::string>{"小孙:子"}));
  EXPECT_EQ(entries(sg["兄弟姐妹"]), (std::vector<std::string>{"张女:姐妹~"}));
  // Here via names the basis of the inference, the two relations to the head (子 and 女). The
  // grandchild in the view of 张妻 was reached through a person, so there via held the name 张儿.
  EXPECT_EQ(sg["兄弟姐妹"][0]["via"], "与户主关系");
  EXPECT_EQ(son.body["inferred_count"], 1);

  // Masked numbers for a viewer and for online=false.
  srv->add_user("viewer", "pw-123456", "viewer");
  // Two separate causes of masking: the viewer's role with a plain query, and online=false with
  // the same token that saw the full number above. The number keeps four characters at each end of
  // its 18, the phone three and four of its 11.
  for (const auto& [query, tok] : {std::pair{std::string(""), srv->login("viewer", "pw-123456")},
                                   std::pair{std::string("?online=false"), token}}) {
    auto masked = view("张妻", query, tok);
    ASSERT_EQ(masked.status, 200);
    EXPECT_EQ(masked.body["person"]["id_card"], "4305**********102X");
    EXPECT_EQ(masked.body["groups"]["配偶"][0]["phone"], "138****5678");
  }
  // The row of 已删 still exists with deleted_at set, so this 404 comes from the deletion mark,
  // while 999 has no row at all. A reader gets the same status for both.
  EXPECT_EQ(view("已删").status, 404);
  EXPECT_EQ(http().get("/api/residents/999/family", token).body["detail"], "居民不存在");
}

TEST_P(Family, GrandchildLinkedDirectlyIsListedOnce) {
  family();
  // 老张 now reaches 小孙 by this link and also through 张儿. The stored entry has to win over the
  // inferred one, because it carries the link_id that the delete route takes; an inferred entry
  // has a null id.
  const long long direct = link(ids["老张"], ids["小孙"], "孙子", home);
  auto r = view("老张");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(entries(r.body["groups"]["孙子女"]), (std::vector<std::string>{"小孙:孙子"}));
  EXPECT_EQ(r.body["groups"]["孙子女"][0]["link_id"], direct);
  // 儿媳 from the head's side: 其他 by inference.
  EXPECT_EQ(entries(r.body["groups"]["其他"]), (std::vector<std::string>{"儿媳:其他~"}));
}

TEST_P(Family, CreateReplacesAndAddsTheReverse) {
  family();
  // A female resident linked to her son with 子: the reverse says she is 母 of him.
  auto a = add_link("张妻", ids["张儿"], " 子 ", {{"remark", "亲生"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(a.body["reverse_id"].is_null());
  auto l = links();
  EXPECT_EQ(at(l, ids["张妻"], ids["张儿"]), "子");
  EXPECT_EQ(at(l, ids["张儿"], ids["张妻"]), "母");
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_links WHERE resident_id = %s AND related_id = %s", {ids["张妻"], ids["张儿"]}),
            1) << "the old link in that direction was replaced";
  // Two rows, because the remark is copied to the reverse link as well as kept on the forward one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resident_links WHERE remark = '亲生'"), 2);

  // A male head and a female spouse: 妻 one way, 夫 back.
  const long long other = household("H2", "王");
  const long long wang = person(other, "王", "户主");
  const long long wife = person(other, "王妻", "配偶", "女");
  auto w = add_link("王", wife, "妻", {{"create_reverse", false}});
  EXPECT_TRUE(w.body["reverse_id"].is_null());
  // links() is keyed by the pair of resident and related person, so the two directions are looked
  // up separately.
  EXPECT_EQ(links().count({wife, wang}), 0u);
  // The same link once more, now with the default for create_reverse. An existing forward link is
  // no reason to refuse the request, and the reverse is added this time.
  ASSERT_EQ(add_link("王", wife, "妻").status, 200);
  EXPECT_EQ(at(links(), wife, wang), "夫");
  EXPECT_EQ(rows("SELECT household_id FROM resident_links WHERE resident_id = %s", {wife})[0]["household_id"], other);
  // Without a household of its own, the link takes the related person's.
  const long long loner = person(nullptr, "独居", "", "女");
  ASSERT_EQ(add_link("独居", wang, "兄弟").status, 200);
  EXPECT_EQ(rows("SELECT household_id FROM resident_links WHERE resident_id = %s", {loner})[0]["household_id"], other);
  // The reverse describes the sender, so it follows her gender and not the word she sent: 兄弟 from
  // a woman comes back as 姐妹.
  EXPECT_EQ(at(links(), wang, loner), "姐妹");
  auto log = rows("SELECT target_id, detail FROM op_logs WHERE target_type = 'resident_link' ORDER BY id");
  // Four accepted requests so far (one from 张妻, two from 王, one from 独居) give four rows. A reverse
  // link gets no log row of its own.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["detail"], std::to_string(ids["张妻"]) + "->" + std::to_string(ids["张儿"]) + ":子");
  EXPECT_EQ(log[0]["target_id"], a.body["id"]);

  run("UPDATE residents SET deleted_at = '2026-01-01 00:00:00' WHERE id = %s", {wife});
  struct Case {
    long long to;
    std::string relation;
    int status;
    std::string detail;
  } cases[] = {
      {wang, "  ", 400, "请选择关系"},
      {ids["张妻"], "配偶", 400, "不能关联自己"},
      {999, "子", 404, "居民不存在"},
      {wife, "妻", 404, "居民不存在"},
  };
  for (const auto& k : cases) {
    auto r = add_link("张妻", k.to, k.relation);
    EXPECT_EQ(r.status, k.status) << k.to << k.relation;
    EXPECT_EQ(r.body["detail"], k.detail) << k.to << k.relation;
  }
  // An overlong relation fails with 422, whereas the blank one in the table above is refused with
  // 400 and a message for the user.
  EXPECT_EQ(add_link("张妻", wang, std::string(33, 'x')).status, 422);
}

TEST_P(Family, DeleteWithAndWithoutTheReverse) {
  family();
  const long long one_way = rows("SELECT id FROM resident_links WHERE resident_id = %s AND related_id = %s",
                                 {ids["老张"], ids["张妻"]})[0]["id"];
  ASSERT_EQ(http().del("/api/family-links/" + std::to_string(one_way) + "?also_reverse=false", token).status, 200);
  auto l = links();
  EXPECT_EQ(l.count({ids["老张"], ids["张妻"]}), 0u);
  EXPECT_EQ(l.count({ids["张妻"], ids["老张"]}), 1u) << "the reverse stays";
  const long long both = rows("SELECT id FROM resident_links WHERE resident_id = %s AND related_id = %s",
                              {ids["张儿"], ids["小孙"]})[0]["id"];
  // Without also_reverse in the query both directions go, so removing the pair is the default and
  // keeping the reverse has to be asked for.
  ASSERT_EQ(http().del("/api/family-links/" + std::to_string(both), token).status, 200);
  l = links();
  EXPECT_EQ(l.count({ids["张儿"], ids["小孙"]}) + l.count({ids["小孙"], ids["张儿"]}), 0u);
  auto missing = http().del("/api/family-links/" + std::to_string(both), token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "关联不存在");
  // One row for each accepted delete: the second removed two links but is logged once, and the
  // repeated request that got 404 adds nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_logs WHERE action = 'delete' AND target_type = 'resident_link'"), 2);
}

TEST_P(Family, SmartSuggestionsForOneResident) {
  family();
  // Clears the links made by family(). A linked pair is not suggested, so they would leave little
  // for the preview to find.
  run("DELETE FROM resident_links");
  const std::string path = "/api/residents/" + std::to_string(ids["张儿"]) + "/family-links/smart-suggest";
  link(ids["张儿"], ids["张妻"], "母", home);  // already linked: not suggested
  auto preview = http().post(path, json::object(), token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.body["applied"], false);
  // Just 老张 is left: 张妻 is already linked, and 儿媳 and 小孙 get no suggestion when seen from a member
  // whose own relation is 子.
  EXPECT_EQ(preview.body["count"], 1);
  EXPECT_EQ(preview.body["suggestions"][0],
            json({{"resident_id", ids["张儿"]}, {"related_id", ids["老张"]}, {"relation", "父"}, {"name", "老张"},
                  {"gender", "男"}, {"relation_to_head", "户主"}, {"my_relation_to_head", "子"},
                  {"reason", "与户主关系推断"}, {"already_linked", false}}));
  EXPECT_EQ(links().size(), 1u) << "a preview stores nothing";
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_logs WHERE target_type = 'resident_link'"), 0);

  auto applied = http().post(path + "?apply=true", json::object(), token);
  ASSERT_EQ(applied.status, 200) << applied.raw;
  // created counts suggestions and not rows. It is 1 here, although the forward 父 and the reverse
  // 子 are both stored.
  EXPECT_EQ(applied.body["created"], 1);
  auto l = links();
  EXPECT_EQ(at(l, ids["张儿"], ids["老张"]), "父");
  EXPECT_EQ(at(l, ids["老张"], ids["张儿"]), "子");
  EXPECT_EQ(rows("SELECT remark FROM resident_links WHERE resident_id = %s AND related_id = %s", {ids["老张"], ids["张儿"]})[0]["remark"],
            "智能关联（与户主关系）");
  EXPECT_EQ(rows("SELECT detail FROM op_logs WHERE target_type = 'resident_link'")[0]["detail"], "smart-suggest apply=1");

  const long long loner = person(nullptr, "独居", "户主");
  const std::string lpath = "/api/residents/" + std::to_string(loner) + "/family-links/smart-suggest";
  auto none = http().post(lpath, json::object(), token);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body["count"], 0);
  // Without a household there are no relations to compare. The preview answers that with an empty
  // list, but an apply is refused, so the caller learns why nothing was stored.
  auto refused = http().post(lpath + "?apply=1", json::object(), token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "该居民未归属户籍户");
  EXPECT_EQ(http().post("/api/residents/999/family-links/smart-suggest", json::object(), token).status, 404);
}

TEST_P(Family, HouseholdSuggestionsKeepExistingLinks) {
  family();
  run("DELETE FROM resident_links");
  run("UPDATE residents SET life_status = '去世' WHERE id = %s", {ids["小孙"]});
  // An existing link with another relation than the inference: kept, not counted.
  link(ids["张儿"], ids["老张"], "其他", home);
  const std::string path = "/api/households/" + std::to_string(home) + "/family-links/suggest-from-relations";
  auto preview = http().post(path, json::object(), token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  std::vector<std::string> pairs;
  for (const auto& s : preview.body["suggestions"])
    pairs.push_back(s["from_name"].get<std::string>() + ">" + s["name"].get<std::string>() + ":" + s["relation"].get<std::string>());
  // Both directions appear; 儿媳 only from the head; the dead grandchild not at all.
  EXPECT_EQ(pairs, (std::vector<std::string>{"老张>张妻:妻", "老张>张儿:子", "老张>儿媳:其他", "张妻>老张:夫",
                                             "张妻>张儿:子", "张儿>张妻:母"}));
  EXPECT_EQ(links().size(), 1u);

  auto applied = http().post(path + "?apply=true", json::object(), token);
  ASSERT_EQ(applied.status, 200);
  // 老张>张儿 meets 张儿's link back: the forward link is new, the existing one stays.
  EXPECT_EQ(applied.body["created"], 4);
  EXPECT_EQ(applied.body["count"], 4) << "a stored pair is not suggested again in the other direction";
  auto l = links();
  EXPECT_EQ(at(l, ids["张儿"], ids["老张"]), "其他");
  EXPECT_EQ(at(l, ids["老张"], ids["张儿"]), "子");
  EXPECT_EQ(at(l, ids["张妻"], ids["老张"]), "夫");
  EXPECT_EQ(at(l, ids["儿媳"], ids["老张"]), "其他");
  EXPECT_EQ(at(l, ids["张儿"], ids["张妻"]), "母");
  // One link existed. 老张>张妻, 老张>儿媳 and 张妻>张儿 add two rows each, and 老张>张儿 adds one because its
  // reverse was already there: 1 + 6 + 1 = 8.
  EXPECT_EQ(l.size(), 8u);
  EXPECT_EQ(rows("SELECT detail FROM op_logs WHERE target_type = 'resident_link'")[0]["detail"], "suggest-hh apply=4");
  auto again = http().post(path + "?apply=true", json::object(), token);
  EXPECT_EQ(again.body["created"], 0);

  run("UPDATE residents SET relation = '本人' WHERE id = %s", {ids["老张"]});
  EXPECT_EQ(http().post(path, json::object(), token).status, 200) << "本人 normalises to 户主";
  // The row still says 本人, but a dead member does not count as head, so the household is now
  // headless and even the preview is refused.
  run("UPDATE residents SET life_status = '去世' WHERE id = %s", {ids["老张"]});
  auto headless = http().post(path, json::object(), token);
  EXPECT_EQ(headless.status, 400);
  EXPECT_EQ(headless.body["detail"], "本户未找到关系为户主的成员");
}
