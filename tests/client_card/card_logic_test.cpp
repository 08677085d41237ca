// The person card's widget-free rules: the age text, role words and titles
// of relatives, household and identity lines, the copy toast, frame colours,
// and the geometry of the column flow and of the card grid.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "tests/client/qt_env.hpp"

namespace cc = velso::client::card;
using velso::json;

// Checks the person card's rules as plain functions: text, JSON or sizes go in, and the strings,
// colours and column numbers that come back are compared with literals. Most rules are driven by
// tables: a data slot fills typed columns, and the slot of the same base name fetches one row at a
// time and calls the rule. A few slots without a table build their input inline. Results in UTF-8
// std::string are turned into QString before comparison. No state passes between slots, so rows
// and slots can be added independently. The metatype declaration lets JSON values be a table
// column type, and it must precede the first addColumn<json>.
Q_DECLARE_METATYPE(velso::json)

namespace {
// Ages are counted against this fixed day, not the clock, so the expected numbers do not change
// with the day of the run. Moving it means recalculating the rows of age_text_data.
const velso::Date kToday{2026, 6, 15};
// Converts from UTF-8 so that QCOMPARE can compare string lists and name the first differing
// index.
QStringList qlist(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out << QString::fromStdString(s);
  return out;
}
}  // namespace

// QtTest finds tests through the meta-object: a function runs only if it is declared under private
// slots, and a slot X gets its rows from the slot X_data. A misspelt _data name leaves X without
// its table. Because Q_OBJECT stands in a .cpp file, the generated .moc has to be included at the
// end.
class CardLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void age_text_data();
  void age_text();
  void role_words_data();
  void role_words();
  void relatives_in_order();
  void household_lines_data();
  void household_lines();
  void identity_lines_data();
  void identity_lines();
  void chips_and_details();
  void copy_toast_data();
  void copy_toast();
  void frame_colours();
  void flow_plan_data();
  void flow_plan();
  void flow_counts_data();
  void flow_counts();
  void grid_plan_data();
  void grid_plan();
};

// A readable birth date decides first, and the ID number is read only when there is none. In the
// number 430102199003071234 digits 7 to 14 are 19900307, so on 2026-06-15 the person is 36.
void CardLogicTest::age_text_data() {
  QTest::addColumn<QString>("birth");
  QTest::addColumn<QString>("id_card");
  QTest::addColumn<QString>("age");
  QTest::newRow("birthday today") << "1990-06-15" << "" << "36岁";
  // The year difference is 36, but the birthday falls one day after kToday, so one year is taken
  // off.
  QTest::newRow("birthday tomorrow") << "1990-06-16" << "" << "35岁";
  QTest::newRow("time stamp") << "1990-06-15 08:00:00" << "" << "36岁";
  // A readable date in the future gives empty text and does not fall back to the number, although
  // that number would give 36.
  QTest::newRow("born later than today") << "2027-01-01" << "430102199003071234" << "";
  QTest::newRow("no date: the number") << "" << "430102199003071234" << "36岁";
  // Month 13 makes the date unreadable, which counts the same as no date at all.
  QTest::newRow("unreadable date: the number") << "1990-13-45" << "430102199003071234" << "36岁";
  QTest::newRow("neither") << "无" << "123" << "";
}

void CardLogicTest::age_text() {
  QFETCH(QString, birth);
  QFETCH(QString, id_card);
  QFETCH(QString, age);
  QCOMPARE(QString::fromStdString(cc::age_text(birth.toStdString(), id_card.toStdString(), kToday)), age);
}

