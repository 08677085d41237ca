// The resident list and the read of one resident through real HTTP on
// SQLite and MariaDB: household order, every filter on a fixture village
// whose edges show, paging, served values and masking.
#include <algorithm>

#include "api/registry/residents.hpp"
#include "tests/residents/residents_fixture.hpp"

using namespace residents_test;
using velso::json;
using Names = std::vector<std::string>;

class ResidentList : public ResidentsTest {
 protected:
  void SetUp() override {
    ResidentsTest::SetUp();
    if (srv) village();
  }
};
VELSO_BOTH_BACKENDS(ResidentList);

// The walk through the groups and the one sort give one page of one query
// alike (whole pages where `whole`).
void expect_walk_as_sort(velso::db::Connection& c, const std::string& gender, long long page, long long size,
                         bool whole) {
  namespace res = velso::api::residents;
  res::ListQuery walk, sort;
  for (auto* q : {&walk, &sort}) {
    q->gender = gender;
    q->page = page;
    q->page_size = size;
    q->today = velso::clock::today();
  }
  walk.sort_limit = 0;
  auto a = res::page_ids(c, walk), b = res::page_ids(c, sort);
  EXPECT_EQ(a.total, b.total);
  if (whole) ASSERT_EQ(a.ids.size(), static_cast<size_t>(size)) << "page " << page << " of " << size;
  EXPECT_EQ(a.ids, b.ids) << "page " << page << " of " << size;
}

const Names kDefaultOrder = {"钱一", "张三", "张小", "李四", "李妻", "王五", "周九",
                             "老甲", "老乙", "老丙", "无龄", "童童", "错日", "孤老", "赵六"};

TEST_P(ResidentList, DefaultListIsLivingResidentsInHouseholdOrder) {
  auto r = list("");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total"], 15);
  EXPECT_EQ(r.body["online"], true);
  // Same-rank groups (two 2组) interleave by household number; 2组 before
  // 10组; a later sort order after both; no household, then no group last.
  EXPECT_EQ(names(r), kDefaultOrder);
}

TEST_P(ResidentList, PagesCutTheSameOrder) {
  for (const std::string filter : {"", "q=%E5%BC%A0", "age_min=30", "gender=%E7%94%B7", "life_status=all"}) {
    auto all = list(filter);
    ASSERT_EQ(all.status, 200) << all.raw;
    Names full = names(all);
    for (int size : {1, 2, 3, 5}) {
      Names joined;
      for (int page = 1; page <= static_cast<int>(full.size()) / size + 2; ++page) {
        auto r = http().get("/api/residents?page=" + std::to_string(page) + "&page_size=" + std::to_string(size) +
                                (filter.empty() ? "" : "&" + filter),
                            token);
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.body["total"], all.body["total"]);
        auto part = names(r);
        EXPECT_LE(part.size(), static_cast<size_t>(size));
        joined.insert(joined.end(), part.begin(), part.end());
      }
      EXPECT_EQ(joined, full) << "filter " << filter << ", page size " << size;
    }
  }
}

// Filtered lists with few matches are ordered by one sort over the whole
// order, longer ones walked group by group: both must cut the same pages.
TEST_P(ResidentList, WalkedAndSortedPagesAgree) {
  namespace res = velso::api::residents;
  auto c = srv->connect();
  using Set = void (*)(res::ListQuery&);
  const Set filters[] = {
      [](res::ListQuery& q) { q.q = "张"; },
      [](res::ListQuery& q) { q.gender = "男"; },
      [](res::ListQuery& q) { q.age_min = "30"; },
      [](res::ListQuery& q) { q.age_max = "79"; q.age_mode = "year"; },
      [](res::ListQuery& q) { q.relation = "户主"; q.life_status = "all"; },
      [](res::ListQuery& q) { q.group_id = "none"; },
      [](res::ListQuery& q) { q.building = "东"; },
      [](res::ListQuery& q) { q.special = "party"; q.life_status = "all"; },
  };
  for (size_t f = 0; f < std::size(filters); ++f) {
    for (long long size : {1, 2, 4, 200}) {
      for (long long page = 1; page <= 16 / size + 1; ++page) {
        res::ListQuery walk, sort;
        for (auto* q : {&walk, &sort}) {
          filters[f](*q);
          q->page = page;
          q->page_size = size;
          q->today = velso::clock::today();
        }
        walk.sort_limit = 0;
        auto a = res::page_ids(*c, walk), b = res::page_ids(*c, sort);
        EXPECT_EQ(a.total, b.total) << "filter " << f;
        EXPECT_EQ(a.ids, b.ids) << "filter " << f << ", page " << page << " of " << size;
      }
    }
  }
}

