/*
 * Builds a synthetic village from a seeded random stream and writes it through batched INSERTs.
 * fill_village creates the groups, then adds households in a loop until the wanted number of
 * residents exists; ids are plain counters, so rows can refer to each other without reading
 * anything back. It then flushes its batches, has add_office_rows add grids, disputes and the rest
 * from a second stream, and commits last. Each random draw moves its stream on, so adding,
 * removing or reordering one changes the rows that follow. new_village_database wraps this with a
 * new test database, timing and table statistics.
 */
#include "bench/registry/village.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "api/modules/rosters/rosters.hpp"
#include "util/clock.hpp"

namespace velso::bench {
namespace {

// Multi-row INSERTs with explicit ids, flushed every few hundred rows.
class Batch {
 public:
  Batch(db::Connection& c, std::string table, std::vector<std::string> cols)
      : c_(c), table_(std::move(table)), cols_(std::move(cols)) {
    // Limits a statement to 400 rows and 20,000 bound values. The 19 columns of residents would
    // allow 20000 / 19 = 1052 rows, so 400 applies; only beyond 50 columns does the value limit
    // take over. The outer max keeps at least one row per statement. cols must not be empty,
    // because its size is the divisor.
    per_stmt_ = std::max<size_t>(1, std::min<size_t>(400, 20000 / cols_.size()));
  }
  // Leaving the scope writes the rows still waiting, which is how the blocks in add_office_rows
  // finish their tables.
  ~Batch() { flush(); }
  void add(db::Args row) {
    rows_.push_back(std::move(row));
    if (rows_.size() >= per_stmt_) flush();
  }
  // Sends the waiting rows as one statement and does nothing when there are none. Two rows of
  // three columns give "VALUES (%s,%s,%s),(%s,%s,%s)" with six arguments in row order.
  void flush() {
    if (rows_.empty()) return;
    std::string sql = "INSERT INTO " + table_ + " (";
    for (size_t i = 0; i < cols_.size(); ++i) sql += (i ? ", " : "") + cols_[i];
    sql += ") VALUES ";
    std::string one = "(";
    for (size_t i = 0; i < cols_.size(); ++i) one += i ? ",%s" : "%s";
    one += ")";
    db::Args args;
    args.reserve(rows_.size() * cols_.size());
    for (size_t r = 0; r < rows_.size(); ++r) {
      sql += (r ? "," : "") + one;
      // Arguments meet their placeholders by position alone, so a row must hold as many values as
      // cols_, in the same order. The values are moved out, which leaves the rows spent until
      // clear() drops them.
      for (auto& v : rows_[r]) args.push_back(std::move(v));
    }
    c_.exec(sql, args);
    rows_.clear();
  }

 private:
  // Held by reference: the connection must outlive the batch, whose destructor may still write to
  // it.
  db::Connection& c_;
  std::string table_;
  std::vector<std::string> cols_;
  std::vector<db::Args> rows_;
  size_t per_stmt_;
};

const char* const kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱",
                                 "胡", "郭", "何", "高", "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "邓", "彭"};
const char* const kGiven[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰", "娟",
                              "涛", "明", "超", "秀", "霞", "平", "刚", "桂", "英", "华", "建", "国", "兰", "红",
                              "文", "志", "海", "春", "玉", "金", "德", "福", "生", "云", "山", "林"};
const char* const kBuildings[] = {"一片区", "二片区", "三片区", "四片区", "五片区", "六片区"};
const char* const kEducation[] = {"小学", "初中", "高中", "中专", "大专", "本科", ""};

// One random stream plus the date it was created on. Ages and "days ago" offsets count back from
// the current day, so the dates in the rows move with the day of the run.
struct Gen {
  std::mt19937_64 rng;
  Date today;
  explicit Gen(unsigned seed) : rng(seed), today(clock::today()) {}

