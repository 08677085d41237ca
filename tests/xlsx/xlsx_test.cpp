// The spreadsheet component: text forms of cells, writing and reading back,
// files of other producers and hostile archives.
#include <gtest/gtest.h>
#include <zip.h>

#include "api/xlsx/cell_forms.hpp"
#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "tests/support/xlsx_fixture.hpp"

using namespace velso;
using xlsx::Cell;

namespace {

// The raw text of one archive entry ("" when absent).
std::string entry_text(const std::string& bytes, const char* name) {
  zip_error_t err;
  // The last zero leaves ownership with the caller: libzip reads straight from the string, so the
  // bytes must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) return "";
  std::string out;
  if (zip_file_t* f = zip_fopen(za, name, 0)) {
    char buf[4096];
    // Signed because zip_fread gives -1 on failure and 0 at the end; both stop the loop.
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  // Closes without writing back and also frees the source, which the opened archive took over.
  zip_discard(za);
  return out;
}

// A zip archive of the given entries, written with libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // The archive takes over the source and zip_close would release it, so an extra reference is
  // held to read the finished bytes afterwards.
  zip_source_keep(src);
  // Truncating makes libzip start an empty archive instead of looking for one in the empty buffer.
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The data is borrowed, not copied, and libzip reads it while closing the archive, so the
    // entries must live until zip_close below.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // The archive is put together and written into the kept source here; before this call there is
  // nothing to read out.
  zip_close(za);
  zip_source_open(src);
  // Seeking to the end and asking for the position gives the size of the archive; the source is
  // then rewound to copy it from the start.
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  // Gives back the reference taken by zip_source_keep.
  zip_source_free(src);
  return out;
}

}  // namespace

