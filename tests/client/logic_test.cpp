// The client's widget-free rules: error mapping, dialog geometry, the theme
// file, slogans and change log, the Windows 7 switch and the startup entry.
#include <filesystem>
#include <fstream>
#include <set>

#include <QtTest>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/text.hpp"
#include "client/core/api.hpp"
#include "client/core/dialog_geometry.hpp"
#include "client/core/slogans.hpp"
#include "client/core/theme.hpp"
#include "client/core/update_log.hpp"
#include "client/core/win7_mode.hpp"
#include "platform/autostart.hpp"
#include "tests/client/qt_env.hpp"

namespace fs = std::filesystem;
using velso::json;
namespace vc = velso::client;
namespace vp = velso::platform;

Q_DECLARE_METATYPE(std::string)

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A missing file reads as empty text, so callers can compare before and after without checking
// that it exists.
std::string read_text(const fs::path& p) { return velso::files::read_file(p).value_or(""); }

void write_text(const fs::path& p, const std::string& s) {
  // The folder may not exist yet, and an existing one is no error. The temporary stream closes at
  // the end of its statement, so the next read sees the whole text.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Reports failure without touching the disk, which forces Autostart on to whatever it does when no
// shortcut can be made.
class FailingMaker : public vp::ShortcutMaker {
 public:
  bool make(const vp::ShortcutSpec&) override { return false; }
};

std::vector<std::unique_ptr<vp::ShortcutMaker>> failing_makers() {
  std::vector<std::unique_ptr<vp::ShortcutMaker>> v;
  // Two makers show that the failure of every one is needed before the fallback. They are pushed
  // one by one because an initializer list would have to copy the unique_ptrs.
  v.push_back(std::make_unique<FailingMaker>());
  v.push_back(std::make_unique<FailingMaker>());
  return v;
}

}  // namespace

// Each slot ending in _data fills the table for the slot of the same name, which Qt then runs once
// per row. QFETCH finds a column by its name and type, so both slots must change together.
class LogicTest : public QObject {
  Q_OBJECT

 private slots:
  void zh_err_data();
  void zh_err();
  void err_data();
  void err();
  void upload_media_type();
  void dialog_geometry_data();
  void dialog_geometry();
  void dialog_size_text_data();
  void dialog_size_text();
  void theme_table();
  void theme_file_data();
  void theme_file();
  void theme_file_unwritable();
  void save_settings_keeps_other_keys();
  void slogans();
  void random_slogan_avoids();
  void daily_slogan_data();
  void daily_slogan();
  void update_log();
  void win7_switch_data();
  void win7_switch();
  void autostart_entry();
  void autostart_batch_fallback();
  void quote_windows_arg_data();
  void quote_windows_arg();
};