  // Both bounds are included and lo must not exceed hi.
  long long uni(long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  // Gives every array entry the same odds, so listing a value twice doubles its share.
  template <class T, size_t N>
  const char* pick(const T (&a)[N]) { return a[uni(0, N - 1)]; }

  std::string name(const std::string& surname) {
    std::string n = surname + pick(kGiven);
    if (chance(0.7)) n += pick(kGiven);
    return n;
  }
  // Draws a day in the calendar year that lies age years back, so the person may not have had this
  // year's birthday yet.
  Date birth(int age) {
    int y = today.year - age;
    int m = static_cast<int>(uni(1, 12));
    int d = static_cast<int>(uni(1, days_in_month(y, m)));
    Date b{y, m, d};
    // Only age 0 can land in the future. On 15 June 2026 a draw of 20 October 2026 becomes 20
    // October 2025. The day is clamped again because 29 February may not exist in the year before.
    if (b > today) b = {y - 1, m, std::min(d, days_in_month(y - 1, m))};
    return b;
  }
  // Joins 430, three region digits, the birth date as YYYYMMDD and a three-digit sequence into 17
  // digits, then appends the check character. The sequence is odd for men and even for women: a
  // draw of 57 gives 115 for a man and 114 for a woman.
  std::string id_card(const Date& b, bool male) {
    char buf[32];
    int seq = static_cast<int>(uni(0, 499)) * 2 + (male ? 1 : 0);
    std::snprintf(buf, sizeof buf, "430%03d%04d%02d%02d%03d", static_cast<int>(uni(102, 982)), b.year, b.month, b.day, seq);
    std::string s(buf);
    return s + id_card_check_digit(s);
  }
  std::string phone() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "1%02d%08d", static_cast<int>(uni(30, 99)), static_cast<int>(uni(0, 99999999)));
    return buf;
  }
  std::string stamp_days_ago(int days) {
    auto t = clock::now_unix() - static_cast<std::time_t>(days) * 86400;
    return clock::format_local(t, "%Y-%m-%d %H:%M:%S");
  }
  // A negative count gives a future date; the follow-up visits use this for due dates up to 30
  // days ahead.
  std::string date_days_ago(int days) {
    auto t = clock::now_unix() - static_cast<std::time_t>(days) * 86400;
    return clock::format_local(t, "%Y-%m-%d");
  }
};

struct Person {
  std::string name, relation;
  int age;
  bool male;
};

// The office's rows, from a generator of their own so that the registry rows
// stay as they were for a given seed.
void add_office_rows(db::Connection& c, unsigned seed, const std::vector<int>& household_building, VillageStats& st) {
  Gen g(seed ^ 0x5eedU);
  // Entry 0 of household_building is a filler, since household ids start at 1, so the number of
  // households is one less than the size.
  const long long households = static_cast<long long>(household_building.size()) - 1;
  {
    Batch grids(c, "grids", {"id", "name", "code", "buildings", "leader_user_id", "leader_name", "phone", "remark"});
    Batch rows(c, "grid_buildings", {"grid_id", "building"});
    Batch staff(c, "grid_staff", {"grid_id", "user_id", "is_leader"});
    // Grid i + 1 covers kBuildings[i]. The disputes depend on this pairing: a household with
    // building index 2 belongs to grid 3.
    for (int i = 0; i < 6; ++i) {
      grids.add({i + 1, std::string(kBuildings[i]) + "网格", "W" + std::to_string(i + 1), kBuildings[i], 1,
                 g.name(g.pick(kSurnames)), g.phone(), ""});
      rows.add({i + 1, kBuildings[i]});
      staff.add({i + 1, 1, 1});
    }
    st.grids = 6;
  }
  {
    // One dispute per 40 households; half of them still open.
    Batch disputes(c, "disputes", {"id", "title", "category", "content", "status", "household_id", "grid_id",
                                   "contact_name", "contact_phone", "handler_name", "result", "remark", "occur_date",
                                   "user_id"});
    // The last status appears twice, so it takes half of the draws.
    static const char* const kStatus[] = {"待处理", "处理中", "已办结", "已办结"};
    // With fewer than 40 households the loop does not run, so uni(1, households) is not reached
    // with an empty range. The braces below evaluate left to right, so the id is raised before the
    // title uses it.
    for (long long i = 0; i < households / 40; ++i) {
      long long hid = g.uni(1, households);
      disputes.add({++st.disputes, "邻里纠纷" + std::to_string(st.disputes), g.chance(0.7) ? "矛盾调解" : "诉求反映",
                    "宅基地边界", g.pick(kStatus), hid, household_building[hid] + 1, g.name(g.pick(kSurnames)), g.phone(),
                    "调解员", "", "", g.date_days_ago(static_cast<int>(g.uni(0, 700))), 1});
    }
  }
  {
    // Follow-up visits for one household in 20, due from 60 days ago to 30 days ahead.
    Batch visits(c, "visit_records", {"id", "household_id", "visit_date", "visit_type", "reason", "result",
                                      "next_follow_date", "staff_name", "user_id", "remark"});
    // These rows share visit_records with the visits from fill_village, so their ids continue
    // after them: with 500 visits written, the first follow-up gets id 501. st.visits must stay
    // unchanged during the loop, or ids would be skipped.
    for (long long i = 0; i < households / 20; ++i) {
      visits.add({st.visits + ++st.follow_ups, g.uni(1, households), g.date_days_ago(static_cast<int>(g.uni(0, 90))), "回访",
                  "困难户回访", "", g.date_days_ago(static_cast<int>(g.uni(-30, 60))), "网格员", 1, ""});
    }
    // From here on st.visits counts both kinds, and follow_ups the part added here.
    st.visits += st.follow_ups;
  }
  {
    Batch notices(c, "notices", {"id", "title", "content", "is_pinned", "status", "user_id"});
    // Notices 7 and 14 are pinned; 5, 10, 15 and 20 get status 0.
    for (int i = 1; i <= 20; ++i)
      notices.add({i, "通知" + std::to_string(i), "请各组按时完成登记。", i % 7 == 0 ? 1 : 0, i % 5 == 0 ? 0 : 1, 1});
    st.notices = 20;
  }
  // Has to come before the roster batch, which inserts into this table.
  api::rosters::ensure_committee_table(c);
  {
    Batch roster(c, "committee_members", {"name", "role_title", "team_type", "duty_desc", "sort_order"});
    static const std::pair<const char*, const char*> kMembers[] = {
        {"committee", "村党组织书记"}, {"committee", "村委会主任"}, {"committee", "村委委员"}, {"committee", "村委委员"},
        {"stationed", "第一书记"},     {"stationed", "驻村队员"},   {"finance", "理财小组组长"}, {"finance", "理财小组成员"},
        {"grid", "网格长"},            {"grid", "网格员"},          {"grid", "网格员"},         {"grid", "网格员"}};
    // The rows carry no id. The running count doubles as sort_order, so the members keep the order
    // of kMembers, from 1 to 12.
    for (const auto& [team, role] : kMembers)
      roster.add({g.name(g.pick(kSurnames)), role, team, "", ++st.roster_members});
  }
}

}  // namespace

