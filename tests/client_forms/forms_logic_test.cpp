// The record forms' widget-free rules: the one reader of amounts and areas,
// the date rules of the entries, the resident, household and pick bodies, the group of a typed label, the ID-card recognition label, the
// relation presets, the edit record and the branch choices.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "client/core/entry_rules.hpp"
#include "client/forms/form_rules.hpp"
#include "tests/client/qt_env.hpp"

namespace vf = velso::client::forms;
using velso::json;

// Lets json values travel through QTest::addColumn and QFETCH, which store every cell in a
// QVariant. The macro specialises a Qt template, so it has to stay at global scope, outside the
// namespaces.
Q_DECLARE_METATYPE(velso::json)

namespace {

// The branch list handed to resident_body: the placeholder carries no id and one real branch
// carries id 3. A label found here is sent with its id. A label that is not here, such as 二支部, is
// sent as text with a null id.
const std::vector<velso::client::BranchChoice> kBranches = {{vf::BRANCH_PLACEHOLDER, std::nullopt}, {"一支部", 3}};

// Builds the form's state from a short json row, so that a row names only what it tests. Keys left
// out take the values below: head of household, no box ticked, retired veteran, full party member
// and the branch placeholder. An entry the row does not name is missing from the map, not empty.
vf::ResidentFormValues values_of(const json& j) {
  vf::ResidentFormValues v;
  // Kept in a local because items() only refers to the object it walks. Called on the temporary
  // that value() returns, the loop would read a destroyed object.
  const json entries = j.value("entries", json::object());
  for (const auto& [k, x] : entries.items()) v.entries[k] = x.get<std::string>();
  v.gender = j.value("gender", "");
  v.relation = j.value("relation", "户主");
  v.is_veteran = j.value("veteran", false);
  v.is_party_member = j.value("party", false);
  v.is_disabled = j.value("disabled", false);
  v.veteran_service_status = j.value("veteran_status", "退役军人");
  v.party_status = j.value("party_status", "正式党员");
  v.party_branch = j.value("party_branch", vf::BRANCH_PLACEHOLDER);
  return v;
}

// Every key of expected has that value in body; the value "<absent>" means
// the key is not sent.
void expect_subset(const json& body, const json& expected) {
  // QtTest macros return from the function they stand in, so a failure here leaves this helper
  // only. The failure is recorded, but the calling test goes on with its next statement.
  for (const auto& [k, v] : expected.items()) {
    if (v == "<absent>") {
      QVERIFY2(!body.contains(k), k.c_str());
      continue;
    }
    // Must come before the lookup below: operator[] on a const json object has no defined result
    // for a missing key.
    QVERIFY2(body.contains(k), k.c_str());
    // The dumped text is compared because json equality treats 1 and 1.0 as the same number. Here
    // "1" and "1.0" differ, so a row also fixes whether a field is sent as an integer or as a
    // decimal.
    QCOMPARE(QString::fromStdString(body[k].dump()), QString::fromStdString(v.dump()));
  }
}

// Turns a row's object into the key-to-text map that household_body takes. get<std::string>()
// throws on any other type, so the rows write numbers as text, the way they are typed.
std::map<std::string, std::string> to_map(const json& j) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) m[k] = v.get<std::string>();
  return m;
}

}  // namespace

// QtTest pairs each slot with the slot of the same name plus _data, and runs it once for every row
// added there. A renamed test therefore needs its _data slot renamed with it.
class FormsLogicTest : public QObject {
  Q_OBJECT

 private slots:
  // The ages in the recognition rows and the row with a birth after today are worked out from this
  // day, so moving it means recomputing them.
  void initTestCase() { velso::clock::set_fixed_local("2026-06-15 10:00:00"); }
  void cleanupTestCase() { velso::clock::clear_fixed(); }

  void number_reader_data();
  void number_reader();
  void date_rules_data();
  void date_rules();
  void resident_body_data();
  void resident_body();
  void household_body_data();
  void household_body();
  void group_of_label_data();
  void group_of_label();
  void id_recognition_data();
  void id_recognition();
  void relation_presets_data();
  void relation_presets();
  void pick_bodies_data();
  void pick_bodies();
  void edit_record_flattens_registers();
  void branch_choices_and_presets();
};

