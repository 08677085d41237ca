// The workbench's and the dashboard's rules without widgets: leader columns,
// bar widths, the death range of "今年去世" and "本月去世", roster lines,
// where a to-do leads, the lists the dashboard's labels open, and the
// statistic groups with their fallbacks.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/dashboard/dashboard_rules.hpp"
#include "client/workbench/workbench_rules.hpp"
#include "tests/client/qt_env.hpp"

namespace vc = velso::client;
using velso::json;
using Filters = std::map<std::string, std::string>;

// Calls the rule functions with literal JSON, numbers and dates and compares what they return,
// with no window or server involved. Most tests come as a pair: a slot ending in _data fills a
// table of named rows, and the slot of the same name fetches one row at a time and checks it.
// std::string, json and StatTarget have to be declared as metatypes because the tables keep their
// cells in QVariant-like storage. Tests that look up a statistic go through find_entry, and
// toString makes a failed StatTarget comparison readable.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(json)
Q_DECLARE_METATYPE(vc::StatTarget)

namespace QTest {
// QCOMPARE picks up this specialization when two targets differ, so the failure shows the kind
// followed by its filters, for example "residents age_min=60 life_status=在世".
template <>
inline char* toString(const vc::StatTarget& t) {
  QString s = QString::fromStdString(t.kind);
  // The two-argument arg() replaces both places in one pass, so a key or value that itself holds a
  // percent sign and a digit is not substituted again.
  for (const auto& [k, v] : t.filters) s += QStringLiteral(" %1=%2").arg(QString::fromStdString(k), QString::fromStdString(v));
  // Qt Test frees the returned text with delete[], so it must be a copy made by qstrdup and not a
  // pointer into the temporary byte array.
  return qstrdup(s.toUtf8().constData());
}
}  // namespace QTest

namespace {

// Finds an entry by group title and label, so that most checks do not depend on the order of
// groups or entries. The pointer leads into the caller's vector: it is stale once that vector is
// reassigned or destroyed.
const vc::StatEntry* find_entry(const std::vector<vc::StatGroupData>& groups, const std::string& group,
                                const std::string& label) {
  for (const auto& g : groups)
    if (g.title == group)
      for (const auto& e : g.items)
        if (e.label == label) return &e;
  // Null means that either the group or the label is missing; the caller cannot tell which.
  return nullptr;
}

}  // namespace

