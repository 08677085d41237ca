// The farm import's file reading (workbooks and delimited text into rows,
// all checked before any write) and the export lines and workbook.
#include <array>
#include <map>
#include <new>

#include "api/modules/farm/farm.hpp"
#include "api/modules/farm/text_table.hpp"
#include "api/schema/columns.hpp"
#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "util/text.hpp"

namespace velso::api::farm {

namespace {

// The columns read: the plot's, then the planting's of the export's lines.
enum Slot { kVillage, kGroup, kHousehold, kArea, kIdCard, kPlanter, kPlantArea, kEarly, kMiddle, kLate, kRatoon, kSlots };

// The header cell's column, -1 when it is not one the import reads.
int header_slot(std::string_view cell) {
  // Blanks inside the cell are dropped too, so a header padded with spaces still matches. A U+FEFF
  // at the start of a text file would otherwise hide the first column.
  std::string name;
  for (size_t i = 0; i < cell.size();) {
    size_t len = 0;
    if (text::is_space_at(cell, i, &len)) {
      i += len;
    } else if (cell.substr(i, 3) == "\xEF\xBB\xBF") {  // U+FEFF
      i += 3;
    } else {
      name += cell[i++];
    }
  }
  if (name == "村") return kVillage;
  if (name == "组") return kGroup;
  if (name == "户") return kHousehold;
  // The export heads this column 耕地, so its workbook can be imported again; its 已分解 and 未分解
  // columns match nothing here and are skipped.
  if (name == "耕地数量" || name == "耕地" || name == "面积") return kArea;
  if (name == "身份证" || name == "身份证号" || name == "身份证号码") return kIdCard;
  if (name == "种植人") return kPlanter;
  if (name == "种植面积") return kPlantArea;
  if (name == "早稻") return kEarly;
  if (name == "中稻") return kMiddle;
  if (name == "晚稻") return kLate;
  if (name == "再生稻") return kRatoon;
  return -1;
}

using Columns = std::array<long long, kSlots>;  // column of each slot, -1 when absent

void require_columns(const Columns& cols) {
  // Indexed by slot, so the names must keep the order of the first four values of Slot.
  const char* names[] = {"村", "组", "户", "耕地数量"};
  for (int s = kVillage; s <= kArea; ++s)
    if (cols[s] < 0)
      fail(400, std::string("表头需包含：村、组、户、耕地数量（当前缺少「") + names[s] + "」）；身份证可选");
}

bool id_card_form(const std::string& id) {
  // Only the form is tested: 15 digits, or 17 digits followed by a digit or X. The check character
  // is not calculated.
  if (id.size() == 15) return text::is_ascii_digits(id);
  if (id.size() != 18) return false;
  const char last = id.back();
  return text::is_ascii_digits(std::string_view(id).substr(0, 17)) &&
         ((last >= '0' && last <= '9') || last == 'X' || last == 'x');
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (text::is_space_at(s, i, &len))
      i += len;
    else
      out += s[i++];
  }
  return out;
}

// The cells of one data row by slot.
struct RawRow {
  std::array<std::string, kSlots> v;
  bool id_inexact = false;  // a number that lost digits in the workbook
};

// Both file readers feed their rows through here in file order, then call take once for the
// result. Any fault throws, so a caller gets either the complete list or nothing.
class RowCollector {
 public:
  // Adds the row unless all its cells are empty.
  void add(RawRow& raw) {
    for (auto& cell : raw.v) cell = text::strip(cell);
    raw.v[kIdCard] = without_blanks(raw.v[kIdCard]);
    // Only the cells of known columns are looked at, so a row filled solely in other columns also
    // counts as empty.
    bool empty = true;
    for (const auto& cell : raw.v) empty = empty && cell.empty();
    if (empty) return;
    const std::string& household = raw.v[kHousehold];
    if (household.empty()) fail(400, "存在缺少「户」的行");
    // An empty land cell reads as 0 and is accepted; only unreadable or negative text is refused.
    const auto area = parse_area(raw.v[kArea]);
    if (!area || *area < 0) fail(400, "户「" + household + "」耕地数量无效");
    static const schema::Column& land = schema::column("farm_plots", "land_area");
    if (!schema::fits(land, *area)) fail(400, "户「" + household + "」" + std::string(land.label) + "超出范围");
    std::string& id = raw.v[kIdCard];
    // An inexact number may still show 18 digits and pass id_card_form, so the flag has to be
    // tested as well.
    if (!id.empty() && (raw.id_inexact || !id_card_form(id))) fail(400, "户「" + household + "」身份证格式无效");
    if (rows_.size() >= kMaxImportRows) fail(400, "文件数据行超过 100000 行，请拆分后再导入");
    // Texts are cut to length rather than refused. The key is built from the cut values, so it
    // matches what the row itself carries.
    ImportRow row{text::utf8_prefix(raw.v[kVillage], 64), text::utf8_prefix(raw.v[kGroup], 64),
                  text::utf8_prefix(household, 120), text::to_upper_ascii(id), *area, planting_of(raw)};
    const std::string key = key_of(row);
    const ImportRow* before = rows_.empty() ? nullptr : &rows_.back();
    // A row continues the plot only if it directly follows a planting line with the same key, id
    // card and land. Three lines of one plot with three planters give false, true, true.
    row.continues = row.planting && before && before->planting && key_of(*before) == key &&
                    before->id_card == row.id_card && before->land_area == row.land_area;
    if (!row.continues) {
      // Another listing of the key: the planting lines of the one before are not the plot's.
      for (size_t i : listing_[key]) rows_[i].listed_again = true;
      listing_[key].clear();
      planted_[key] = 0;
    }
    if (row.planting) {
      planted_[key] += row.planting->area;
      // The size before the push is the index this row is about to get, so this must stay ahead of
      // the push_back below.
      listing_[key].push_back(rows_.size());
    }
    // Set for lines without a planting too, so the last land given for the key is the one checked
    // in take.
    land_[key] = row.land_area;
    rows_.push_back(std::move(row));
  }
  // The rows, once every plot's planting lines are checked against its land
  // (of the plot's last listing, which the import stores).
  std::vector<ImportRow> take() {
    // Can only run after the last row, as a later listing may replace the sum or the land.
    // Plantings of 3 and 2 on land 4 are refused. The message takes the household from behind the
    // key's last separator.
    for (const auto& [key, planted] : planted_)
      if (planted > land_[key] + kTolerance)
        fail(400, "户「" + key.substr(key.rfind('\x1f') + 1) + "」种植面积合计超过耕地数量");
    // Moves the rows out, so the collector is not to be used afterwards.
    return std::move(rows_);
  }