void LogicTest::zh_err_data() {
  QTest::addColumn<QString>("input");
  QTest::addColumn<QString>("expected");
  const QString timeout = "连接超时，请检查网络后重试";
  QTest::newRow("empty") << "" << "请求失败";
  // The last character is the ideographic space U+3000, so trimming has to go beyond the ASCII
  // blanks.
  QTest::newRow("blank") << " \t\n　" << "请求失败";
  QTest::newRow("not found") << "Not Found" << "接口不存在或服务端未部署该功能，请联系管理员更新服务器";
  QTest::newRow("read timed out") << "HTTPConnectionPool: Read timed out" << timeout;
  QTest::newRow("timeout word") << "socket timeout" << timeout;
  // Unknown English text is kept behind a Chinese prefix, so the clerk can still pass the original
  // wording on.
  QTest::newRow("http 418") << "HTTP 418" << "操作失败：HTTP 418";
  QTest::newRow("trimmed before prefix") << "  weird thing  " << "操作失败：weird thing";
  // Long text is returned bare. The next two rows fix the limit: 119 characters still get the
  // prefix, 120 do not.
  QTest::newRow("long english") << QString(150, 'a') << QString(150, 'a');
  QTest::newRow("119 chars") << QString(119, 'b') << "操作失败：" + QString(119, 'b');
  QTest::newRow("120 chars") << QString(120, 'b') << QString(120, 'b');
  QTest::newRow("chinese unchanged") << " 账号或密码错误 " << "账号或密码错误";
  // Chinese anywhere in the text wins over the phrase table, so a message already meant for the
  // clerk is not replaced by a general one.
  QTest::newRow("chinese beside phrase") << "not found 居民不存在" << "not found 居民不存在";
  // The prefix is for text with letters in it: bare digits pass through unchanged.
  QTest::newRow("digits only") << "12345" << "12345";
  // One non-ASCII letter is enough to leave the text alone, even when it is not Chinese.
  QTest::newRow("non-ascii not cjk") << "erreur réseau" << "erreur réseau";
  QTest::newRow("method") << "Method Not Allowed" << "请求方式不正确";
  QTest::newRow("unauthorized") << "401 Unauthorized" << "未登录或登录已过期，请重新登录";
  QTest::newRow("forbidden") << "Forbidden" << "没有权限执行此操作";
  QTest::newRow("internal") << "Internal Server Error" << "服务器内部错误，请稍后重试或联系管理员";
  QTest::newRow("bad gateway") << "502 Bad Gateway" << "网关错误，请检查服务是否正常";
  QTest::newRow("unavailable") << "Service Unavailable" << "服务暂时不可用，请稍后重试";
  QTest::newRow("refused") << "[Errno 111] Connection refused" << "无法连接服务器，请检查网络与服务地址";
  QTest::newRow("resolve") << "Name or service not known" << "无法解析服务器地址";
  QTest::newRow("establish") << "Failed to establish a new connection" << "无法连接服务器，请检查网络与服务地址";
  QTest::newRow("table") << "no such table: grids" << "数据表尚未创建，请确认服务器已升级到最新版";
  QTest::newRow("column") << "Unknown column 'x' in 'field list'" << "数据库字段不匹配，请确认服务器已升级到最新版";
  // A phrase is found anywhere in the text and replaces all of it, so the field name in front is
  // lost.
  QTest::newRow("required") << "name: field required" << "请填写必填项";
  QTest::newRow("not valid") << "page: value is not a valid integer" << "填写格式不正确";
  // This is the text of a JSON library exception, raised when a reply has another shape than the
  // code expects.
  QTest::newRow("unreadable reply") << "[json.exception.type_error.302] type must be number, but is null"
                                    << "服务器的答复无法读取，请检查网络与服务地址后重试";
  // The first phrase in table order wins, not the first in the text.
  QTest::newRow("order") << "timed out, then Not Found" << "接口不存在或服务端未部署该功能，请联系管理员更新服务器";
}

void LogicTest::zh_err() {
  QFETCH(QString, input);
  QFETCH(QString, expected);
  QCOMPARE(q(vc::Api::_zh_err(input.toStdString())), expected);
}