// Writes exactly village.residents resident rows when that number is positive: the loop and each
// insert inside it check rid against it. With zero, no households are made, but the groups, grids,
// notices and roster still are.
VillageStats fill_village(db::Connection& c, const VillageSpec& village) {
  Gen g(village.seed);
  VillageStats st;

  // Villager groups, inserted out of their display order.
  std::vector<std::string> group_names;
  for (int i = 1; i <= 12; ++i) group_names.push_back(std::to_string(i) + "组");
  group_names.push_back("茶场组");
  std::shuffle(group_names.begin(), group_names.end(), g.rng);
  {
    Batch b(c, "village_groups", {"id", "name", "code", "sort_order", "leader_name", "phone", "remark"});
    // Ids and codes follow the shuffled position while sort_order is 0 for all, so neither id nor
    // sort_order reveals the natural order of the names.
    for (size_t i = 0; i < group_names.size(); ++i)
      b.add({static_cast<long long>(i + 1), group_names[i], std::string("G").append(std::to_string(i + 1)), 0, g.name(g.pick(kSurnames)),
             g.phone(), ""});
    st.groups = static_cast<long long>(group_names.size());
  }

  Batch houses(c, "houses", {"id", "building", "unit", "room_no", "address", "remark"});
  Batch households(c, "households", {"id", "house_id", "household_no", "head_name", "land_area", "remark", "group_id",
                                     "actual_address", "is_vacant", "is_separated", "created_at", "updated_at"});
  Batch residents(c, "residents",
                  {"id", "household_id", "name", "id_card", "phone", "gender", "birth_date", "relation", "ethnicity",
                   "education", "identity_info", "work_info", "remark", "life_status", "death_date",
                   "last_household_id", "deleted_at", "created_at", "updated_at"});
  Batch veterans(c, "veterans", {"id", "resident_id", "name", "id_card", "phone", "gender", "service_status",
                                 "enlist_date", "discharge_date", "military_type", "address", "remark"});
  Batch party(c, "party_members", {"id", "resident_id", "name", "id_card", "phone", "gender", "party_branch",
                                   "join_date", "party_status", "duty", "address", "remark"});
  Batch disabled(c, "disabled_persons", {"id", "resident_id", "name", "id_card", "phone", "gender", "disability_type",
                                         "disability_level", "certificate_no", "nursing_amount", "living_amount",
                                         "address", "remark"});
  Batch dibao(c, "dibao_households", {"id", "household_id", "head_name", "id_card", "phone", "member_count",
                                      "category", "monthly_amount", "start_date", "address", "remark"});
  Batch tekun(c, "tekun_households", {"id", "household_id", "head_name", "id_card", "phone", "support_type",
                                      "monthly_amount", "start_date", "address", "remark"});
  Batch visits(c, "visit_records", {"id", "household_id", "resident_id", "visit_date", "visit_type", "reason",
                                    "result", "staff_name", "user_id", "remark", "created_at"});
  Batch changes(c, "change_logs", {"id", "entity_type", "entity_id", "action", "field_name", "old_value",
                                   "new_value", "detail", "user_id", "created_at"});
  Batch attachments(c, "attachments", {"id", "entity_type", "entity_id", "category", "file_name", "stored_name",
                                       "mime_type", "file_size", "user_id", "remark", "created_at"});

  // The weights add up to 100, so each is a percentage; the average household has about 3.6
  // members. The distribution returns an index from 0 to 7, to which household_members adds 1.
  const int size_weights[] = {10, 20, 22, 20, 13, 8, 4, 3};  // 1 to 8 members
  std::discrete_distribution<int> size_dist(std::begin(size_weights), std::end(size_weights));
  // Last ids handed out; each is raised before use, so ids start at 1 and the final values are
  // also the row counts.
  long long rid = 0, hid = 0, house_id = 0;

  // Adds one resident with a "create" change row and, by chance, rows in the veteran, party and
  // disability registers, which repeat the same name, card number and phone. A dead person is
  // passed without a household but with the last one. Returns the new resident's id.
  auto add_resident = [&](std::optional<long long> household, const Person& p, const std::string& address,
                          bool dead = false, std::optional<long long> last_household = std::nullopt) {
    ++rid;
    Date b = g.birth(p.age);
    std::string id = g.id_card(b, p.male);
    // The birth date is left null for about 15% of residents, though the card number still
    // contains it.
    json birth = g.chance(0.85) ? json(b.iso()) : json(nullptr);
    json phone = g.chance(0.6) ? json(g.phone()) : json("");
    json deleted = !dead && g.chance(0.005) ? json(g.stamp_days_ago(static_cast<int>(g.uni(1, 60)))) : json(nullptr);
    std::string created = g.stamp_days_ago(static_cast<int>(g.uni(30, 1500)));
    residents.add({rid, household ? json(*household) : json(nullptr), p.name, id, phone, p.male ? "男" : "女", birth,
                   p.relation, "汉族", g.pick(kEducation), "", p.age >= 18 && p.age < 60 ? "务农" : "", "",
                   dead ? "去世" : "在世", dead ? json(g.date_days_ago(static_cast<int>(g.uni(10, 1800)))) : json(nullptr),
                   last_household ? json(*last_household) : json(nullptr), deleted, created, created});
    changes.add({++st.changes, "resident", rid, "create", "", "", "", p.name, 1, created});
    // From age 22 on, the birth year plus 21 is always past, so both service dates are filled:
    // born in 1990, enlisted 2008-09-01 and discharged 2011-12-01.
    if (p.male && p.age >= 22 && p.age <= 85 && g.chance(0.04)) {
      veterans.add({++st.veterans, rid, p.name, id, phone, "男", g.chance(0.95) ? "退役军人" : "现役军人",
                    (b.year + 18 < g.today.year) ? json(std::to_string(b.year + 18) + "-09-01") : json(nullptr),
                    (b.year + 21 < g.today.year) ? json(std::to_string(b.year + 21) + "-12-01") : json(nullptr),
                    g.chance(0.7) ? "陆军" : "海军", address, ""});
    }
    // The joining year is the birth year plus 25, but not after this year: someone born in 2006
    // would get 2026 rather than 2031 in a run in 2026.
    if (p.age >= 20 && g.chance(0.05)) {
      party.add({++st.party_members, rid, p.name, id, phone, p.male ? "男" : "女", "第一党支部",
                 std::to_string(b.year + 25 > g.today.year ? g.today.year : b.year + 25) + "-07-01",
                 g.chance(0.9) ? "正式党员" : "预备党员", "", address, ""});
    }
    if (g.chance(0.02)) {
      static const char* const kinds[] = {"肢体", "视力", "听力", "智力", "精神"};
      static const char* const levels[] = {"一级", "二级", "三级", "四级"};
      const char* level = g.pick(levels);
      // Compared as std::string because == on two const char* would compare addresses. Only these
      // two levels receive the allowances.
      bool grade12 = std::string(level) == "一级" || std::string(level) == "二级";
      disabled.add({++st.disabled, rid, p.name, id, phone, p.male ? "男" : "女", g.pick(kinds), level,
                    "43" + std::to_string(100000 + rid), grade12 ? 80.0 : 0.0, grade12 ? 60.0 : 0.0, address, ""});
    }
    return rid;
  };

  // Makes up a household without writing it. The head is always element 0, which the caller uses
  // for head_name, and the list has exactly the drawn size.
  auto household_members = [&](const std::string& surname) {
    int size = size_dist(g.rng) + 1;
    std::vector<Person> m;
    // Households of four or more get a head of at least 40, old enough for several children.
    int head_age = static_cast<int>(g.uni(size >= 4 ? 40 : 25, 85));
    bool head_male = g.chance(0.8);
    m.push_back({g.name(surname), "户主", head_age, head_male});
    if (size > 1 && g.chance(0.8))
      m.push_back({g.name(g.pick(kSurnames)), "配偶", std::max(20, head_age + static_cast<int>(g.uni(-5, 5))), !head_male});
    // Each turn adds one person: a grandchild, a parent of the head, or otherwise a child. A
    // grandchild needs a head of 50 or more and three people already listed.
    while (static_cast<int>(m.size()) < size) {
      int k = static_cast<int>(m.size());
      if (head_age >= 50 && k >= 3 && g.chance(0.5)) {
        bool male = g.chance(0.5);
        m.push_back({g.name(surname), male ? "孙子" : "孙女", static_cast<int>(g.uni(0, std::max(0, head_age - 45))), male});
      } else if (head_age < 55 && g.chance(0.15)) {
        bool male = g.chance(0.5);
        m.push_back({g.name(male ? surname : g.pick(kSurnames)), male ? "父亲" : "母亲",
                     std::min(100, head_age + static_cast<int>(g.uni(22, 32))), male});
      } else {
        bool male = g.chance(0.5);
        // A head of 40 gets children aged 5 to 20; for a younger head a negative result becomes 0.
        m.push_back({g.name(surname), male ? "子" : "女", std::max(0, head_age - static_cast<int>(g.uni(20, 35))), male});
      }
    }
    return m;
  };

  // Kept across turns of the loop, because a household without a new house shares the one before
  // it, address and building included.
  std::string last_address;
  long long house_building = 0;
  std::vector<int> household_building{-1};  // by household id
  while (rid < village.residents) {
    ++hid;
    std::string surname = g.pick(kSurnames);
    json group = g.chance(0.95) ? json(g.uni(1, st.groups)) : json(nullptr);
    // The first household always gets a house; later ones share the previous house about one time
    // in ten.
    if (house_id == 0 || g.chance(0.9)) {
      ++house_id;
      last_address = std::string("湖南省示例县示例村") + kBuildings[g.uni(0, 5)] + std::to_string(house_id) + "号";
      house_building = g.uni(0, 5);
      houses.add({house_id, kBuildings[house_building], "", "", last_address, ""});
    }
    // One entry for every household, new house or not, keeps the vector indexed by hid.
    household_building.push_back(static_cast<int>(house_building));
    auto members = household_members(surname);
    std::string created = g.stamp_days_ago(static_cast<int>(g.uni(30, 1500)));
    char no[32];
    std::snprintf(no, sizeof no, "43052%07lld", hid);
    households.add({hid, house_id, no, members[0].name, static_cast<double>(g.uni(0, 80)) / 10.0, "", group, "",
                    g.chance(0.03) ? 1 : 0, g.chance(0.04) ? 1 : 0, created, created});
    changes.add({++st.changes, "household", hid, "create", "", "", "", members[0].name, 1, created});
    std::vector<long long> ids;
    for (const auto& p : members) {
      // The wanted number can be reached inside a household; its remaining members are then not
      // written. The head always is, since the loop condition has just held.
      if (rid >= village.residents) break;
      ids.push_back(add_resident(hid, p, last_address));
    }
    // Picks the first household drawn with eight members; the id stays 0 if none turns up. That
    // household gets 12 visits and 6 attachments, so there is one with a long history to measure.
    if (members.size() == 8 && st.largest_household == 0) st.largest_household = hid;
    bool rich = hid == st.largest_household;
    if (g.chance(0.03))
      dibao.add({++st.dibao, hid, members[0].name, "", "", static_cast<long long>(members.size()), "A类",
                 static_cast<double>(g.uni(300, 600)), g.date_days_ago(static_cast<int>(g.uni(30, 900))), last_address, ""});
    if (g.chance(0.01))
      tekun.add({++st.tekun, hid, members[0].name, "", "", "分散供养", static_cast<double>(g.uni(500, 900)),
                 g.date_days_ago(static_cast<int>(g.uni(30, 900))), last_address, ""});
    int nvisits = rich ? 12 : (g.chance(0.2) ? static_cast<int>(g.uni(1, 3)) : 0);
    for (int i = 0; i < nvisits; ++i)
      visits.add({++st.visits, hid, ids.empty() ? json(nullptr) : json(ids[g.uni(0, ids.size() - 1)]),
                  g.date_days_ago(static_cast<int>(g.uni(1, 700))), "走访", "例行走访", "情况正常", "网格员", 1, "",
                  g.stamp_days_ago(static_cast<int>(g.uni(1, 700)))});
    int natt = rich ? 6 : (g.chance(0.05) ? 1 : 0);
    for (int i = 0; i < natt; ++i)
      attachments.add({++st.attachments, "household", hid, "户口本", "户口本.jpg",
                       std::string("f").append(std::to_string(st.attachments + 1)).append(".jpg"), "image/jpeg", 120000, 1, "",
                       g.stamp_days_ago(static_cast<int>(g.uni(1, 700)))});
    // Deaths registered from this household, and a few people without one.
    if (rid < village.residents && g.chance(0.07)) {
      bool male = g.chance(0.5);
      add_resident(std::nullopt, {g.name(surname), male ? "父亲" : "母亲", static_cast<int>(g.uni(70, 98)), male},
                   last_address, true, hid);
    }
    if (rid < village.residents && g.chance(0.03)) {
      bool male = g.chance(0.5);
      add_resident(std::nullopt, {g.name(g.pick(kSurnames)), "", static_cast<int>(g.uni(18, 70)), male}, "");
    }
  }
  // These batches live until the function returns, which is after the commit, so their last rows
  // have to be written here.
  for (Batch* b : {&houses, &households, &residents, &veterans, &party, &disabled, &dibao, &tekun, &visits, &changes,
                   &attachments})
    b->flush();
  add_office_rows(c, village.seed, household_building, st);
  c.commit();
  st.houses = house_id;
  st.households = hid;
  st.residents = rid;
  return st;
}