// Each row is read twice by number_reader, once as a labelled field and once by the bare reader.
// The last column alone has to say what both of them give.
void FormsLogicTest::number_reader_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("negative_ok");
  QTest::addColumn<QString>("sent");  // the JSON sent, or the failure text
  const QString not_number = QStringLiteral("金额请填写数字");
  QTest::newRow("plain") << " 12.50 " << false << "12.5";
  // Separators are dropped and the result is a double, so its json text is 1000.0 and not 1000.
  QTest::newRow("thousands commas") << "1,000" << false << "1000.0";
  QTest::newRow("commas and decimals") << "1,234,567.8" << false << "1234567.8";
  QTest::newRow("leading point") << ".5" << false << "0.5";
  QTest::newRow("trailing point") << "5." << false << "5.0";
  // The full-width space counts as blank along with the ordinary ones. Blank text is no error: it
  // sends the default given by the caller, which is null in this test.
  QTest::newRow("blank is the form's default") << " \u3000 " << false << "null";
  QTest::newRow("negative where allowed") << "-3" << true << "-3.0";
  // Only the field refuses the sign. The bare reader still returns -3, and the second comparison
  // in number_reader expects a value because this text does not end in 请填写数字.
  QTest::newRow("negative where not") << "-3" << false << QStringLiteral("金额不能为负");
  // These rows allow negatives, so a refusal comes from the shape of the text and not from its
  // sign. A comma must be followed by full groups of three digits: 1,00 has a group of two, 1,0000
  // one of four, and 1000,000 starts with four digits before its first comma.
  for (const char* bad : {"0x1A", "1e3", "1E-2", "abc", "12元", "+5", "1,00", "1,0000", "1000,000", ",100", "1,,000",
                          "1.2.3", "1 000", "1,000,00", "-", ".", "inf", "nan", "1e400"})
    QTest::newRow(bad) << QString::fromUtf8(bad) << true << not_number;
  QTest::newRow("full-width digits") << QStringLiteral("１２") << true << not_number;
  // 400 nines are plain digits, but a double ends near 1.8e308, so the text is refused for its
  // size with the same message as a malformed one.
  QTest::newRow("out of range") << QString(400, QLatin1Char('9')) << true << not_number;
}

void FormsLogicTest::number_reader() {
  QFETCH(QString, typed);
  QFETCH(bool, negative_ok);
  QFETCH(QString, sent);
  // The label becomes the start of the error text, and nullptr is what blank text sends.
  vf::NumberField f = vf::number_field(typed.toStdString(), "金额", nullptr, negative_ok);
  QCOMPARE(QString::fromStdString(f.ok() ? f.value.dump() : f.error), sent);
  // The bare reader agrees: a number exactly when the field sends one.
  QCOMPARE(vf::parse_number(typed.toStdString()).has_value(), !sent.endsWith("请填写数字") && sent != "null");
}

