// The documents page's and the template manager's rules: the resident's
// values and which fields they fill, print styles and their defaults, the
// seal sources a page accepts, and escaping in the printed pages.
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/pages/documents/docs_rules.hpp"
#include "client/pages/templates/templates_rules.hpp"
#include "tests/client/qt_env.hpp"

namespace vd = velso::client::docs;
using velso::json;

// QTest::addColumn and QFETCH carry column values through Qt's meta-type system, which does not
// know these two types by itself, so both are declared before the first table uses them.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(velso::json)

namespace {

// One field list shared by two tests: which fields a resident fills, and the labels the template
// dialog shows for an existing template. Two of its keys, rel_name and purpose, have no
// counterpart in the resident's values, so a fill must pass over them.
const json kKinshipFields = json::parse(R"([
  {"key":"name","label":"当事人","type":"text","required":true},
  {"key":"id_card","label":"当事人身份证号","type":"text","required":true},
  {"key":"rel_name","label":"关系人","type":"text","required":true},
  {"key":"relation","label":"关系","type":"text","required":true},
  {"key":"purpose","label":"用途","type":"text","required":true}])");

// Builds a new object on each call, so a test may change its copy without touching other rows. The
// values hold the edge cases: a name padded with spaces, a birth date with a time part, numbers
// for age and household_id, and an empty house_address beside two filled addresses.
json resident() {
  return json{{"id", 9},           {"name", " 张三 "},     {"id_card", "430102199005061234"},
              {"phone", "13800001111"}, {"gender", "男"},       {"birth_date", "1990-05-06 00:00:00"},
              {"age", 36},         {"relation", "子"},      {"ethnicity", "汉族"},
              {"education", "高中"}, {"house_address", ""},   {"actual_address", "一组12号"},
              {"address", "老地址"}, {"household_no", "H001"}, {"head_name", "张大山"},
              {"group_name", "1组"}, {"household_id", 7}};
}

// Flattens the fill into "key=value;" pieces in the order resident_fill returns them. One string
// comparison then covers which fields were filled, their values and their order, and a field that
// was left out simply has no piece.
std::string fill_text(const json& fields, const json& record) {
  std::string out;
  for (const auto& [k, v] : vd::resident_fill(fields, vd::_docs_resident_field_map(record))) out += k + "=" + v + ";";
  return out;
}

}  // namespace

// Each slot ending in _data builds the table for the slot of the same name, and Qt Test runs that
// slot once per row. The slots without a table run once and make all their checks in one pass.
class DocsRulesTest : public QObject {
  Q_OBJECT
 private slots:
  void resident_values_data();
  void resident_values();
  void fields_a_resident_fills_data();
  void fields_a_resident_fills();
  void address_drops_member_count_data();
  void address_drops_member_count();
  void style_fallbacks_data();
  void style_fallbacks();
  void seal_sources_data();
  void seal_sources();
  void document_page_escapes_everything();
  void preview_page_escapes_title_and_heading();
  void style_entries_data();
  void style_entries();
  void template_dialog_values();
};

// Several names lead to one value: "name" and "当事人姓名" both give 张三, with the padding trimmed. The
// birthday loses its time part, and the age becomes text. House_address is empty in the record, so
// the address is the actual_address 一组12号, which wins over the plain address 老地址.
void DocsRulesTest::resident_values_data() {
  QTest::addColumn<std::string>("name");
  QTest::addColumn<std::string>("value");
  const std::pair<const char*, const char*> rows[] = {
      {"name", "张三"},        {"当事人姓名", "张三"},  {"身份证", "430102199005061234"}, {"手机号", "13800001111"},
      {"性别", "男"},          {"生日", "1990-05-06"}, {"age", "36"},                   {"年龄", "36"},
      {"与户主关系", "子"},    {"关系", "子"},          {"民族", "汉族"},                 {"文化程度", "高中"},
      {"address", "一组12号"}, {"房屋地址", "一组12号"}, {"户号", "H001"},               {"户主", "张大山"},
      {"生产组", "1组"},       {"household_id", "7"},
  };
  // The looked-up name doubles as the row's tag, so a failure report says which name gave the
  // wrong value.
  for (const auto& [n, v] : rows) QTest::newRow(n) << std::string(n) << std::string(v);
}

void DocsRulesTest::resident_values() {
  QFETCH(std::string, name);
  QFETCH(std::string, value);
  vd::ValueMap m = vd::_docs_resident_field_map(resident());
  QCOMPARE(m[name], value);
}