// Pairs the text stored in a cell with the text a user should see: whole numbers come out without
// exponent, fraction or leading zeros, while digits a double cannot carry survive if the stored
// form is a plain integer.
TEST(CellForms, NumberTexts) {
  struct Case {
    const char* stored;
    const char* text;
  } cases[] = {
      {"13800138000", "13800138000"},                   // an 11-digit phone stored as a number
      {"110101199001011234", "110101199001011234"},     // an integer literal keeps every digit
      {"1.10101199001011E+17", "110101199001011000"},   // Excel's 15 digits, no exponent
      {"13800138000.0", "13800138000"},
      {"-0", "0"},
      {"007", "7"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"3.0000000000000004", "3.0000000000000004"},
      {"1E-7", "1e-07"},
      {" 42 ", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx::number_text(c.stored), std::optional<std::string>(c.text)) << c.stored;
  // Overflow to infinity, a decimal comma and a doubled sign are refused like plain words, so the
  // result is an empty optional and not a partly parsed number.
  for (const char* bad : {"", "abc", "1e999", "nan", "1,5", "+-5"}) EXPECT_FALSE(xlsx::number_text(bad)) << bad;
  EXPECT_EQ(xlsx::number_text("4.301011985020212e+17"), "430101198502021200");  // as openpyxl writes a large int
  // An exponent form with a whole value is written out in full, unlike 1E-7 above, which keeps its
  // exponent.
  EXPECT_EQ(xlsx::number_text("-1.5E3"), "-1500");
  // An integer literal beyond the range of a double is not a number.
  EXPECT_EQ(xlsx::number_text("1" + std::string(308, '0')), "1" + std::string(308, '0'));
  // 10 to the 400th exceeds the largest double, about 1.8e308, while the 309 digits of 10 to the
  // 308th just above still fit and come back unchanged.
  EXPECT_FALSE(xlsx::number_text("1" + std::string(400, '0')));
  // Exact means the stored form still spells out every digit. The last case has 16 significant
  // digits for an 18-digit value, so its final two digits are padding zeros.
  EXPECT_TRUE(xlsx::number_is_exact("110101199001011234"));
  EXPECT_TRUE(xlsx::number_is_exact("13800138000.0"));
  EXPECT_FALSE(xlsx::number_is_exact("4.301011985020212e+17"));
}

TEST(CellForms, DateFormatsAndSerials) {
  // Built-in formats are known by id and come with an empty code; the ids from 164 up are judged
  // by their code.
  struct Fmt {
    int id;
    const char* code;
    bool date;
  } fmts[] = {
      {14, "", true},     {22, "", true},    {0, "", false},          {2, "", false},         {49, "", false},
      {31, "", true},     {58, "", true},    {164, "yyyy-mm-dd", true}, {165, "yyyy\"年\"m\"月\"d\"日\"", true},
      {166, "[$-F800]dddd, mmmm dd, yyyy", true}, {167, "0.00\"d\"", false}, {168, "[Red]0.00", false},
      {169, "h:mm:ss", false}, {170, "mmm", true}, {171, "#,##0;[Red]-#,##0", false}, {172, "General", false},
  };
  // The letter d counts as a day only outside quotes and brackets, so 0.00"d" and [Red]0.00 are
  // plain numbers. An m counts as a month in mmm, but h:mm:ss has minutes there and is a time
  // without a date.
  for (const auto& f : fmts) EXPECT_EQ(xlsx::is_date_format(f.id, f.code), f.date) << f.id << " " << f.code;

  // The 1900 system has a day 60 that never existed, 29 February 1900, so 59 is 28 February and 61
  // is 1 March. The 1904 system counts from 0 and lies 1462 days behind: 45000 and 43538 are the
  // same day.
  struct Serial {
    double serial;
    bool d1904;
    const char* text;
  } serials[] = {
      {1, false, "1900-01-01 00:00:00"},    {59, false, "1900-02-28 00:00:00"}, {61, false, "1900-03-01 00:00:00"},
      {45000, false, "2023-03-15 00:00:00"}, {45000.5, false, "2023-03-15 12:00:00"},
      {45000.99999999, false, "2023-03-16 00:00:00"},  // rounds to the next second, the next day
      {0, true, "1904-01-01 00:00:00"},     {43538, true, "2023-03-15 00:00:00"},
  };
  for (const auto& s : serials)
    EXPECT_EQ(xlsx::serial_date_text(s.serial, s.d1904), std::optional<std::string>(s.text)) << s.serial;
  // Serials before the start of the calendar or past the year 9999, whose last day is 2958465,
  // have no text.
  EXPECT_FALSE(xlsx::serial_date_text(-1, false));
  EXPECT_FALSE(xlsx::serial_date_text(3e6, false));
}

// Both modes hold the same cells; in_order ones store texts inline.
TEST(Writer, WritesWhatTheReaderReadsBack) {
  for (auto mode : {xlsx::Workbook::Rows::any, xlsx::Workbook::Rows::in_order}) {
    SCOPED_TRACE(mode == xlsx::Workbook::Rows::any ? "any" : "in_order");
    xlsx::Workbook book(mode);
    auto& a = book.add_sheet("名单");
    // The row comes first, then the first and last column, both included: 0 to 3 becomes A1:D1 in
    // the sheet's XML.
    a.merge(0, 0, 3, "标题 · 合并");
    a.write_row(1, {std::string("=1+1"), std::string("+86 138"), std::string("@x"), 42.0}, true);
    // The byte FF cannot occur in UTF-8; it is read back below as the replacement character
    // U+FFFD, so the sheet stays well-formed XML.
    a.write(2, 0, std::string("bad \xFF byte"));
    // XML 1.0 does not allow this control character, so it is dropped and the text reads back as
    // ctlx.
    a.write(2, 1, std::string("ctl\x01x"));
    // Longer than the 32767 characters a spreadsheet cell may hold; the text is cut to that length
    // rather than refused.
    a.write(2, 2, std::string(40000, 'a'));
    a.write(2, 3, 2.5);
    a.write(3, 1, std::numeric_limits<double>::infinity());  // left empty
    // Each character not allowed in a sheet name becomes an underscore and the result is cut to 31
    // characters. The apostrophe may stay because it is inside the title, not at an end.
    auto& b = book.add_sheet("a/b:c[d]*?'very long sheet title over 31 chars");
    auto& c = book.add_sheet("名单");  // taken: numbered
    book.activate(1);
    EXPECT_EQ(b.title(), "a_b_c_d___'very long sheet titl");
    EXPECT_EQ(c.title(), "名单(2)");
    // A title made of nothing but apostrophes has nothing usable left and gets the fallback name.
    EXPECT_EQ(xlsx::sheet_title("''"), "Sheet");
    std::string bytes = book.bytes();

    // Formula-looking texts are stored as strings, never as formulas.
    const std::string xml = entry_text(bytes, "xl/worksheets/sheet1.xml");
    // Looks at the raw XML because the reader reports a formula by its cached value, which would
    // hide a formula written by mistake.
    EXPECT_EQ(xml.find("<f>"), std::string::npos);
    EXPECT_NE(xml.find("<mergeCell ref=\"A1:D1\"/>"), std::string::npos);

    auto read = xlsx::read_book(bytes);
    ASSERT_EQ(read.sheets.size(), 3u);
    EXPECT_EQ(read.active, 1u);
    const auto& s = read.sheets[0];
    EXPECT_EQ(s.name, "名单");
    EXPECT_EQ(s.text(0, 0), "标题 · 合并");
    EXPECT_EQ(s.text(1, 0), "=1+1");
    EXPECT_EQ(s.cell(1, 0)->type, Cell::Type::text);
    EXPECT_EQ(s.text(1, 1), "+86 138");
    EXPECT_EQ(s.text(1, 3), "42");
    EXPECT_EQ(s.cell(1, 3)->type, Cell::Type::number);
    EXPECT_EQ(s.text(2, 0), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(s.text(2, 1), "ctlx");
    EXPECT_EQ(s.text(2, 2).size(), 32767u);
    EXPECT_EQ(s.text(2, 3), "2.5");
    EXPECT_EQ(s.rows.size(), 3u);  // the non-finite number wrote nothing
    // The pointer leads into the book's own sheet list, so it is valid only while the book lives;
    // an unknown name gives null.
    EXPECT_EQ(read.find("名单(2)"), &read.sheets[2]);
    EXPECT_EQ(read.find("none"), nullptr);
  }
}

// A JSON value's cell is the one its value_of gives: texts cleaned and cut
// alike, numbers as text in a text column.
TEST(Writer, JsonCellsAsTheirValues) {
  // The position in this list is also the row number in the sheet, which the checks at the end
  // rely on. The explicit length 5 keeps the text after the embedded NUL, which would otherwise
  // end the literal.
  const std::vector<nlohmann::ordered_json> values = {
      "plain",     "名单 · 合并", "bad \xFF byte", std::string("nul\0x", 5), "ctl\x01x", std::string(40000, 'a'),
      std::string(32767, 'b'), "", nullptr, 42, 2.5, true, nlohmann::ordered_json::array({1, "x"})};
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& a = book.add_sheet("a");
  // Columns 0 and 1 stay ordinary while 2 and 3 are text columns, so each value is compared once
  // under either rule.
  a.text_columns({2, 3});
  // Each pair puts the JSON route on the left and the value_of route on the right. Rows must be
  // written in ascending order here, since the workbook is in_order.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t col : {0u, 2u}) {
      a.write_json(i, col, values[i]);
      a.write(i, col + 1, xlsx::value_of(values[i]));
    }
  }
  auto read = xlsx::read_book(book.bytes());
  const auto& s = read.sheets[0];
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    for (size_t col : {0u, 2u}) {
      const auto* got = s.cell(i, col);
      const auto* want = s.cell(i, col + 1);
      // A value that leaves no cell must do so by both routes; a cell on one side alone is a
      // failure.
      ASSERT_EQ(want == nullptr, got == nullptr);
      if (!want) continue;
      EXPECT_EQ(got->text, want->text);
      EXPECT_EQ(got->type, want->type);
    }
  }
  EXPECT_EQ(s.text(2, 0), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(s.text(3, 0), "nulx");
  EXPECT_EQ(s.text(5, 0).size(), 32767u);
  // A text of exactly 32767 characters is at the limit and must not lose its last one.
  EXPECT_EQ(s.text(6, 0).size(), 32767u);
  // Row 9 is the number 42: text in the text column, still a number in column 0.
  EXPECT_EQ(s.text(9, 2), "42");
  EXPECT_EQ(s.cell(9, 2)->type, Cell::Type::text);
  EXPECT_EQ(s.cell(9, 0)->type, Cell::Type::number);
}

