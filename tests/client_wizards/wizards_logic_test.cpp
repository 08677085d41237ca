// The household wizards' widget-free rules: member labels, the living
// filter and the preset, the relation overrides, the take-along list and
// the texts after success.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/wizards/wizard_rules.hpp"
#include "tests/client/qt_env.hpp"

namespace cw = velso::client::wizards;
using velso::json;

// Lets json serve as a QTest data column, since addColumn and QFETCH pass values through Qt's
// meta-type system. The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(velso::json)

class WizardsLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void member_label_data();
  void member_label();
  void living_and_preset_data();
  void living_and_preset();
  void overrides_body();
  void texts();
  void take_list_data();
  void take_list();
};

void WizardsLogicTest::member_label_data() {
  QTest::addColumn<json>("member");
  QTest::addColumn<QString>("label");
  QTest::newRow("full") << json{{"id", 7}, {"name", "张三"}, {"relation", "子"}} << "#7 张三（子）";
  // A relation of one space, a null one and, in the last row, a missing one are all expected to
  // read "-".
  QTest::newRow("empty relation") << json{{"id", 8}, {"name", "李四"}, {"relation", " "}} << "#8 李四（-）";
  QTest::newRow("null relation") << json{{"id", 9}, {"name", "王五"}, {"relation", nullptr}} << "#9 王五（-）";
  // An id that arrives as text must print without its JSON quotes: "#10", not "#\"10\"".
  QTest::newRow("id as text") << json{{"id", "10"}, {"name", "赵六"}} << "#10 赵六（-）";
}

void WizardsLogicTest::member_label() {
  QFETCH(json, member);
  QFETCH(QString, label);
  QCOMPARE(QString::fromStdString(cw::member_label(member)), label);
}

void WizardsLogicTest::living_and_preset_data() {
  QTest::addColumn<json>("members");
  QTest::addColumn<QList<int>>("living_ids");
  QTest::addColumn<int>("preset");  // index among the living, -1 for none
  // status is a json rather than a string so that a row can pass nullptr as well as text.
  auto m = [](int id, const char* relation, json status) {
    return json{{"id", id}, {"name", "人" + std::to_string(id)}, {"relation", relation}, {"life_status", status}};
  };
  QTest::newRow("head first, the next preset")
      << json::array({m(1, "户主", "在世"), m(2, "配偶", "在世"), m(3, "子", "在世")}) << QList<int>{1, 2, 3} << 1;
  QTest::newRow("empty and null statuses count as living")
      << json::array({m(1, "户主", ""), m(2, "子", nullptr)}) << QList<int>{1, 2} << 1;
  // The preset counts within the filtered list: member 3 is third in the input but index 0 among
  // the living.
  QTest::newRow("deceased and moved out left out")
      << json::array({m(1, "户主", "去世"), m(2, "子", "迁出"), m(3, "女", "在世")}) << QList<int>{3} << 0;
  // The padded " 户主 " still counts as head, so nobody else is left to prefer and the preset falls
  // back to index 0.
  QTest::newRow("only heads: the first")
      << json::array({m(4, "户主", "在世"), m(5, " 户主 ", "在世")}) << QList<int>{4, 5} << 0;
  QTest::newRow("records without an id left out")
      << json::array({json{{"name", "无号"}}, m(6, "户主", "在世")}) << QList<int>{6} << 0;
  QTest::newRow("nobody") << json::array({m(1, "户主", "去世")}) << QList<int>{} << -1;
  // A null instead of an array must come back as something the loop in living_and_preset() can
  // walk zero times.
  QTest::newRow("not a list") << json(nullptr) << QList<int>{} << -1;
}

void WizardsLogicTest::living_and_preset() {
  QFETCH(json, members);
  QFETCH(QList<int>, living_ids);
  QFETCH(int, preset);
  json living = cw::living_members(members);
  QList<int> ids;
  for (const auto& x : living) ids << x["id"].get<int>();
  QCOMPARE(ids, living_ids);
  auto p = cw::preset_member(living);
  // An empty result becomes -1, the value the data rows use for no preset; index 0 stays distinct
  // because p itself is tested, not the number in it.
  QCOMPARE(p ? int(*p) : -1, preset);
}