// Each row gives a template's fields, a resident record and the flattened fill expected from them.
// A field missing from the expected text is one the fill must not touch, which is a different
// result from filling it with an empty value.
void DocsRulesTest::fields_a_resident_fills_data() {
  QTest::addColumn<json>("fields");
  QTest::addColumn<json>("record");
  QTest::addColumn<std::string>("filled");
  json reside = json::parse(R"([{"key":"name","label":"姓名"},{"key":"id_card","label":"身份证号"},
                                {"key":"address","label":"住址"},{"key":"purpose","label":"用途"}])");
  // The party's own name, number and relation are filled. The label 关系人 looks close to 关系 but
  // stands for somebody else, so rel_name must stay out, and so must purpose.
  QTest::newRow("kinship: party, number and relation") << kKinshipFields << resident()
                                                       << std::string("name=张三;id_card=430102199005061234;relation=子;");
  // The address key is filled although house_address is empty, because the resident's values
  // already settled on actual_address. The purpose is again left for the clerk.
  QTest::newRow("reside: address from the household") << reside << resident()
                                                       << std::string("name=张三;id_card=430102199005061234;address=一组12号;");
  // The keys f1 and f3 say nothing about their content, so a match can only come from the label:
  // 电话 finds the phone number and 组别 the group. No value goes by 备注, so f3 does not appear.
  json user = json::parse(R"([{"key":"f1","label":"电话"},{"key":"组别","label":"组别"},{"key":"f3","label":"备注"}])");
  QTest::newRow("user template by label") << user << resident() << std::string("f1=13800001111;组别=1组;");
  // One value is null and the other an empty string, the two ways a record can lack something.
  // Both must drop the field altogether: a result such as "relation=;" would wipe what the clerk
  // had typed there.
  json sparse = resident();
  sparse["relation"] = nullptr;
  sparse["id_card"] = "";
  QTest::newRow("empty values leave fields alone") << kKinshipFields << sparse << std::string("name=张三;");
  // A template whose field list is null gives an empty fill and must not throw.
  QTest::newRow("no fields") << json(nullptr) << resident() << std::string();
}

void DocsRulesTest::fields_a_resident_fills() {
  QFETCH(json, fields);
  QFETCH(json, record);
  QFETCH(std::string, filled);
  QCOMPARE(fill_text(fields, record), filled);
}

// The house address label's member count is a list label, not part of the
// address a certificate prints.
void DocsRulesTest::address_drops_member_count_data() {
  // Only a closing full-width bracket that holds digits followed by 人 is a count. In 3组张三屋2（12人）
  // the bracket goes, while the 2 before it stays as part of the doorplate.
  QTest::addColumn<std::string>("house_address");
  QTest::addColumn<std::string>("address");
  QTest::newRow("label with count") << std::string("茶场组李秀英屋（3人）") << std::string("茶场组李秀英屋");
  QTest::newRow("numbered doorplate") << std::string("3组张三屋2（12人）") << std::string("3组张三屋2");
  QTest::newRow("label without count") << std::string("3组张三屋") << std::string("3组张三屋");
  // This bracket also ends in 人, but what precedes it is not a number, so the text is kept whole.
  // It guards against a rule that looks only at the last characters.
  QTest::newRow("bracket not a count") << std::string("幸福路（东段人）") << std::string("幸福路（东段人）");
  // Cutting the count here would leave nothing to print, so the label stays as it is.
  QTest::newRow("count only") << std::string("（3人）") << std::string("（3人）");
  // An empty label hands over to actual_address, which the base record sets to 一组12号.
  QTest::newRow("empty: actual address") << std::string("") << std::string("一组12号");
}

void DocsRulesTest::address_drops_member_count() {
  QFETCH(std::string, house_address);
  QFETCH(std::string, address);
  // Only house_address varies between rows. The rest of the record stays fixed, so the fallback
  // row can name its expected address.
  json r = resident();
  r["house_address"] = house_address;
  vd::ValueMap m = vd::_docs_resident_field_map(r);
  // Both the column name and the Chinese label are checked, because a template may ask for the
  // address by either and the two must agree.
  QCOMPARE(m["address"], address);
  QCOMPARE(m["住址"], address);
}

