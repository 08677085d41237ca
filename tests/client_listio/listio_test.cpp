// List export, compare-then-replace import and print against a real
// in-process server: the residents export dialog's age rules and file
// names, downloads written only when whole, the import flow through the
// UI services (one read of the chosen file), the error list of a replace,
// the viewer's refusal, and the printed page read back from its file.
#include <QtTest>

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/files.hpp"
#include "api/xlsx/writer.hpp"
#include "client/core/theme.hpp"
#include "client/listio/listio_rules.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/style.hpp"
#include "platform/private_temp.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"

namespace vc = velso::client;
namespace vl = velso::client::listio;
namespace vt = velso::testing;
namespace fs = std::filesystem;
using velso::json;

// The downloads an access object sent, by route and parameters.
struct Sent {
  // The recording wrapper appends under this lock and last() copies under it, so a download on
  // another thread cannot move the vector during the read.
  std::mutex mu;
  std::vector<std::pair<std::string, vc::Params>> calls;
  // Returns a copy, so the caller keeps no reference into the guarded vector. Before any download
  // it is empty, and param() then finds nothing in it.
  vc::Params last() {
    std::lock_guard lk(mu);
    return calls.empty() ? vc::Params{} : calls.back().second;
  }
};
namespace {

const char* kAdmin = "admin-pass-1";
const char* kPassword = "viewer-pass-1";

using Rows = std::vector<std::vector<velso::xlsx::Value>>;
// Builds a workbook with one sheet and returns its bytes for write_file(). Row r of the argument
// becomes row r of the sheet, counted from 0, so headings go in the first vector.
std::string book_of(const Rows& rows) {
  velso::xlsx::Workbook b;
  auto& s = b.add_sheet("对比导入");
  for (size_t r = 0; r < rows.size(); ++r) s.write_row(r, rows[r]);
  return b.bytes();
}
// Makes a text cell. Numbers are passed as they are where a test needs a numeric cell, as in the
// refused ID-card rows.
velso::xlsx::Value t(const char* s) { return std::string(s); }

// Takes the first match. nullopt means the key was not sent, which the tests must tell apart from
// a key sent with an empty value.
std::optional<std::string> param(const vc::Params& p, const std::string& key) {
  for (const auto& [k, v] : p)
    if (k == key) return v;
  return std::nullopt;
}

// Recording services that run a step when the replace is asked for.
class AskingUi : public vt::RecordingUi {
 public:
  // Runs after the comparison has been shown as a question but before the answer is returned, the
  // one moment between compare and replace that a test can step into. Left empty, the class only
  // records.
  std::function<void()> on_ask;
  bool ask_no_default(QWidget* w, const QString& t, const QString& x) override {
    if (on_ask) on_ask();
    return RecordingUi::ask_no_default(w, t, x);
  }
};

// Reads the page behind a file URL handed to the opener. An unreadable file gives an empty string,
// on which the first search for expected text fails.
std::string read_back(const QString& url) {
  auto data = velso::files::read_file(velso::files::to_path(QUrl(url).toLocalFile().toStdString()));
  return data ? *data : std::string();
}

}  // namespace

// The server and its rows are shared by the whole run, while init() gives each test, and each data
// row, a new page and a new download record. QtTest runs the slots in the order declared here, so
// the replace of the houses comes after the test that exports them by name.
class ListioTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  // QtTest pairs this with the slot of the same name without "_data" and runs that slot once per
  // row, with init() and cleanup() around each.
  void resident_export_dialog_data();
  void resident_export_dialog();
  void list_export_and_failed_download();
  void compare_then_replace_sends_one_read();
  void compare_lists_first_15_refused_rows();
  void import_texts();
  void viewer_refused_without_request();
  void print_escapes_and_separates_households();
  void print_of_list_never_loaded();

 private:
  void wait_box(vt::RecordingUi& ui, const QString& title);
  std::string write_file(const QString& name, const std::string& bytes);

  vt::RecordFixture fx_;
  // The page's shared operations as they were at the start. cleanup() puts them back, so a change
  // made during one test does not reach the next.
  vc::MainPageOps saved_ops_;
  std::unique_ptr<vc::MainPage> page_;
  QTemporaryDir dir_;
  // Shared with the wrapper installed in init(), which holds its own copy. A download that ends
  // late still has a record to write to after the next test has replaced this pointer.
  std::shared_ptr<Sent> sent_;
  // Id of the one seeded house, to which household H1 is linked. The replace test reads its room
  // number back and expects that link to be counted.
  long long house_ = 0;
};