// The rule column picks the function that date_rules calls, and an empty message means that the
// rule finds no problem.
void FormsLogicTest::date_rules_data() {
  QTest::addColumn<QString>("rule");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("other");  // the earlier entry's text for "order"
  QTest::addColumn<QString>("message");
  const QString bad = QStringLiteral("「去世日期」不是有效日期，请按 YYYY-MM-DD 填写，例如 2026-03-10");
  QTest::newRow("valid") << "format" << "2026-06-15" << "" << "";
  // Blank passes the format rule, so whether an entry is required has to be checked elsewhere.
  QTest::newRow("blank") << "format" << "  " << "" << "";
  QTest::newRow("month 13") << "format" << "2026-13-01" << "" << bad;
  // The day is checked against its month, not just against 31: February 2026 has 28 days.
  QTest::newRow("30 February") << "format" << "2026-02-30" << "" << bad;
  QTest::newRow("no padding") << "format" << "2026-6-1" << "" << bad;
  // The limit includes today. The next row is one day later and is the first to be refused.
  QTest::newRow("today is no future") << "future" << "2026-06-15" << "" << "";
  QTest::newRow("tomorrow") << "future" << "2026-06-16" << "" << QStringLiteral("「去世日期」不能晚于今天（2026-06-15）");
  QTest::newRow("next year") << "future" << "2027-01-01" << "" << QStringLiteral("「去世日期」不能晚于今天（2026-06-15）");
  QTest::newRow("in order") << "order" << "2004-12-01" << "2002-12-01" << "";
  // Equal dates are in order, as only a strictly earlier second date is refused.
  QTest::newRow("same day") << "order" << "2002-12-01" << "2002-12-01" << "";
  QTest::newRow("before") << "order" << "2001-12-01" << "2002-12-01"
                          << QStringLiteral("「退伍时间」不能早于「入伍时间」");
  // With nothing to compare against, the order rule is silent, whatever the later entry says.
  QTest::newRow("earlier blank") << "order" << "2001-12-01" << "" << "";
}

void FormsLogicTest::date_rules() {
  QFETCH(QString, rule);
  QFETCH(QString, text);
  QFETCH(QString, other);
  QFETCH(QString, message);
  std::optional<std::string> got;
  // The label goes in with its trailing star and the expected message shows it without, so the
  // rule must strip the star before quoting the label.
  if (rule == "format") got = velso::client::date_entry_problem("去世日期*", text.toStdString());
  // Today is passed in and not read from the clock, so this date has to match the one written in
  // the expected messages.
  if (rule == "future") got = velso::client::future_date_problem("去世日期*", text.toStdString(), velso::Date{2026, 6, 15});
  // The second label carries a format hint in brackets, which must be gone when the message quotes
  // it as 「入伍时间」.
  if (rule == "order")
    got = velso::client::date_order_problem("退伍时间", text.toStdString(), "入伍时间(YYYY-MM-DD)", other.toStdString());
  // No problem and an empty message look alike here. A new row must therefore use one of the three
  // rule words above, since an unknown word calls nothing and would match an empty message.
  QCOMPARE(QString::fromStdString(got.value_or("")), message);
}