void LogicTest::err_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("type");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("expected");
  const QString js = "application/json";
  // Each item becomes its location without the leading "body" or "query", then its message. The
  // joining "；" makes the whole non-ASCII, so no prefix is added, as with "erreur réseau" above.
  QTest::newRow("422 two parts joined") << 422 << js
                                        << R"({"detail":[{"loc":["body","name"],"msg":"too short"},)"
                                           R"({"loc":["query","page"],"msg":"bad"}]})"
                                        << "name: too short；page: bad";
  // The parts are joined before the phrase table is applied, so one match replaces the whole text
  // and the second part disappears.
  QTest::newRow("422 maps after join") << 422 << js
                                       << R"({"detail":[{"loc":["body","name"],"msg":"field required"},)"
                                          R"({"loc":["query","page"],"msg":"value is not a valid integer"}]})"
                                       << "请填写必填项";
  // The text may also stand under "message", and a list index stays in the dotted location.
  QTest::newRow("422 nested location") << 422 << js
                                       << R"({"detail":[{"loc":["body","items",2,"name"],"message":"x"}]})"
                                       << "操作失败：items.2.name: x";
  // Once "body" is dropped no location is left, so the message stands without a label.
  QTest::newRow("422 only body location") << 422 << js << R"({"detail":[{"loc":["body"],"msg":"broken"}]})"
                                          << "操作失败：broken";
  // With nothing readable in the item, its JSON is shown so that the cause is not lost.
  QTest::newRow("422 no message no location") << 422 << js << R"({"detail":[{"type":"x"}]})"
                                              << R"(操作失败：{"type":"x"})";
  QTest::newRow("422 text item") << 422 << js << R"({"detail":["oops"]})" << "操作失败：oops";
  // The validator's own typed items are told in Chinese, the field by its name.
  QTest::newRow("422 typed date") << 422 << js
                                  << R"({"detail":[{"type":"date_parsing","loc":["body","death_date"],)"
                                     R"("msg":"Input should be a valid date in the format YYYY-MM-DD","input":"2026-13-45"}]})"
                                  << "去世日期：不是有效日期，请按 YYYY-MM-DD 填写";
  // The field is named by the last part of its location: body, items, 0, remark gives 备注. Every
  // typed item is translated by itself, so here no part hides another.
  QTest::newRow("422 typed parts") << 422 << js
                                   << R"({"detail":[{"type":"missing","loc":["body","title"],"msg":"Field required"},)"
                                      R"({"type":"int_parsing","loc":["query","page_size"],"msg":"Input should be a valid integer"},)"
                                      R"({"type":"string_too_long","loc":["body","items",0,"remark"],"msg":"String should have at most 5 characters"}]})"
                                   << "标题：为必填项；每页条数：请填写整数；备注：内容过长";
  // A field without a Chinese name keeps its raw one, while the reason is still translated.
  QTest::newRow("422 typed unknown field") << 422 << js
                                           << R"({"detail":[{"type":"float_parsing","loc":["body","zz_rate"],"msg":"x"}]})"
                                           << "zz_rate：请填写数字";
  // The "Value error, " lead is cut off and the Chinese behind it is used as the reason.
  QTest::newRow("422 value error keeps chinese") << 422 << js
                                                 << R"({"detail":[{"type":"value_error","loc":["body","id_card"],)"
                                                    R"("msg":"Value error, 身份证号格式不正确"}]})"
                                                 << "身份证号：身份证号格式不正确";
  // The empty list is shown as it is, without a prefix because it holds no letters.
  QTest::newRow("422 empty list") << 422 << js << R"({"detail":[]})" << "[]";
  QTest::newRow("404 chinese detail") << 404 << js << R"({"detail":"居民不存在"})" << "居民不存在";
  QTest::newRow("404 router") << 404 << js << R"({"detail":"Not Found"})"
                              << "接口不存在或服务端未部署该功能，请联系管理员更新服务器";
  // An HTML page is not quoted to the clerk: a 404 that is not JSON gets the same sentence as the
  // router's own.
  QTest::newRow("404 html") << 404 << "text/html" << "<html><body>nope</body></html>"
                            << "接口不存在或服务端未部署该功能，请联系管理员更新服务器";
  QTest::newRow("405 router") << 405 << js << R"({"detail":"Method Not Allowed"})" << "请求方式不正确";
  // Parameters after the media type must not stop the body from being read as JSON.
  QTest::newRow("400 login") << 400 << "application/json; charset=utf-8" << R"({"detail":"账号或密码错误"})"
                             << "账号或密码错误";
  QTest::newRow("json without detail") << 400 << js << R"({"x":1})" << R"(操作失败：{"x":1})";
  // A false detail counts as absent, so the whole body is shown, as in the row without a detail.
  // An object detail in the next row is shown alone.
  QTest::newRow("false detail") << 409 << js << R"({"detail":false})" << R"(操作失败：{"detail":false})";
  QTest::newRow("object detail") << 400 << js << R"({"detail":{"code":"E1"}})" << R"(操作失败：{"code":"E1"})";
  // A server error that cannot be read as JSON gets one fixed sentence and its body is dropped.
  // The next row shows the same for a body that only claims to be JSON.
  QTest::newRow("502 non-json") << 502 << "text/html" << "<h1>Bad Gateway</h1>"
                                << "服务器内部错误，请稍后重试或联系管理员";
  QTest::newRow("500 broken json") << 500 << js << "{oops" << "服务器内部错误，请稍后重试或联系管理员";
  // With neither a type nor a body, the status is all that is left to tell.
  QTest::newRow("400 empty body") << 400 << "" << "" << "操作失败：HTTP 400";
  // Below 500 a plain text body is still used as the message, unlike in the 502 row.
  QTest::newRow("409 text body") << 409 << "text/plain" << "conflict here" << "操作失败：conflict here";
}

void LogicTest::err() {
  QFETCH(int, status);
  QFETCH(QString, type);
  QFETCH(QString, body);
  QFETCH(QString, expected);
  // The reply is built by hand, so the mapping is tested without a server.
  vc::HttpReply r{status, type.toStdString(), body.toStdString()};
  QCOMPARE(q(vc::Api::_err(r)), expected);
}

void LogicTest::upload_media_type() {
  // The file extension is matched without regard to case.
  QCOMPARE(vc::upload_media_type("backup.ZIP"), std::string("application/zip"));
  QCOMPARE(vc::upload_media_type("居民.xlsx"),
           std::string("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"));
  QCOMPARE(vc::upload_media_type("seal.png", "image/png"), std::string("image/png"));
}

