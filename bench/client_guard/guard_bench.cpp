// The window guard's work at a client start (the web-view host test, the
// private slot folder, the first free slot taken and, as at the end of the
// run, given back) and the export age filter of a 20,000-row residents
// workbook shaped as the server writes it (peak RSS reported).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QStringList>

#include "api/xlsx/writer.hpp"
#include "extensions/export_age/export_age_rules.hpp"
#include "extensions/window_guard/window_guard.hpp"

namespace {

namespace guard = velso::ext::guard;
namespace ea = velso::ext::export_age;
namespace xlsx = velso::xlsx;

// Times what one start does: the host test on the arguments, the folder lookup and taking a slot,
// with the release included.
void BM_GuardStart(benchmark::State& state) {
  std::string tmpl = "/tmp/velso-guard-bench.XXXXXX";
  // mkdtemp fills in the X's inside tmpl's own buffer and setenv copies the result. The new
  // directory keeps the run apart from the user's real runtime folder.
  setenv("XDG_RUNTIME_DIR", mkdtemp(tmpl.data()), 1);
  const QStringList args = {"velso"};
  for (auto _ : state) {
    bool host = guard::is_webview_host(args);
    // Declared inside the loop, so its destructor runs in each timed pass and the next pass does
    // not start with the slot still held by this one.
    guard::HeldSlot slot;
    guard::SlotResult r = guard::take_free_slot(guard::slot_folder(), slot);
    // Without this the compiler could drop the host test, whose result nothing else uses.
    benchmark::DoNotOptimize(host);
    if (r != guard::SlotResult::held) state.SkipWithError("no slot");
  }
}
BENCHMARK(BM_GuardStart)->Unit(benchmark::kMillisecond);

// Residents over every age from 0 to 99, with the export's 23 columns.
std::string residents_workbook(size_t rows) {
  // in_order fits the way the sheet is filled, from the top down: row 0 title, row 1 header, data
  // from row 2, watermark last.
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& s = book.add_sheet("residents");
  const std::vector<std::string> header = {"编号", "村民小组", "户号", "户主", "姓名", "与户主关系", "年龄",
                                           "身份证号", "手机号", "性别", "出生日期", "民族", "学历", "身份信息",
                                           "务工信息", "户籍户ID", "在世状态", "户口状态", "去世日期", "去世原因",
                                           "房屋地址", "专项身份", "备注"};
  s.merge(0, 0, header.size() - 1, "岚禾系统导出 · 操作人：admin · 模块：residents");
  std::vector<xlsx::Value> h(header.begin(), header.end());
  s.write_row(1, h, true);
  for (size_t i = 0; i < rows; ++i) {
    // Each age comes up once in 100 rows, so 200 times in 20,000. Row i = 65 is aged 65, born
    // 1961, in household H16 with the id 17, since four rows in a row share i / 4.
    const int age = int(i % 100);
    // Born on 1 January, so on the filter's date of 2026-06-15 the birthday has passed and the age
    // column agrees with the birth date.
    const int year = 2026 - age;
    // 18 characters and the terminator: 6 + 4 + 4 + 3 + 1. For i = 65 the text is
    // 430101196101010655.
    char id[19];
    std::snprintf(id, sizeof id, "430101%04d0101%03d%d", year, int(i % 1000), int(i % 10));
    s.write_row(i + 2, {double(i + 1), std::string("一组"), std::string("H") + std::to_string(i / 4),
                        std::string("户主") + std::to_string(i / 4), std::string("居民") + std::to_string(i),
                        std::string("子"), double(age), std::string(id), std::string("13800000000"),
                        std::string(i % 2 ? "男" : "女"), std::to_string(year) + "-01-01", std::string("汉族"),
                        std::string("初中"), std::string(""), std::string("务农"), double(i / 4 + 1),
                        std::string("在世"), std::string("正常"), std::string(""), std::string(""),
                        std::string("一组 12 号"), std::string(""), std::string("")});
  }
  // The last resident stands in row rows + 1, so one row stays empty before the watermark: for
  // 20,000 rows, 20,002 is empty and 20,003 holds the text.
  s.write(rows + 3, 0, std::string("【水印】导出人 admin / 2026-06-15 10:00:00 / 仅限岚禾内部使用 请勿外传"));
  auto& info = book.add_sheet("导出信息");
  info.write_row(0, {std::string("记录数"), double(rows)});
  info.write_row(1, {std::string("年龄下限"), std::string("")});
  info.write_row(2, {std::string("年龄上限"), std::string("")});
  return book.bytes();
}

void BM_ExportAgeFilter20k(benchmark::State& state) {
  // Static, so the workbook is built once however often the library calls this function, and
  // outside the timed loop.
  static const std::string bytes = residents_workbook(20000);
  ea::AgeBounds b;
  // Ages 60 to 99 are 40 of every 100 rows, 8,000 of the 20,000, a figure to hold the kept counter
  // against.
  b.lo = 60;
  long long kept = 0;
  for (auto _ : state) kept = ea::filter_workbook(bytes, b, {2026, 6, 15}).kept;
  // ru_maxrss is the high-water mark of the whole process in kilobytes on Linux, so building the
  // workbook counts towards it as well as filtering.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["kept"] = double(kept);
  state.counters["input_MB"] = double(bytes.size()) / (1 << 20);
  state.counters["peak_RSS_MB"] = double(ru.ru_maxrss) / 1024;
}
// The fixed count of 5 keeps the library from choosing its own number of passes.
BENCHMARK(BM_ExportAgeFilter20k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Takes the library's own flags out of argc and argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