// An in_order sheet refuses a cell above the row being written instead of
// losing it; other sheets keep their own order.
TEST(Writer, InOrderRefusesEarlierRows) {
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& a = book.add_sheet("a");
  auto& b = book.add_sheet("b");
  a.write(0, 1, std::string("x"));
  a.write(0, 0, std::string("left of x"));  // same row, any column
  // Moves the sheet on from row 0 to row 2, which closes row 1 for good.
  a.write(2, 0, 1.0);
  // Sheet b begins at row 0 although sheet a has reached row 2, so the current row is kept per
  // sheet.
  b.write(0, 0, std::string("b"));
  EXPECT_THROW(a.write(1, 0, std::string("late")), xlsx::WriteError);
  EXPECT_THROW(a.merge(1, 0, 2, "late title"), xlsx::WriteError);
  // A refused write leaves the sheet usable: row 3 is still accepted and must read back below.
  a.write(3, 0, 2.0);
  auto read = xlsx::read_book(book.bytes());
  EXPECT_EQ(read.sheets[0].text(0, 0), "left of x");
  EXPECT_EQ(read.sheets[0].text(0, 1), "x");
  EXPECT_EQ(read.sheets[0].text(3, 0), "2");
  EXPECT_EQ(read.sheets[1].text(0, 0), "b");
}