void LogicTest::dialog_geometry_data() {
  QTest::addColumn<QString>("size");
  QTest::addColumn<QSize>("screen");
  QTest::addColumn<QSize>("main");
  QTest::addColumn<QSize>("expected");
  QTest::addColumn<QPoint>("place");
  QTest::addColumn<QSize>("minimum");
  // The dialog is centred and then raised by 10: (1920 - 440) / 2 = 740 across, (1080 - 360) / 2 -
  // 10 = 350 down.
  QTest::newRow("small on large screen") << "440x360" << QSize(1920, 1080) << QSize(1600, 900) << QSize(440, 360)
                                         << QPoint(740, 350) << QSize(360, 360);
  // A laid-out main page limits the dialog to its own size less 48 each way: 800 - 48 = 752 and
  // 600 - 48 = 552.
  QTest::newRow("cut to main page") << "900x700" << QSize(1920, 1080) << QSize(800, 600) << QSize(752, 552)
                                    << QPoint(584, 254) << QSize(640, 480);
  // Empty text falls back to 520x680, and a main page of 0x0 sets no limit.
  QTest::newRow("unparsed default") << "" << QSize(1920, 1080) << QSize(0, 0) << QSize(520, 680)
                                    << QPoint(700, 190) << QSize(360, 480);
  // A main page of 100x100 is taken as not laid out and ignored. The screen sets the limit
  // instead: 600 - 72 = 528 in height.
  QTest::newRow("main not laid out, small screen") << "520x680" << QSize(1024, 600) << QSize(100, 100)
                                                   << QSize(520, 528) << QPoint(252, 26) << QSize(360, 480);
  // A screen of 0x0 is replaced by 1366x768, which gives 1366 - 48 = 1318 and 768 - 72 = 696.
  QTest::newRow("unknown screen") << "2000x1000" << QSize(0, 0) << QSize(0, 0) << QSize(1318, 696)
                                  << QPoint(24, 26) << QSize(640, 480);
  // The screen would leave 552x328, but the minimum of 640x480 is kept. Centring would then give a
  // negative position, which is held at 0 so the title bar stays reachable.
  QTest::newRow("minimum wins over screen") << "700x500" << QSize(600, 400) << QSize(0, 0) << QSize(640, 480)
                                            << QPoint(0, 0) << QSize(640, 480);
  // A preferred width below the usual minimum of 360 lowers the minimum to 300, while the height
  // is raised from 200 to 360.
  QTest::newRow("tiny height raised") << "300x200" << QSize(1920, 1080) << QSize(0, 0) << QSize(300, 360)
                                      << QPoint(810, 350) << QSize(300, 360);
}

void LogicTest::dialog_geometry() {
  QFETCH(QString, size);
  QFETCH(QSize, screen);
  QFETCH(QSize, main);
  QFETCH(QSize, expected);
  QFETCH(QPoint, place);
  QFETCH(QSize, minimum);
  vc::Size2 pref = vc::parse_dialog_size(size.toStdString());
  // The minimums are derived from the preferred size before any fitting, so a small screen does
  // not lower them.
  vc::Size2 mins = vc::shell_minimums(pref);
  vc::DialogFit f = vc::fit_dialog_geometry({screen.width(), screen.height()}, {main.width(), main.height()}, pref,
                                            mins.w, mins.h);
  QCOMPARE(QSize(f.size.w, f.size.h), expected);
  QCOMPARE(QPoint(f.left, f.top), place);
  QCOMPARE(QSize(f.minimum.w, f.minimum.h), minimum);
}

void LogicTest::dialog_size_text_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QSize>("expected");
  QTest::newRow("plain") << "440x360" << QSize(440, 360);
  // Blanks around the numbers and a capital X are accepted.
  QTest::newRow("blanks and case") << " 600 X 420 " << QSize(600, 420);
  QTest::newRow("empty") << "" << QSize(520, 680);
  QTest::newRow("no x") << "600" << QSize(520, 680);
  QTest::newRow("not numbers") << "axb" << QSize(520, 680);
  // Text that is only partly readable gives the whole default and not the numbers found so far.
  QTest::newRow("second x") << "600x400x2" << QSize(520, 680);
}

void LogicTest::dialog_size_text() {
  QFETCH(QString, text);
  QFETCH(QSize, expected);
  vc::Size2 s = vc::parse_dialog_size(text.toStdString());
  QCOMPARE(QSize(s.w, s.h), expected);
}

