// The household dossier's widget-free rules: the cut to 36 characters, the
// focus order, the footer by role, the section lines with their empty and
// fallback values, and the history lines.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/dossier/dossier_rules.hpp"
#include "tests/client/qt_env.hpp"

namespace cd = velso::client::dossier;
using velso::json;

// Lets json serve as a column type in the tables below, since Qt's meta-type system does not know
// it by itself.
Q_DECLARE_METATYPE(velso::json)

namespace {
// Turns the rules' std::string lines into Qt strings, so that QCOMPARE can compare whole lists and
// report the first entry that differs.
QStringList qlist(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out << QString::fromStdString(s);
  return out;
}
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The rules are called directly with JSON written in the tests, so no window or server takes part.
// Slots ending in _data hold the rows for the slot of the same name.
class DossierLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void cut_text_data();
  void cut_text();
  void focus_order();
  void footer_by_role();
  void registration_lines_data();
  void registration_lines();
  void house_lines_data();
  void house_lines();
  void relief_lines();
  void attachments_of_focus();
  void history_lines();
};

// The limit is 36 characters, and the ellipsis comes on top of it: a cut text shows 37 characters
// in all.
void DossierLogicTest::cut_text_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("shown");
  // Each of these characters takes three bytes in UTF-8, so the text is 36 characters but 108
  // bytes long and must still pass uncut.
  const QString n36 = QString(36, QChar(u'档'));
  QTest::newRow("short") << "[其他] a.pdf" << "[其他] a.pdf";
  QTest::newRow("exactly 36 stays") << n36 << n36;
  QTest::newRow("37 characters cut") << n36 + "x" << n36 + "…";
  // 40 characters are 120 bytes. A cut after 36 bytes would keep only 12 of them, so this row
  // fails if bytes are counted.
  QTest::newRow("counts characters, not bytes") << QString(40, QChar(u'证')) << QString(36, QChar(u'证')) + "…";
}

void DossierLogicTest::cut_text() {
  QFETCH(QString, text);
  QFETCH(QString, shown);
  QCOMPARE(qs(cd::cut_text(text.toStdString())), shown);
}

void DossierLogicTest::focus_order() {
  json members = json::array({{{"id", 1}}, {{"id", 2}}, {{"id", "3"}}, {{"id", 4}}});
  // One member's id is text on purpose, so the helper reads both forms before comparing; dump()
  // gives the digits of a numeric id.
  auto ids = [](const json& list) {
    QList<long long> out;
    for (const auto& m : list) out << std::stoll(m["id"].is_string() ? m["id"].get<std::string>() : m["id"].dump());
    return out;
  };
  // Only the focus member moves. The others keep the order of the reply: 1, 2, 3, 4 with focus 3
  // becomes 3, 1, 2, 4.
  QCOMPARE(ids(cd::focus_first(members, 3)), (QList<long long>{3, 1, 2, 4}));  // an id given as text matches too
  QCOMPARE(ids(cd::focus_first(members, std::nullopt)), (QList<long long>{1, 2, 3, 4}));
  QCOMPARE(ids(cd::focus_first(members, 99)), (QList<long long>{1, 2, 3, 4}));  // not a member: reply order
  // A reply without a member list gives an empty result and must not throw.
  QVERIFY(cd::focus_first(nullptr, 1).empty());
}

// Both flags have to be true for any button to be offered. The order of the texts is the order in
// the footer, so the list is compared as a whole.
void DossierLogicTest::footer_by_role() {
  QStringList texts;
  for (const auto& b : cd::footer_buttons(true, true)) texts << qs(b.text);
  QCOMPARE(texts, (QStringList{"登记巡查", "户主变更", "分户", "合户", "空挂/分离", "户主耕地", "设小组", "上传附件", "新增成员"}));
  auto b = cd::footer_buttons(true, true);
  // The tones are checked by position: index 3 is 合户, index 4 is 空挂/分离 and the last is 新增成员.
  // Moving a button means adjusting these indexes as well.
  QVERIFY(b[3].tone == velso::client::Tone::accent && b[4].tone == velso::client::Tone::soft);
  QVERIFY(b.back().tone == velso::client::Tone::ink);
  QVERIFY(cd::footer_buttons(false, true).empty());  // viewers: only "关闭"
  QVERIFY(cd::footer_buttons(true, false).empty());
}