void CardLogicTest::role_words_data() {
  QTest::addColumn<json>("item");
  QTest::addColumn<QString>("group");
  QTest::addColumn<QString>("word");
  QTest::addColumn<QString>("title");
  QTest::newRow("stored father") << json{{"name", "甲"}, {"link_relation", "父"}, {"link_id", 4}} << "父母" << "父亲"
                                 << "父亲\u3000甲";
  QTest::newRow("wife") << json{{"name", "乙"}, {"link_relation", "妻"}} << "配偶" << "妻子" << "妻子\u3000乙";
  // 孙 does not tell the sex and no gender is given, so the neutral 孙子女 is used. The via name goes
  // into the note: 经丁推断.
  QTest::newRow("grandchild of unknown sex")
      << json{{"name", "丙"}, {"link_relation", "孙"}, {"inferred", true}, {"via", "丁"}} << "孙子女" << "孙子女"
      << "孙子女\u3000丙\u3000经丁推断";
  QTest::newRow("listed word kept") << json{{"name", "戊"}, {"link_relation", "外孙女"}} << "孙子女" << "外孙女"
                                    << "外孙女\u3000戊";
  QTest::newRow("unlisted word kept") << json{{"name", "己"}, {"link_relation", "干爹"}} << "其他" << "干爹"
                                      << "干爹\u3000己";
  // Here via holds the phrase 与户主关系 and not a person's name, so the note is the bare 推断. With no
  // link_relation, group 子女 and gender 女 give 女儿, and the death note comes last.
  QTest::newRow("inferred through the head, deceased")
      << json{{"name", "庚"}, {"gender", "女"}, {"inferred", true}, {"via", "与户主关系"}, {"life_status", "去世"}}
      << "子女" << "女儿" << "女儿\u3000庚\u3000推断\u3000已故";
  QTest::newRow("inferred without via") << json{{"name", "辛"}, {"gender", "男"}, {"inferred", true}} << "兄弟姐妹"
                                        << "兄弟" << "兄弟\u3000辛\u3000推断";
  QTest::newRow("sibling of unknown sex") << json{{"name", "壬"}} << "兄弟姐妹" << "兄弟姐妹" << "兄弟姐妹\u3000壬";
  QTest::newRow("other group") << json{{"name", "癸"}} << "其他" << "其他" << "其他\u3000癸";
  // With neither a relation nor a group, the word falls back to 亲属.
  QTest::newRow("no group") << json{{"name", "子"}} << "" << "亲属" << "亲属\u3000子";
}

// Both functions get the same item and group, so a wrong word normally shows up in the first
// comparison before the title is looked at.
void CardLogicTest::role_words() {
  QFETCH(json, item);
  QFETCH(QString, group);
  QFETCH(QString, word);
  QFETCH(QString, title);
  QCOMPARE(QString::fromStdString(cc::role_word(item, group.toStdString())), word);
  QCOMPARE(QString::fromStdString(cc::relative_title(item, group.toStdString())), title);
}

// The groups are written out of order on purpose: the result must run parents, spouse, children,
// others. Within the parents the input is X, M, F, yet father and mother come before the
// stepfather, and F is recognised as father by gender alone.
void CardLogicTest::relatives_in_order() {
  json family = {{"groups",
                  {{"其他", json::array({{{"name", "O"}}})},
                   {"子女", json::array({{{"name", "C"}, {"link_relation", "子"}, {"link_id", 9}}})},
                   {"父母", json::array({{{"name", "X"}, {"link_relation", "继父"}},
                                         {{"name", "M"}, {"link_relation", "母"}},
                                         {{"name", "F"}, {"gender", "男"}}})},
                   {"配偶", json::array({{{"name", "S"}, {"link_relation", "夫"}, {"inferred", true}, {"link_id", nullptr}}})}}},
                 {"total_linked", 6}};
  QStringList names;
  for (const auto& [group, item] : cc::ordered_relatives(family)) names << QString::fromStdString(item["name"].get<std::string>());
  QCOMPARE(names, QStringList({"F", "M", "X", "S", "C", "O"}));
  // The indexes below rest on the order just checked: 0 is F, 3 is S and 4 is C. QCOMPARE leaves
  // the slot on a mismatch, so they are not used on a list of another order or length.
  auto rel = cc::ordered_relatives(family);
  QVERIFY(cc::can_unlink(rel[4].second));   // a stored link
  QVERIFY(!cc::can_unlink(rel[3].second));  // inferred
  QVERIFY(!cc::can_unlink(rel[0].second));  // no link id
  // A null groups value must give an empty list and not an exception.
  QVERIFY(cc::ordered_relatives(json{{"groups", nullptr}}).empty());
}