void ListioTest::initTestCase() {
  // Ages depend on today's date, so the clock is fixed. On 2026-06-15 the resident born 1940-03-01
  // is 86 and the one born 1980-01-01 is 46, whatever day the tests run.
  velso::clock::set_fixed_local("2026-06-15 10:00:00");
  fx_.start();
  vc::apply_theme_to(vc::C, "yinxin");
  vc::apply_client_look(*qApp);
  saved_ops_ = vc::MainPage::ops();
  fx_.srv->add_user("viewer1", kPassword, "viewer");
  house_ = fx_.insert("houses", {{"building", "1栋"}, {"unit", "1"}, {"room_no", "101"}, {"address", "村东"}});
  // Two households with one resident each give the printed page exactly one place for a separating
  // row. H1 alone has a house, which makes the replace warning say 1 household.
  long long a = fx_.insert("households", {{"household_no", "H1"}, {"head_name", "张三"}, {"house_id", house_}});
  long long b = fx_.insert("households", {{"household_no", "H2"}, {"head_name", "王五"}});
  // The name carries the five characters HTML escaping must handle: less-than, greater-than,
  // double quote, ampersand and single quote.
  fx_.insert("residents", {{"household_id", a}, {"name", "<b>\"张\"&'三'</b>"}, {"relation", "户主"},
                           {"birth_date", "1940-03-01"}});
  fx_.insert("residents", {{"household_id", b}, {"name", "王五"}, {"relation", "户主"}, {"birth_date", "1980-01-01"}});
}

// The recorder belongs to the fixture and outlives each test, so its lists are emptied here. The
// default answers are yes to a question and cancel to a three-way choice; a test that wants an
// import must change the latter.
void ListioTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.save_suggested.clear();
  fx_.ui.file_dialogs.clear();
  fx_.ui.opened.clear();
  fx_.ui.answer = true;
  fx_.ui.three_way = vc::UiServices::Answer::cancel;
  page_ = fx_.open("admin", kAdmin);
  sent_ = std::make_shared<Sent>();
  // A local copy for the lambda to capture by value, so that the wrapper depends on the record and
  // not on this object's member.
  auto sent = sent_;
  // Must follow open(), since it wraps the Api that open() made last. The wrapper notes route and
  // parameters and then passes the call on, so downloads still reach the server.
  fx_.last_api().wrap_get_bytes([sent](vc::Api::GetBytesOp inner) -> vc::Api::GetBytesOp {
    return [sent, inner](const std::string& path, const vc::Params& params) {
      {
        // The inner braces release the lock before the download starts, so last() is not held up
        // for as long as the server takes.
        std::lock_guard lk(sent->mu);
        sent->calls.emplace_back(path, params);
      }
      return inner(path, params);
    };
  });
}

void ListioTest::cleanup() {
  // Dialogs go before the page they were opened from, and the operations are restored once the
  // page is gone.
  vt::close_dialogs();
  page_.reset();
  vc::MainPage::ops() = saved_ops_;
}

void ListioTest::cleanupTestCase() {
  // Lets requests still under way finish before the server they talk to is destroyed.
  QTest::qWait(200);
  velso::clock::clear_fixed();
  fx_.srv.reset();
}

// Polls for a recorded box by title for up to 10 seconds. The QTRY macro runs the event loop
// meanwhile, which lets results delivered through it arrive.
void ListioTest::wait_box(vt::RecordingUi& ui, const QString& title) {
  QTRY_VERIFY_WITH_TIMEOUT(ui.find(title) != nullptr, 10000);
}

// Writes into the directory shared by the tests and returns the full path. A name used before is
// overwritten, which is how the replace test changes the chosen file's content.
std::string ListioTest::write_file(const QString& name, const std::string& bytes) {
  std::string path = dir_.filePath(name).toStdString();
  velso::files::write_atomic(velso::files::to_path(path), bytes);
  return path;
}