void WizardsLogicTest::overrides_body() {
  // Emptied and blank entries are left out so the server's suggestion applies.
  json body = cw::relation_overrides({{3, "子"}, {4, ""}, {5, "   "}, {6, " 女 "}, {12, "户主"}});
  // Ids turn into text because JSON object keys are strings. Of the five entries 4 and 5 drop out,
  // and 6 is trimmed from " 女 " to "女".
  QCOMPARE(body, (json{{"3", "子"}, {"6", "女"}, {"12", "户主"}}));
  // A default json value is null, so with no entries the result has to be made an object
  // explicitly.
  QVERIFY(cw::relation_overrides({}).is_object());
  QCOMPARE(cw::old_head_relation("  "), std::string("家属"));
  QCOMPARE(cw::old_head_relation(" 父 "), std::string("父"));
}

void WizardsLogicTest::texts() {
  // The new head's tag needs no source field; this row has none.
  QCOMPARE(cw::plan_row_text(json{{"name", "张儿"}, {"current_relation", "子"}, {"is_new_head", true}, {"needs_confirm", false}}),
           std::string("张儿\u3000原:子\u3000[新户主]"));
  // needs_confirm decides the tag before source does: "keep" is given here but does not show.
  QCOMPARE(cw::plan_row_text(json{{"name", "外人"}, {"current_relation", ""}, {"needs_confirm", true}, {"source", "keep"}}),
           std::string("外人\u3000原:-\u3000[待确认]"));
  // With both flags absent, the tag is the raw source value.
  QCOMPARE(cw::plan_row_text(json{{"name", "妻"}, {"current_relation", "配偶"}, {"source", "reverse"}}),
           std::string("妻\u3000原:配偶\u3000[reverse]"));
  QCOMPARE(cw::plan_summary(json{{"linked_count", 2}, {"needs_confirm_count", 1}}),
           std::string("关系预览：有绑定可推算 2 人，待确认 1 人（可改）"));
  QCOMPARE(cw::candidate_text(json{{"name", "张儿"}, {"relation", "子"}, {"reason", "新户主"}}),
           std::string("张儿（子）\u3000·新户主"));
  // An empty reason drops the separator too, so no trailing "·" is left.
  QCOMPARE(cw::candidate_text(json{{"name", "外人"}, {"relation", ""}, {"reason", ""}}), std::string("外人（-）"));
  // The number of people is the length of the updated array, here three ids, not a count sent by
  // the server.
  QCOMPARE(cw::change_head_done_text(json{{"head_name", "张儿"}, {"updated", json::array({1, 2, 3})}}),
           std::string("户主已变更为：张儿\n已更新关系 3 人"));
  QCOMPARE(cw::split_done_text(json{{"new_household_id", 12}, {"household_no", "H1-张儿"}, {"head_name", "张儿"}}),
           std::string("已分户\n新户 #12\u3000户号 H1-张儿\n户主：张儿"));
}

void WizardsLogicTest::take_list_data() {
  QTest::addColumn<QList<long long>>("ticked");
  QTest::addColumn<long long>("head");
  QTest::addColumn<int>("living");
  QTest::addColumn<QList<long long>>("ids");
  QTest::addColumn<QString>("error");
  // Ticks 9 and 4 plus head 7 make three of four living members, so one stays behind and the list
  // passes.
  QTest::newRow("head added, ascending") << QList<long long>{9, 4} << 7LL << 4 << QList<long long>{4, 7, 9} << "";
  QTest::newRow("head ticked once") << QList<long long>{7, 7} << 7LL << 3 << QList<long long>{7} << "";
  QTest::newRow("nothing ticked: the head alone") << QList<long long>{} << 7LL << 2 << QList<long long>{7} << "";
  // The head completes the set: 2 ticked plus head 3 equals 3 living, which leaves nobody. The ids
  // are still filled in beside the error, so callers must look at error first.
  QTest::newRow("everybody refused") << QList<long long>{1, 2} << 3LL << 3 << QList<long long>{1, 2, 3}
                                     << "请至少留一人在原户";
}

void WizardsLogicTest::take_list() {
  QFETCH(QList<long long>, ticked);
  QFETCH(long long, head);
  QFETCH(int, living);
  QFETCH(QList<long long>, ids);
  QFETCH(QString, error);
  cw::TakeResult r = cw::take_list(std::vector<long long>(ticked.begin(), ticked.end()), head, size_t(living));
  QCOMPARE(QList<long long>(r.ids.begin(), r.ids.end()), ids);
  QCOMPARE(QString::fromStdString(r.error), error);
}

VELSO_QTEST_MAIN(WizardsLogicTest)
#include "wizards_logic_test.moc"
