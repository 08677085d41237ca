// The template text rules as tables: label to key, fields from labels,
// prefixes, placeholders and document-number texts.
#include <gtest/gtest.h>

#include "api/modules/docs/docs.hpp"
#include "api/modules/docs/sheet_template.hpp"

namespace docs = velso::api::docs;
using velso::json;

// Calls the text rules behind templates and document numbers directly, without a server or
// database. Labels are split and turned into fields with keys, and those fields feed the default
// body and its placeholders; the last test runs the same chain from spreadsheet rows. Tables pair
// an input with its expected result and print the input or expected message on failure. Keys are
// judged by Unicode characters and not by bytes, which is why the tables mix scripts.
TEST(DocRules, FieldKeyFromLabel) {
  struct Case {
    const char* label;
    // Counted from 1, and used only when the label leaves no word character: "？！…" in third place
    // becomes f3.
    size_t position;
    const char* key;
  } cases[] = {
      {"姓名", 1, "姓名"},
      {"身份证号（必填）", 2, "身份证号_必填"},
      {"2023年收入", 1, "f_2023年收入"},
      {"？！…", 3, "f3"},
      {"Phone No.", 1, "Phone_No"},
      {"__a -- b__", 1, "a_b"},
      {"Имя отца", 1, "Имя_отца"},      // letters of any script are word characters
      {"Ελληνικά", 1, "Ελληνικά"},
      {"１２号楼", 1, "f_１２号楼"},     // a full-width digit is a digit
      {"  ", 4, "f4"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二", 1,
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},  // 40 characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(docs::field_key(c.label, c.position), c.key) << c.label;
}

TEST(DocRules, FieldsFromLabelText) {
  // One text mixes a full-width comma, an ASCII semicolon and a line break, and each of them
  // separates labels.
  json f = docs::fields_from_labels(docs::split_labels("姓名，身份证号;住址\n情况说明"));
  ASSERT_EQ(f.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& x : f) keys.push_back(x["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"姓名", "身份证号", "住址", "情况说明"}));
  EXPECT_EQ(f[0]["type"], "text");
  EXPECT_EQ(f[3]["type"], "textarea");
  EXPECT_EQ(f[3]["required"], true);

  // Repeated keys are numbered; positions count the skipped blanks too.
  f = docs::fields_from_labels(docs::split_labels("，电话,,电话；\t！！\r\n电话"));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0]["key"], "电话");
  EXPECT_EQ(f[1]["key"], "电话_2");
  // "！！" holds no word character, so its key comes from its position. Among the labels that are
  // not blank it would only be third.
  EXPECT_EQ(f[2]["key"], "f4");
  // The suffix counts occurrences of the key, not positions in the list: this is the third 电话.
  EXPECT_EQ(f[3]["key"], "电话_3");
}

TEST(DocRules, CleanFieldsOfABody) {
  // The label may come from "name", and an empty key is derived from the label. An entry with
  // neither label nor name is dropped, as is one that is no object. The unknown type "date"
  // becomes text, and a field is required unless it says otherwise.
  json f = docs::clean_fields(json::parse(R"([
    {"label": " 姓名 ", "key": ""},
    {"name": "事由", "type": "textarea", "required": false},
    {"key": "nolabel"},
    "not a mapping",
    {"label": "电话", "key": " tel ", "type": "date"}
  ])"));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], json({{"key", "姓名"}, {"label", "姓名"}, {"type", "text"}, {"required", true}}));
  EXPECT_EQ(f[1], json({{"key", "事由"}, {"label", "事由"}, {"type", "textarea"}, {"required", false}}));
  EXPECT_EQ(f[2], json({{"key", "tel"}, {"label", "电话"}, {"type", "text"}, {"required", true}}));
}

TEST(DocRules, Prefixes) {
  // Only ASCII letters and digits remain, in their own case and at most eight of them; ZM stands
  // in when nothing is left. Full-width letters do not count, so "ｊｚ9" gives "9".
  struct Case {
    const char* raw;
    const char* prefix;
  } cases[] = {{"ab-12#cd", "ab12cd"}, {"---", "ZM"}, {"ABCDEFGHIJ", "ABCDEFGH"}, {"  ", "ZM"},
               {"证明", "ZM"},        {" JZ ", "JZ"},  {"ｊｚ9", "9"}};
  for (const auto& c : cases) EXPECT_EQ(docs::clean_prefix(c.raw), c.prefix) << c.raw;
}

TEST(DocRules, BodiesAndPlaceholders) {
  // The second field has no label, so its placeholder falls back to the key while the text before
  // its colon stays empty.
  json fields = json::parse(R"([{"key":"name","label":"姓名"},{"key":"k2","label":""}])");
  EXPECT_EQ(docs::default_body(fields), "兹证明：\n\n姓名：{{姓名}}\n：{{k2}}\n\n特此证明。");
  // Values go in unchanged, so "<b>" is not escaped. A placeholder used twice is filled twice, and
  // an unknown one stays as written.
  EXPECT_EQ(docs::fill_placeholders("{{姓名}}与{{name}}，{{未知}}，{{姓名}}", {{"姓名", "张三"}, {"name", "<b>"}}),
            "张三与<b>，{{未知}}，张三");
}

TEST(DocRules, NumberTexts) {
  struct Case {
    // An empty last piece counts as 0, and a text without a dash is read whole. A letter between
    // the digits does not end the reading: 00a7 gives 7.
    const char* doc_no;
    long long n;
  } parts[] = {{"JZ-2026-0012", 12}, {"JZ-2026-10000", 10000}, {"JZ-2026-", 0}, {"JZ-2026-00a7", 7}, {"12", 12}};
  for (const auto& p : parts) EXPECT_EQ(docs::number_after_last_dash(p.doc_no), p.n) << p.doc_no;
  EXPECT_EQ(docs::format_doc_no("JZ", 2026, 1), "JZ-2026-0001");
  EXPECT_EQ(docs::format_doc_no("QS", 2027, 9999), "QS-2027-9999");
  // Four digits are a minimum width, not a limit, so 10000 keeps all five.
  EXPECT_EQ(docs::format_doc_no("QS", 2027, 10000), "QS-2027-10000");
}

TEST(DocRules, TemplateFromSheetRows) {
  using Rows = std::vector<std::vector<std::string>>;
  // The first row gives the labels, skipping its empty cell. The row that begins with 正文 gives the
  // body, its filled cells joined by line breaks. The title is the file name without its Windows
  // folders and extension.
  auto t = docs::template_from_rows(Rows{{"姓名", " 身份证号 ", "", "住址"}, {" 正文 ", "兹证明{{姓名}}…", "", "特此证明。"}},
                                    "", "C:\\表格\\居住证明.xlsx");
  ASSERT_EQ(t.fields.size(), 3u);
  for (const auto& f : t.fields) EXPECT_EQ(f["type"], "text");
  EXPECT_EQ(t.fields[1]["key"], "身份证号");
  EXPECT_EQ(t.fields[2]["key"], "住址");
  EXPECT_EQ(t.body, "兹证明{{姓名}}…\n特此证明。");
  EXPECT_EQ(t.title, "居住证明");

  // Without a body row: the default body; the form's title wins; no file name: 自制模板.
  t = docs::template_from_rows(Rows{{"情况说明"}, {"张三"}}, " 说明模板 ", "a.xlsx");
  EXPECT_EQ(t.fields[0]["type"], "textarea");
  EXPECT_EQ(t.body, docs::default_body(t.fields));
  EXPECT_EQ(t.title, "说明模板");
  EXPECT_EQ(docs::template_from_rows(Rows{{"甲"}}, "", "").title, "自制模板");

  struct Refusal {
    Rows rows;
    const char* detail;
  } refusals[] = {{Rows{}, "表格无内容"}, {Rows{{" ", ""}, {"正文", "x"}}, "第一行请填写字段名（如：姓名、身份证号、住址）"}};
  for (const auto& r : refusals) {
    try {
      docs::template_from_rows(r.rows, "", "a.xlsx");
      // Reached only if nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << r.detail;
    } catch (const velso::api::HttpError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail, json(r.detail));
    }
  }
}