// A package written the way desktop office programs write theirs: shared
// strings with runs and phonetic text, inline strings, formulas with cached
// values, booleans, errors, a 1904 date system with a custom date format,
// prefixed element names, absolute targets, cells without references and a
// second active sheet.
TEST(Reader, PackageOfAnotherProducer) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // Cells of row 3 without a reference take the column after the previous one, which gives columns
  // 0 to 6; J3 then jumps to column 9. Style 1 is the second entry of cellXfs, the custom date
  // format 176.
  std::string sheet1 =
      "<x:worksheet xmlns:x=\"" + ns + "\"><x:sheetData>"
      "<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c><x:c r=\"B1\" t=\"s\"><x:v>1</x:v></x:c>"
      "<x:c r=\"C1\" t=\"inlineStr\"><x:is><x:t>内联</x:t></x:is></x:c></x:row>"
      "<x:row r=\"3\"><x:c><x:f>1+2</x:f><x:v>3</x:v></x:c><x:c t=\"str\"><x:f>A1&amp;\"\"</x:f><x:v>张三</x:v></x:c>"
      "<x:c t=\"b\"><x:v>1</x:v></x:c><x:c t=\"e\"><x:v>#N/A</x:v></x:c><x:c s=\"1\"><x:v>43538.25</x:v></x:c>"
      "<x:c><x:f>NOW()</x:f></x:c><x:c s=\"1\"/><x:c r=\"J3\"><x:v>13800138000</x:v></x:c></x:row>"
      "</x:sheetData></x:worksheet>";
  // Neither the row nor the cell says where it is, so they land at A1, and the two runs must join
  // to ab.
  std::string sheet2 = "<worksheet xmlns=\"" + ns +
                       "\"><sheetData><row><c t=\"inlineStr\"><is><r><t>a</t></r><r><t>b</t></r></is></c></row>"
                       "</sheetData></worksheet>";
  // Parts have to be found through the relationships: one target starts at the package root, one
  // contains a parent step, and the shared strings have an unusual name that only their
  // relationship type gives away.
  auto read = xlsx::read_book(make_zip({
      {"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"/xl/workbook.xml\"/>"
                      "</Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel + "\"><workbookPr date1904=\"1\"/>"
                          "<bookViews><workbookView activeTab=\"1\"/></bookViews><sheets>"
                          "<sheet name=\"第一页\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>"
                          "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/../worksheets/sheet2.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"" + rel + "/sharedStrings\" Target=\"strings.xml\"/>"
       "<Relationship Id=\"rId4\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/strings.xml", "<sst xmlns=\"" + ns + "\"><si><t xml:space=\"preserve\"> 姓名 </t></si>"
                         "<si><r><t>出生</t></r><r><t>日期</t></r><rPh><t>しゅっしょう</t></rPh></si></sst>"},
      {"xl/styles.xml", "<styleSheet xmlns=\"" + ns + "\"><numFmts><numFmt numFmtId=\"176\" "
                        "formatCode=\"yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;\"/></numFmts>"
                        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"176\"/></cellXfs></styleSheet>"},
      {"xl/worksheets/sheet1.xml", sheet1},
      {"xl/worksheets/sheet2.xml", sheet2},
  }));
  ASSERT_EQ(read.sheets.size(), 2u);
  EXPECT_EQ(read.active, 1u);
  const auto& s = read.sheets[0];
  EXPECT_EQ(s.name, "第一页");
  EXPECT_EQ(s.text(0, 0), " 姓名 ");
  // The two runs are joined, while the phonetic reading in rPh is a pronunciation aid and must not
  // leak into the text.
  EXPECT_EQ(s.text(0, 1), "出生日期");
  EXPECT_EQ(s.text(0, 2), "内联");
  EXPECT_TRUE(s.rows[1].empty());  // row 2 is absent in the file
  // The date is 43538.25 in the 1904 system: day 43538 is 2023-03-15 and a quarter of a day is six
  // hours. The formula without a cached value and the cell with a style alone are present but
  // empty.
  struct Expect {
    size_t col;
    Cell::Type type;
    const char* text;
  } row3[] = {{0, Cell::Type::number, "3"},       {1, Cell::Type::text, "张三"},
              {2, Cell::Type::boolean, "TRUE"},   {3, Cell::Type::error, "#N/A"},
              {4, Cell::Type::date, "2023-03-15 06:00:00"}, {5, Cell::Type::empty, ""},
              {6, Cell::Type::empty, ""},         {9, Cell::Type::number, "13800138000"}};
  for (const auto& e : row3) {
    ASSERT_NE(s.cell(2, e.col), nullptr) << e.col;
    EXPECT_EQ(s.cell(2, e.col)->type, e.type) << e.col;
    EXPECT_EQ(s.text(2, e.col), e.text) << e.col;
  }
  EXPECT_EQ(read.sheets[1].text(0, 0), "ab");
}