// A null edit stands for adding a resident, and a filled one is the record being edited. Rows that
// end in an error leave expected null, because the body is not looked at then.
void FormsLogicTest::resident_body_data() {
  QTest::addColumn<json>("form");
  QTest::addColumn<json>("edit");
  QTest::addColumn<json>("expected");
  QTest::addColumn<QString>("error");
  // A stored record in the flat form that edit_record produces. One of its party dates is empty on
  // purpose, to show that empty dates go out as null.
  const json member_edit = {{"id", 5},
                            {"birth_date", "1950-01-02"},
                            {"veteran_remark", "老兵备注"},
                            {"party_remark", "党员备注"},
                            {"party_apply_date", "2019-01-01"},
                            {"party_activist_date", ""},
                            {"party_probation_date", "2020-02-02"},
                            {"party_confirmation_date", "2021-03-03"},
                            {"disability_remark", "残疾备注"}};

  // A readable number outranks the gender box. Its 17th digit is 3, odd, hence male although the
  // box says female, and digits 7 to 14 give the birth date. The name is sent trimmed, and a
  // missing household id goes out as null.
  QTest::newRow("number parses: gender and birth date from it")
      << json{{"entries", {{"name", " 张三 "}, {"id_card", "11010119900307123X"}}}, {"gender", "女"}} << json()
      << json{{"name", "张三"}, {"gender", "男"}, {"birth_date", "1990-03-07"}, {"household_id", nullptr}} << "";
  // This number has 17 digits, so nothing is read from it: the box decides the gender and the
  // birth date is null. The text itself is still sent as typed.
  QTest::newRow("incomplete number: the gender box, no birth date")
      << json{{"entries", {{"name", "李四"}, {"id_card", "11010119900307123"}}}, {"gender", "女"}} << json()
      << json{{"gender", "女"}, {"birth_date", nullptr}, {"id_card", "11010119900307123"}} << "";
  QTest::newRow("empty gender box counts as unknown")
      << json{{"entries", {{"name", "王五"}}}, {"gender", ""}} << json() << json{{"gender", "未知"}} << "";
  // With no number to read, an edit falls back to the stored birth date. The add above sends null
  // in the same situation, which on an edit would wipe the date.
  QTest::newRow("edit without a readable number keeps the stored birth date")
      << json{{"entries", {{"name", "赵六"}}}, {"gender", "男"}} << member_edit
      << json{{"birth_date", "1950-01-02"}} << "";
  QTest::newRow("gender typed otherwise stops")
      << json{{"entries", {{"name", "钱七"}}}, {"gender", "男性"}} << json() << json() << "性别请填写：男 / 女 / 未知";
  QTest::newRow("empty name stops") << json{{"entries", {{"name", "  "}}}} << json() << json() << "请填写姓名";
  QTest::newRow("household id not a number stops")
      << json{{"entries", {{"name", "孙八"}, {"household_id", "12a"}}}} << json() << json() << "户籍户ID请填写整数";
  QTest::newRow("amount not a number stops")
      << json{{"entries", {{"name", "周九"}, {"disability_nursing_amount", "一百"}}}, {"disabled", true}} << json()
      << json() << "护理补贴请填写数字";
  // A blank amount goes out as an empty string, not as 0 or null, while a typed 80 becomes 80.0.
  // The household id is trimmed and sent as an integer, and a relation outside the presets is
  // accepted.
  QTest::newRow("household id and typed amounts")
      << json{{"entries", {{"name", "吴十"}, {"household_id", " 42 "}, {"disability_living_amount", "80"}}},
              {"relation", "曾孙"}}
      << json()
      << json{{"household_id", 42}, {"relation", "曾孙"}, {"disability_living_amount", 80.0},
              {"disability_nursing_amount", ""}}
      << "";
  // All three register flags are sent, also when false. A service status other than the known ones
  // becomes 退役军人 without an error, and an empty date becomes null.
  QTest::newRow("registers always sent; veteran status typed otherwise is retired")
      << json{{"entries", {{"name", "郑一"}, {"veteran_enlist_date", ""}}}, {"veteran", true}, {"veteran_status", "老兵"}}
      << json()
      << json{{"is_veteran", true}, {"is_party_member", false}, {"is_disabled", false},
              {"veteran_service_status", "退役军人"}, {"veteran_enlist_date", nullptr}}
      << "";
  QTest::newRow("an activist keeps the chosen branch")
      << json{{"entries", {{"name", "冯二"}}}, {"party", true}, {"party_status", "入党积极分子"}, {"party_branch", "一支部"}}
      << json() << json{{"party_status", "入党积极分子"}, {"party_branch", "一支部"}, {"party_branch_id", 3}} << "";
  QTest::newRow("the placeholder sends no branch")
      << json{{"entries", {{"name", "陈三"}}}, {"party", true}, {"party_status", "预备党员"}}
      << json() << json{{"party_branch", ""}, {"party_branch_id", nullptr}} << "";
  // An empty party status falls back to full member. The branch text is not in kBranches, so it is
  // kept but no id can be given for it.
  QTest::newRow("a typed branch keeps its text without an id")
      << json{{"entries", {{"name", "褚四"}}}, {"party", true}, {"party_status", ""}, {"party_branch", "二支部"}}
      << json() << json{{"party_status", "正式党员"}, {"party_branch", "二支部"}, {"party_branch_id", nullptr}} << "";
  // The unticked box wins over whatever the party fields still hold: texts become empty strings,
  // dates and the branch id become null.
  QTest::newRow("party box cleared empties the party fields")
      << json{{"entries", {{"name", "卫五"}, {"party_duty", "委员"}, {"party_join_date", "2001-01-01"}}},
              {"party", false}, {"party_branch", "一支部"}}
      << json()
      << json{{"party_status", ""}, {"party_branch", ""}, {"party_branch_id", nullptr}, {"party_join_date", nullptr},
              {"party_duty", ""}}
      << "";
  // The stored values are sent back even for registers whose box is not ticked, as with the
  // veteran remark here. Left out of the body, they would be lost to the form without the clerk
  // having seen them.
  QTest::newRow("an edit sends back the register fields it does not show")
      << json{{"entries", {{"name", "蒋六"}}}, {"party", true}, {"party_branch", "一支部"}} << member_edit
      << json{{"veteran_remark", "老兵备注"}, {"party_remark", "党员备注"}, {"party_apply_date", "2019-01-01"},
              {"party_activist_date", nullptr}, {"party_probation_date", "2020-02-02"},
              {"party_confirmation_date", "2021-03-03"}, {"disability_remark", "残疾备注"}}
      << "";
  // Absent is stricter than null here: an add has no stored values to return, so the keys must not
  // appear at all.
  QTest::newRow("an add sends none of them")
      << json{{"entries", {{"name", "沈七"}}}} << json()
      << json{{"party_apply_date", "<absent>"}, {"veteran_remark", "<absent>"}} << "";
}