// The list reads each page's rows with its page query; every page must hold
// the rows of the page's ids, in their order, served as the single read
// serves them (which looks member counts and tags up on its own).
TEST_P(ResidentList, PageRowsAreThePageIdsServed) {
  namespace res = velso::api::residents;
  // Statuses in row order (blanks around one), each tag once, 优抚对象 from the age.
  for (const char* status : {"现役", " 退役军人 ", "退役", "现役军人"})
    run("INSERT INTO veterans (resident_id, name, service_status) VALUES (%s,%s,%s)", {ids["老丙"], "老丙", status});
  run("INSERT INTO party_members (resident_id, name, party_branch) VALUES (%s,%s,%s)", {ids["老丙"], "老丙", "一支部"});
  run("INSERT INTO disabled_persons (resident_id, name, disability_level) VALUES (%s,%s,%s)", {ids["老丙"], "老丙", "一级"});
  EXPECT_EQ(item_named(list(""), "老丙")["special_tags"], "现役军人、退役军人、优抚对象、党员、残疾人");
  auto c = srv->connect();
  using Set = void (*)(res::ListQuery&);
  const Set filters[] = {
      [](res::ListQuery&) {},
      [](res::ListQuery& q) { q.gender = "男"; },
      [](res::ListQuery& q) { q.q = "张"; q.plain = false; },
      [](res::ListQuery& q) { q.life_status = "all"; },
      [](res::ListQuery& q) { q.group_id = "none"; },
  };
  for (size_t f = 0; f < std::size(filters); ++f) {
    for (size_t sort_limit : {size_t{0}, size_t{5000}}) {
      for (long long size : {1, 3, 200}) {
        for (long long page = 1; page <= 16 / size + 1; ++page) {
          res::ListQuery q;
          filters[f](q);
          q.page = page;
          q.page_size = size;
          q.sort_limit = sort_limit;
          q.today = velso::clock::today();
          const std::string where = "filter " + std::to_string(f) + ", sort limit " + std::to_string(sort_limit) +
                                    ", page " + std::to_string(page) + " of " + std::to_string(size);
          auto listed = res::list(*c, q);
          auto ids = res::page_ids(*c, q);
          EXPECT_EQ(listed.total, ids.total) << where;
          ASSERT_EQ(listed.items.size(), ids.ids.size()) << where;
          for (size_t k = 0; k < ids.ids.size(); ++k) {
            json item = listed.items[k];
            EXPECT_EQ(item["id"], ids.ids[k]) << where;
            EXPECT_TRUE(item.contains("last_household_no") && item.contains("last_head_name")) << where;
            item.erase("last_household_no");
            item.erase("last_head_name");
            auto one = res::read_one(*c, ids.ids[k], q.plain);
            ASSERT_TRUE(one) << where;
            EXPECT_EQ(item, *one) << where;
          }
        }
      }
    }
  }
}

// An older database without a register still lists its residents, tagged
// from the registers it has.
TEST_P(ResidentList, ListWithoutARegister) {
  run("DROP TABLE disabled_persons");
  auto r = list("");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(names(r), kDefaultOrder);
  EXPECT_EQ(item_named(r, "张三")["special_tags"], "党员");
  EXPECT_EQ(item_named(r, "李四")["special_tags"], "退役军人");
  EXPECT_EQ(item_named(r, "王五")["special_tags"], "");
  EXPECT_EQ(item_named(r, "张三")["member_count"], 2);
}