// The result is always seven lines in these rows, in a fixed order, with a placeholder where a
// value is missing: - for number, head and address, 未分组 for the group, 无 for tags and marks, 未关联
// for the house.
void CardLogicTest::household_lines_data() {
  QTest::addColumn<json>("dossier");
  QTest::addColumn<QStringList>("lines");
  // The flags count as set both as the number 1 and as true. The house record's own address is
  // used here, not the household's house_address label.
  QTest::newRow("with a house record")
      << json{{"household", {{"household_no", "H1"}, {"head_name", "张"}, {"group_name", "1组"},
                             {"special_tags", "低保户"}, {"is_vacant", 1}, {"is_separated", true},
                             {"actual_address", "镇上"}, {"house_address", "1组张家"}}},
              {"house", {{"building", "甲栋"}, {"unit", "2"}, {"room_no", "301"}, {"address", "幸福路1号"}}}}
      << QStringList{"户号：H1", "户主：张", "村民小组：1组", "专项：低保户", "标记：空挂户、人户分离",
                     "实际住址：镇上", "房屋：甲栋 2单元 301\u3000幸福路1号"};
  // An empty household_no is treated like a missing one, and is_vacant 0 sets no mark. As the
  // house record has no address, the label 1组张家 takes its place after the building.
  QTest::newRow("house record without address, empty values")
      << json{{"household", {{"household_no", ""}, {"house_address", "1组张家"}, {"is_vacant", 0}}},
              {"house", {{"building", "乙栋"}}}}
      << QStringList{"户号：-", "户主：-", "村民小组：未分组", "专项：无", "标记：无", "实际住址：-",
                     "房屋：乙栋\u30001组张家"};
  QTest::newRow("no house, label") << json{{"household", {{"house_address", "2组李家"}}}, {"house", nullptr}}
                                   << QStringList{"户号：-", "户主：-", "村民小组：未分组", "专项：无", "标记：无",
                                                  "实际住址：-", "房屋：2组李家"};
  QTest::newRow("no house, no label") << json{{"household", json::object()}}
                                      << QStringList{"户号：-", "户主：-", "村民小组：未分组", "专项：无",
                                                     "标记：无", "实际住址：-", "房屋：未关联"};
}

void CardLogicTest::household_lines() {
  QFETCH(json, dossier);
  QFETCH(QStringList, lines);
  QCOMPARE(qlist(cc::household_lines(dossier)), lines);
}