void FormsLogicTest::resident_body() {
  QFETCH(json, form);
  QFETCH(json, edit);
  QFETCH(json, expected);
  QFETCH(QString, error);
  vf::BodyResult r = vf::resident_body(values_of(form), edit, kBranches);
  QCOMPARE(QString::fromStdString(r.error), error);
  if (error.isEmpty()) expect_subset(r.body, expected);
}

void FormsLogicTest::household_body_data() {
  QTest::addColumn<json>("entries");
  QTest::addColumn<json>("expected");
  QTest::addColumn<QString>("error");
  // Blank fields have three different defaults: the member count is 1, amounts and land are 0.0,
  // and ids and dates are null. The group id 7 comes from the call in household_body, not from the
  // entries.
  QTest::newRow("empty numbers: member count 1, amounts and land 0, dates null")
      << json{{"household_no", " 007 "}}
      << json{{"household_no", "007"}, {"dibao_member_count", 1}, {"land_area", 0.0}, {"dibao_monthly_amount", 0.0},
              {"tekun_monthly_amount", 0.0}, {"house_id", nullptr}, {"dibao_start_date", nullptr}, {"group_id", 7}}
      << "";
  QTest::newRow("typed numbers")
      << json{{"land_area", "1.5"}, {"house_id", "9"}, {"dibao_member_count", "3"}, {"dibao_start_date", "2024-01-01"}}
      << json{{"land_area", 1.5}, {"house_id", 9}, {"dibao_member_count", 3}, {"dibao_start_date", "2024-01-01"}} << "";
  QTest::newRow("land area not a number") << json{{"land_area", "两亩"}} << json() << "户主耕地面积请填写数字";
  // 1.5 is a valid number but not a valid id, so ids and counts go through a stricter check than
  // amounts, with a message of their own.
  QTest::newRow("house id not whole") << json{{"house_id", "1.5"}} << json() << "房屋ID请填写整数";
  QTest::newRow("member count not whole") << json{{"dibao_member_count", "2人"}} << json() << "保障人数请填写整数";
  QTest::newRow("amount not a number") << json{{"tekun_monthly_amount", "x"}} << json() << "月救助金请填写数字";
}

void FormsLogicTest::household_body() {
  QFETCH(json, entries);
  QFETCH(json, expected);
  QFETCH(QString, error);
  // The arguments after the entries are the two register flags and the chosen group. The flags
  // differ so that the checks below would notice them being swapped.
  vf::BodyResult r = vf::household_body(to_map(entries), true, false, 7);
  QCOMPARE(QString::fromStdString(r.error), error);
  if (!error.isEmpty()) return;
  expect_subset(r.body, expected);
  QCOMPARE(r.body["is_dibao"], json(true));
  QCOMPARE(r.body["is_tekun"], json(false));
}