// A group of more households than stride over: pages far into it (after
// households with no living member, two households of one number, heads
// recorded after their families) cut the order of one whole page, walked
// and sorted alike.
TEST_P(ResidentList, PagesFarIntoALargeGroup) {
  namespace res = velso::api::residents;
  const long long big = group("1组");
  for (int k = 0; k < 45; ++k) {
    const int n = (k * 17) % 45;  // numbers out of id order
    const std::string no = n == 44 ? "B07" : (n < 10 ? "B0" : "B") + std::to_string(n);
    const long long hh = household(big, no, "户" + std::to_string(n), nullptr);
    const int members = n % 4, head = n % 5 == 0 ? members - 1 : 0;
    for (int m = 0; m < members; ++m)
      person({.household_id = hh,
              .name = "大" + std::to_string(n) + "-" + std::to_string(m),
              .relation = m == head ? "户主" : "子",
              .gender = m % 2 ? "女" : "男",
              .life_status = n % 3 == 0 && m == members - 1 ? json("去世") : json("在世")});
  }
  auto whole = list("");
  ASSERT_EQ(whole.status, 200) << whole.raw;
  const Names full = names(whole);
  ASSERT_GT(full.size(), 60u);
  for (int size : {3, 7}) {
    Names joined;
    for (int page = 1; page <= static_cast<int>(full.size()) / size + 1; ++page) {
      auto r = http().get("/api/residents?page=" + std::to_string(page) + "&page_size=" + std::to_string(size), token);
      ASSERT_EQ(r.status, 200) << r.raw;
      auto part = names(r);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, full) << "page size " << size;
  }
  auto c = srv->connect();
  for (long long size : {2, 5}) {
    for (long long page = 1; page <= 40 / size + 1; ++page) expect_walk_as_sort(*c, "男", page, size, false);
  }
}

// A first group far sparser than the list as a whole (most households
// without a living member) is read further on until its pages are whole,
// walked and sorted alike.
TEST_P(ResidentList, PagesOfASparseFirstGroup) {
  namespace res = velso::api::residents;
  const long long sparse = group("稀", -2), dense = group("密", -1);
  for (int k = 0; k < 90; ++k) {
    const std::string no = (k < 10 ? "S0" : "S") + std::to_string(k);
    const long long hh = household(sparse, no, "稀" + std::to_string(k), nullptr);
    if (k % 15 == 0) person({.household_id = hh, .name = "稀" + std::to_string(k), .relation = "户主"});
  }
  for (int k = 0; k < 12; ++k) {
    const long long hh = household(dense, "D" + std::to_string(k + 10), "密" + std::to_string(k), nullptr);
    for (int m = 0; m < 12; ++m)
      person({.household_id = hh,
              .name = "密" + std::to_string(k) + "-" + std::to_string(m),
              .relation = m ? "子" : "户主"});
  }
  auto c = srv->connect();
  for (long long size : {4, 20}) {
    for (long long page = 1; page <= 3; ++page) expect_walk_as_sort(*c, "", page, size, true);
  }
  auto first = http().get("/api/residents?page_size=20", token);
  ASSERT_EQ(first.status, 200) << first.raw;
  const Names got = names(first);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(Names(got.begin(), got.begin() + 6), (Names{"稀0", "稀15", "稀30", "稀45", "稀60", "稀75"}));
  EXPECT_EQ(got[6], "密0-0");
}