// Each row runs one style through two readers. They agree on missing values and differ on
// unreadable ones: document_style gives up the whole style, while template_style replaces just the
// bad value.
void DocsRulesTest::style_fallbacks_data() {
  QTest::addColumn<json>("style");
  QTest::addColumn<QString>("document");  // font/line/margin/title
  QTest::addColumn<QString>("tpl");
  // The expected texts are plain literals. Qt Test turns a const char* into a QString for such a
  // column, so no conversion is written out.
  QTest::newRow("none") << json(nullptr) << "16/1.9/18/26" << "16/1.9/18/26";
  QTest::newRow("empty") << json::object() << "16/1.9/18/26" << "16/1.9/18/26";
  QTest::newRow("all given") << json{{"font_size", 20}, {"line_height", 2.5}, {"margin_mm", 25}, {"title_size", 30}}
                             << "20/2.5/25/30" << "20/2.5/25/30";
  QTest::newRow("some missing") << json{{"font_size", 20}} << "20/1.9/18/26" << "20/1.9/18/26";
  // Numbers stored as text are read, with spaces around them ignored, so " 2 " counts as 2 and
  // prints without a decimal part.
  QTest::newRow("numbers as text") << json{{"font_size", "18"}, {"line_height", " 2 "}} << "18/2/18/26" << "18/2/18/26";
  // The font size 20 is fine and the line height "x" is not. The document falls back to all four
  // defaults and loses the 20, whereas the template keeps 20 and takes only the default 1.9.
  QTest::newRow("one not a number") << json{{"font_size", 20}, {"line_height", "x"}} << "16/1.9/18/26"
                                    << "20/1.9/18/26";
  // The same split seen from the margin: 12 is a good value, yet the document prints 18 because
  // the title size beside it cannot be read. The list is not unwrapped to the 30 inside it.
  QTest::newRow("a list is not a number") << json{{"title_size", json::array({30})}, {"margin_mm", 12}}
                                          << "16/1.9/18/26" << "16/1.9/12/26";
  // Null is treated as absent, not as unreadable, so the document keeps the margin of 12 here.
  QTest::newRow("null counts as missing") << json{{"font_size", nullptr}, {"margin_mm", 12}} << "16/1.9/12/26"
                                          << "16/1.9/12/26";
}

void DocsRulesTest::style_fallbacks() {
  QFETCH(json, style);
  QFETCH(QString, document);
  QFETCH(QString, tpl);
  // Joins the four numbers as font/line/margin/title, the order the table is written in. A change
  // of order here needs the same change in every expected text.
  auto text = [](const vd::PrintStyle& s) {
    return QString::fromStdString(vd::css_number(s.font_size) + "/" + vd::css_number(s.line_height) + "/" +
                                  vd::css_number(s.margin_mm) + "/" + vd::css_number(s.title_size));
  };
  QCOMPARE(text(vd::document_style(style)), document);
  QCOMPARE(text(vd::template_style(style)), tpl);
}

// The accepted form is a data URL of type png, jpeg, webp or gif with a base64 body that is not
// empty. The refused rows each break one part of that form.
void DocsRulesTest::seal_sources_data() {
  QTest::addColumn<std::string>("url");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("png") << std::string("data:image/png;base64,iVBORw0KGgo=") << true;
  QTest::newRow("jpeg") << std::string("data:image/jpeg;base64,/9j/4AAQ") << true;
  QTest::newRow("webp") << std::string("data:image/webp;base64,UklGRg==") << true;
  // The + and / signs belong to the base64 alphabet, so the check must let them through along with
  // letters and digits.
  QTest::newRow("gif") << std::string("data:image/gif;base64,R0lGOD+/") << true;
  // SVG is an image type too, but an SVG document can contain script, so it is not among the
  // accepted types.
  QTest::newRow("svg") << std::string("data:image/svg+xml;base64,PHN2Zz4=") << false;
  QTest::newRow("no data") << std::string("data:image/png;base64,") << false;
  // The value goes into a src attribute between double quotes. A quote in it would end the
  // attribute and let the rest become attributes of its own.
  QTest::newRow("quote breaks out") << std::string("data:image/png;base64,AAAA\" onerror=\"alert(1)") << false;
  // Padding may stand only at the end, and base64 uses at most two signs of it; this row and the
  // next break one of those rules each.
  QTest::newRow("padding inside") << std::string("data:image/png;base64,AA=A") << false;
  QTest::newRow("too much padding") << std::string("data:image/png;base64,A===") << false;
  QTest::newRow("address") << std::string("http://example.invalid/seal.png") << false;
  QTest::newRow("script") << std::string("javascript:alert(1)") << false;
  // The type is compared as written, so PNG in capitals does not match.
  QTest::newRow("upper case type") << std::string("data:image/PNG;base64,AAAA") << false;
}

void DocsRulesTest::seal_sources() {
  QFETCH(std::string, url);
  QFETCH(bool, accepted);
  QCOMPARE(vd::is_seal_source(url), accepted);
}