void LogicTest::theme_table() {
  QCOMPARE(vc::THEMES.size(), size_t(9));
  std::set<std::string_view> ids;
  for (const auto& t : vc::THEMES) {
    // The ids go into a set, so its size of nine at the end proves that no two themes share one.
    ids.insert(t.id);
    for (auto c : t.colors) {
      QCOMPARE(c.size(), size_t(7));
      QVERIFY(c[0] == '#');
      // Colours are "#" and six digits with capital letters only, so a lower-case "#a87820" would
      // fail here.
      for (char ch : c.substr(1)) QVERIFY((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'));
    }
  }
  QCOMPARE(ids.size(), size_t(9));
  QCOMPARE(vc::list_themes().front().id, std::string("yinxin"));
  QCOMPARE(vc::list_themes().back().swatch[1], std::string("#C65A2E"));
  // The same palette is themed several times over, so each call must overwrite what the one before
  // it left.
  vc::Palette p;
  QCOMPARE(vc::apply_theme_to(p, "haiyan"), std::string("haiyan"));
  QCOMPARE(p.bg, std::string("#E8EEF5"));
  QCOMPARE(p["login_stripe"], std::string("#082040"));
  QCOMPARE(vc::apply_theme_to(p, "daoxiang"), std::string("daoxiang"));
  QCOMPARE(p.card_head_line, std::string("#A87820"));
  QCOMPARE(p.topbar, std::string("#FAF6EC"));
  // An unknown id applies the default theme, and the returned id tells which theme was really
  // used.
  QCOMPARE(vc::apply_theme_to(p, "nope"), std::string("yinxin"));
  QCOMPARE(p.danger, std::string("#8B0000"));
  QCOMPARE(vc::get_theme("shihong").name, std::string_view("柿红公文"));
  // Looking up a colour by an unknown name throws instead of giving an empty colour.
  QVERIFY_THROWS_EXCEPTION(std::out_of_range, p["nope"]);
}

void LogicTest::theme_file_data() {
  QTest::addColumn<QString>("stored");  // file content, "-" for no file
  QTest::addColumn<QString>("expected_id");
  QTest::addColumn<bool>("rewritten");
  QTest::newRow("no file") << "-" << "yinxin" << true;
  // A choice saved without the flag is dropped once in favour of the default, and the file is
  // rewritten with the flag set. From then on the clerk's own choice is kept, as the "chosen with
  // flag" row shows.
  QTest::newRow("old choice without flag") << R"({"theme_id":"haiyan"})" << "yinxin" << true;
  QTest::newRow("flag false") << R"({"theme_id":"haiyan","theme_gov_v12":0})" << "yinxin" << true;
  QTest::newRow("chosen with flag") << R"({"theme_id":"haiyan","theme_gov_v12":1})" << "haiyan" << false;
  // With the flag set, an id that cannot be used reads as the default but the file is left alone:
  // reading must not overwrite a stored choice.
  QTest::newRow("unknown id with flag") << R"({"theme_id":"neon","theme_gov_v12":1})" << "yinxin" << false;
  QTest::newRow("empty id with flag") << R"({"theme_id":"","theme_gov_v12":true})" << "yinxin" << false;
  // A file that cannot be parsed, or whose top level is not an object, is handled like a missing
  // one and replaced.
  QTest::newRow("broken file") << "{not json" << "yinxin" << true;
  QTest::newRow("not an object") << "[1,2]" << "yinxin" << true;
}

void LogicTest::theme_file() {
  QFETCH(QString, stored);
  QFETCH(QString, expected_id);
  QFETCH(bool, rewritten);
  fs::path path = vc::settings_path();
  // Each row starts without the file that the row before it left behind.
  fs::remove(path);
  if (stored != "-") write_text(path, stored.toStdString());
  std::string before = read_text(path);

  QCOMPARE(q(vc::get_theme_id()), expected_id);
  std::string after = read_text(path);
  if (!rewritten) {
    // Comparing the whole text catches even a rewrite that stores the same values in another
    // layout.
    QCOMPARE(after, before);
    return;
  }
  json j = json::parse(after);
  QCOMPARE(j.value("theme_id", ""), std::string("yinxin"));
  QCOMPARE(j.value("theme_gov_v12", 0), 1);
  // The one-time move happened: the next read keeps the default without rewriting.
  QCOMPARE(vc::get_theme_id(), std::string("yinxin"));
  QCOMPARE(read_text(path), after);
  vc::Palette p;
  // Without an id the stored theme is applied, which is the default at this point.
  QCOMPARE(vc::apply_theme_to(p), std::string("yinxin"));
  QCOMPARE(p.sidebar, std::string("#7A1212"));
}

void LogicTest::theme_file_unwritable() {
  // APPDATA pointing below a plain file: the settings folder cannot exist.
  QByteArray saved = qgetenv("APPDATA");
  fs::path blocker = fs::path(saved.toStdString()) / "blocker";
  write_text(blocker, "x");
  // "blocker" is a plain file, so no folder can be made below it, whatever rights the user has.
  qputenv("APPDATA", QByteArray::fromStdString((blocker / "sub").string()));
  // Reading falls back to the default although it cannot save it, so the client can start without
  // a writable profile. An explicit choice has to throw, or the clerk would believe it was saved.
  QCOMPARE(vc::get_theme_id(), std::string("yinxin"));
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, vc::set_theme_id("haiyan"));
  // The folder is put back because the slots that follow use the settings file too.
  qputenv("APPDATA", saved);
}

void LogicTest::save_settings_keeps_other_keys() {
  fs::path path = vc::settings_path();
  write_text(path, R"({"window":{"w":1280},"theme_gov_v12":1,"theme_id":"qingci"})");
  QCOMPARE(vc::set_theme_id("zhuying"), std::string("zhuying"));
  // An unknown id is stored as the default, so this second call replaces "zhuying".
  QCOMPARE(vc::set_theme_id("bogus"), std::string("yinxin"));
  // Only the given keys are written over the stored ones: "window", which this code never set,
  // must still be there afterwards.
  vc::save_settings(json{{"note", "村委会"}});
  std::string text = read_text(path);
  json j = json::parse(text);
  QCOMPARE(j["window"]["w"].get<int>(), 1280);
  QCOMPARE(j["theme_id"].get<std::string>(), std::string("yinxin"));
  QCOMPARE(j["note"].get<std::string>(), std::string("村委会"));
  // Two-space indentation, Chinese unescaped, keys in their first order.
  QVERIFY(text.find("\n  \"window\": {") != std::string::npos);
  QVERIFY(text.find("村委会") != std::string::npos);
  QVERIFY(text.find("\"window\"") < text.find("\"theme_gov_v12\""));
}

void LogicTest::slogans() {
  QCOMPARE(vc::slogan_count(), size_t(274));
  std::set<std::string_view> seen(vc::SLOGANS.begin(), vc::SLOGANS.end());
  QCOMPARE(seen.size(), size_t(274));
  for (auto s : vc::SLOGANS) {
    // The length is counted in characters. In bytes a Chinese slogan would be about three times as
    // long and break the limit of 24.
    size_t n = velso::text::utf8_length(s);
    QVERIFY2(n >= 6 && n <= 24, std::string(s).c_str());
    QVERIFY(s.find('\n') == std::string_view::npos);
  }
  const char* head[] = {"为人民服务，为村民办实事", "心系群众冷暖，服务千家万户", "民有所呼，我有所应",
                        "把群众满意当作最高标准", "小事快办、难事会办、实事常办", "一枝一叶总关情"};
  for (size_t i = 0; i < 6; ++i) QCOMPARE(vc::SLOGANS[i], std::string_view(head[i]));
  QCOMPARE(vc::SLOGANS[271], std::string_view("把稳定作为硬任务"));
  QCOMPARE(vc::SLOGANS[272], std::string_view("把发展作为第一要务"));
  QCOMPARE(vc::SLOGANS[273], std::string_view("把民生作为最大政绩"));
}

void LogicTest::random_slogan_avoids() {
  const std::string avoid(vc::SLOGANS[5]);
  std::set<std::string> seen;
  // With one of the 274 slogans excluded, 273 must turn up. An even choice needs about 1,700 draws
  // on average, so 40,000 leave ample room, and the loop ends as soon as all are seen.
  for (int i = 0; i < 40000 && seen.size() < 273; ++i) {
    std::string s = vc::random_slogan(avoid);
    QVERIFY(s != avoid);
    seen.insert(s);
  }
  QCOMPARE(seen.size(), size_t(273));
  QVERIFY(!vc::random_slogan().empty());
}

void LogicTest::daily_slogan_data() {
  QTest::addColumn<QString>("day");
  QTest::addColumn<QString>("expected");
  // Fixed pairs of day and slogan pin the choice itself: adding, removing or moving slogans can
  // change what a given day shows.
  QTest::newRow("release day") << "2026-10-30" << "红白喜事简办，文明新风常在";
  QTest::newRow("leap day") << "2024-02-29" << "一村一品，一乡一业";
  QTest::newRow("new year") << "2027-01-01" << "守护一方平安，造福一方百姓";
}

void LogicTest::daily_slogan() {
  QFETCH(QString, day);
  QFETCH(QString, expected);
  auto d = velso::parse_date(day.toStdString());
  // The day is an optional and must be checked before it is dereferenced below.
  QVERIFY(d);
  QCOMPARE(q(vc::daily_slogan(*d)), expected);
  QCOMPARE(vc::daily_slogan(*d), vc::daily_slogan(*d));
}

void LogicTest::update_log() {
  const auto& log = vc::UPDATE_LOG;
  QCOMPARE(log.size(), size_t(96));
  size_t items = 0;
  // Versions are compared as numbers, part by part. As text "1.5.9" would sort above "1.5.84",
  // because "9" is greater than "8".
  auto parts = [](std::string_view v) {
    auto p = velso::text::split(v, '.');
    return std::vector<int>{std::stoi(p.at(0)), std::stoi(p.at(1)), std::stoi(p.at(2))};
  };
  for (size_t i = 0; i < log.size(); ++i) {
    QVERIFY(!log[i].items.empty());
    QVERIFY(velso::parse_date(log[i].date));
    QCOMPARE(velso::text::split(log[i].version, '.').size(), size_t(3));
    items += log[i].items.size();
    // The log runs from newest to oldest. Two entries may share a date, but each version must be
    // strictly higher than the one after it. Dates compare correctly as text because the year
    // comes first.
    if (i) {
      QVERIFY(log[i - 1].date >= log[i].date);
      QVERIFY(parts(log[i - 1].version) > parts(log[i].version));
    }
  }
  // A new entry changes this total, the entry count above and the checks on the first entries
  // below.
  QCOMPARE(items, size_t(257));
  // The program's version must be that of the newest entry, so neither can be raised without the
  // other.
  QCOMPARE(vc::APP_VERSION, log.front().version);
  QCOMPARE(log[0].date, std::string_view("2026-10-30"));
  QCOMPARE(log[0].title, std::string_view("检查更新文案与裁字修复"));
  QCOMPARE(log[0].items.size(), size_t(3));
  QCOMPARE(log[0].items[1], std::string_view("已是最新时明确写「无需更新」；本机更高时说明门户登记偏旧"));
  QCOMPARE(log[1].version, std::string_view("1.5.84"));
  QCOMPARE(log[1].items.size(), size_t(1));
  QCOMPARE(log[1].items[0], std::string_view("修复冷启动找不到 yibao_check 的问题"));
  QCOMPARE(log.back().version, std::string_view("1.0.0"));
  QCOMPARE(log.back().date, std::string_view("2026-08-01"));
  QCOMPARE(log.back().title, std::string_view("岚禾系统首发"));
  QCOMPARE(log.back().items.size(), size_t(5));
  QCOMPARE(log.back().items[0], std::string_view("户籍基础：房屋、户籍户、居民"));
}

void LogicTest::win7_switch_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<bool>("win7");
  // "-" stands for a variable that is not set at all, which differs from one set to empty text.
  QTest::newRow("unset") << "-" << false;
  QTest::newRow("padded Win7") << " Win7 " << true;
  QTest::newRow("1") << "1" << true;
  QTest::newRow("TRUE") << "TRUE" << true;
  QTest::newRow("yes") << "yes" << true;
  QTest::newRow("no") << "no" << false;
  QTest::newRow("win10") << "win10" << false;
}