 private:
  static std::string key_of(const ImportRow& r) { return plot_key(r.village, r.group_name, r.household); }
  // The planting of an export's line: a planter, or an area of a planting;
  // nothing for a line of the plot alone. Its faults stop the import.
  static std::optional<PlantingValues> planting_of(const RawRow& raw) {
    bool any = !raw.v[kPlanter].empty();
    double areas[5] = {};
    static const char* const columns[] = {"area", "early_rice", "middle_rice", "late_rice", "ratoon_rice"};
    // The loop relies on the slots from kPlantArea to kRatoon standing in the same order as
    // columns above.
    for (int s = kPlantArea; s <= kRatoon; ++s) {
      const auto a = parse_area(raw.v[s]);
      if (!a || *a < 0) fail(400, "户「" + raw.v[kHousehold] + "」种植面积无效");
      const schema::Column& column = schema::column("farm_plantings", columns[s - kPlantArea]);
      if (!schema::fits(column, *a)) fail(400, "户「" + raw.v[kHousehold] + "」" + std::string(column.label) + "超出范围");
      areas[s - kPlantArea] = *a;
      // A non-zero area makes the line a planting even without a planter; planting_fault then
      // refuses it for the missing name. A planter with no area is refused as well.
      any = any || *a != 0;
    }
    if (!any) return std::nullopt;
    PlantingValues v{text::utf8_prefix(raw.v[kPlanter], 120), areas[0], {areas[1], areas[2], areas[3], areas[4]}, ""};
    if (auto fault = planting_fault(v, true))
      fail(400, "户「" + raw.v[kHousehold] + "」种植人「" + v.planter_name + "」：" + *fault);
    return v;
  }