// Every text field of the document carries at least one character that HTML would interpret, so a
// field printed raw shows up here. The four style numbers are all different, which ties each CSS
// value in the expected list to its own field.
void DocsRulesTest::document_page_escapes_everything() {
  json doc{{"title", "<b>证明</b>"},
           {"village_name", "A&B村"},
           {"doc_no", "JZ-2026-\"0001\""},
           {"doc_date", "2026-06-15<"},
           {"body_text", "第一行\n<script>alert('x')</script>\r\n末行"},
           {"style", {{"font_size", 20}, {"line_height", 2}, {"margin_mm", 25}, {"title_size", 30}}},
           {"seal", {{"enabled", true}, {"has_seal", true}, {"data_url", "data:image/png;base64,AAAA"}}}};
  QString html = QString::fromStdString(vd::document_html(doc));
  // Both \n and \r\n become one <br>. Those tags are real while the script tag beside them is
  // escaped, so the text has to be escaped before line breaks turn into tags; the other way round
  // the <br> would be printed as text.
  for (const char* part : {"<title>&lt;b&gt;证明&lt;/b&gt;</title>", "<div class=\"village\">A&amp;B村</div>",
                           "文号：JZ-2026-&quot;0001&quot;", "<div>2026-06-15&lt;</div>",
                           "第一行<br>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;<br>末行",
                           "<img class=\"seal\" src=\"data:image/png;base64,AAAA\" alt=\"公章\">",
                           "margin: 25mm", "font-size: 20px", "line-height: 2;", "font-size: 30px", "lang=\"zh-CN\"",
                           "setTimeout(function () { window.print(); }, 200)", "@media print { .toolbar { display: none; } }"})
    QVERIFY2(html.contains(QString::fromUtf8(part)), part);
  // Finding the escaped text does not rule out a raw copy elsewhere on the page, so the raw forms
  // are looked for as well. Searching for "<b>" does not trip over the page's own <br> tags.
  QVERIFY(!html.contains(QStringLiteral("<script>alert")));
  QVERIFY(!html.contains(QStringLiteral("<b>")));

  // Without a number, title or village; a seal that is off or not an image data URL is left out.
  json bare{{"body_text", "正文"}, {"seal", {{"enabled", false}, {"has_seal", true}, {"data_url", "data:image/png;base64,AAAA"}}}};
  html = QString::fromStdString(vd::document_html(bare));
  // Title and village have wording to fall back on, but the number does not: its caption 文号：
  // disappears together with the value.
  QVERIFY(html.contains(QStringLiteral("<title>文书</title>")));
  QVERIFY(html.contains(QStringLiteral("<div class=\"village\">村（社区）</div>")));
  QVERIFY(!html.contains(QStringLiteral("文号：")));
  QVERIFY(!html.contains(QStringLiteral("<img")));
  // Both switches are on now, so only the source can keep the seal off the page: text/html is not
  // an accepted image type.
  bare["seal"] = {{"enabled", true}, {"has_seal", true}, {"data_url", "data:text/html;base64,PGI+"}};
  QVERIFY(!QString::fromStdString(vd::document_html(bare)).contains(QStringLiteral("<img")));
}

void DocsRulesTest::preview_page_escapes_title_and_heading() {
  json tpl{{"key", "c3"}, {"title", "<img src=x onerror=alert(1)>证明"}, {"body", "兹证明 {{姓名}}\n<i>住址</i>"},
           {"style", {{"font_size", 36}}}};
  // The style names just a font size of 36. The caption checked below must therefore show the
  // values actually in use, 36 beside the defaults 26, 1.9 and 18, and not just those the template
  // stores.
  QString html = QString::fromStdString(vd::template_preview_html(tpl, vd::template_style(tpl["style"])));
  QVERIFY(html.contains(QStringLiteral("<title>预览 · &lt;img src=x onerror=alert(1)&gt;证明</title>")));
  QVERIFY(html.contains(QStringLiteral("<div class=\"title\">&lt;img src=x onerror=alert(1)&gt;证明</div>")));
  // Placeholders stay as written because a preview has no resident to fill them from, while markup
  // in the body is escaped as on a real document.
  QVERIFY(html.contains(QStringLiteral("兹证明 {{姓名}}<br>&lt;i&gt;住址&lt;/i&gt;")));
  QVERIFY(html.contains(QStringLiteral("样式预览（字号 36 / 标题 26 / 行距 1.9 / 边距 18mm）")));
  QVERIFY(html.contains(QStringLiteral(">打印预览</button>")));
  QVERIFY(!html.contains(QStringLiteral("<img")));
  // A document page opens the print dialog by itself through setTimeout. The preview must not, and
  // offers a button instead.
  QVERIFY(!html.contains(QStringLiteral("setTimeout")));
  // A template without key, title, body or style must still give a page, under a fallback title.
  QVERIFY(QString::fromStdString(vd::template_preview_html(json::object(), {})).contains(QStringLiteral("<title>预览 · 文书预览</title>")));
  QCOMPARE(vd::preview_file_name("c3"), std::string("velso_tpl_preview_c3.html"));
  // The key becomes part of a file name. This one comes out as x, so neither its path characters
  // nor its Chinese text reach the name.
  QCOMPARE(vd::preview_file_name("../内置"), std::string("velso_tpl_preview_x.html"));
}