// The pages of a walk count the list once while nothing changes; a change
// between two pages, by another connection or by the reading one, shows on
// the next page.
TEST_P(ResidentList, PagesSeeChangesMadeBetweenThem) {
  auto walk = [&] {
    Names joined;
    for (int page = 1; page <= 7; ++page) {
      auto r = http().get("/api/residents?page_size=3&page=" + std::to_string(page), token);
      EXPECT_EQ(r.status, 200) << r.raw;
      auto part = names(r);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
  };
  EXPECT_EQ(walk(), kDefaultOrder);
  person({.household_id = hh_zhao, .name = "赵新", .relation = "子"});
  auto after = http().get("/api/residents?page_size=3&page=6", token);
  EXPECT_EQ(after.body["total"], 16);
  EXPECT_EQ(names(after), Names{"赵新"});
  // Moved to another group: the same total, other counts per group.
  run("UPDATE households SET group_id=%s WHERE id=%s", {g2, hh_zhao});
  EXPECT_EQ(walk(), names(list("")));
  EXPECT_EQ(names(list("")).back(), "孤老");

  namespace res = velso::api::residents;
  auto c = srv->connect();
  res::ListQuery q;
  q.gender = "男";
  q.page_size = 2;
  q.page = 4;
  q.sort_limit = 0;
  q.today = velso::clock::today();
  const long long men = res::page_ids(*c, q).total;
  EXPECT_EQ(res::page_ids(*c, q).total, men);
  c->exec("UPDATE residents SET gender='男' WHERE name='李妻'");
  c->commit();
  EXPECT_EQ(res::page_ids(*c, q).total, men + 1);
}

// A filter of few matches, ordered once and its order kept, serves its
// pages from that order while nothing changes and sees a change made by
// another connection or by the reading one on its next read.
TEST_P(ResidentList, SortedFewMatchesSeeChanges) {
  namespace res = velso::api::residents;
  auto c = srv->connect();
  auto women = [&](long long page, long long size) {
    res::ListQuery q;
    q.gender = "女";
    q.page = page;
    q.page_size = size;
    q.today = velso::clock::today();
    auto out = res::page_ids(*c, q);
    c->commit();  // each read a unit of its own, as a request's is
    return out;
  };
  auto ids_of = [&](const Names& names) {
    std::vector<long long> out;
    for (const auto& n : names) out.push_back(ids[n]);
    return out;
  };
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(women(1, 2).ids, ids_of({"李妻", "老乙"}));
    EXPECT_EQ(women(2, 2).ids, ids_of({"童童"}));
    EXPECT_EQ(women(3, 2).ids, ids_of({}));
    EXPECT_EQ(women(1, 5).total, 3);
  }
  // Another connection's change, then the reader's own.
  run("UPDATE residents SET gender='女' WHERE name='张三'");
  EXPECT_EQ(women(1, 5).ids, ids_of({"张三", "李妻", "老乙", "童童"}));
  c->exec("UPDATE residents SET gender='男' WHERE name='老乙'");
  c->commit();
  auto after = women(1, 2);
  EXPECT_EQ(after.total, 3);
  EXPECT_EQ(after.ids, ids_of({"张三", "李妻"}));
  EXPECT_EQ(names(http().get("/api/residents?gender=%E5%A5%B3&page=2&page_size=2", token)), Names{"童童"});
}