  std::vector<ImportRow> rows_;
  // Both are kept per plot_key; planted_ covers only the planting lines of the last listing.
  std::map<std::string, double> planted_, land_;
  std::map<std::string, std::vector<size_t>> listing_;  // key → the planting lines of its last listing
};

std::vector<ImportRow> read_workbook(std::string_view bytes) {
  const xlsx::Book book = xlsx::read_book(bytes);
  if (book.sheets.empty() || book.active >= book.sheets.size()) fail(400, "文件为空");
  const xlsx::Sheet& sheet = book.sheets[book.active];
  if (sheet.rows.empty()) fail(400, "文件为空");
  Columns cols;
  // The array starts uninitialised, and -1 is what marks a column as absent.
  cols.fill(-1);
  // The first row is the header. If two columns carry the same header, the later one is used.
  for (size_t c = 0; c < sheet.rows[0].size(); ++c)
    if (int slot = header_slot(sheet.rows[0][c].text); slot >= 0) cols[slot] = static_cast<long long>(c);
  require_columns(cols);
  RowCollector out;
  for (size_t r = 1; r < sheet.rows.size(); ++r) {
    RawRow raw;
    for (int s = 0; s < kSlots; ++s) {
      // A column that is absent or a cell that is not there leaves the slot empty, so optional
      // columns need no special handling.
      const xlsx::Cell* cell = cols[s] < 0 ? nullptr : sheet.cell(r, static_cast<size_t>(cols[s]));
      if (!cell) continue;
      raw.v[s] = cell->text;
      if (s == kIdCard && cell->type == xlsx::Cell::Type::number && !cell->exact) raw.id_inexact = true;
    }
    out.add(raw);
  }
  return out.take();
}

std::vector<ImportRow> read_text(std::string_view bytes) {
  const std::optional<std::string> text = decode_upload_text(bytes);
  if (!text) fail(400, "无法识别文件编码");
  CsvReader reader(*text, guess_delimiter(*text));
  Columns cols;
  cols.fill(-1);
  // The first callback chooses the columns to deliver. The header needs them all, since which ones
  // matter is only known after reading it.
  const bool any = reader.next([](size_t) { return true; }, [&](size_t col, std::string&& cell) {
    if (int slot = header_slot(cell); slot >= 0) cols[slot] = static_cast<long long>(col);
  });
  if (!any) fail(400, "文件为空");
  require_columns(cols);
  auto slot_of = [&](size_t col) {
    for (int s = 0; s < kSlots; ++s)
      if (cols[s] == static_cast<long long>(col)) return s;
    return -1;
  };
  RowCollector out;
  RawRow raw;
  // The cell callback uses slot_of as an array index, so it depends on the first callback keeping
  // out columns without a slot, for which slot_of gives -1.
  while (reader.next([&](size_t col) { return slot_of(col) >= 0; },
                     [&](size_t col, std::string&& cell) { raw.v[slot_of(col)] = std::move(cell); })) {
    out.add(raw);
    // Starts from empty cells again, or a shorter row would keep values of the row before.
    raw = RawRow{};
  }
  return out.take();
}

std::string lower_name(std::string_view file_name) { return text::to_lower_ascii(text::strip(file_name)); }

}  // namespace

// The control character between the parts keeps keys apart that would otherwise read the same,
// such as "1" with "23" and "12" with "3".
std::string plot_key(const std::string& village, const std::string& group, const std::string& household) {
  return village + '\x1f' + group + '\x1f' + household;
}