void ListioTest::resident_export_dialog_data() {
  QTest::addColumn<QString>("lo");
  QTest::addColumn<QString>("hi");
  QTest::addColumn<QString>("rule");
  QTest::addColumn<QString>("file");  // the proposed name, or the warning
  QTest::addColumn<QString>("age_min");  // "-": not sent
  QTest::addColumn<QString>("age_max");
  QTest::addColumn<QString>("age_mode");
  QTest::newRow("80, no upper, full years") << "80" << "" << "足月（满周岁）" << "居民_80岁及以上_足月.xlsx" << "80" << "-"
                                            << "full";
  // The blanks around 60 and 70 are part of the case: both the proposed name and the sent bounds
  // must come out trimmed.
  QTest::newRow("range by year") << " 60" << "70 " << "按年份" << "居民_60~70岁_按年份.xlsx" << "60" << "70" << "year";
  QTest::newRow("no bounds") << "" << "" << "足月（满周岁）" << "居民_全部年龄_足月.xlsx" << "-" << "-" << "full";
  // In the two refused rows the last three columns stay empty, because the test returns after the
  // warning and never compares them.
  QTest::newRow("upper 8a refused") << "" << "8a" << "按年份" << "年龄上限请填数字" << "" << "" << "";
  QTest::newRow("lower -1 refused") << "-1" << "" << "按年份" << "年龄下限请填数字" << "" << "" << "";
}

void ListioTest::resident_export_dialog() {
  QFETCH(QString, lo);
  QFETCH(QString, hi);
  QFETCH(QString, rule);
  QFETCH(QString, file);
  QFETCH(QString, age_min);
  QFETCH(QString, age_max);
  QFETCH(QString, age_mode);

  // Bounds stored by a counter fill the entries; an emptied one is not sent.
  vc::ListPage* lp = vt::shown_list(*page_, "residents");
  QVERIFY(lp);
  lp->set_filters({{"age_min", "55"}, {"age_max", "90"}});
  // The status chosen on the list must carry over to the dialog and from there into the request,
  // so it is checked at both places.
  qobject_cast<QComboBox*>(lp->filter_widget("life_status"))->setCurrentText(QStringLiteral("全部"));
  lp->button("export_kind")->click();
  QDialog* d = vt::open_dialog(QStringLiteral("居民条件导出"));
  QVERIFY(d);
  auto* min_e = d->findChild<QLineEdit*>("entry_age_min");
  auto* max_e = d->findChild<QLineEdit*>("entry_age_max");
  QCOMPARE(min_e->text(), QStringLiteral("55"));
  QCOMPARE(max_e->text(), QStringLiteral("90"));
  auto* status = d->findChild<QComboBox*>("life_status_choice");
  QCOMPARE(status->currentText(), QStringLiteral("全部"));
  QCOMPARE(d->findChild<QComboBox*>("age_rule_choice")->currentText(), QStringLiteral("足月（满周岁）"));
  min_e->setText(lo);
  max_e->setText(hi);
  d->findChild<QComboBox*>("age_rule_choice")->setCurrentText(rule);

  // The counter lives across data rows, so each export gets its own target: residents_1,
  // residents_2 and so on. The names have no suffix, so the exporter has to add .xlsx itself.
  static int run = 0;
  const std::string out = dir_.filePath(QStringLiteral("residents_%1").arg(++run)).toStdString();
  fx_.ui.file_to_save = QString::fromStdString(out);
  QTRY_VERIFY(vt::button_in(d, QStringLiteral("选择保存位置并导出")));
  vt::button_in(d, QStringLiteral("选择保存位置并导出"))->click();
  // The rows with a bad bound are recognised by the ending of their warning. A refusal must come
  // before the save dialog and leave the export dialog open for correction.
  if (file.endsWith(QStringLiteral("请填数字"))) {
    QVERIFY(fx_.ui.has(QStringLiteral("提示"), file));
    QVERIFY(fx_.ui.save_suggested.empty());
    QVERIFY(d->isVisible());
    return;
  }
  QCOMPARE(fx_.ui.save_suggested.back(), file);
  wait_box(fx_.ui, QStringLiteral("完成"));
  QCOMPARE(fx_.ui.find(QStringLiteral("完成"))->text, QStringLiteral("已导出到\n") + QString::fromStdString(out + ".xlsx"));
  QVERIFY(!vt::open_dialog(QStringLiteral("居民条件导出")));
  auto bytes = velso::files::read_file(out + ".xlsx");
  // An xlsx file is a zip archive, and those begin with the letters PK. This tells a real workbook
  // from, say, an error reply saved under its name.
  QVERIFY(bytes && bytes->rfind("PK", 0) == 0);

  vc::Params p = sent_->last();
  QCOMPARE(sent_->calls.back().first, std::string("/api/export/residents"));
  // Turns a parameter that was not sent into "-", the mark used in the data columns. An empty
  // value stays empty and would fail the comparison.
  auto opt = [](const std::optional<std::string>& v) { return v ? QString::fromStdString(*v) : QStringLiteral("-"); };
  QCOMPARE(opt(param(p, "age_min")), age_min);
  QCOMPARE(opt(param(p, "age_max")), age_max);
  QCOMPARE(opt(param(p, "age_mode")), age_mode);
  QCOMPARE(opt(param(p, "life_status")), QStringLiteral("全部"));
  QCOMPARE(opt(param(p, "page")), QStringLiteral("1"));
  QCOMPARE(opt(param(p, "page_size")), QStringLiteral("5000"));
  // Counts the entries named life_status or age_min. With a lower bound of 80 that makes 2 and
  // with no bounds 1; a key left over from the list's stored filters would raise the count.
  int lives = 0;
  for (const auto& kv : p) lives += kv.first == "life_status" || kv.first == "age_min";
  QCOMPARE(lives, age_min == "-" ? 1 : 2);  // each key once
}