// Each row gives the member's own JSON and the extras loaded beside it. Unlike the household
// lines, an identity that does not apply gives no line at all, so the first row expects an empty
// list.
void CardLogicTest::identity_lines_data() {
  QTest::addColumn<json>("member");
  QTest::addColumn<json>("extras");
  QTest::addColumn<QStringList>("lines");
  QTest::newRow("nothing") << json::object() << json{{"specials", json::object()}} << QStringList{};
  // An empty service_status is shown as 退役军人, while an empty duty is simply dropped along with its
  // separator.
  QTest::newRow("veteran and party member")
      << json::object()
      << json{{"specials",
               {{"veteran", {{"service_status", ""}, {"military_type", "陆军"}, {"rank_title", "班长"}}},
                {"party_member", {{"party_status", "预备党员"}, {"party_branch", "一支部"}, {"duty", ""}}}}}}
      << QStringList{"军人：退役军人\u3000陆军\u3000班长", "党员：预备党员\u3000一支部"};
  // The open benefit (300) wins over the register row (200), and the entry with a past end_date is
  // ignored. For tekun there is no benefit, so the register row is used, and its amount of 0 is
  // not printed.
  QTest::newRow("dibao from the open benefit, tekun from the register row")
      << json::object()
      << json{{"benefits", json::array({{{"type", "dibao"}, {"label", "低保金"}, {"amount", 300}, {"unit", "元/月"}},
                                        {{"type", "dibao"}, {"category", "旧"}, {"end_date", "2020-01-01"}}})},
              {"dibao", {{"category", "B类"}, {"monthly_amount", 200}}},
              {"tekun", {{"support_type", "分散"}, {"monthly_amount", 0}}}}
      << QStringList{"低保：低保金\u3000300 元/月", "特困：分散"};
  QTest::newRow("register row without amount says yes")
      << json::object() << json{{"dibao", {{"category", ""}, {"monthly_amount", ""}}}} << QStringList{"低保：是"};
  // The nursing amount 110 comes from the open benefit, as the row holds 0; the living amount 50
  // comes from the row, as no benefit gives one. The benefit used here is not listed again as a
  // line of its own.
  QTest::newRow("disability of level two with subsidies")
      << json::object()
      << json{{"specials", {{"disabled", {{"disability_type", "肢体"}, {"disability_level", "二级"},
                                          {"certificate_no", "C1"}, {"nursing_amount", 0}, {"living_amount", 50}}}}},
              {"benefits", json::array({{{"type", "disabled_nursing"}, {"amount", 110}}})}}
      << QStringList{"残疾：肢体\u3000二级\u3000证号 C1", "护理补贴 110 元/月\u3000生活补贴 50 元/月"};
  // At level three the nursing amount of 90 is not shown, so there is no subsidy line.
  QTest::newRow("tag only, level three")
      << json{{"special_tags", "残疾人"}}
      << json{{"specials", {{"disabled", {{"disability_level", "三级"}, {"nursing_amount", 90}}}}}}
      << QStringList{"残疾：三级"};
  QTest::newRow("tag without a row") << json{{"special_tags", "残疾人"}} << json::object() << QStringList{"残疾"};
  // Of ten entries a3 is closed, which leaves nine; the cap of eight then drops a10. Closed
  // entries are therefore removed before counting. An entry without a label shows its type, and
  // label, category and amount are joined with slashes.
  QTest::newRow("other open benefits, at most eight")
      << json::object()
      << json{{"benefits", json::array({{{"type", "a1"}, {"label", "高龄补贴"}, {"category", "80岁"}, {"amount", 50},
                                         {"unit", "元/月"}},
                                        {{"type", "a2"}},
                                        {{"type", "a3"}, {"label", "closed"}, {"end_date", "2024-01-01"}},
                                        {{"type", "a4"}}, {{"type", "a5"}}, {{"type", "a6"}}, {{"type", "a7"}},
                                        {{"type", "a8"}}, {{"type", "a9"}}, {{"type", "a10"}}})}}
      << QStringList{"高龄补贴 / 80岁 / 50 元/月", "a2", "a4", "a5", "a6", "a7", "a8", "a9"};
}

void CardLogicTest::identity_lines() {
  QFETCH(json, member);
  QFETCH(json, extras);
  QFETCH(QStringList, lines);
  QCOMPARE(qlist(cc::identity_lines(member, extras)), lines);
}