// openpyxl keeps integers exactly, writes dates as serials with a date
// style, booleans, and formulas without cached values.
TEST(Reader, OpenpyxlWorkbook) {
  // The script saves to the path it gets as its first argument, and the bytes of that file come
  // back; without a working Python and openpyxl the test is skipped.
  auto bytes = test::python_workbook(R"(
import sys, datetime, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "导入模板"
ws.append(["姓名", "出生日期", "手机号", "身份证号", "身份证号", "是否", "公式", "小数", "时间"])
ws.append(["李四", datetime.date(1990, 5, 17), 13912345678, "11010119900517123X", 110101199005171234,
           True, "=1+1", 0.1, datetime.datetime(2024, 2, 29, 8, 30, 15)])
ws2 = wb.create_sheet("空白")
wb.save(sys.argv[1])
)");
  if (!bytes) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  auto read = xlsx::read_book(*bytes);
  ASSERT_EQ(read.sheets.size(), 2u);
  const auto& s = *read.find("导入模板");
  // The same kind of 18-digit number survives as text but loses its last two digits as a number,
  // 1234 becoming 1200. The formula is empty because openpyxl stores no computed value and the
  // reader does not calculate.
  const char* want[] = {"李四", "1990-05-17 00:00:00", "13912345678", "11010119900517123X", "110101199005171200",
                        "TRUE", "",     "0.1",                 "2024-02-29 08:30:15"};
  for (size_t c = 0; c < std::size(want); ++c) EXPECT_EQ(s.text(1, c), want[c]) << c;
  EXPECT_EQ(s.cell(1, 1)->type, Cell::Type::date);
  EXPECT_TRUE(s.cell(1, 2)->exact);
  EXPECT_FALSE(s.cell(1, 4)->exact);  // openpyxl wrote the 18-digit number in floating form
  EXPECT_TRUE(read.find("空白")->rows.empty());
}