void ListioTest::list_export_and_failed_download() {
  vc::ListPage* lp = vt::shown_list(*page_, "houses");
  QVERIFY(lp);
  // The search text is set without loading the list, yet the export must send it as q.
  lp->q_entry()->setText(QStringLiteral("1栋"));
  const std::string good = dir_.filePath("houses.xlsx").toStdString();
  fx_.ui.file_to_save = QString::fromStdString(good);
  lp->button("export_kind")->click();
  QCOMPARE(fx_.ui.save_suggested.back(), QStringLiteral("houses.xlsx"));
  wait_box(fx_.ui, QStringLiteral("完成"));
  QVERIFY(velso::files::read_file(good).has_value());
  QCOMPARE(param(sent_->last(), "q").value_or(""), std::string("1栋"));

  // The server refuses the download: no file, nothing left beside it.
  QTemporaryDir empty;
  // A directory of its own, because dir_ already holds files from other tests and could not show
  // that a failed download left nothing behind.
  const std::string bad = empty.filePath("pets.xlsx").toStdString();
  fx_.ui.file_to_save = QString::fromStdString(bad);
  // Called on the page directly with a kind that the server refuses to export, so the refusal
  // comes from the server and its text reaches the box.
  page_->export_kind("pets");
  wait_box(fx_.ui, QStringLiteral("导出失败"));
  QCOMPARE(fx_.ui.find(QStringLiteral("导出失败"))->text, QStringLiteral("不支持导出该模块"));
  QVERIFY(fs::is_empty(empty.path().toStdString()));

  // Cancelling the dialog downloads nothing.
  const size_t calls = sent_->calls.size();
  // An empty path stands for a cancelled save dialog. The short wait below gives a wrongly started
  // download time to show up in the count.
  fx_.ui.file_to_save.clear();
  lp->button("export_kind")->click();
  QTest::qWait(50);
  QCOMPARE(sent_->calls.size(), calls);
}