std::vector<ImportRow> read_import(std::string_view file_name, std::string_view bytes) {
  // Emptiness and size are tested before any parsing, so an oversized file costs no decoding.
  if (bytes.empty()) fail(400, "文件为空");
  if (bytes.size() > kMaxImportBytes) fail(400, "文件超过 20 MiB，请拆分后再导入");
  const std::string name = lower_name(file_name);
  try {
    // Only the file name decides: whatever does not end in .xlsx or .xlsm is read as delimited
    // text.
    if (text::ends_with(name, ".xlsx") || text::ends_with(name, ".xlsm")) return read_workbook(bytes);
    return read_text(bytes);
  } catch (const HttpError&) {
    // These already carry their own status and message, so they pass through without the prefix
    // added below.
    throw;
  } catch (const std::bad_alloc&) {
    fail(400, "解析失败：文件过大");
  } catch (const std::exception& e) {
    fail(400, std::string("解析失败：") + e.what());
  }
}

// A plot without plantings still gets one line, with a null planting. The lines point into plots,
// which must outlive them and stay unchanged.
std::vector<ExportLine> export_lines(const std::vector<Plot>& plots) {
  std::vector<ExportLine> lines;
  for (const Plot& p : plots) {
    if (p.plantings.empty()) lines.push_back({&p, nullptr});
    for (const Planting& pl : p.plantings) lines.push_back({&p, &pl});
  }
  return lines;
}

namespace {

struct LineFigures {
  double land, split, left, plant;
  Crops crops;
  std::string planter;
};

// Land, split and left belong to the whole plot and repeat on each of its lines; only planter,
// plant area and crops differ. Adding up the land column of a split plot would count its land more
// than once.
LineFigures figures_of(const ExportLine& l) {
  const double split = planted_sum(*l.plot);
  LineFigures f{l.plot->land_area, split, std::max(0.0, l.plot->land_area - split), 0, {}, ""};
  if (l.planting) {
    f.plant = l.planting->v.area;
    f.crops = l.planting->v.crops;
    f.planter = l.planting->v.planter_name;
  }
  return f;
}

}  // namespace

// The areas stay numbers here, while the workbook writes them as text through area_text.
json export_item(const ExportLine& l, bool plain) {
  const LineFigures f = figures_of(l);
  return {{"village", l.plot->village},
          {"group_name", l.plot->group_name},
          {"household", l.plot->household},
          {"id_card", Services::mask_id_card(l.plot->id_card, plain)},
          {"land_area", f.land},
          {"split_area", f.split},
          {"left_area", f.left},
          {"planter_name", f.planter},
          {"plant_area", f.plant},
          {"early_rice", f.crops.early},
          {"middle_rice", f.crops.middle},
          {"late_rice", f.crops.late},
          {"ratoon_rice", f.crops.ratoon}};
}

std::string export_workbook(const std::vector<Plot>& plots, bool plain) {
  // The workbook is opened for rows in order, so they are written with a rising row number, the
  // header first.
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& sheet = book.add_sheet("种田补贴明细");
  sheet.write_row(0, {"村", "组", "户", "身份证", "耕地", "已分解", "未分解", "种植人", "种植面积", "早稻", "中稻", "晚稻", "再生稻"},
                  true);
  // Column 3 is the id card. Kept as text, it is not turned into a number, which would lose digits
  // on an 18-digit value.
  sheet.text_columns({3});
  size_t row = 1;
  for (const ExportLine& l : export_lines(plots)) {
    const LineFigures f = figures_of(l);
    // The cells are placed by position and must follow the header row above; a new column has to
    // be added in both places, and the widths below shift with it.
    sheet.write_row(row++, {l.plot->village, l.plot->group_name, l.plot->household,
                            Services::mask_id_card(l.plot->id_card, plain), area_text(f.land), area_text(f.split),
                            area_text(f.left), f.planter, area_text(f.plant), area_text(f.crops.early),
                            area_text(f.crops.middle), area_text(f.crops.late), area_text(f.crops.ratoon)});
  }
  sheet.set_width(0, 1, 10);
  sheet.set_width(2, 2, 12);
  sheet.set_width(3, 3, 22);
  sheet.set_width(4, 6, 10);
  sheet.set_width(7, 7, 12);
  sheet.set_width(8, 12, 10);
  return book.bytes();
}

}  // namespace velso::api::farm