// What LibreOffice saves (formulas with their computed values) reads back.
TEST(Reader, LibreOfficeSavedWorkbook) {
  if (!test::soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  auto src = test::python_workbook(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["a", "b", "sum"])
ws.append([2, 3, "=A2+B2"])
ws.append(["x", "y", '=A3&B3'])
wb.save(sys.argv[1])
)");
  if (!src) GTEST_SKIP() << "no /usr/bin/python3 with openpyxl";
  // Converting from xlsx to xlsx makes LibreOffice load, calculate and save the workbook in its
  // own layout. Its absence skips the test, but a failed conversion is a failure.
  auto saved = test::soffice_convert(*src, "xlsx", "xlsx");
  ASSERT_TRUE(saved) << "LibreOffice could not convert the workbook";
  auto read = xlsx::read_book(*saved);
  // The source workbook had no cached values, so 5 and xy can only come from what LibreOffice
  // computed and stored.
  EXPECT_EQ(read.sheets[0].text(1, 2), "5");
  EXPECT_EQ(read.sheets[0].text(2, 2), "xy");
}

TEST(Reader, RefusesHostileArchives) {
  xlsx::Workbook book;
  book.add_sheet("s").write(0, 0, std::string("x"));
  const std::string good = book.bytes();
  // Three MiB of zeros shrink to a few KiB, so one entry serves both cases: it exceeds an inflated
  // limit of 2 MiB and a compression ratio of 100.
  std::string big(3 << 20, '\0');
  const std::string ns = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  // Empty limits mean the defaults, so the first three inputs fail by their content. The last
  // three use a valid workbook, so nothing but the lowered limit can be the reason for refusal.
  struct Case {
    const char* what;
    std::string bytes;
    xlsx::Limits limits;
  } cases[] = {
      {"not a zip", "PK\x03\x04 not really", {}},
      {"empty", "", {}},
      {"zip without a workbook", make_zip({{"hello.txt", "hi"}}), {}},
      {"inflates past the limit", make_zip({{"xl/workbook.xml", big}}), {.max_inflated = 2 << 20}},
      {"absurd ratio", make_zip({{"xl/workbook.xml", big}}), {.max_ratio = 100}},
      {"too many entries", good, {.max_entries = 3}},
      {"too large", good, {.max_input = 100}},
      {"too many cells", good, {.max_cells = 0}},
  };
  for (const auto& c : cases) EXPECT_THROW(xlsx::read_book(c.bytes, c.limits), xlsx::ReadError) << c.what;
  // Damaged copies of a good workbook: refused, never a crash.
  for (size_t n = 0; n < good.size(); n += 97) EXPECT_ANY_THROW(xlsx::read_book(good.substr(0, n)));
  std::string flipped = good;
  for (size_t i = 200; i < flipped.size(); i += 211) flipped[i] = static_cast<char>(~flipped[i]);
  // An inverted byte may hit something that does not matter, so success is accepted as well as
  // ReadError; another exception type would escape and fail the test.
  try {
    xlsx::read_book(flipped);
  } catch (const xlsx::ReadError&) {
  }
  // A cell far out is refused by the cell limit before any row is filled.
  auto far = [&](const char* ref) {
    // The smallest package the reader accepts, without content types or root relationships. The
    // single cell's reference is the part that varies.
    return make_zip({{"xl/workbook.xml",
                      "<workbook><sheets><sheet name=\"a\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"},
                     {"xl/_rels/workbook.xml.rels",
                      "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"s.xml\"/></Relationships>"},
                     {"xl/s.xml", ns + "<row r=\"1\"><c r=\"" + ref + "\"><v>1</v></c></row></sheetData></worksheet>"}});
  };
  // A lone cell in column C makes the row three cells long, with empty ones filled in before it.
  // This is why a far reference is costly and must be checked first.
  EXPECT_EQ(xlsx::read_book(far("C1")).sheets[0].rows[0].size(), 3u);
  // XFD is column 16384, the last one a sheet may have, so it breaks the limit of 1000 cells; XFE
  // on the next line is outside the sheet even under the default limits.
  EXPECT_THROW(xlsx::read_book(far("XFD1"), {.max_cells = 1000}), xlsx::ReadError);
  EXPECT_THROW(xlsx::read_book(far("XFE1")), xlsx::ReadError);
  EXPECT_THROW(xlsx::read_book(far("A2")), xlsx::ReadError);  // outside its row
}