// Small rules with one or two inputs each, so they are checked inline instead of through a table.
void CardLogicTest::chips_and_details() {
  // The 17th digit of the ID number tells the sex, even for female. It is 2 here, so it fills in
  // for 未知, but a stored 男 in the next check is kept against the same number.
  QCOMPARE(QString::fromStdString(cc::chip_gender({{"gender", "未知"}, {"id_card", "430102199003071224"}})), "女");
  QCOMPARE(QString::fromStdString(cc::chip_gender({{"gender", "男"}, {"id_card", "430102199003071224"}})), "男");
  QCOMPARE(QString::fromStdString(cc::chip_gender({{"gender", "未知"}})), "未知");
  QCOMPARE(QString::fromStdString(cc::chip_gender(json::object())), "-");
  QCOMPARE(QString::fromStdString(cc::land_area_text(12)), "12 亩");
  QCOMPARE(QString::fromStdString(cc::land_area_text(12.5)), "12.5 亩");
  // Numeric text is parsed and loses its trailing zero; text that is no number, such as 约五亩, is
  // kept and still gets the unit.
  QCOMPARE(QString::fromStdString(cc::land_area_text("3.50")), "3.5 亩");
  QCOMPARE(QString::fromStdString(cc::land_area_text(0)), "0 亩");
  QCOMPARE(QString::fromStdString(cc::land_area_text(nullptr)), "0 亩");
  QCOMPARE(QString::fromStdString(cc::land_area_text("约五亩")), "约五亩 亩");

  // No birth date is given, so the line takes 1990-03-07 from the ID number. The death date loses
  // its time part, the missing cause becomes -, and special_tags 无 yields no line.
  json dead = {{"id_card", "430102199003071234"}, {"life_status", "去世"}, {"death_date", "2025-01-02 00:00:00"},
               {"special_tags", "无"}, {"remark", "迁坟"}};
  QCOMPARE(qlist(cc::detail_lines(dead, true)),
           QStringList({"出生 1990-03-07\u3000\u3000状态 去世", "去世日 2025-01-02\u3000原因 -", "备注 迁坟"}));
  QCOMPARE(qlist(cc::detail_lines({{"special_tags", "党员、残疾人"}}, false)),
           QStringList({"出生 -\u3000\u3000状态 在世", "专项 党员、残疾人"}));
  QCOMPARE(QString::fromStdString(cc::member_row_text({{"name", "李"}, {"relation", "子"}, {"gender", "男"},
                                                       {"special_tags", "军人"}})),
           "李\u3000子\u3000男\u3000·军人");
  // Spaces around the relation must not hide the head of household.
  QVERIFY(cc::is_head({{"relation", " 户主 "}}));
  QVERIFY(cc::is_full_or_probation("预备"));
  QVERIFY(!cc::is_full_or_probation("入党积极分子"));
}

// The limit of 36 counts characters, not bytes: U+4E00 takes three bytes in UTF-8, so 36 of them
// are 108 bytes and still stay whole. At 40 the first 36 are kept and an ellipsis is added.
// Placeholders and blanks are not copyable.
void CardLogicTest::copy_toast_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("copies");
  QTest::addColumn<QString>("toast");
  QTest::newRow("short") << "张三" << true << "已复制姓名：张三";
  QTest::newRow("36 characters stay whole") << QString(36, QChar(0x4E00)) << true
                                            << "已复制姓名：" + QString(36, QChar(0x4E00));
  QTest::newRow("40 characters are cut") << QString(40, QChar(0x4E00)) << true
                                         << "已复制姓名：" + QString(36, QChar(0x4E00)) + "…";
  QTest::newRow("dash") << "-" << false << "";
  QTest::newRow("none") << "无" << false << "";
  QTest::newRow("blank") << "  " << false << "";
}

void CardLogicTest::copy_toast() {
  QFETCH(QString, text);
  QFETCH(bool, copies);
  QFETCH(QString, toast);
  QCOMPARE(cc::copyable(text.toStdString()), copies);
  // The toast text is checked only for copyable values; in the other rows the toast column is just
  // a filler.
  if (copies) QCOMPARE(QString::fromStdString(cc::copy_toast_text("姓名", text.toStdString())), toast);
}