void FormsLogicTest::group_of_label_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<int>("expected");  // -1: no group
  QTest::newRow("listed label") << "3 · 三组" << 3;
  // This label is not in the map, so the id comes from the digits before the dot. The words after
  // the dot play no part.
  QTest::newRow("typed digits before the dot") << "7·abc" << 7;
  QTest::newRow("typed with blanks") << " 12 · 十二组" << 12;
  QTest::newRow("no digits before the dot") << "七·abc" << -1;
  QTest::newRow("no dot") << "abc" << -1;
  // The entry for no group has neither a mapping nor a dot, so it yields no id, just like free
  // text.
  QTest::newRow("ungrouped") << "未分组" << -1;
  QTest::newRow("empty") << "" << -1;
}

void FormsLogicTest::group_of_label() {
  QFETCH(QString, label);
  QFETCH(int, expected);
  // Only the first row's label is mapped. The rows that expect 7 and 12 can therefore pass only by
  // reading the digits.
  std::map<std::string, long long> mapped{{"3 · 三组", 3}};
  auto id = vf::group_id_for(label.toStdString(), mapped);
  QCOMPARE(id ? int(*id) : -1, expected);
}

void FormsLogicTest::id_recognition_data() {
  QTest::addColumn<QString>("number");
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("gender");
  // The 17th digit is 3, odd, so male. The birthday in March has passed by the fixed day in June:
  // 2026 - 1990 = 36.
  QTest::newRow("18 digits") << "110101199003071234" << "年龄：36岁（1990-03-07）" << "男";
  // The birthday is tomorrow, so the age is 2026 - 2000 - 1 = 25. The 17th digit is 2, even, so
  // female.
  QTest::newRow("birthday not reached this year") << "110101200006162222" << "年龄：25岁（2000-06-16）" << "女";
  QTest::newRow("lower-case x and blanks") << " 11010119900307002x " << "年龄：36岁（1990-03-07）" << "女";
  // The old short form has a two-digit year, read as 19xx, and its last digit gives the gender: 3
  // is odd, so male.
  QTest::newRow("15 digits") << "110101900307123" << "年龄：36岁（1990-03-07）" << "男";
  QTest::newRow("one digit short") << "11010119900307123" << "年龄：—（证号无效或不完整）" << "";
  QTest::newRow("impossible day") << "110101199002301234" << "年龄：—（证号无效或不完整）" << "";
  // The date exists but lies after the fixed day, so the number counts as unreadable and no
  // negative age is shown.
  QTest::newRow("born after today") << "110101202701011234" << "年龄：—（证号无效或不完整）" << "";
  QTest::newRow("empty") << "" << "年龄：—（证号无效或不完整）" << "";
}

void FormsLogicTest::id_recognition() {
  QFETCH(QString, number);
  QFETCH(QString, label);
  QFETCH(QString, gender);
  vf::IdRecognition r = vf::recognize_id_card(number.toStdString());
  QCOMPARE(QString::fromStdString(r.label), label);
  QCOMPARE(QString::fromStdString(r.gender), gender);
  // A row with an empty gender is one that cannot be read, so ok needs no column of its own.
  QCOMPARE(r.ok, !gender.isEmpty());
}

void FormsLogicTest::relation_presets_data() {
  QTest::addColumn<json>("edit");
  QTest::addColumn<bool>("prefilled");
  QTest::addColumn<QString>("preset");
  QTest::addColumn<QString>("first");
  QTest::addColumn<int>("count");
  QTest::newRow("plain add") << json() << false << "户主" << "户主" << 54;
  QTest::newRow("adding a member") << json() << true << "家属" << "户主" << 54;
  // On an edit the stored relation is preset after trimming, even though the prefilled flag is
  // set. The flag changes the preset only for an add.
  QTest::newRow("edit, listed word") << json{{"id", 1}, {"relation", " 配偶 "}} << true << "配偶" << "户主" << 54;
  // A stored word outside the list is put in front of it, giving 54 + 1 = 55 choices, so saving
  // the edit unchanged does not alter the relation.
  QTest::newRow("edit, word not in the list") << json{{"id", 1}, {"relation", "曾孙"}} << false << "曾孙" << "曾孙" << 55;
}