// BookReader hands out the rows read_book holds, one at a time: a damaged
// sheet fails only when reading reaches the damage, a sheet read again
// counts its cells and inflated bytes afresh, and a part declaring a document type (which
// could define entities) is refused.
TEST(Reader, RowsOneAtATime) {
  xlsx::Workbook book;
  auto& big = book.add_sheet("大表");
  // After each row with remainder 3 the next two are skipped: 3 is followed by 6, leaving 4 and 5
  // out. The gaps test how both ways of reading treat absent rows.
  for (size_t r = 0; r < 3000; r += r % 7 == 3 ? 3 : 1) {
    big.write(r, 0, "名" + std::to_string(r % 50));
    // The number moves through columns 1 to 5, so rows differ in width and have empty cells
    // between the name and the number.
    big.write(r, r % 5 + 1, static_cast<double>(r));
  }
  book.add_sheet("说明").write(0, 0, std::string("x"));
  book.activate(1);
  const std::string bytes = book.bytes();
  const auto whole = xlsx::read_book(bytes);
  const auto& held = whole.sheets[0].rows;
  // The cell limit counts one for each row, empty ones included, plus one for each cell, so this
  // is the exact cost of the first sheet.
  uint64_t cells = held.size();
  for (const auto& r : held) cells += r.size();

  // The least inflation read_book accepts: reading a sheet again stays within it.
  uint64_t inflated_low = 0, inflated_high = 64ull << 20;
  // Halves the range until both ends meet at the smallest accepted budget: a success lowers the
  // upper end to mid, a refusal lifts the lower end to just above it. This needs 64 MiB to be
  // enough and a larger budget never to do worse.
  while (inflated_low < inflated_high) {
    const uint64_t mid = (inflated_low + inflated_high) / 2;
    try {
      xlsx::read_book(bytes, {.max_inflated = mid});
      inflated_high = mid;
    } catch (const xlsx::ReadError&) {
      inflated_low = mid + 1;
    }
  }
  // Both limits fit with nothing to spare, so the second pass below would fail if either count
  // carried over from the first.
  xlsx::BookReader reader(bytes, {.max_inflated = inflated_low, .max_cells = cells});
  EXPECT_EQ(reader.sheet_names(), (std::vector<std::string>{"大表", "说明"}));
  EXPECT_EQ(reader.active(), 1u);
  EXPECT_EQ(reader.find("说明"), std::optional<size_t>(1));
  EXPECT_FALSE(reader.find("无"));
  for (int pass = 0; pass < 2; ++pass) {
    reader.open(0);
    xlsx::Row row;
    size_t last = 0;
    while (reader.next(row)) {
      ASSERT_GT(row.number, last);
      ASSERT_LE(row.number, held.size());
      // Row numbers start at 1 and the held rows at index 0. After row 4 the next is row 7, so
      // indexes 4 and 5 are the gap and must be empty in the whole book.
      for (size_t k = last; k + 1 < row.number; ++k) EXPECT_TRUE(held[k].empty()) << k;
      const auto& want = held[row.number - 1];
      ASSERT_EQ(row.cells.size(), want.size()) << row.number;
      for (size_t c = 0; c < want.size(); ++c) {
        EXPECT_EQ(row.cells[c].type, want[c].type);
        EXPECT_EQ(row.cells[c].text, want[c].text);
      }
      last = row.number;
    }
    EXPECT_EQ(last, held.size());
    // Asking again after the end keeps returning false rather than starting over or throwing.
    EXPECT_FALSE(reader.next(row));
  }
  // The limit that sufficed for the first sheet alone fails here, as read_book adds the second
  // sheet to the same count.
  EXPECT_THROW(xlsx::read_book(bytes, {.max_cells = cells}), xlsx::ReadError);  // both sheets count

  auto one_sheet = [](const std::string& xml) {
    return make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"a\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"},
                     {"xl/_rels/workbook.xml.rels",
                      "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"s.xml\"/></Relationships>"},
                     {"xl/s.xml", xml}});
  };
  // The third row closes while its cell is still open. The two rows before it are intact and,
  // having no number of their own, count as 1 and 2.
  const std::string damaged =
      one_sheet("<worksheet><sheetData><row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c><v>3</v></row>");
  xlsx::BookReader partial(damaged);
  partial.open(0);
  xlsx::Row row;
  ASSERT_TRUE(partial.next(row));
  EXPECT_EQ(row.cells[0].text, "1");
  ASSERT_TRUE(partial.next(row));
  EXPECT_EQ(row.number, 2u);
  EXPECT_THROW(partial.next(row), xlsx::ReadError);
  // The same bytes give nothing at all through read_book, which has to get past the damage before
  // it can return.
  EXPECT_THROW(xlsx::read_book(damaged), xlsx::ReadError);

  // The cell uses an entity declared in the part itself; the refusal must come as ReadError, not
  // as a cell reading boom.
  EXPECT_THROW(xlsx::read_book(one_sheet("<!DOCTYPE worksheet [<!ENTITY x \"boom\">]><worksheet><sheetData><row>"
                                         "<c t=\"inlineStr\"><is><t>&x;</t></is></c></row></sheetData></worksheet>")),
               xlsx::ReadError);
}