// The second column is the number of living members. It is used only when the record has no
// member_count: the first row prints the stored 4 and not 2, while the second has none and prints
// 3.
void DossierLogicTest::registration_lines_data() {
  QTest::addColumn<json>("household");
  QTest::addColumn<int>("living");
  QTest::addColumn<QStringList>("lines");
  // Two ideographic spaces separate the parts of a line. Ordinary spaces would look much the same
  // but fail the comparison.
  const QString s2 = "\u3000\u3000";
  // The number 1 and the value true both switch a mark on, and two marks are joined with 、. The
  // land area 3.50 prints as 3.5.
  QTest::newRow("full") << json{{"household_no", "H1"}, {"head_name", "张三"}, {"member_count", 4}, {"land_area", 3.50},
                                {"group_name", "2组"}, {"special_tags", "低保户"}, {"is_vacant", 1}, {"is_separated", true},
                                {"actual_address", "城里"}, {"remark", "备"}}
                        << 2
                        << QStringList{"户号：H1" + s2 + "户主：张三" + s2 + "人口数：4",
                                       "户主耕地：3.5 亩" + s2 + "村民小组：2组" + s2 + "专项：低保户",
                                       "标记：空挂户、人户分离" + s2 + "实际住址：城里", "备注：备"};
  // A number made only of spaces counts as empty and shows "-". The text "0" must read as off,
  // although it is a string with content. Each missing part has its own wording: 未分组 for the
  // group, 无 for tags and marks, 0 for the land.
  QTest::newRow("empty values") << json{{"household_no", " "}, {"land_area", nullptr}, {"is_vacant", 0}, {"is_separated", "0"}}
                                << 3
                                << QStringList{"户号：-" + s2 + "户主：-" + s2 + "人口数：3",
                                               "户主耕地：0 亩" + s2 + "村民小组：未分组" + s2 + "专项：无",
                                               "标记：无" + s2 + "实际住址：-", "备注：-"};
  // A land area that is not a number is shown as stored instead of being replaced by 0. One mark
  // alone carries no separator.
  QTest::newRow("land area as text") << json{{"land_area", "约三亩"}, {"is_separated", 1}} << 0
                                     << QStringList{"户号：-" + s2 + "户主：-" + s2 + "人口数：0",
                                                    "户主耕地：约三亩 亩" + s2 + "村民小组：未分组" + s2 + "专项：无",
                                                    "标记：人户分离" + s2 + "实际住址：-", "备注：-"};
}

void DossierLogicTest::registration_lines() {
  QFETCH(json, household);
  QFETCH(int, living);
  QFETCH(QStringList, lines);
  QCOMPARE(qlist(cd::registration_lines(household, size_t(living))), lines);
}

// The decisive case is whether a house is linked at all: a house object gives a place line and an
// address line, while null gives a single line taken from the household's label.
void DossierLogicTest::house_lines_data() {
  QTest::addColumn<json>("dossier");
  QTest::addColumn<QStringList>("lines");
  const json label{{"house_address", "1组张三屋（3人）"}};
  // Building and unit get their suffixes 栋 and 单元, and the room number stands bare. The house's
  // own address wins over the label.
  QTest::newRow("house record") << json{{"household", label},
                                        {"house", {{"building", "A"}, {"unit", "2"}, {"room_no", "301"}, {"address", "幸福路1号"}}}}
                                << QStringList{"A栋 2单元 301", "地址：幸福路1号"};
  QTest::newRow("house without address: the label") << json{{"household", label}, {"house", {{"room_no", "1组张三屋"}}}}
                                                     << QStringList{"1组张三屋", "地址：1组张三屋（3人）"};
  // An empty object is still a house, so both lines appear with "-". Testing for emptiness instead
  // of null would wrongly give 未关联房屋.
  QTest::newRow("empty house record") << json{{"household", json::object()}, {"house", json::object()}}
                                      << QStringList{"-", "地址：-"};
  QTest::newRow("no house: the label") << json{{"household", label}, {"house", nullptr}}
                                       << QStringList{"1组张三屋（3人）"};
  QTest::newRow("no house, no label") << json{{"household", json::object()}, {"house", nullptr}}
                                      << QStringList{"未关联房屋"};
}

void DossierLogicTest::house_lines() {
  QFETCH(json, dossier);
  QFETCH(QStringList, lines);
  QCOMPARE(qlist(cd::house_lines(dossier)), lines);
}

void DossierLogicTest::relief_lines() {
  // The amount arrives as the text "300.00" and prints as 300, and the start date loses its time.
  // The remark joins the second line only when there is one, as the next case shows.
  QCOMPARE(qlist(cd::dibao_lines({{"category", "A类"}, {"member_count", 3}, {"monthly_amount", "300.00"},
                                  {"start_date", "2024-01-01 00:00:00"}, {"remark", "复核"}})),
           (QStringList{"类别：A类\u3000人数：3\u3000月金：300", "开始：2024-01-01\u3000复核"}));
  // An empty support type and a null date print "-", while the empty remark leaves no trailing
  // space behind.
  QCOMPARE(qlist(cd::tekun_lines({{"support_type", ""}, {"monthly_amount", 612.5}, {"start_date", nullptr}, {"remark", ""}})),
           (QStringList{"供养：-\u3000月金：612.5", "开始：-"}));
}