// Each palette entry gets its own marker string, so the result shows which entry was picked.
// Deceased outranks focus and head, and its border #C5CECA is not one of the palette values set
// here. Focus sets the accent border with width 2, while a focused head still keeps the head fill.
void CardLogicTest::frame_colours() {
  velso::client::Palette p;
  p.card_deceased = "#D1", p.card_head = "#H1", p.accent = "#A1", p.accent_soft = "#S1", p.card_head_line = "#HL",
  p.card_member = "#M1", p.line = "#L1";
  auto c = [&](bool deceased, bool focus, bool head) {
    auto f = cc::card_colours(p, deceased, focus, head);
    return QString::fromStdString(f.fill + " " + f.border + " " + std::to_string(f.border_width));
  };
  QCOMPARE(c(true, true, true), "#D1 #C5CECA 1");
  QCOMPARE(c(false, true, true), "#H1 #A1 2");
  QCOMPARE(c(false, true, false), "#S1 #A1 2");
  QCOMPARE(c(false, false, true), "#H1 #HL 1");
  QCOMPARE(c(false, false, false), "#M1 #L1 1");
}

// In the unclamped rows, three columns leave 40 pixels of the width unused and two leave 32: (900
// - 40) / 3 = 286 and (699 - 32) / 2 = 333, rounded down. Column width is held between 180 and
// 380. Wrap is the column width less 28 and limit is the height less 28, except that wrap is 0
// without columns.
void CardLogicTest::flow_plan_data() {
  QTest::addColumn<int>("right");
  QTest::addColumn<int>("window");
  QTest::addColumn<int>("left");
  QTest::addColumn<int>("focus");
  QTest::addColumn<QList<int>>("plan");  // columns, column width, height, limit, wrap
  QTest::newRow("wide: three columns") << 900 << 0 << 0 << 500 << QList<int>{3, 286, 500, 472, 258};
  QTest::newRow("700 still three") << 700 << 0 << 0 << 500 << QList<int>{3, 220, 500, 472, 192};
  QTest::newRow("699 gives two") << 699 << 0 << 0 << 500 << QList<int>{2, 333, 500, 472, 305};
  QTest::newRow("440 still two") << 440 << 0 << 0 << 500 << QList<int>{2, 204, 500, 472, 176};
  QTest::newRow("439 gives one") << 439 << 0 << 0 << 500 << QList<int>{1, 380, 500, 472, 352};
  QTest::newRow("narrow column held at 180") << 170 << 0 << 0 << 500 << QList<int>{1, 180, 500, 472, 152};
  QTest::newRow("very wide held at 380") << 2000 << 0 << 0 << 500 << QList<int>{3, 380, 500, 472, 352};
  // A right side of 100 counts as not laid out, so the width is estimated as 1200 - 340 - 60 =
  // 800, giving (800 - 40) / 3 = 253.
  QTest::newRow("unknown width: window less left less 60") << 100 << 1200 << 340 << 500
                                                           << QList<int>{3, 253, 500, 472, 225};
  // With left at 0 the value 340 stands in: 900 - 340 - 60 = 500, which fits two columns.
  QTest::newRow("unknown width without left: 340") << 0 << 900 << 0 << 500 << QList<int>{2, 234, 500, 472, 206};
  // Even with zero columns the height and limit are still filled in, so a caller has to look at
  // the column count.
  QTest::newRow("below 160 nothing flows") << 150 << 0 << 0 << 500 << QList<int>{0, 0, 500, 472, 0};
  // A focus height of 80 is taken as unmeasured and replaced by 360, while 120 in the next row is
  // used as it is.
  QTest::newRow("focus card not measured yet") << 900 << 0 << 0 << 80 << QList<int>{3, 286, 360, 332, 258};
  QTest::newRow("short focus card: limit 92") << 900 << 0 << 0 << 120 << QList<int>{3, 286, 120, 92, 258};
}

void CardLogicTest::flow_plan() {
  QFETCH(int, right);
  QFETCH(int, window);
  QFETCH(int, left);
  QFETCH(int, focus);
  QFETCH(QList<int>, plan);
  cc::FlowPlan f = cc::flow_plan(right, window, left, focus);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into more macro arguments.
  QCOMPARE((QList<int>{f.columns, f.column_width, f.height, f.limit, f.wrap}), plan);
}