void ListioTest::compare_then_replace_sends_one_read() {
  // Declared before the page that keeps its address, so it is destroyed after it.
  AskingUi ui;
  vc::Api& api = fx_.last_api();
  // This page is built by hand to use AskingUi, so the test logs in itself to get the user object
  // the page needs.
  json me = api.post("/api/login", json{{"username", "admin"}, {"password", kAdmin}});
  vc::MainPage m(nullptr, me["user"], api, &ui);
  m.resize(1280, 780);
  m.show();
  vc::ListPage* lp = vt::shown_list(m, "houses");
  QVERIFY(lp);

  // Template first.
  ui.three_way = vc::UiServices::Answer::yes;
  const std::string tpl = dir_.filePath("tpl.xlsx").toStdString();
  ui.file_to_save = QString::fromStdString(tpl);
  lp->button("compare_import_kind")->click();
  QCOMPARE(ui.boxes.front().text, QString::fromStdString(vl::import_intro("房屋")));
  QCOMPARE(ui.save_suggested.back(), QStringLiteral("compare_template_houses.xlsx"));
  wait_box(ui, QStringLiteral("完成"));
  QVERIFY(ui.find(QStringLiteral("完成"))->text.startsWith(QStringLiteral("模板已保存：\n") + QString::fromStdString(tpl)));
  QVERIFY(velso::files::read_file(tpl).has_value());

  // The file changes on disk while the comparison is shown: the replace
  // still sends what was compared.
  const std::string room = fx_.rows("SELECT room_no FROM houses WHERE id=%s", {house_})[0]["room_no"];
  // The first data row repeats the stored house's building, unit and room with another address.
  // The expected summary counts it as an addition and a deletion, not as a change: 2 added, 0
  // changed, 1 deleted.
  const std::string path = write_file("houses_in.xlsx", book_of({{t("楼栋"), t("单元"), t("门牌"), t("地址")},
                                                                  {t("1栋"), t("1"), room, t("村西")},
                                                                  {t("2栋"), t("1"), t("201"), t("河边")}}));
  ui.boxes.clear();
  ui.three_way = vc::UiServices::Answer::no;
  ui.file_to_open = QString::fromStdString(path);
  ui.answer = true;
  // The swap happens when the replace is asked for. If the import read the file again after the
  // yes, it would meet bytes that are no workbook and the completion box would not come.
  ui.on_ask = [path] { velso::files::write_atomic(path, "not a workbook"); };
  lp->button("compare_import_kind")->click();
  wait_box(ui, QStringLiteral("导入完成"));
  QCOMPARE(ui.find(QStringLiteral("确认全量替换"))->text,
           QStringLiteral("「房屋」对比结果\n文件 2 行 / 库中 1 行\n新增 2 · 变更 0 · 删除 1 · 不变 0\n\n"
                          "确认后将删除系统内「房屋」全部原数据，再写入文件中的新数据；并同步居民待遇履历。\n"
                          "文件中没有的 1 条原数据将被删除。\n"
                          "同时将解除 1 户户籍户与房屋的关联（房屋将换用新编号）。\n\n"
                          "是否立即清空原数据并导入？"));
  QCOMPARE(ui.find(QStringLiteral("确认全量替换"))->kind, QStringLiteral("ask_no_default"));  // "否" is the default
  QCOMPARE(ui.find(QStringLiteral("导入完成"))->text, QStringLiteral("已删除 1 条，写入 2 条"));
  // The list reloads after the import without a click, so the test waits for its two new rows.
  QTRY_COMPARE_WITH_TIMEOUT(lp->last_items().size(), size_t(2), 5000);

  json houses = api.get("/api/houses", {{"q", ""}, {"page_size", "50"}});
  QCOMPARE(houses["total"].get<long long>(), 2LL);
  QStringList addresses;
  for (const auto& h : houses["items"]) addresses << QString::fromStdString(h.value("address", ""));
  // Sorted so that the check does not depend on the order in which the server lists the houses.
  addresses.sort();
  QCOMPARE(addresses, (QStringList{QStringLiteral("村西"), QStringLiteral("河边")}));

  // Answering no to the replace writes nothing. A second row under a stored
  // row's key is deleted too: the summary counts what the warning counts.
  fx_.insert("houses", {{"building", "2栋"}, {"unit", "1"}, {"room_no", "201"}, {"address", "河边二"}});
  ui.boxes.clear();
  // The hook is removed, or it would overwrite the new file while the question is open.
  ui.on_ask = nullptr;
  ui.answer = false;
  write_file("houses_in.xlsx", book_of({{t("楼栋"), t("单元"), t("门牌")}, {t("9栋"), t("1"), t("1")}}));
  lp->button("compare_import_kind")->click();
  wait_box(ui, QStringLiteral("确认全量替换"));
  const QString summary = ui.find(QStringLiteral("确认全量替换"))->text;
  QVERIFY2(summary.contains(QStringLiteral("删除 3 · 不变 0")) &&
               summary.contains(QStringLiteral("文件中没有的 3 条原数据将被删除")),
           qPrintable(summary));
  // Gives a replace started in spite of the no time to finish, so that the missing box and the
  // unchanged total of 3 mean something.
  QTest::qWait(100);
  QVERIFY(!ui.find(QStringLiteral("导入完成")));
  QCOMPARE(api.get("/api/houses", {{"q", ""}})["total"].get<long long>(), 3LL);

  // An unreadable workbook fails the comparison.
  ui.boxes.clear();
  write_file("houses_in.xlsx", "not a workbook");
  lp->button("compare_import_kind")->click();
  wait_box(ui, QStringLiteral("对比失败"));
  QCOMPARE(ui.find(QStringLiteral("对比失败"))->text, QStringLiteral("无法读取 Excel 文件"));
}