// Multiplies each digit by its weight and looks up the sum modulo 11. A 1 followed by sixteen
// zeros sums to 7, and map[7] is 5; a remainder of 2 gives X. The string must hold at least 17
// characters, the first 17 of them digits.
char id_card_check_digit(const std::string& first17) {
  static const int w[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static const char map[] = "10X98765432";
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (first17[i] - '0') * w[i];
  return map[sum % 11];
}

VillageDatabase new_village_database(test::Backend b, const char* backend_name, long long residents,
                                     const std::string& admin_password) {
  VillageDatabase v;
  v.database = test::make_database(b, admin_password);
  // Started after make_database, so the reported time covers connecting, filling and ANALYZE, but
  // not creating the database.
  auto t0 = std::chrono::steady_clock::now();
  {
    auto c = v.database->connect();
    // Only the number of residents is given; the seed keeps its default, so runs of the same size
    // make the same draws.
    v.stats = fill_village(*c, {residents});
    // MariaDB computes a bulk-loaded table's statistics some seconds later in
    // the background; until then its plans are those of the empty tables.
    // Routes are measured as a database that has been in use plans them.
    if (!c->is_sqlite())
      for (const char* table : {"houses", "households", "residents", "visit_records", "grid_buildings", "disputes"})
        c->query(std::string("ANALYZE TABLE ") + table);
  }
  double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\n== %s, %lld residents (%lld households, %lld houses; filled in %.1f s)\n", backend_name,
              v.stats.residents, v.stats.households, v.stats.houses, fill_s);
  // Puts the heading out before the measurements that follow, even when stdout is a buffered pipe
  // or file.
  std::fflush(stdout);
  return v;
}

}  // namespace velso::bench