// A limit of 332 holds eleven blocks. Columns fill from the left, and the last one takes whatever
// remains even beyond the limit: 40 blocks in two columns give 11 and 29, so no block is lost. The
// list has one entry per column, zeros included, and is empty for zero columns.
void CardLogicTest::flow_counts_data() {
  QTest::addColumn<int>("blocks");
  QTest::addColumn<int>("columns");
  QTest::addColumn<int>("limit");
  QTest::addColumn<QList<int>>("counts");
  QTest::newRow("fits the first column") << 5 << 3 << 332 << QList<int>{5, 0, 0};
  QTest::newRow("eleven per column") << 20 << 3 << 332 << QList<int>{11, 9, 0};
  QTest::newRow("the last column takes the rest") << 40 << 2 << 332 << QList<int>{11, 29};
  QTest::newRow("one column takes all") << 40 << 1 << 332 << QList<int>{40};
  QTest::newRow("none") << 0 << 3 << 332 << QList<int>{0, 0, 0};
  QTest::newRow("no columns") << 4 << 0 << 332 << QList<int>{};
}

void CardLogicTest::flow_counts() {
  QFETCH(int, blocks);
  QFETCH(int, columns);
  QFETCH(int, limit);
  QFETCH(QList<int>, counts);
  auto c = cc::flow_counts(blocks, columns, limit);
  QCOMPARE(QList<int>(c.begin(), c.end()), counts);
  // These checks do not depend on the row and simply repeat for each one. A total of 399 gives no
  // left column; 1000 gives 320, and the results for 800 and 1600 are 300 and 400.
  QCOMPARE(cc::left_column_width(399), 0);
  QCOMPARE(cc::left_column_width(800), 300);
  QCOMPARE(cc::left_column_width(1000), 320);
  QCOMPARE(cc::left_column_width(1600), 400);
}

// The card width is shared out after the gaps: (1200 - 40) / 4 = 290 and (600 - 24) / 2 = 288. It
// is then held between the minimum 280 and maximum 400 that grid_plan passes in, so a single card
// may be wider than its frame of 250.
void CardLogicTest::grid_plan_data() {
  QTest::addColumn<int>("frame");
  QTest::addColumn<int>("window");
  QTest::addColumn<int>("max_cols");
  QTest::addColumn<QList<int>>("plan");  // columns, card width
  QTest::newRow("four columns") << 1200 << 0 << 4 << QList<int>{4, 290};
  QTest::newRow("two columns") << 600 << 0 << 4 << QList<int>{2, 288};
  QTest::newRow("one narrow column held at the minimum") << 250 << 0 << 4 << QList<int>{1, 280};
  QTest::newRow("wide frame held at the maximum") << 2000 << 0 << 4 << QList<int>{4, 400};
  QTest::newRow("max columns") << 1200 << 0 << 2 << QList<int>{2, 400};
  // A frame of 40 counts as not laid out, so 1000 - 80 = 920 is used: three columns of (920 - 32)
  // / 3 = 296. With the window unknown too, the plan is one card at the minimum width.
  QTest::newRow("frame not laid out: window less 80") << 40 << 1000 << 4 << QList<int>{3, 296};
  QTest::newRow("frame and window unknown") << 0 << 0 << 4 << QList<int>{1, 280};
}

void CardLogicTest::grid_plan() {
  QFETCH(int, frame);
  QFETCH(int, window);
  QFETCH(int, max_cols);
  QFETCH(QList<int>, plan);
  cc::GridPlan g = cc::grid_plan(frame, window, max_cols, 280, 400);
  QCOMPARE((QList<int>{g.columns, g.card_width}), plan);
}

VELSO_QTEST_MAIN(CardLogicTest)
#include "card_logic_test.moc"