void LogicTest::win7_switch() {
  QFETCH(QString, value);
  QFETCH(bool, win7);
  if (value == "-")
    qunsetenv("VELSO_WIN7");
  else
    qputenv("VELSO_WIN7", value.toUtf8());
  QCOMPARE(vc::is_win7_build(), win7);
  QCOMPARE(vc::is_win7_client(), win7);  // not Windows here: only the package switch counts
  // The feature is the exact opposite of the switch, so each row checks both directions.
  QCOMPARE(vc::yibao_enabled(), !win7);
  // This asks the system and not the variable, so it stays false even in the rows that turn the
  // switch on.
  QVERIFY(!vc::is_windows7_or_older());
  qunsetenv("VELSO_WIN7");
}

void LogicTest::autostart_entry() {
  fs::path folder = vp::startup_folder();
  QVERIFY(fs::is_directory(folder));
  vp::Autostart a(folder, "/opt/岚禾 系统/bin/velso", "/opt/岚禾 系统/bin", vp::system_shortcut_makers(), false);
  // Disabling first clears what an earlier run may have left, and doing it again below shows that
  // having nothing to remove is still a success.
  QVERIFY(a.disable().ok);
  QVERIFY(!a.is_enabled());
  QCOMPARE(a.disable(), (vp::AutostartResult{true, "已取消开机自动启动"}));
  QCOMPARE(a.enable(), (vp::AutostartResult{true, "已设为开机自动启动岚禾系统"}));
  // Enabling twice must replace the entry and not add another, which the file count below proves.
  QCOMPARE(a.enable(), (vp::AutostartResult{true, "已设为开机自动启动岚禾系统"}));
  QVERIFY(a.is_enabled());
  size_t files = 0;
  // The bool adds one for each regular file, so subfolders are not counted.
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  QCOMPARE(files, size_t(1));
  std::string entry = read_text(a.link_path());
  // The program path holds a blank, so Exec needs quotes to keep it one argument. Path takes the
  // rest of its line and is written without them.
  QVERIFY(entry.find("Exec=\"/opt/岚禾 系统/bin/velso\"\n") != std::string::npos);
  QVERIFY(entry.find("Path=/opt/岚禾 系统/bin\n") != std::string::npos);
  QVERIFY(entry.find("Comment=岚禾系统（开机启动本机服务）\n") != std::string::npos);
  QCOMPARE(a.disable(), (vp::AutostartResult{true, "已取消开机自动启动"}));
  QVERIFY(!fs::exists(a.link_path()));

  // Characters the Exec quoting reserves are escaped, then escaped again as a string value.
  vp::ShortcutSpec odd{"/x/a.desktop", "/p/$HOME/a\"b\\c%d", "/p", "d"};
  // "$" becomes "\$" by quoting and "\\$" as a string value, and a single backslash grows to four
  // in the same way. "%" is doubled instead, because a single one would begin a field code.
  QVERIFY(vp::desktop_entry_text(odd).find("Exec=\"/p/\\\\$HOME/a\\\\\"b\\\\\\\\c%%d\"\n") != std::string::npos);
}