// Each gender lists its residents alone, in list order.
TEST_P(ResidentList, EachGenderListsItsOwn) {
  run("UPDATE residents SET gender='未知' WHERE name='孤老'");
  const Names women = {"李妻", "老乙", "童童"};
  Names men;
  for (const auto& n : kDefaultOrder)
    if (n != "孤老" && std::find(women.begin(), women.end(), n) == women.end()) men.push_back(n);
  const std::pair<const char*, Names> cases[] = {
      {"gender=%E7%94%B7", men},                    // 男
      {"gender=%E5%A5%B3", women},                  // 女
      {"gender=%E6%9C%AA%E7%9F%A5", {"孤老"}},      // 未知
  };
  for (const auto& [query, expected] : cases) {
    auto r = list(query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(names(r), expected) << query;
    EXPECT_EQ(r.body["total"], expected.size()) << query;
  }
}

TEST_P(ResidentList, Filters) {
  const std::string phone_of_zhang = "13812345678";
  struct Case {
    std::string query;
    Names expected;
  } cases[] = {
      {"life_status=", Names(kDefaultOrder)},
      {"life_status=%E5%8E%BB%E4%B8%96", {"钱七"}},  // 去世
      {"life_status=%E5%85%A8%E9%83%A8", {}},        // 全部: both, checked by count below
      {"gender=%E5%A5%B3", {"李妻", "老乙", "童童"}},
      {"gender=X", Names(kDefaultOrder)},
      {"building=%E4%B8%9C", {"李四", "李妻", "王五", "周九", "老甲", "老乙", "老丙", "无龄", "童童", "错日"}},  // 东
      {"special=veteran", {"李四"}},
      {"special=party", {"张三"}},
      {"special=disabled", {"王五"}},
      {"special=other", Names(kDefaultOrder)},
      {"relation=%20%E9%85%8D%E5%81%B6", {"李妻"}},  // " 配偶"
      {"group_id=none", {"孤老", "赵六"}},
      {"group_id=abc", Names(kDefaultOrder)},
      {"q=%E8%A5%BF%E7%89%87", {"张三", "张小"}},         // 西片: the house address
      {"q=10%E7%BB%84", {"李四", "李妻"}},                // 10组: the group name
      {"q=%E8%B5%B5%E5%85%AD", {"赵六"}},                 // 赵六: name and head name
      {"q=%E5%BC%A0", {"张三", "张小"}},                  // 张: name and head
      {"q=19700505", {"张三"}},                           // part of the ID number, plain
      {"q=" + phone_of_zhang.substr(5, 4), {"张三"}},     // part of the phone, plain
      {"q=%25", {}},                                      // a literal %, matching nothing
      {"life_status=%E5%8E%BB%E4%B8%96&death_from=2025-01-01&death_to=2025-12-31", {"钱七"}},
      {"life_status=%E5%8E%BB%E4%B8%96&death_from=2025-03-02", {}},
      {"life_status=%E5%8E%BB%E4%B8%96&death_to=2025-03-01T00:00:00", {"钱七"}},
  };
  for (const auto& c : cases) {
    auto r = list(c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.raw;
    if (c.query == "life_status=%E5%85%A8%E9%83%A8") continue;
    EXPECT_EQ(sorted(names(r)), sorted(c.expected)) << c.query;
    EXPECT_EQ(r.body["total"], c.expected.size()) << c.query;
  }
  auto by_group = list("group_id=" + std::to_string(g2));
  EXPECT_EQ(names(by_group), (Names{"张三", "张小"}));
}

TEST_P(ResidentList, LifeStatusEmptyMeansLivingAndUnknownMeansBoth) {
  // Empty counts as 在世 (周九's null status included); a blank, 全部, all
  // or an unknown word lists the dead too.
  EXPECT_EQ(list("life_status=").body["total"], 15);
  EXPECT_EQ(list("life_status=%E5%9C%A8%E4%B8%96").body["total"], 15);
  for (const char* q : {"life_status=%20", "life_status=%E5%85%A8%E9%83%A8", "life_status=all", "life_status=ALL",
                        "life_status=unknown"}) {
    auto r = list(q);
    EXPECT_EQ(r.body["total"], 16) << q;
    EXPECT_EQ(names(r).back(), "赵六") << q;
  }
  auto dead = item_named(list("life_status=all"), "钱七");
  EXPECT_EQ(dead["last_household_no"], "0002");
  EXPECT_EQ(dead["last_head_name"], "张三");
  EXPECT_EQ(dead["death_date"], "2025-03-01");
}

TEST_P(ResidentList, AgeFiltersInBothModes) {
  struct Case {
    std::string query;
    Names expected;
  } cases[] = {
      // 老甲 and 老丙 (15-digit number) turn 80 on 1 September; 老乙 today.
      {"age_min=80", {"老乙"}},
      {"age_min=80&age_mode=full", {"老乙"}},
      {"age_min=80&age_mode=year", {"老甲", "老乙", "老丙"}},
      {"age_min=80&age_mode=%20Y%20", {"老甲", "老乙", "老丙"}},
      {"age_min=80&age_mode=%E6%8C%89%E5%B9%B4", {"老甲", "老乙", "老丙"}},  // 按年
      {"age_min=79&age_max=79", {"老甲", "老丙"}},
      {"age_max=79&age_mode=year&age_min=79", {}},
      {"age_min=60&age_max=100", {"老甲", "老乙", "老丙", "孤老"}},
      // A 15-digit number must not read as a birth year in the future.
      {"age_max=10", {"童童"}},
      {"age_max=6&age_min=6&age_mode=year", {"童童"}},
      {"age_max=0", {}},
      {"age_min=99999999999", {}},
      {"age_min=abc", Names(kDefaultOrder)},
      {"age_max=-1", Names(kDefaultOrder)},
  };
  for (const auto& c : cases) {
    auto r = list(c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.raw;
    EXPECT_EQ(sorted(names(r)), sorted(c.expected)) << c.query;
  }
  // Any bound leaves out the residents without a usable birth date (a
  // malformed number, a 15-digit number of an impossible day).
  for (const char* q : {"age_min=0", "age_max=200", "age_min=0&age_mode=year"}) {
    auto got = names(list(q));
    EXPECT_EQ(std::count(got.begin(), got.end(), "无龄"), 0) << q;
    EXPECT_EQ(std::count(got.begin(), got.end(), "错日"), 0) << q;
    EXPECT_EQ(got.size(), 13u) << q;
  }
}

TEST_P(ResidentList, ServedValues) {
  run("UPDATE residents SET name = %s WHERE id = %s", {"周九 67岁", ids["周九"]});
  auto r = list("");
  ASSERT_EQ(r.status, 200);
  auto zhang = item_named(r, "张三");
  EXPECT_EQ(zhang["head_name"], "张三");
  EXPECT_EQ(zhang["household_no"], "0002");
  EXPECT_EQ(zhang["group_id"], g2);
  EXPECT_EQ(zhang["group_name"], "2组");
  EXPECT_EQ(zhang["group_code"], "C2组");
  EXPECT_EQ(zhang["building"], "西片");
  EXPECT_EQ(zhang["member_count"], 2);
  EXPECT_EQ(zhang["house_address"], "2组张三屋（2人）");
  EXPECT_EQ(zhang["special_tags"], "党员");
  EXPECT_EQ(zhang["age"], 56);
  EXPECT_EQ(zhang["person_age"], 56);
  EXPECT_EQ(zhang["birth_date"], "1970-05-05");
  EXPECT_EQ(zhang["id_card"], id18("19700505"));
  EXPECT_EQ(zhang["phone"], "13812345678");
  EXPECT_EQ(zhang["is_vacant"], 0);
  EXPECT_EQ(zhang["hukou_status"], "");
  ASSERT_TRUE(zhang["created_at"].is_string());
  EXPECT_EQ(zhang["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(zhang["created_at"].get<std::string>()[10], ' ');

  auto wang = item_named(r, "王五");
  EXPECT_EQ(wang["hukou_status"], "人在户不在、户在人不在");
  EXPECT_EQ(wang["special_tags"], "残疾人");
  EXPECT_EQ(wang["member_count"], 8);
  EXPECT_EQ(item_named(r, "李四")["special_tags"], "退役军人");
  EXPECT_EQ(item_named(r, "周九")["life_status"], "在世");
  EXPECT_EQ(item_named(r, "老丙")["age"], 79);
  EXPECT_EQ(item_named(r, "无龄")["age"], "");
  EXPECT_EQ(item_named(r, "无龄")["person_age"], "");
  EXPECT_EQ(item_named(r, "错日")["age"], "");

  auto alone = item_named(r, "孤老");
  EXPECT_TRUE(alone["household_id"].is_null());
  EXPECT_TRUE(alone["head_name"].is_null());
  EXPECT_EQ(alone["member_count"], 0);
  EXPECT_EQ(alone["is_vacant"], 0);
  EXPECT_EQ(alone["is_separated"], 0);
  EXPECT_EQ(alone["group_name"], "");
  EXPECT_EQ(alone["special_tags"], "");
  // A household without a house keeps its label; a household's group absent: no prefix.
  EXPECT_EQ(item_named(r, "赵六")["house_address"], "赵六屋（1人）");
}

TEST_P(ResidentList, MaskingAndWholeNumberSearchWhenMasked) {
  srv->add_user("viewer1", "viewer-pass-1", "viewer");
  std::string viewer = srv->login("viewer1", "viewer-pass-1");
  const std::string card = id18("19700505");
  for (const auto& [tok, query] : {std::pair{viewer, std::string()}, std::pair{viewer, std::string("online=true")},
                                   std::pair{token, std::string("online=false")}}) {
    auto r = list(query, tok);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["online"], false);
    auto zhang = item_named(r, "张三");
    EXPECT_EQ(zhang["id_card"], "4305**********123X");
    EXPECT_EQ(zhang["phone"], "138****5678");
    EXPECT_EQ(zhang["age"], 56);  // counted before masking
    // Parts of the numbers find nobody; the whole (normalised) numbers do.
    EXPECT_TRUE(names(list("q=19700505&" + query, tok)).empty());
    EXPECT_TRUE(names(list("q=12345678&" + query, tok)).empty());
    std::string lower = card.substr(0, 17) + "x";
    EXPECT_EQ(names(list("q=" + url_encode(" " + lower.substr(0, 6) + "\xE3\x80\x80" + lower.substr(6)) + "&" + query, tok)),
              Names{"张三"});
    EXPECT_EQ(names(list("q=13812345678&" + query, tok)), Names{"张三"});
    EXPECT_EQ(names(list("q=%E5%BC%A0%E4%B8%89&" + query, tok)), (Names{"张三", "张小"}));  // names match in part
  }
}

TEST_P(ResidentList, QueryValidation) {
  for (const char* q : {"page=0", "page_size=0", "page_size=5001", "page=x"}) {
    auto r = http().get(std::string("/api/residents?") + q, token);
    EXPECT_EQ(r.status, 422) << q;
  }
  auto big = http().get("/api/residents?page_size=5000&page=1000", token);
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(big.body["total"], 15);
  EXPECT_TRUE(big.body["items"].empty());
  EXPECT_EQ(http().get("/api/residents").status, 401);
}

TEST_P(ResidentList, ReadOne) {
  auto r = http().get("/api/residents/" + std::to_string(ids["张三"]), token);
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& item = r.body["item"];
  EXPECT_EQ(item["name"], "张三");
  EXPECT_EQ(item["member_count"], 2);
  EXPECT_EQ(item["house_address"], "2组张三屋（2人）");
  EXPECT_EQ(item["special_tags"], "党员");
  EXPECT_FALSE(item.contains("last_household_no"));
  EXPECT_FALSE(item.contains("last_head_name"));
  ASSERT_TRUE(r.body["specials"].contains("party_member"));
  EXPECT_EQ(r.body["specials"]["party_member"]["party_branch"], "一支部");
  EXPECT_FALSE(r.body["specials"].contains("veteran"));
  EXPECT_FALSE(r.body["specials"].contains("disabled"));

  auto masked = http().get("/api/residents/" + std::to_string(ids["张三"]) + "?online=false", token);
  EXPECT_EQ(masked.body["item"]["id_card"], "4305**********123X");

  // The recycle bin is searched too.
  auto gone = http().get("/api/residents/" + std::to_string(ids["孙八"]), token);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["item"]["deleted_at"], "2026-01-02 03:04:05");

  auto none = http().get("/api/residents/999999", token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["detail"], "居民不存在");
}