void ListioTest::compare_lists_first_15_refused_rows() {
  // Twenty ID-card numbers stored as numbers: each row is refused, so the
  // compare says so and nothing is asked or replaced.
  Rows rows{{t("姓名"), t("身份证号")}};
  // An 18-digit number lies beyond 2^53, up to which a double holds each whole number exactly, so
  // its last digits may be lost. The step of 100000 is far larger than that rounding and keeps the
  // twenty values distinct.
  for (int i = 0; i < 20; ++i) rows.push_back({t("某人"), 430102199001011000.0 + i * 100000});
  fx_.ui.three_way = vc::UiServices::Answer::no;
  fx_.ui.file_to_open = QString::fromStdString(write_file("veterans.xlsx", book_of(rows)));
  page_->compare_import_kind("veterans");
  wait_box(fx_.ui, QStringLiteral("无法导入"));
  const QString text = fx_.ui.find(QStringLiteral("无法导入"))->text;
  QVERIFY2(text.contains(QStringLiteral("文件中有 20 行无法导入，原数据不会被替换：\n第1行：")), qPrintable(text));
  // 19 lines: the heading, 15 refused rows, the line that counts the other 5, and two more.
  QCOMPARE(text.split('\n').size(), 1 + 15 + 1 + 2);
  QVERIFY(text.contains(QStringLiteral("第15行：")) && !text.contains(QStringLiteral("第16行：")));
  QVERIFY(text.contains(QStringLiteral("……另有 5 行")));
  QVERIFY(!fx_.ui.find(QStringLiteral("确认全量替换")));
}

void ListioTest::import_texts() {
  // Farm years and a missing label and counts.
  QCOMPARE(QString::fromStdString(vl::compare_message(json{{"years", {2023, 2024}}, {"added", 3}}, "种田补贴")),
           QStringLiteral("「种田补贴」对比结果\n文件 0 行 / 库中 0 行\n新增 3 · 变更 0 · 删除 0 · 不变 0\n"
                          "涉及年度：2023, 2024\n\n\n\n是否立即清空原数据并导入？"));
  QCOMPARE(QString::fromStdString(vl::replace_message(json::object())), QStringLiteral("已删除 0 条，写入 0 条"));
  QCOMPARE(QString::fromStdString(vl::register_name("head_onecards")), QStringLiteral("一卡通"));
  // A kind with no known name comes back unchanged.
  QCOMPARE(QString::fromStdString(vl::register_name("pets")), QStringLiteral("pets"));
  // The dot in the directory name must not pass for a suffix, so .xlsx is added here; the .xls
  // below is a real suffix and is kept.
  QCOMPARE(vl::with_xlsx_suffix("/a.b/out"), std::string("/a.b/out.xlsx"));
  QCOMPARE(vl::with_xlsx_suffix("/a/out.xls"), std::string("/a/out.xls"));
  // A proposed name holds nothing a Windows file name forbids.
  QCOMPARE(vl::safe_file_name("居民_<80>:\"a\"/b\\c|d?e*\tf.xlsx"), std::string("居民__80___a__b_c_d_e__f.xlsx"));

  // The summary's deletions are the rows the warning counts (the bin's and keyless rows too).
  const json reply{{"removed", 2},
                   {"warning", "文件中没有的 5 条原数据将被删除（其中回收站中的居民 3 人）。\n同时将删除：军人 0 条"}};
  const QString text = QString::fromStdString(vl::compare_message(reply, "居民"));
  QVERIFY2(text.contains(QStringLiteral("删除 5 · 不变")), qPrintable(text));
  QCOMPARE(vl::compare_deleted_count(json{{"removed", 2}}), 2LL);
  QCOMPARE(vl::compare_deleted_count(json{{"removed", 2}, {"warning", "文件中没有的 x 条原数据将被删除"}}), 2LL);
}