void LogicTest::autostart_batch_fallback() {
  fs::path folder = fs::path(qgetenv("HOME").toStdString()) / "startup-bat";
  fs::create_directories(folder);
  // The last argument allows the batch file when no maker succeeds. The paths are only written as
  // text, so they need not exist here.
  vp::Autostart with_bat(folder, "C:\\村务\\velso.exe", "C:\\村务", failing_makers(), true);
  QCOMPARE(with_bat.enable(), (vp::AutostartResult{true, "已设为开机自动启动岚禾系统"}));
  QVERIFY(with_bat.is_enabled());
  // No link was made, yet the entry counts as enabled: the batch file alone is enough, and
  // disable() has to remove that as well.
  QVERIFY(!fs::exists(with_bat.link_path()));
  QCOMPARE(read_text(with_bat.bat_path()), vp::startup_batch_bytes("C:\\村务", "C:\\村务\\velso.exe"));
  QCOMPARE(with_bat.disable(), (vp::AutostartResult{true, "已取消开机自动启动"}));
  QVERIFY(!with_bat.is_enabled());

  vp::Autostart without(folder, "/a/velso", "/a", failing_makers(), false);
  // With the batch file not allowed, the failure must reach the clerk and nothing may be left that
  // counts as enabled.
  QCOMPARE(without.enable(), (vp::AutostartResult{false, "写入启动项失败，请检查权限"}));
  QVERIFY(!without.is_enabled());

  // GBK bytes, Windows line ends; a character GBK lacks is dropped.
  std::string bytes = vp::startup_batch_bytes("D:\\村\U0001F600", "D:\\村\\v.exe");
  // 村 is the two bytes B4 E5 in GBK. The emoji vanishes from the folder, which leaves "D:\村" in
  // the cd line.
  QCOMPARE(bytes, std::string("@echo off\r\ncd /d \"D:\\\xB4\xE5\"\r\nstart \"\" \"D:\\\xB4\xE5\\v.exe\"\r\n"));
}

void LogicTest::quote_windows_arg_data() {
  QTest::addColumn<QString>("arg");
  QTest::addColumn<QString>("quoted");
  QTest::newRow("plain") << "C:\\Program Files\\a.lnk" << "\"C:\\Program Files\\a.lnk\"";
  // Backslashes are doubled only in front of a quote. The last one here meets the closing quote
  // and would otherwise escape it, while those inside the path stay single.
  QTest::newRow("trailing backslash") << "C:\\dir\\" << "\"C:\\dir\\\\\"";
  QTest::newRow("quote") << "a\"b" << "\"a\\\"b\"";
  // The backslash before the quote is doubled and the quote gets one of its own, so one backslash
  // becomes three.
  QTest::newRow("backslash before quote") << "a\\\"b" << "\"a\\\\\\\"b\"";
  // An empty argument still needs its pair of quotes, or it would vanish from the command line.
  QTest::newRow("empty") << "" << "\"\"";
}

void LogicTest::quote_windows_arg() {
  QFETCH(QString, arg);
  QFETCH(QString, quoted);
  QCOMPARE(QString::fromStdWString(vp::quote_windows_arg(arg.toStdWString())), quoted);
}

VELSO_QTEST_MAIN(LogicTest)
#include "logic_test.moc"