// Mind the two orders: the entries run font, title, line, margin, while the result is written
// font/line/margin/title. The title size 30.2 is second in its row's entries and last in the
// expected 16/2.25/12/30.
void DocsRulesTest::style_entries_data() {
  QTest::addColumn<QStringList>("entries");  // font, title, line, margin
  QTest::addColumn<QString>("style");       // font/line/margin/title, or the error
  QTest::newRow("all empty: defaults") << QStringList{"", "", "", ""} << "16/1.9/18/26";
  // Sizes are cut, not rounded: 16.7 gives 16 and 12.9 gives 12. The line height keeps its
  // fraction.
  QTest::newRow("sizes cut to whole numbers") << QStringList{"16.7", "30.2", "2.25", "12.9"} << "16/2.25/12/30";
  // The reader does not judge ranges. 50 and 0.5 pass unchanged, and the empty entries beside them
  // take their defaults.
  QTest::newRow("out of range is the server's") << QStringList{"50", "", "0.5", ""} << "50/0.5/18/26";
  // When an entry cannot be read, the second column holds the message, which names the entry at
  // fault.
  QTest::newRow("not a number") << QStringList{"16", "大", "", ""} << "标题字号请填写数字";
  QTest::newRow("line height not a number") << QStringList{"", "", "1,5", ""} << "行距请填写数字";
}

void DocsRulesTest::style_entries() {
  QFETCH(QStringList, entries);
  QFETCH(QString, style);
  vd::StyleReading r = vd::read_style_entries(
      {entries[0].toStdString(), entries[1].toStdString(), entries[2].toStdString(), entries[3].toStdString()});
  // An unset style means the reading failed, and the error is compared with the same column. A row
  // that expects numbers but fails is caught too, since the message cannot equal them.
  if (!r.style) {
    QCOMPARE(QString::fromStdString(r.error), style);
    return;
  }
  const vd::PrintStyle& s = *r.style;
  QCOMPARE(QString::fromStdString(vd::css_number(s.font_size) + "/" + vd::css_number(s.line_height) + "/" +
                                  vd::css_number(s.margin_mm) + "/" + vd::css_number(s.title_size)),
           style);
  // Font size and margin must leave as JSON integers, so a value such as 16.0 would fail here
  // although it prints the same.
  json body = vd::style_body(s);
  QVERIFY(body["font_size"].is_number_integer() && body["margin_mm"].is_number_integer());
}

void DocsRulesTest::template_dialog_values() {
  // Null stands for a new template and gives the starting texts of the dialog; a record gives an
  // existing one for editing.
  vd::TemplateForm fresh = vd::template_form(nullptr);
  QCOMPARE(fresh.prefix, std::string("ZM"));
  QCOMPARE(fresh.labels, std::string("姓名，身份证号，住址，用途"));
  QCOMPARE(fresh.body, std::string("兹证明 {{姓名}}（身份证号：{{身份证号}}）相关情况如下。\n\n住址：{{住址}}\n用途：{{用途}}\n\n特此证明。"));
  // An empty stored prefix is replaced by ZM just as for a new template. The labels are joined
  // with the full-width comma, in the order of the fields.
  vd::TemplateForm edit = vd::template_form(json{{"title", "低保证明"}, {"prefix", ""}, {"body", "正文"},
                                                 {"fields", kKinshipFields}});
  QCOMPARE(edit.title, std::string("低保证明"));
  QCOMPARE(edit.prefix, std::string("ZM"));
  QCOMPARE(edit.labels, std::string("当事人，当事人身份证号，关系人，关系，用途"));
  // The message takes only the length of the field list. The entries here are bare numbers, so
  // reading a label from them would fail.
  QCOMPARE(vd::sheet_template_message(json{{"title", "低保证明"}, {"fields", json::array({1, 2, 3})}}),
           std::string("已创建模板「低保证明」\n字段 3 个\n可在「模板管理」里改正文"));
}

VELSO_QTEST_MAIN(DocsRulesTest)
#include "docs_rules_test.moc"