void FormsLogicTest::relation_presets() {
  QFETCH(json, edit);
  QFETCH(bool, prefilled);
  QFETCH(QString, preset);
  QFETCH(QString, first);
  QFETCH(int, count);
  vf::RelationChoices r = vf::relation_choices(edit, prefilled);
  QCOMPARE(QString::fromStdString(r.preset), preset);
  QCOMPARE(QString::fromStdString(r.choices.front()), first);
  QCOMPARE(int(r.choices.size()), count);
}

void FormsLogicTest::pick_bodies_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<json>("row");
  QTest::addColumn<json>("extras");
  QTest::addColumn<json>("force");
  QTest::addColumn<json>("expected");
  const json household = {{"id", 8},         {"head_name", "王大"},  {"id_card", "430101198001011234"},
                          {"phone", "13800000000"}, {"house_address", "1组王大家"}, {"member_count", 5}};
  const json resident = {{"id", 3}, {"name", "李二"}, {"id_card", "4301"}, {"phone", "139"}, {"gender", "男性"}};
  // The blank ID number falls back to the row's, and the typed phone replaces the row's. The blank
  // count becomes 1 and not the row's 5. json::array keeps the extras an ordered list of pairs;
  // plain braces would make an object of them.
  QTest::newRow("dibao: empty count is 1, empty number keeps the row's")
      << "dibao_households" << household
      << json::array({{"id_card", ""}, {"phone", "13900000000"}, {"member_count", ""}, {"monthly_amount", ""},
                      {"start_date", ""}, {"category", " A类 "}})
      << json()
      << json{{"household_id", 8}, {"id_card", "430101198001011234"}, {"phone", "13900000000"}, {"member_count", 1},
              {"monthly_amount", 0.0}, {"start_date", nullptr}, {"category", "A类"}, {"address", "1组王大家"}};
  // The row has no house_address, so the address comes from its address key. The missing count and
  // number become 1 and an empty string.
  QTest::newRow("household row without count or label")
      << "two_daughter_households" << json{{"id", 9}, {"head_name", "赵"}, {"address", "老屋"}}
      << json::array({{"cert_date", "2020-01-01"}}) << json()
      << json{{"member_count", 1}, {"address", "老屋"}, {"id_card", ""}, {"cert_date", "2020-01-01"}};
  // A gender outside the three known words is sent as 未知 here, whereas resident_body stops with an
  // error on the same word.
  QTest::newRow("veterans: other status is retired, empty dates null")
      << "veterans" << resident
      << json::array({{"service_status", "其他"}, {"enlist_date", ""}, {"remark", " 备注 "}}) << json()
      << json{{"resident_id", 3}, {"gender", "未知"}, {"service_status", "退役军人"}, {"enlist_date", nullptr},
              {"remark", "备注"}, {"address", ""}};
  // The forced status replaces the one typed, and the forced id is added. The typed branch text is
  // not forced and stays.
  QTest::newRow("forced fields override the typed ones")
      << "party_members" << resident
      << json::array({{"party_status", "正式党员"}, {"party_branch", "一支部"}})
      << json{{"party_status", "入党积极分子"}, {"party_branch_id", 4}}
      << json{{"party_status", "入党积极分子"}, {"party_branch", "一支部"}, {"party_branch_id", 4}};
}

void FormsLogicTest::pick_bodies() {
  QFETCH(QString, kind);
  QFETCH(json, row);
  QFETCH(json, extras);
  QFETCH(json, force);
  QFETCH(json, expected);
  vf::ExtraValues ev;
  for (const auto& e : extras) ev.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());  // [key, text]
  // The ending of the kind chooses the builder. Only the resident builder takes the kind and the
  // forced fields, so household rows leave force null.
  const bool household = kind.endsWith("households");
  vf::BodyResult r = household ? vf::pick_household_body(row, ev) : vf::pick_resident_body(row, ev, kind.toStdString(), force);
  QVERIFY(r.ok());
  expect_subset(r.body, expected);
}