// Qt Test runs the private slots by name; a slot ending in _data is only called to supply rows for
// its partner. The class has no fields, so no test depends on another having run before it.
class WorkbenchRulesTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows pin counts on both sides of each step: 11 leaders still give two columns and 25 give
  // three, 31 still three and 35 four. No leaders still give two columns, and a hundred do not go
  // beyond four.
  void leader_columns_data() {
    QTest::addColumn<int>("leaders");
    QTest::addColumn<int>("columns");
    QTest::newRow("none") << 0 << 2;
    QTest::newRow("one") << 1 << 2;
    QTest::newRow("eleven") << 11 << 2;
    QTest::newRow("twenty-five") << 25 << 3;
    QTest::newRow("thirty-one") << 31 << 3;
    QTest::newRow("thirty-five") << 35 << 4;
    QTest::newRow("forty-one") << 41 << 4;
    QTest::newRow("a hundred") << 100 << 4;
  }
  void leader_columns() {
    QFETCH(int, leaders);
    QFETCH(int, columns);
    vc::LeaderColumns c = vc::leader_columns(size_t(leaders));
    QCOMPARE(c.columns, columns);
    // Weight and minimum width follow from the column count alone: three columns give weight 6 and
    // 180 + 48 * 3 = 324.
    QCOMPARE(c.weight, 3 + columns);
    QCOMPARE(c.min_width, 180 + 48 * columns);
  }

  // Covers the text of an entry: the group name is trimmed, an empty one takes the fallback passed
  // in, and an empty leader shows the unfilled mark and sets the flag.
  void leader_entries() {
    json leaders = json::array({{{"group", " 1组 "}, {"leader", "张三"}}, {{"group", ""}, {"leader", ""}}});
    auto full = vc::leader_entries(leaders, "未命名组");
    QCOMPARE(full.size(), size_t(2));
    QCOMPARE(QString::fromStdString(full[0].text), QString("1组  张三"));
    QVERIFY(!full[0].unfilled);
    QCOMPARE(QString::fromStdString(full[1].text), QString("未命名组  （未填）"));
    QVERIFY(full[1].unfilled);
  }

  // The width is the value's share of the largest, scaled to the span, with a floor of 8: 5 of 10
  // over 120 gives 60, while 1 of 1000 over 220 would be 0.22 and becomes 8.
  void bar_width_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("largest");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("width");
    // With every value zero the division must still be defined; the bar then falls back to the
    // minimum.
    QTest::newRow("all zero") << 0.0 << 0.0 << 220 << 8;
    QTest::newRow("the largest fills the span") << 40.0 << 40.0 << 220 << 220;
    QTest::newRow("half, compact") << 5.0 << 10.0 << 120 << 60;
    QTest::newRow("tiny share keeps the minimum") << 1.0 << 1000.0 << 220 << 8;
    // A largest value below one is raised to one, so 0.5 gives 0.5 / 1 * 220 = 110 and not the
    // full span.
    QTest::newRow("largest below one counts as one") << 0.5 << 0.5 << 220 << 110;
  }
  void bar_width() {
    QFETCH(double, value);
    QFETCH(double, largest);
    QFETCH(int, span);
    QFETCH(int, width);
    QCOMPARE(vc::bar_width(value, largest, span), width);
  }

  // Both ranges end today; one starts on 1 January and the other on the first of the month. On 1
  // January all three dates coincide. Months and days are padded to two digits.
  void death_range_data() {
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<QString>("year_from");
    QTest::addColumn<QString>("month_from");
    QTest::addColumn<QString>("to");
    QTest::newRow("5 March") << 3 << 5 << "2026-01-01" << "2026-03-01" << "2026-03-05";
    QTest::newRow("1 January") << 1 << 1 << "2026-01-01" << "2026-01-01" << "2026-01-01";
    QTest::newRow("31 December") << 12 << 31 << "2026-01-01" << "2026-12-01" << "2026-12-31";
  }
  void death_range() {
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(QString, year_from);
    QFETCH(QString, month_from);
    QFETCH(QString, to);
    velso::Date today{2026, month, day};
    // Both sources are empty objects, so the death entries and their ranges must come from the
    // date alone, without any counts.
    auto groups = vc::workbench_stat_groups(json::object(), json::object(), today);
    const vc::StatEntry* year = find_entry(groups, "死亡人口", "今年去世");
    const vc::StatEntry* this_month = find_entry(groups, "死亡人口", "本月去世");
    // A failed QVERIFY leaves the function, which keeps the lines below from dereferencing a null
    // entry.
    QVERIFY(year && this_month);
    // The extra parentheses around the expected target are needed: the preprocessor would
    // otherwise split the macro's arguments at the commas inside the braces.
    QCOMPARE(year->target, (vc::StatTarget{"residents", {{"life_status", "去世"},
                                                         {"death_from", year_from.toStdString()},
                                                         {"death_to", to.toStdString()}}}));
    QCOMPARE(QString::fromStdString(this_month->target.filters.at("death_from")), month_from);
    QCOMPARE(QString::fromStdString(this_month->target.filters.at("death_to")), to);
  }

  // Runs the groups twice over the same workbench data: first with no party branches and no vacant
  // count in the stats, then with both present.
  void stat_groups_party_and_fallbacks() {
    velso::Date today{2026, 3, 5};
    json stats{{"residents", 120}, {"party_full", 7}, {"party_probation", 2}, {"party_activist", 1},
               {"veterans", 4}, {"party_branches", json::array()}};
    json wb{{"vacant_households", 3}, {"disputes_open", 9}, {"visits_month", 5}};
    auto groups = vc::workbench_stat_groups(stats, wb, today);
    QCOMPARE(groups.size(), size_t(10));
    // The LL suffix matters: QCOMPARE wants the same type on both sides, and the values are long
    // long.
    QCOMPARE(find_entry(groups, "户籍人口", "在世居民")->value, 120LL);
    QCOMPARE(find_entry(groups, "户籍人口", "男")->value, 0LL);  // missing: 0
    // The stats have no vacant_households here, so the 3 comes from the workbench object.
    QCOMPARE(find_entry(groups, "户籍户态", "空挂户")->value, 3LL);
    QCOMPARE(find_entry(groups, "矛盾调解", "未办结")->value, 9LL);
    QCOMPARE(find_entry(groups, "优抚残疾", "退役军人")->value, 4LL);  // veterans_retired missing
    QCOMPARE(find_entry(groups, "党建", "预备党员")->target,
             (vc::StatTarget{"party_members", {{"party_status", "预备党员"}}}));
    QCOMPARE(find_entry(groups, "党建", "正式党员")->value, 7LL);
    QCOMPARE(find_entry(groups, "年龄结构", "60岁及以上")->target,
             (vc::StatTarget{"residents", {{"life_status", "在世"}, {"age_min", "60"}}}));

    // Once branches exist, the party group lists them in place of the member statuses. The second
    // branch has an empty name and no members, yet must keep its line.
    stats["party_branches"] = json::array({{{"id", 4}, {"name", "第一支部"}, {"member_count", 12}},
                                           {{"id", 9}, {"name", ""}, {"member_count", 0}}});
    stats["vacant_households"] = 1;
    groups = vc::workbench_stat_groups(stats, wb, today);
    // The group is taken by position here, so the title check that follows guards against a
    // changed order.
    const auto& party = groups[5];
    QCOMPARE(QString::fromStdString(party.title), QString("党建"));
    QCOMPARE(party.items.size(), size_t(2));
    // The branch id is a number in the JSON but a string in the filter.
    QCOMPARE(party.items[0].target, (vc::StatTarget{"party_members", {{"party_branch_id", "4"}}}));
    QCOMPARE(party.items[0].value, 12LL);
    QCOMPARE(QString::fromStdString(party.items[1].label), QString("支部"));
    QCOMPARE(find_entry(groups, "户籍户态", "空挂户")->value, 1LL);  // the stats win over the fallback
  }

  // A role is shown after the name unless it is missing, empty or the default word of that roster.
  // The default belongs to the key: 驻村干部 is dropped for stationed but kept for committee.
  void roster_lines_data() {
    QTest::addColumn<std::string>("key");
    QTest::addColumn<json>("members");
    QTest::addColumn<QString>("lines");
    // Four members give three lines, because the one whose name is only a blank is left out.
    json cadres = json::array({{{"name", "王五"}, {"role_title", "驻村干部"}},
                               {{"name", "赵六"}},
                               {{"name", "钱七"}, {"role_title", "第一书记"}},
                               {{"name", " "}, {"role_title", "队员"}}});
    // The key is wrapped in std::string because a bare literal would be stored as a QString and
    // not match the column's type.
    QTest::newRow("stationed: own word or none shows the name") << std::string("stationed") << cadres
                                                                << "王五|赵六|钱七 · 第一书记";
    QTest::newRow("committee keeps every role") << std::string("committee")
                                                << json::array({{{"name", "李四"}, {"role_title", "主任"}},
                                                                {{"name", "孙八"}, {"role_title", ""}}})
                                                << "李四 · 主任|孙八";
    QTest::newRow("grid: its word is the default") << std::string("grid")
                                                   << json::array({{{"name", "周九"}, {"role_title", "网格员"}},
                                                                   {{"name", "吴十"}, {"role_title", "网格长"}}})
                                                   << "周九|吴十 · 网格长";
    QTest::newRow("committee: 驻村干部 is a role like any") << std::string("committee")
                                                          << json::array({{{"name", "王五"}, {"role_title", "驻村干部"}}})
                                                          << "王五 · 驻村干部";
  }
  void roster_lines() {
    QFETCH(std::string, key);
    QFETCH(json, members);
    QFETCH(QString, lines);
    QStringList got;
    for (const auto& l : vc::roster_member_lines(key, members)) got << QString::fromStdString(l);
    QCOMPARE(got.join("|"), lines);
  }

  // household_id is filled only when the dossier is opened. The dispute row has ref_id 3 and still
  // expects 0, since that number does not name a household.
  void todo_action_data() {
    QTest::addColumn<json>("item");
    QTest::addColumn<int>("what");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<long long>("household");
    QTest::newRow("need_head opens the dossier")
        << json{{"type", "need_head"}, {"goto", "households"}, {"ref_id", 12}} << int(vc::TodoAction::dossier)
        << "households" << 12LL;
    QTest::newRow("households without ref shows the list")
        << json{{"type", "need_head"}, {"goto", "households"}} << int(vc::TodoAction::show) << "households" << 0LL;
    QTest::newRow("dispute shows its page") << json{{"type", "dispute"}, {"goto", "disputes"}, {"ref_id", 3}}
                                            << int(vc::TodoAction::show) << "disputes" << 0LL;
    QTest::newRow("weak password opens the own-password dialog")
        << json{{"type", "weak_password"}} << int(vc::TodoAction::own_password) << "" << 0LL;
    QTest::newRow("anything else shows the workbench") << json{{"type", "other"}} << int(vc::TodoAction::show)
                                                       << "workbench" << 0LL;
  }
  void todo_action() {
    QFETCH(json, item);
    QFETCH(int, what);
    QFETCH(QString, kind);
    QFETCH(long long, household);
    vc::TodoAction a = vc::todo_action(item);
    QCOMPARE(int(a.what), what);
    QCOMPARE(QString::fromStdString(a.kind), kind);
    QCOMPARE(a.household_id, household);
  }

  // Covers the short texts: a summary key without a wording of its own appears as it is, an item
  // without priority is not urgent, and a notice's time is cut to its date.
  void todo_words() {
    QCOMPARE(QString::fromStdString(vc::todo_summary_line(json{{"need_head", 10}, {"visit_overdue", 40}, {"x", 1}})),
             QString("待指定户主 10　巡查逾期 40　x 1"));
    QVERIFY(vc::todo_urgent(json{{"priority", 1}}));
    QVERIFY(!vc::todo_urgent(json{{"priority", 2}}));
    QVERIFY(!vc::todo_urgent(json{{"title", "无优先级"}}));
    QCOMPARE(QString::fromStdString(vc::todo_title(json{{"title", ""}})), QString("（无标题）"));
    QCOMPARE(QString::fromStdString(vc::notice_row_text(
                 json{{"title", "停水通知"}, {"is_pinned", 1}, {"created_at", "2026-03-05 09:00:00"}})),
             QString("★ 停水通知　2026-03-05"));
  }

  // The intro is trimmed when present; otherwise the placeholder names the village if
  // display_title is given and stays general if not.
  void intro_text() {
    QCOMPARE(QString::fromStdString(vc::intro_text(json{{"village_intro", "  本村位于河畔。 "}})), QString("本村位于河畔。"));
    QCOMPARE(QString::fromStdString(vc::intro_text(json{{"display_title", "青山村"}})),
             QString("暂无「青山村」的村情介绍。管理员可在「系统管理 → 村名设置」中填写。"));
    QVERIFY(QString::fromStdString(vc::intro_text(json::object())).startsWith("暂无村情介绍。"));
  }

  // Rows for four label rules, chosen by the "which" column. For the elderly the order is
  // threshold, then the digits in the label, then 60: a label of 80 with threshold 90 gives
  // age_min 90.
  void dashboard_targets_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<json>("item");
    QTest::addColumn<vc::StatTarget>("target");
    const Filters living{{"life_status", "在世"}};
    QTest::newRow("age 未知: no bounds") << "age" << json{{"label", "未知"}} << vc::StatTarget{"residents", living};
    QTest::newRow("age 60+: lower bound only")
        << "age" << json{{"label", "60+"}} << vc::StatTarget{"residents", {{"life_status", "在世"}, {"age_min", "60"}}};
    QTest::newRow("age 18-35") << "age" << json{{"label", "18-35"}}
                               << vc::StatTarget{"residents", {{"life_status", "在世"}, {"age_min", "18"}, {"age_max", "35"}}};
    QTest::newRow("elderly by label digits") << "elderly" << json{{"label", "80岁及以上"}}
                                             << vc::StatTarget{"residents", {{"life_status", "在世"}, {"age_min", "80"}}};
    QTest::newRow("elderly threshold wins") << "elderly" << json{{"label", "80岁及以上"}, {"threshold", 90}}
                                            << vc::StatTarget{"residents", {{"life_status", "在世"}, {"age_min", "90"}}};
    QTest::newRow("elderly without either") << "elderly" << json{{"label", "高龄"}}
                                            << vc::StatTarget{"residents", {{"life_status", "在世"}, {"age_min", "60"}}};
    // Veterans and party members have lists of their own, opened without the life_status filter
    // that the residents list gets.
    QTest::newRow("special 退役军人") << "special" << json{{"label", "退役军人"}} << vc::StatTarget{"veterans", {}};
    QTest::newRow("special 党员") << "special" << json{{"label", "党员"}} << vc::StatTarget{"party_members", {}};
    QTest::newRow("special other") << "special" << json{{"label", "五保"}} << vc::StatTarget{"residents", living};
    QTest::newRow("gender empty") << "gender" << json{{"label", ""}}
                                  << vc::StatTarget{"residents", {{"life_status", "在世"}, {"gender", "未知"}}};
  }
  void dashboard_targets() {
    QFETCH(QString, which);
    QFETCH(json, item);
    QFETCH(vc::StatTarget, target);
    const std::string label = vc::text_at(item, "label");
    // elderly_target takes the whole item because the threshold sits beside the label; the others
    // need only the label. A "which" that matches none of the three names is treated as gender.
    vc::StatTarget got = which == "age"       ? vc::age_group_target(label)
                         : which == "elderly" ? vc::elderly_target(item)
                         : which == "special" ? vc::special_target(label)
                                              : vc::gender_target(label);
    QCOMPARE(got, target);
  }

  // An integer is printed as it is, while a floating-point number keeps one decimal even when it
  // is zero.
  void number_texts() {
    QCOMPARE(QString::fromStdString(vc::number_text(json(12))), QString("12"));
    QCOMPARE(QString::fromStdString(vc::number_text(json(0.0))), QString("0.0"));
    QCOMPARE(QString::fromStdString(vc::number_text(json(12.345))), QString("12.3"));
  }
};


// The class with Q_OBJECT is defined in this source file, so the generated moc file has to be
// included here, after the definition.
VELSO_QTEST_MAIN(WorkbenchRulesTest)
#include "workbench_rules_test.moc"