void ListioTest::viewer_refused_without_request() {
  auto viewer = fx_.open("viewer1", kPassword);
  // With these answers an import would go on to the file dialog, so the empty dialog lists below
  // show that the role is checked first. Two commands give exactly two boxes.
  fx_.ui.three_way = vc::UiServices::Answer::no;
  fx_.ui.file_to_open = QStringLiteral("/nonexistent.xlsx");
  viewer->compare_import_kind("residents");
  viewer->import_kind("houses");
  QCOMPARE(fx_.ui.boxes.size(), size_t(2));
  for (const auto& b : fx_.ui.boxes) {
    QCOMPARE(b.title, QStringLiteral("提示"));
    QCOMPARE(b.text, QStringLiteral("只读账号无导入权限"));
  }
  QVERIFY(fx_.ui.file_dialogs.empty());
  QVERIFY(fx_.ui.save_suggested.empty());
}

void ListioTest::print_escapes_and_separates_households() {
  vc::ListPage* lp = vt::shown_list(*page_, "residents");
  QVERIFY(lp);
  QCOMPARE(lp->last_items().size(), size_t(2));
  lp->button("print_kind")->click();
  QCOMPARE(fx_.ui.opened.size(), size_t(1));
  const QString file = QUrl(fx_.ui.opened[0]).toLocalFile();
  QCOMPARE(fs::path(file.toStdString()).parent_path(), velso::platform::private_temp_dir());
  QCOMPARE(fs::path(file.toStdString()).filename().string(), std::string("velso_print_residents.html"));
  struct stat st {};
  QCOMPARE(::stat(velso::platform::private_temp_dir().c_str(), &st), 0);
  // The page holds residents' names, so its directory must be open to the owner alone. The mask
  // drops the file type bits and leaves the permissions.
  QCOMPARE(st.st_mode & 0777, 0700u);

  const std::string html = read_back(fx_.ui.opened[0]);
  QVERIFY(html.find("&lt;b&gt;&quot;张&quot;&amp;&#39;三&#39;&lt;/b&gt;") != std::string::npos);
  QVERIFY(html.find("<b>") == std::string::npos);
  QVERIFY(html.find("<title>居民</title>") != std::string::npos);
  QVERIFY(html.find("<h2>岚禾系统 · 居民名单</h2>") != std::string::npos);
  QVERIFY(html.find("<p>共 2 条</p>") != std::string::npos);
  QVERIFY(html.find("<tr class=\"gap\">") != std::string::npos);
  QVERIFY(html.find("<th>姓名</th>") != std::string::npos);

  // A second print replaces the page; the heading names a counter's filter.
  lp->set_filters({{"age_max", "200"}});
  velso::testing::shot(page_.get(), "residents_age_chip");
  lp->button("print_kind")->click();
  QCOMPARE(fx_.ui.opened.size(), size_t(2));
  QCOMPARE(fx_.ui.opened[1], fx_.ui.opened[0]);
  QVERIFY(read_back(fx_.ui.opened[1]).find("<h2>岚禾系统 · 居民名单（年龄 200岁及以下）</h2>") != std::string::npos);
}

void ListioTest::print_of_list_never_loaded() {
  page_->print_kind("veterans");
  QCOMPARE(fx_.ui.opened.size(), size_t(1));
  const std::string html = read_back(fx_.ui.opened[0]);
  // A print without rows still gives a whole page with count 0 and the column headings, but no
  // data cell.
  QVERIFY(html.find("<p>共 0 条</p>") != std::string::npos);
  QVERIFY(html.find("<th>姓名</th>") != std::string::npos);
  QVERIFY(html.find("<td>") == std::string::npos);
  QVERIFY(html.find("岚禾系统 · ") != std::string::npos);

  // The printed headings are the list's own: no English key, none twice.
  page_->print_kind("groups");
  QCOMPARE(fx_.ui.opened.size(), size_t(2));
  const std::string groups = read_back(fx_.ui.opened[1]);
  QVERIFY(groups.find("<th>小组名称</th>") != std::string::npos);
  QVERIFY(groups.find("remark") == std::string::npos);
  const std::string id_heading = "<th>编号</th>";
  const size_t first = groups.find(id_heading);
  QVERIFY(first != std::string::npos);
  // Searching again from just after the first match must find nothing, so the number column is
  // headed once.
  QCOMPARE(groups.find(id_heading, first + 1), std::string::npos);
}

// The moc file is included below because the class with Q_OBJECT is defined in this .cpp; without
// it the class's meta-object code would be missing at link time.
VELSO_QTEST_MAIN(ListioTest)
#include "listio_test.moc"