void FormsLogicTest::edit_record_flattens_registers() {
  // The reply nests each register under specials. The disability register is left out, and some
  // values are null, empty or missing, to reach every fallback checked below.
  json reply = {{"item", {{"id", 5}, {"name", "张三"}, {"household_id", 12}, {"phone", nullptr}, {"relation", "子"}}},
                {"specials",
                 {{"veteran", {{"enlist_date", "1990-01-01"}, {"service_status", ""}, {"remark", "老兵"}}},
                  {"party_member", {{"party_branch_id", 3}, {"party_branch", "一支部"}, {"apply_date", "2018-01-01"},
                                    {"party_status", nullptr}}}}}};
  json rec = vf::edit_record(reply);
  QCOMPARE(rec["id"], json(5));
  // The id arrives as a number and leaves as text because it fills a line entry. The branch id
  // further down stays a number, as it is looked up and not typed.
  QCOMPARE(rec["household_id"], json("12"));
  QCOMPARE(rec["phone"], json(""));
  QCOMPARE(rec["is_veteran"], json(true));
  QCOMPARE(rec["veteran_service_status"], json("退役军人"));
  QCOMPARE(rec["veteran_enlist_date"], json("1990-01-01"));
  QCOMPARE(rec["veteran_remark"], json("老兵"));
  QCOMPARE(rec["veteran_merit_info"], json(""));
  QCOMPARE(rec["is_party_member"], json(true));
  QCOMPARE(rec["party_branch_id"], json(3));
  QCOMPARE(rec["party_status"], json("正式党员"));
  QCOMPARE(rec["party_apply_date"], json("2018-01-01"));
  QCOMPARE(rec["is_disabled"], json(false));
  QCOMPARE(rec["disability_certificate_no"], json(""));
  QVERIFY(vf::is_edit(rec));
  QVERIFY(!vf::is_edit(json::object()));
}

void FormsLogicTest::branch_choices_and_presets() {
  // Three items give three choices: the placeholder, the named branch and the nameless one, which
  // is labelled by its id. The item without an id is dropped, as nothing could be sent for it.
  json reply = {{"items", json::array({{{"id", 3}, {"name", "一支部"}}, {{"id", 4}, {"name", ""}}, {{"name", "无编号"}}})}};
  auto choices = vf::branch_choices(reply);
  QCOMPARE(int(choices.size()), 3);
  QCOMPARE(QString::fromStdString(choices[0].label), QString::fromUtf8(vf::BRANCH_PLACEHOLDER));
  QVERIFY(!choices[0].id);
  QCOMPARE(QString::fromStdString(choices[2].label), QStringLiteral("支部#4"));
  // A null reply still leaves the placeholder, so the form has a choice to show when no branches
  // were loaded.
  QCOMPARE(int(vf::branch_choices(nullptr).size()), 1);

  // The id outranks the stored text: id 4 selects its own label although the text names the other
  // branch. The text counts only when the id is missing or not in the list, as with 99 below.
  QCOMPARE(QString::fromStdString(vf::branch_preset(choices, {{"party_branch_id", 4}, {"party_branch", "一支部"}})),
           QStringLiteral("支部#4"));
  QCOMPARE(QString::fromStdString(vf::branch_preset(choices, {{"party_branch_id", 99}, {"party_branch", "一支部"}})),
           QStringLiteral("一支部"));
  QCOMPARE(QString::fromStdString(vf::branch_preset(choices, {{"party_branch", "旧支部"}})), QStringLiteral("旧支部"));
  QCOMPARE(QString::fromStdString(vf::branch_preset(choices, json::object())), QString::fromUtf8(vf::BRANCH_PLACEHOLDER));
  // A status that is not among the form's choices is shown as full member.
  QCOMPARE(QString::fromStdString(vf::party_status_preset({{"party_status", "发展对象"}})), QStringLiteral("正式党员"));
  QCOMPARE(QString::fromStdString(vf::party_status_preset({{"party_status", "预备党员"}})), QStringLiteral("预备党员"));
}

VELSO_QTEST_MAIN(FormsLogicTest)
#include "forms_logic_test.moc"