// Cells of type "d" hold ISO 8601 text: a date when it is one, else text.
TEST(Reader, IsoDateCells) {
  // Fractions of a second and the zone mark are dropped, and missing parts of the time become
  // zero. The text 202-2204-9 has the ten characters of a date with its dashes misplaced, so
  // length alone must not decide.
  struct Case {
    const char* stored;
    Cell::Type type;
    const char* text;
  } cases[] = {
      {"2024-02-29", Cell::Type::date, "2024-02-29 00:00:00"},
      {"2024-02-29T08:30:15.250Z", Cell::Type::date, "2024-02-29 08:30:15"},
      {"2024-02-29 08:30:15", Cell::Type::date, "2024-02-29 08:30:15"},
      {"2024-02-29T08:30", Cell::Type::date, "2024-02-29 08:30:00"},
      {"202-2204-9T08:30:15", Cell::Type::text, "202-2204-9T08:30:15"},
      {"2024-02-29T8", Cell::Type::text, "2024-02-29T8"},
      {"tomorrow", Cell::Type::text, "tomorrow"},
  };
  std::string row = "<row r=\"1\">";
  // The cells have no references, so they fill the row from the left and case i is found in column
  // i.
  for (const auto& c : cases) row += std::string("<c t=\"d\"><v>") + c.stored + "</v></c>";
  auto read = xlsx::read_book(make_zip(
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"a\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"s.xml\"/></Relationships>"},
       {"xl/s.xml", "<worksheet><sheetData>" + row + "</row></sheetData></worksheet>"}}));
  const auto& s = read.sheets[0];
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(s.cell(0, i), nullptr) << cases[i].stored;
    EXPECT_EQ(s.cell(0, i)->type, cases[i].type) << cases[i].stored;
    EXPECT_EQ(s.text(0, i), cases[i].text) << cases[i].stored;
  }
}