// The household's own files are kept for any focus. A resident's file is kept only when its
// entity_id is the focus member, so focus 5 gives 1 and 2 and drops 3.
void DossierLogicTest::attachments_of_focus() {
  json atts = json::array({{{"id", 1}, {"entity_type", "household"}, {"entity_id", 9}},
                           {{"id", 2}, {"entity_type", "resident"}, {"entity_id", 5}},
                           {{"id", 3}, {"entity_type", "resident"}, {"entity_id", 6}}});
  auto ids = [](const json& list) {
    QList<int> out;
    for (const auto& a : list) out << a["id"].get<int>();
    return out;
  };
  QCOMPARE(ids(cd::attachments_of_focus(atts, 5)), (QList<int>{1, 2}));  // another member's file is left out
  QCOMPARE(ids(cd::attachments_of_focus(atts, std::nullopt)), (QList<int>{1}));
}

void DossierLogicTest::history_lines() {
  QCOMPARE(qs(cd::visit_line({{"visit_date", "2026-06-01"}, {"visit_type", "走访"}, {"resident_name", "张三"},
                              {"reason", "慰问"}, {"result", "已解决"}})),
           QString("2026-06-01\u3000走访\u3000张三\u3000慰问 → 已解决"));
  // A null name and the absent reason and result vanish along with their separators and the arrow
  // between them.
  QCOMPARE(qs(cd::visit_line({{"visit_date", "2026-06-01"}, {"visit_type", "巡查"}, {"resident_name", nullptr}})),
           QString("2026-06-01\u3000巡查"));
  const json change{{"created_at", "2026-06-02 09:00:00"}, {"action", "update"}, {"field_name", "phone"},
                    {"old_value", "1"}, {"new_value", "2"}, {"detail", "电话"}};
  // Actions and fields in the clerk's words: the served label, else the column's heading, else as stored.
  QCOMPARE(qs(cd::change_line(change, true)), QString("2026-06-02 09:00:00\u3000修改\u3000手机号 1→2\u3000电话"));
  // The second argument decides whether the detail is added; nothing else in the line changes.
  QCOMPARE(qs(cd::change_line(change, false)), QString("2026-06-02 09:00:00\u3000修改\u3000手机号 1→2"));
  QCOMPARE(qs(cd::change_line({{"created_at", "2026-06-02"}, {"action", "create"}, {"detail", "张三"}}, true)),
           QString("2026-06-02\u3000新增\u3000张三"));
  // With no old value the arrow stays and nothing stands before it, so a first value can be told
  // from a change.
  QCOMPARE(qs(cd::change_line({{"created_at", "2026-06-02"}, {"action", "move_in"}, {"field_name", "member"},
                               {"new_value", "张三"}},
                              false)),
           QString("2026-06-02\u3000迁入\u3000成员 →张三"));
  // A split writes the household field on both households, served under its own name.
  QCOMPARE(qs(cd::change_line({{"created_at", "2026-06-02"}, {"action", "split"}, {"field_name", "household"},
                               {"field_label", "household"}, {"old_value", 12}, {"new_value", 13}},
                              false)),
           QString("2026-06-02\u3000分户\u3000户籍户 12→13"));
  QCOMPARE(qs(cd::change_line({{"created_at", "2026-06-02"}, {"action", "create"}, {"field_name", "household"},
                               {"field_label", "household"}, {"new_value", "430520009902"}},
                              false)),
           QString("2026-06-02\u3000新增\u3000户籍户 →430520009902"));
  // Without field, values or detail, only the time and the action remain.
  QCOMPARE(qs(cd::change_line({{"created_at", "2026-06-02"}, {"action", "soft_delete"}}, false)),
           QString("2026-06-02\u3000移入回收站"));
  // An action without a wording is shown as stored, while the label served for the field is used
  // because it says more than the field's name.
  QCOMPARE(qs(cd::change_line({{"created_at", "2026-06-02"}, {"action", "relabel"}, {"field_name", "hukou_flag"},
                               {"field_label", "户口标记"}, {"old_value", "a"}, {"new_value", "b"}},
                              false)),
           QString("2026-06-02\u3000relabel\u3000户口标记 a→b"));
  const json att{{"id", 7}, {"category", ""}, {"file_name", std::string(40, 'f')}};
  // The label carries the id and the full name, however long. An empty category becomes 其他.
  QCOMPARE(qs(cd::attachment_label_text(att)), QString("#7 [其他] ") + QString(40, 'f'));
  // The button text is cut at 36 characters, prefix included: "[其他] " takes 5, which leaves 31 for
  // the file name before the ellipsis.
  QCOMPARE(qs(cd::attachment_button_text(att)), QString("[其他] ") + QString(31, 'f') + "…");
}

VELSO_QTEST_MAIN(DossierLogicTest)
#include "dossier_logic_test.moc"
