// Templates built from an uploaded spreadsheet, through real HTTP on both databases.
#include <gtest/gtest.h>

#include "tests/docs/docs_fixture.hpp"

#if __has_include("tests/support/xlsx_fixture.hpp")
#include "tests/support/xlsx_fixture.hpp"
// Posts spreadsheets to the from-excel endpoint and checks the resulting template, up to a
// document issued from it. This switch is defined only where the workbook helper is found. Without
// it the suite expects the server to answer that its xlsx reader is absent, and the test that
// needs real workbooks is left out. Those workbooks are written by a Python script at run time, so
// that test skips itself when Python or openpyxl cannot be used.
#define VELSO_DOCS_TEST_XLSX 1
#endif

using velso::json;
using namespace velso::test;

class DocSheetTemplates : public DocsTest {
 protected:
  // The form can carry further template values, such as the prefix, beside the file; the request
  // uses the administrator token.
  Reply from_excel(const std::string& filename, const std::string& bytes,
                   const std::vector<std::pair<std::string, std::string>>& form = {}) {
    return post_file("/api/portal/docs/templates/from-excel", filename, bytes, form);
  }
};
VELSO_BOTH_BACKENDS(DocSheetTemplates);

TEST_P(DocSheetTemplates, RefusesEmptyOversizedAndUnreadableUploads) {
  auto empty = from_excel("a.xlsx", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["detail"], "空文件");
  if (GetParam() == Backend::sqlite) {  // the size check runs before any database work
    // 20u << 20 is 20971520 bytes, exactly 20 MiB; the extra byte makes this the smallest file
    // that is too large.
    auto big = post_large_file("/api/portal/docs/templates/from-excel", "a.xlsx", (20u << 20) + 1);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 400);
    EXPECT_EQ(json::parse(big->body)["detail"], "Excel 文件不能超过 20MB");
  }
  // Starts with the ZIP signature that real .xlsx files have, so a look at the first bytes is not
  // enough to refuse it.
  auto junk = from_excel("a.xlsx", "PK\x03\x04 not really a workbook");
#ifdef VELSO_DOCS_TEST_XLSX
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body["detail"], "无法读取 Excel，请上传 .xlsx");
#else
  EXPECT_EQ(junk.status, 500);
  EXPECT_EQ(junk.body["detail"], "缺少 xlsx 读取组件");
#endif
  EXPECT_EQ(post_file("/api/portal/docs/templates/from-excel", "a.xlsx", "x", {}, viewer_token()).status, 403);
  auto list = http().get("/api/portal/docs/templates", token);
  // Just the five built-ins: none of the refused uploads left a template behind.
  EXPECT_EQ(list.body["items"].size(), 5u);
}

#ifdef VELSO_DOCS_TEST_XLSX
TEST_P(DocSheetTemplates, BuildsFieldsAndBodyFromTheActiveSheet) {
  // The second sheet is made active by its zero-based index 1, so text from the first must not
  // appear in the template. The label row has a padded cell, an empty one and a formula; openpyxl
  // stores the formula without a result, so it gives no field.
  auto bytes = python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
other = wb.active
other.title = "说明"
other.append(["不是这一页"])
ws = wb.create_sheet("模板")
ws.append(["姓名", " 身份证号 ", None, "住址", "=\"用\"&\"途\""])
ws.append(["正文", "兹证明{{姓名}}居住在{{住址}}。", None, "特此证明。"])
wb.active = 1
wb.save(sys.argv[1])
)");
  if (!bytes) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  auto r = from_excel("居住登记.xlsx", *bytes, {{"prefix", "jz-x"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["title"], "居住登记");
  std::vector<std::string> keys;
  for (const auto& f : r.body["fields"]) keys.push_back(f["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"姓名", "身份证号", "住址"}))
      << "formula cells without a stored result are empty";
  EXPECT_EQ(r.body["body"], "兹证明{{姓名}}居住在{{住址}}。\n特此证明。");

  auto list = http().get("/api/portal/docs/templates", token);
  // The five built-ins take positions 0 to 4, so the new template is at 5.
  const json& t = list.body["items"][5];
  EXPECT_EQ(t["key"], r.body["key"]);
  EXPECT_EQ(t["prefix"], "jzx");
  EXPECT_EQ(t["style"], json({{"font_size", 16}, {"line_height", 1.9}, {"margin_mm", 18}, {"title_size", 26}}));

  auto issued = issue({{"template_key", r.body["key"]},
                       {"fields", {{"姓名", "张三"}, {"身份证号", "430102199001011234"}, {"住址", "一组"}}}});
  ASSERT_EQ(issued.status, 200) << issued.raw;
  json d = doc(issued.body["id"]);
  EXPECT_EQ(d["body_text"], "兹证明张三居住在一组。\n特此证明。");
  EXPECT_EQ(d["doc_no"], "jzx-2026-0001");

  // The first row holds only an empty and a blank cell. The label in the second row does not help,
  // because labels are read from the first row alone.
  auto blank = python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active.append([None, " "])
wb.active.append(["姓名"])
wb.save(sys.argv[1])
)");
  auto refused = from_excel("b.xlsx", *blank);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "第一行请填写字段名（如：姓名、身份证号、住址）");
}
#endif
