// The update check, its dialog, the verified setup download and the
// new-version prompt, against HTTP servers of the test's own on 127.0.0.x
// (office feeds and the public manifest; nothing leaves this machine), with
// the rules (versions, the download choice, addresses) as tables.
#include <QtTest>

#include <QDialog>
#include <QPushButton>
#include <QTextEdit>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "api/http/app.hpp"
#include "api/routes/routes.hpp"
#include "client/core/check_update.hpp"
#include "client/core/theme.hpp"
#include "client/core/update_log.hpp"
#include "client/pages/update/update_pages.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "extensions/loaders.hpp"
#include "extensions/update_prompt/update_prompt.hpp"
#include "platform/private_temp.hpp"
#include "platform/process.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/record_fixture.hpp"
#include "tests/client/shots.hpp"
#include "util/files.hpp"

namespace vc = velso::client;
namespace vu = velso::client::update;
namespace ve = velso::ext;
namespace fs = std::filesystem;
using velso::json;
using velso::testing::open_dialog;
using velso::testing::press_in;
using velso::client::q;

namespace {

// A web server on one loopback address serving fixed bodies by path.
class Site {
 public:
  // With port 0 the system picks a free port; a given port lets two sites share one number on
  // different loopback addresses. The address is bound here, before the serving thread starts, so
  // port() and root() are valid as soon as the constructor returns.
  explicit Site(const std::string& host, int port = 0) : host_(host) {
    srv_.set_tcp_nodelay(true);
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // httplib runs this handler on its own threads while the test thread may be calling serve(),
      // so the map of bodies is read under the lock.
      std::lock_guard<std::mutex> lock(mu_);
      ++hits;
      last_agent = req.get_header_value("User-Agent");
      last_t = req.get_param_value("t");
      auto it = bodies_.find(req.path);
      // An unknown path has already been counted in hits, so a test can see that a site was asked
      // even when it had nothing to give.
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      // The type "redirect" is a marker of this class, not a content type: the stored body is then
      // sent as the Location of a 302.
      if (it->second.first == "redirect") {
        res.status = 302;
        res.set_header("Location", it->second.second);
        return;
      }
      res.set_content(it->second.second, it->second.first);
    });
    // A failed bind on a requested port leaves -1 here instead of throwing; initTestCase checks
    // for it on the one site that asks for a fixed port.
    port_ = port ? (srv_.bind_to_port(host, port) ? port : -1) : srv_.bind_to_any_port(host);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Site() {
    // stop() makes listen_after_bind() return. Joining first would block for good, and destroying
    // a thread that is still joinable would end the process.
    srv_.stop();
    thread_.join();
  }
  // Replaces whatever the path served before, from the next request on. Pass "redirect" as the
  // type to send the body as a target address.
  void serve(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    std::lock_guard<std::mutex> lock(mu_);
    bodies_[path] = {type, body};
  }
  void manifest(const json& m) { serve("/api/pc/version", m.dump()); }
  int port() const { return port_; }
  std::string root() const { return "http://" + host_ + ":" + std::to_string(port_); }

  // Atomic because tests poll it without the lock. It grows over the whole run and init() does not
  // clear it, so tests compare it with a value taken beforehand.
  std::atomic<int> hits{0};
  std::string last_agent, last_t;

 private:
  std::string host_;
  int port_ = 0;
  httplib::Server srv_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> bodies_;
};

std::string b64(const std::string& raw) {
  // Base64 turns each started group of 3 bytes into 4 characters: a 32-byte key gives 4 * (34 / 3)
  // = 44, a 64-byte signature 4 * (66 / 3) = 88. EVP_EncodeBlock also writes a closing NUL, which
  // lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                  static_cast<int>(raw.size()));
  return out;
}

// Returns the 32 raw digest bytes, not hex text, since sign() feeds them straight into the
// signature.
std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A release key pair of the test's own.
struct ReleaseKey {
  // Starts as null so that EVP_PKEY_keygen allocates the key itself; this struct owns it and the
  // destructor frees it.
  EVP_PKEY* key = nullptr;
  ReleaseKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~ReleaseKey() { EVP_PKEY_free(key); }
  // The raw 32-byte Ed25519 public key as 44 base64 characters. settings() hands it to the update
  // code as the release key, so packages signed by sign() verify.
  std::string public_b64() const {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &n);
    return b64(raw);
  }
  // Signs the SHA-256 digest of the data, not the data itself. A test that signed the raw bytes
  // would get a signature that the update code refuses.
  std::string sign(const std::string& data) const {
    const std::string digest = sha256(data);
    std::string sig(64, '\0');
    // EVP_DigestSign reads n as the room in the buffer and then stores the length written; an
    // Ed25519 signature is 64 bytes.
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing inside and OpenSSL accepts
    // no separate one for it. That is also why the one-shot EVP_DigestSign is used.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    EVP_MD_CTX_free(ctx);
    return b64(sig);
  }
};

// The smallest manifest the update check accepts: a version and a list of packages, empty unless
// given.
json manifest(const std::string& version, json items = json::array()) {
  return json{{"versionName", version}, {"items", std::move(items)}};
}

}  // namespace

// Qt Test runs the slots in the order declared here, with init() before each test function and
// each data row. The main page, the four sites, started_ and quits_ live across them, so a test
// that changes shared state or the environment has to put it back.
class UpdateTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void versions_data();
  void versions();
  void pick_download_data();
  void pick_download();
  void addresses();
  void local_version();
  void sources_and_choice();
  void office_feed_download_address();
  void setup_refusals_data();
  void setup_refusals();
  void verified_setup_starts();
  void dialog_buttons();
  void checks_from_the_main_page();
  void update_log_page();
  void prompt_once_per_page();
  void prompt_boot_and_log();
  void prompt_and_log_say_one_version();

 private:
  vu::UpdateSettings settings() const {
    vu::UpdateSettings s;
    s.public_version_url = public_->root() + "/velso.version.json";
    s.portal_page = "https://portal.invalid/page";
    s.release_key = key_.public_b64();
    s.local_port = office_->port();
    return s;
  }
  // Runs a dialog's download and waits for it to finish.
  bool run_download(vc::MainPage& m, const json& item) {
    auto& st = m.state<vu::UpdateDialogState>();
    // Taken before the download starts, so the wait below sees this download's end and not an
    // earlier one's.
    const int before = st.downloads_finished;
    // Answers the question asked before the download with yes; without it the download would not
    // begin.
    fx_.ui.three_way = vc::UiServices::Answer::yes;
    vu::_download_and_run_setup(m, item, &m);
    // Keeps the event loop running while it waits, and returns false if the download has not ended
    // after 15 seconds.
    return QTest::qWaitFor([&] { return st.downloads_finished > before; }, 15000);
  }

  // Declared before page_, so it is destroyed after it: the page was opened by this fixture.
  velso::testing::RecordFixture fx_;
  std::unique_ptr<vc::MainPage> page_;
  std::unique_ptr<Site> api_, office_, lan_, public_;
  ReleaseKey key_;
  std::vector<std::string> started_;
  // Goes up by 1 for an exit with code 0 and by 100 for another code, so one number tells both how
  // often and how the client was asked to end.
  int quits_ = 0;
};

void UpdateTest::initTestCase() {
  vc::apply_theme_to(vc::C);
  fx_.start();
  api_ = std::make_unique<Site>("127.0.0.1");
  office_ = std::make_unique<Site>("127.0.0.1");
  // Needs office_ to exist first, because it takes the same port on a second loopback address. The
  // update code combines one local port with each LAN address, so the two servers can differ in
  // address only.
  lan_ = std::make_unique<Site>("127.0.0.2", office_->port());
  public_ = std::make_unique<Site>("127.0.0.1");
  QVERIFY(lan_->port() > 0);
  setenv("VELSO_API_URL", (api_->root() + "/api/pc/version.json").c_str(), 1);
  auto& src = vu::update_sources();
  // These are the process-wide sources that check_update() reads. Replacing them keeps the checks
  // on the test's own sites and away from the machine's real preferences and network addresses.
  src.settings = [this] { return settings(); };
  src.prefs = [] { return vc::LoginPrefs{}; };
  src.lan_ips = [] { return std::vector<std::string>{"127.0.0.2", "127.0.0.1"}; };
  src.timeout = std::chrono::milliseconds(2000);
  // Stands in for launching the installer: the path is recorded and nothing runs.
  vu::install_seams().start = [this](const std::string& file) { started_.push_back(file); };
  // Stands in for closing the client, which would otherwise end the test process in the middle of
  // the run.
  vu::install_seams().quit = [this](vc::MainPage&, int code) { quits_ += code == 0 ? 1 : 100; };
  // Opened last, once the sources and the install hooks are replaced, so nothing the page does can
  // reach the real ones.
  page_ = fx_.open("admin", "admin-pass-1");
}

void UpdateTest::cleanupTestCase() {
  // Destroyed here, while the sites and the fixture it was opened from still exist.
  page_.reset();
  unsetenv("VELSO_API_URL");
}

void UpdateTest::init() {
  fx_.ui.boxes.clear();
  fx_.ui.opened.clear();
  for (Site* s : {api_.get(), office_.get(), lan_.get(), public_.get()}) {
    // An empty object is valid JSON without a version, so each site answers but offers nothing
    // until a test serves a manifest. Other paths a test has served, such as packages, keep their
    // bodies.
    s->serve("/api/pc/version", "{}");
    s->serve("/velso.version.json", "{}");
  }
  // Closes dialogs left by the previous test; open_dialog() looks windows up by title and could
  // otherwise find a stale one.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->close();
}

void UpdateTest::versions_data() {
  QTest::addColumn<QString>("a");
  QTest::addColumn<QString>("b");
  // The expected result of comparing a with b: -1 when a is older, 0 when they are equal.
  QTest::addColumn<int>("cmp");
  // Parts compare as numbers: as text "9" would come after "10" and the update would be missed.
  QTest::newRow("minor digits") << "1.5.9" << "1.5.10" << -1;
  QTest::newRow("padded") << "1.5" << "1.5.0" << 0;
  QTest::newRow("fourth part zero") << "1.5.85" << "1.5.85.0" << 0;
  QTest::newRow("fourth part") << "1.5.85" << "1.5.85.1" << -1;
  QTest::newRow("leading v") << " vV1.5.85 " << "1.5.85" << 0;
  QTest::newRow("fifth part ignored") << "1.5.85.0.9" << "1.5.85" << 0;
  QTest::newRow("leading digits") << "1.5.9beta" << "1.5.9" << 0;
  // A part that does not start with a digit counts as 0, so 1.x.2 becomes 1.0.2.
  QTest::newRow("no digits") << "1.x.2" << "1.0.2" << 0;
  QTest::newRow("leading zeros") << "1.05.010" << "1.5.10" << 0;
  // Both second parts are beyond a 64-bit integer. Clamping them to one maximum would make the
  // versions equal, and this row would fail.
  QTest::newRow("huge part") << "1.99999999999999999999999" << "1.100000000000000000000000" << -1;
  QTest::newRow("empty") << "" << "0.0.0" << 0;
}

void UpdateTest::versions() {
  QFETCH(QString, a);
  QFETCH(QString, b);
  QFETCH(int, cmp);
  QCOMPARE(vu::compare_versions(a.toStdString(), b.toStdString()), cmp);
  // The arguments are swapped on purpose: is_newer() takes the offered version first and the
  // installed one second. For 1.5.9 and 1.5.10 it asks whether 1.5.10 is newer than 1.5.9; the
  // equal rows must give false.
  QCOMPARE(vu::is_newer(b.toStdString(), a.toStdString()), cmp < 0);
}

void UpdateTest::pick_download_data() {
  QTest::addColumn<QString>("items");
  QTest::addColumn<bool>("win7");
  // The address expected in the chosen item; empty means that nothing may be chosen.
  QTest::addColumn<QString>("url");
  QTest::newRow("green first")
      << R"([{"id":"setup","url":"http://a/s.exe"},{"id":"green","url":"http://a/g.zip"}])" << false << "http://a/g.zip";
  // green is normally preferred but says it has no file, so setup wins. It has no url either, so
  // its address is built from the server root and its id.
  QTest::newRow("ready before preferred")
      << R"([{"id":"green","has_file":false},{"id":"setup","has_file":true}])" << false
      << "http://hub:1/api/pc/download/setup";
  // With no item ready, the choice runs again without asking for a file, and green is offered
  // after all.
  QTest::newRow("none ready: second pass")
      << R"([{"id":"green","has_file":false}])" << false << "http://hub:1/api/pc/download/green";
  QTest::newRow("other ids in manifest order")
      << R"([{"id":"x","url":"/dl/x.zip"},{"id":"y","url":"y.zip"}])" << false << "http://hub:1/dl/x.zip";
  QTest::newRow("relative joined") << R"([{"id":"green","url":"files/g.zip"}])" << false << "http://hub:1/files/g.zip";
  // An item without an id is treated as green, which gives the download path its last part.
  QTest::newRow("no id") << R"([{"name":"包"}])" << false << "http://hub:1/api/pc/download/green";
  QTest::newRow("win7 order") << R"([{"id":"green","url":"http://a/g"},{"id":"win7_green","url":"http://a/w"}])"
                              << true << "http://a/w";
  // The first item does not fit Windows 7. The second has an unknown id too, but its name says
  // Win7, and that is enough.
  QTest::newRow("win7 skips others")
      << R"([{"id":"network-zip","url":"http://a/n"},{"id":"x","name":"Win7 包","url":"http://a/x"}])" << true
      << "http://a/x";
  QTest::newRow("win7 nothing fits") << R"([{"id":"network-zip","url":"http://a/n"}])" << true << "";
  // The J delimiter is needed because the text contains )" after alert(1, which would end a plain
  // raw string. The last item, //evil/x, starts with a slash but names another host, so it must
  // not be joined to the server root like /dl/x.zip above.
  QTest::newRow("other schemes refused")
      << R"J([{"id":"green","url":"javascript:alert(1)"},{"id":"setup","url":"file:///etc/passwd"},{"id":"x","url":"//evil/x"}])J"
      << false << "";
  QTest::newRow("refused falls to next")
      << R"([{"id":"green","url":"file:///x"},{"id":"setup","url":"https://ok/s.exe"}])" << false << "https://ok/s.exe";
  QTest::newRow("rewrite") << R"([{"id":"green","url":"http://old.invalid/r/g.zip"}])" << false
                           << "https://new.invalid/dl/r/g.zip";
  QTest::newRow("not a list") << R"({"id":"green"})" << false << "";
}

void UpdateTest::pick_download() {
  QFETCH(QString, items);
  QFETCH(bool, win7);
  QFETCH(QString, url);
  vu::UpdateSettings s;
  // The old prefix used by the "rewrite" row stands second, so that row also shows that the search
  // goes past the first entry.
  s.rewrite_from = {"http://elder.invalid/", "http://old.invalid/"};
  s.rewrite_to = "https://new.invalid/dl/";
  json m{{"items", json::parse(items.toStdString())}};
  json chosen = vu::pick_download(m, win7, "http://hub:1", s);
  // No choice comes back as a JSON null, which the table writes as an empty address.
  QCOMPARE(QString::fromStdString(chosen.is_null() ? "" : chosen["url"].get<std::string>()), url);
}

void UpdateTest::addresses() {
  // Spaces around the address go, but the spelling of the scheme stays as given: the scheme test
  // ignores case and does not rewrite the text.
  QCOMPARE(vu::web_address(" HTTPS://h.invalid/x "), std::string("HTTPS://h.invalid/x"));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "http://", "http:///x", "ftp://h/x", "/rel"})
    QVERIFY2(vu::web_address(bad).empty(), bad);
  struct Name {
    const char* url;
    const char* name;
  };
  // The name is the last part of the path without the query, and is used only if it ends in .exe
  // in whatever case. Otherwise the fixed name applies, as for /x.exe/, whose last part is empty.
  // %2F is not decoded, so the result stays a single name and cannot lead into another folder.
  for (const Name& n : {Name{"http://h/api/pc/download/green", "velso-setup.exe"},
                        Name{"http://h/x/Velso_1.5.90.EXE?sig=1", "Velso_1.5.90.EXE"},
                        Name{"http://h/a/..%2F..%2Fx.exe", "..%2F..%2Fx.exe"}, Name{"http://h/", "velso-setup.exe"},
                        Name{"http://h/x.exe/", "velso-setup.exe"}})
    QCOMPARE(vu::setup_file_name(n.url), std::string(n.name));
  // Roots of the office servers: normalised, cut back, without repeats.
  vu::UpdateSources src;
  // Works on its own UpdateSources, so the replacements made in initTestCase stay in place for the
  // other tests.
  src.settings = [] {
    vu::UpdateSettings s;
    s.local_port = 18765;
    return s;
  };
  setenv("VELSO_API_URL", " 10.1.1.1:8088/ ", 1);
  // In remote mode the configured server takes the place of the loopback and LAN roots. Its scheme
  // is lowered and the /api path is cut back to the root.
  src.prefs = [] { return vc::LoginPrefs{"remote", "HTTP://10.1.1.2:8088/api/app/version"}; };
  QCOMPARE(vu::hub_roots(src), (std::vector<std::string>{"http://10.1.1.1:8088", "http://10.1.1.2:8088"}));
  src.prefs = [] { return std::optional<vc::LoginPrefs>(); };  // unreadable: the loopback root only
  src.lan_ips = [] { return std::vector<std::string>{"10.1.1.3"}; };
  QCOMPARE(vu::hub_roots(src), (std::vector<std::string>{"http://10.1.1.1:8088", "http://127.0.0.1:18765"}));
  // Default preferences mean local mode: the loopback root comes first, then the LAN address with
  // the same local port.
  src.prefs = [] { return vc::LoginPrefs{}; };
  QCOMPARE(vu::hub_roots(src),
           (std::vector<std::string>{"http://10.1.1.1:8088", "http://127.0.0.1:18765", "http://10.1.1.3:18765"}));
  // Puts back the address set by initTestCase; the later checks read it from the environment.
  setenv("VELSO_API_URL", (api_->root() + "/api/pc/version.json").c_str(), 1);
}

void UpdateTest::local_version() {
  const fs::path dir = velso::testing::make_private_dir("appver");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // A file that holds nothing but blanks counts as no version, so the search must go on to the
  // next folder.
  std::ofstream(dir / "a" / "app_version.txt") << "  \n";
  // A byte order mark, spaces and a Windows line end around the version, with a second line that
  // must be ignored.
  std::ofstream(dir / "b" / "app_version.txt") << "\xEF\xBB\xBF 1.5.86 \r\nrest\n";
  unsetenv("VELSO_APP_VERSION");
  QCOMPARE(vu::local_app_version({dir / "a", dir / "b"}), std::string("1.5.86"));
  QCOMPARE(vu::local_app_version({dir / "none"}), std::string("0.0.0"));
  // The environment variable wins over the file in folder b, and is trimmed like the file's text.
  setenv("VELSO_APP_VERSION", " 2.0.1 ", 1);
  QCOMPARE(vu::local_app_version({dir / "b"}), std::string("2.0.1"));
  unsetenv("VELSO_APP_VERSION");
}

void UpdateTest::sources_and_choice() {
  // Nothing usable anywhere: the last failure, or the fixed text.
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, vu::check_update("1.5.85"));
  // Valid JSON but not an object. The other sites answer {} and raise no format error, so this
  // failure is the one reported.
  office_->serve("/api/pc/version", "[1]");
  try {
    vu::check_update("1.5.85");
    QFAIL("no source is usable");
  } catch (const std::runtime_error& e) {
    QCOMPARE(std::string(e.what()), std::string("版本信息格式无效"));
  }

  // LAN and public at one version: the public manifest wins the tie.
  lan_->manifest(manifest("1.5.90"));
  // The v makes no difference to the comparison: v1.5.90 ties with the 1.5.90 on lan_.
  public_->serve("/velso.version.json", manifest("v1.5.90").dump());
  json r = vu::check_update("1.5.85");
  QCOMPARE(r["source"], json("外网"));
  QCOMPARE(r["newer"], json(true));
  QCOMPARE(r["source_url"], json(public_->root() + "/velso.version.json"));
  QCOMPARE(public_->last_agent, std::string("VelsoClient/1.0"));
  QVERIFY(!public_->last_t.empty());
  QCOMPARE(r["portal"], json("https://portal.invalid/page"));

  // A higher LAN version wins over the public one; every source is asked.
  const int api_hits = api_->hits;
  // Other spellings of the fields: version for versionName, notes for message, and the text "yes"
  // for a true force.
  lan_->manifest(json{{"version", "1.5.91"}, {"notes", "说明"}, {"force", "yes"}, {"portalUrl", "javascript:x"}});
  r = vu::check_update("1.5.85");
  QCOMPARE(r["source"], json("内网"));
  QCOMPARE(r["remote"], json("1.5.91"));
  QCOMPARE(r["message"], json("说明"));
  QCOMPARE(r["force"], json(true));
  QCOMPARE(r["portal"], json("https://portal.invalid/page"));  // a refused portal falls back to the setting
  QVERIFY(api_->hits > api_hits);

  // The installed version equals the remote one written with a v.
  lan_->manifest(manifest("1.5.80"));
  // lan_ now offers 1.5.80, so the best offer is the public v1.5.90, which equals the installed
  // 1.5.90.
  r = vu::check_update("1.5.90");
  QCOMPARE(r["same"], json(true));
  QCOMPARE(r["newer"], json(false));

  // A redirect to another scheme is not followed.
  public_->serve("/velso.version.json", "file:///etc/passwd", "redirect");
  r = vu::check_update("1.5.90");
  // The refused redirect removes the public source from the choice, and the 1.5.80 on lan_ is what
  // remains.
  QCOMPARE(r["source"], json("内网"));
  // A redirect to a path on the same site is followed, and the 1.6.0 found there beats the 1.5.80
  // on lan_.
  public_->serve("/velso.version.json", "/moved.json", "redirect");
  public_->serve("/moved.json", manifest("1.6.0").dump());
  QCOMPARE(vu::check_update("1.5.90")["remote"], json("1.6.0"));
}

void UpdateTest::office_feed_download_address() {
  // The real feed: an item without url is downloaded from that server.
  const fs::path dir = velso::testing::make_private_dir("feed");
  // The item has an id and no url, so the address checked below can only have been built by the
  // code.
  std::ofstream(dir / "version.json") << R"({"versionName": "1.7.0", "items": [{"id": "setup", "name": "安装版"}]})";
  std::ofstream(dir / "setup.bin") << std::string(4096, 's');
  setenv("VELSO_PC_DIR", dir.c_str(), 1);
  velso::http::App feed;
  velso::api::routes::declare_release_routes(feed);
  QVERIFY(feed.bind("127.0.0.1", 0));
  // serve() does not return until stop() is called, so it runs on a thread of its own.
  std::thread serving([&feed] { feed.serve(); });
  const std::string root = "http://127.0.0.1:" + std::to_string(feed.bound_port());
  setenv("VELSO_API_URL", root.c_str(), 1);
  json r = vu::check_update("1.5.85");
  // The server is stopped and the environment restored before the comparisons. A failed QCOMPARE
  // leaves the function at once, and leaving it with the thread still joinable would end the whole
  // process.
  feed.stop();
  serving.join();
  setenv("VELSO_API_URL", (api_->root() + "/api/pc/version.json").c_str(), 1);
  unsetenv("VELSO_PC_DIR");
  QCOMPARE(r["remote"], json("1.7.0"));
  QCOMPARE(r["preferred"]["url"], json(root + "/api/pc/download/setup"));
  QCOMPARE(r["preferred"]["has_file"], json(true));
}

void UpdateTest::setup_refusals_data() {
  QTest::addColumn<int>("bytes");
  QTest::addColumn<QString>("sig");   // "good", "bad" or "" (none)
  QTest::addColumn<int>("size");      // the item's size; -1: not given
  QTest::addColumn<QString>("error");
  // One byte under the limit of 1024. The signature is good, so the length alone must cause the
  // refusal.
  QTest::newRow("short") << 1023 << "good" << -1
                         << "下载文件无效（不足 1 KB），已删除。请稍后重试，或联系管理员获取可信的安装包";
  // The body is one byte longer than the item says; the signature matches the body, so only the
  // size check can refuse it.
  QTest::newRow("size mismatch") << 4096 << "good" << 4095 << "安装包大小不符，已删除，请重新下载";
  // The size is right, yet a missing signature is refused with the same words as a wrong one.
  QTest::newRow("no signature") << 4096 << "" << 4096 << "安装包签名校验失败，已删除。请联系管理员获取可信的安装包";
  QTest::newRow("bad signature") << 4096 << "bad" << -1 << "安装包签名校验失败，已删除。请联系管理员获取可信的安装包";
  QTest::newRow("missing file") << 0 << "good" << -1 << "下载失败：HTTP 404";
}

void UpdateTest::setup_refusals() {
  QFETCH(int, bytes);
  QFETCH(QString, sig);
  QFETCH(int, size);
  QFETCH(QString, error);
  const std::string data(static_cast<size_t>(bytes), 'x');
  if (bytes > 0) office_->serve("/dl/Velso_Setup.exe", data, "application/octet-stream");
  // The missing-file row asks for a path that is never served. /dl/Velso_Setup.exe keeps its body
  // from the rows before and would not give a 404.
  json item{{"id", "setup"}, {"url", office_->root() + (bytes > 0 ? "/dl/Velso_Setup.exe" : "/nothing.exe")}};
  if (sig == "good") item["sig"] = key_.sign(data);
  // A genuine signature by the right key, but over other data: this tests the link between
  // signature and file, not the format of the signature.
  if (sig == "bad") item["sig"] = key_.sign(data + "!");
  if (size >= 0) item["size"] = size;
  started_.clear();
  QVERIFY(run_download(*page_, item));
  const auto* box = fx_.ui.find(QStringLiteral("下载失败"));
  QVERIFY(box);
  QCOMPARE(box->text, error);
  QVERIFY(!box->text.contains(QStringLiteral("浏览器")));  // a refused package is never sent to a browser
  if (sig == "bad") velso::testing::box_shot(page_.get(), *box, "setup_signature_refused");
  // A refused package must neither be started nor make the client close.
  QVERIFY(started_.empty());
  QCOMPARE(quits_, 0);
  const fs::path tmp = velso::platform::private_temp_dir();
  // The file is stored under the last part of its address, so both names the rows can produce are
  // checked for leftovers.
  QVERIFY(!fs::exists(tmp / "Velso_Setup.exe"));
  QVERIFY(!fs::exists(tmp / "nothing.exe"));
}

void UpdateTest::verified_setup_starts() {
  // A setup of a few chunks, signed, its size given: started, then the client ends.
  const std::string data(600 * 1024 + 7, 'v');
  office_->serve("/api/pc/download/green", data, "application/octet-stream");
  json item{{"id", "green"},
            {"url", office_->root() + "/api/pc/download/green"},
            {"sig", key_.sign(data)},
            {"size", static_cast<long long>(data.size())}};
  started_.clear();
  // "否" opens the backup instead.
  int backups = 0;
  // This table belongs to the class and is shared by all main pages, so the replaced entry is
  // saved first and put back below.
  auto& ops = vc::MainPage::ops();
  const auto backup = ops.create_backup_now;
  ops.create_backup_now.replace([&backups](vc::MainPage&) { ++backups; });
  fx_.ui.three_way = vc::UiServices::Answer::no;
  vu::_download_and_run_setup(*page_, item, page_.get());
  // Checked straight after the call without a wait: the answer no leads to the backup before the
  // function returns.
  QCOMPARE(backups, 1);
  ops.create_backup_now = backup;
  QVERIFY(fx_.ui.find(QStringLiteral("下载并安装")));

  QVERIFY(run_download(*page_, item));
  QCOMPARE(started_.size(), size_t(1));
  // The address ends in green, not in an .exe name, so the file gets the fixed setup name.
  QCOMPARE(fs::path(started_[0]), velso::platform::private_temp_dir() / "velso-setup.exe");
  QVERIFY(fs::file_size(started_[0]) == data.size());
  QVERIFY(fx_.ui.has(QStringLiteral("即将关闭"),
                     QStringLiteral("安装包已启动。本程序将关闭，请在安装窗口点「开始安装 / 更新」。")));
  QCOMPARE(quits_, 1);
  // setup_refusals() expects zero, so the counter goes back for a test that runs after this one.
  quits_ = 0;
  fs::remove(started_[0]);
}

void UpdateTest::dialog_buttons() {
  // Reads the buttons from the page's state, which holds those of the dialog shown last, in their
  // order on screen.
  auto texts = [this] {
    QStringList out;
    for (QPushButton* b : page_->state<vu::UpdateDialogState>().buttons) out << b->text();
    return out;
  };
  json r{{"ok", true},
         {"local", "1.5.85"},
         {"remote", "1.5.90"},
         {"newer", true},
         {"same", false},
         {"message", "修复若干问题"},
         {"updatedAt", "2026-12-01"},
         {"source", "内网"},
         {"source_url", "http://10.0.0.5:18765/api/pc/version"},
         {"portal", "https://portal.invalid/p"},
         {"preferred", {{"id", "green"}, {"name", "绿色版"}, {"url", "http://10.0.0.5:18765/api/pc/download/green"}}},
         {"items", json::array({{{"id", "green"}, {"name", "绿色版"}, {"url", "/api/pc/download/green"}},
                                {{"id", "setup"}, {"file", "s.exe"}, {"url", "/api/pc/download/setup"}},
                                {{"id", "x"}, {"name", "坏"}, {"url", "javascript:alert(1)"}}})}};
  vu::_show_update_dialog(*page_, r, false);
  QDialog* d = open_dialog(QStringLiteral("发现新版本"));
  QVERIFY(d);
  // The text box is found by its object name, so renaming it in the dialog breaks these tests.
  const QString body = d->findChild<QTextEdit*>("update_text")->toPlainText();
  QVERIFY(body.startsWith(QStringLiteral("当前版本：v1.5.85\n门户最新：v1.5.90（内网）\n发布时间：2026-12-01\n\n有新版本")));
  QVERIFY(body.endsWith(QStringLiteral("\n\n说明：修复若干问题")));
  // Without a package for this PC the text names no button the dialog lacks.
  json bare = r;
  bare.erase("preferred");
  const std::string words = vu::update_dialog_text(bare);
  QVERIFY(words.find("下载并安装") == std::string::npos && words.find("「打开门户资料页」") != std::string::npos);
  // The preferred green package gets the two download buttons and is not listed again. setup has
  // no name and shows its file name, and the item with a javascript address gets no button.
  QCOMPARE(texts(), (QStringList{"先去备份", "下载并安装（会关闭本程序）", "仅下载：绿色版", "打开门户资料页", "s.exe",
                                 "稍后"}));
  if (const char* shots = std::getenv("VELSO_SHOT_DIR")) {  // a look at the dialog, when asked for
    QTest::qWait(800);
    d->grab().save(QString::fromUtf8(shots) + "/update_dialog.png");
  }
  // "仅下载" asks first; "是" opens the browser, and a failing browser says so.
  fx_.ui.three_way = vc::UiServices::Answer::yes;
  fx_.ui.url_fails = true;
  QVERIFY(press_in(d, QStringLiteral("仅下载：绿色版")));
  QVERIFY(fx_.ui.find(QStringLiteral("更新前请备份")));
  const auto* failed = fx_.ui.find(QStringLiteral("打开失败"));
  QVERIFY(failed);
  QCOMPARE(failed->kind, QStringLiteral("warning"));
  QVERIFY2(failed->text.contains(QStringLiteral("http://10.0.0.5:18765/api/pc/download/green")), qPrintable(failed->text));
  fx_.ui.url_fails = false;
  QVERIFY(press_in(d, QStringLiteral("s.exe")));
  // The item holds only a path; its host and port come from source_url, the server that gave the
  // manifest.
  QCOMPARE(fx_.ui.opened.back(), QStringLiteral("http://10.0.0.5:18765/api/pc/download/setup"));
  QVERIFY(press_in(d, QStringLiteral("稍后")));
  QVERIFY(!d->isVisible());

  // Not newer, no usable address anywhere: the portal button and close only.
  r["newer"] = false;
  r["same"] = true;
  r["message"] = "";
  r["preferred"] = nullptr;
  // The one item has a refused address, so with no preferred package there is nothing to download.
  r["items"] = json::array({{{"id", "x"}, {"url", "file:///x"}}});
  vu::_show_update_dialog(*page_, r, false);
  d = open_dialog(QStringLiteral("已是最新版本"));
  QVERIFY(d);
  QCOMPARE(texts(), (QStringList{"打开门户资料页", "关闭"}));
  QVERIFY(d->findChild<QTextEdit*>("update_text")->toPlainText().contains(QStringLiteral("无需更新，本机已与门户版本一致。")));
  d->close();
  // A refused portal address removes the portal button. The package has no name, so a general
  // label is shown, and since nothing is newer the button speaks of downloading again.
  r["portal"] = "javascript:alert(1)";
  r["preferred"] = {{"id", "green"}, {"url", "https://dl.invalid/g.zip"}};
  vu::_show_update_dialog(*page_, r, false);
  QCOMPARE(texts(), (QStringList{"重新下载：推荐下载包", "关闭"}));
}

void UpdateTest::checks_from_the_main_page() {
  auto dialogs = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) ++n;
    return n;
  };
  // A quiet check with nothing newer shows nothing; a loud one shows the dialog.
  lan_->manifest(manifest(std::string(vc::APP_VERSION)));
  // The public manifest is asked last, so a new request there shows that the quiet check has
  // reached its final source.
  const int asked = public_->hits;
  page_->check_for_updates(true);
  QVERIFY(QTest::qWaitFor([&] { return public_->hits > asked; }, 10000));  // the last source
  // The request is counted before its answer is handled, so this leaves time for a wrongly shown
  // dialog to appear.
  QTest::qWait(300);
  QCOMPARE(dialogs(), 0);
  QVERIFY(fx_.ui.boxes.empty());
  page_->check_for_updates(false);
  QVERIFY(QTest::qWaitFor([&] { return open_dialog(QStringLiteral("已是最新版本")) != nullptr; }, 10000));
  open_dialog(QStringLiteral("已是最新版本"))->close();
  // A loud check that finds nothing says why.
  lan_->manifest(json::object());
  page_->check_for_updates(false);
  QVERIFY(QTest::qWaitFor([&] { return fx_.ui.find(QStringLiteral("检查更新失败")) != nullptr; }, 10000));
  // The sites all answer without a version and none of them fails, so the fixed text is shown
  // instead of a source's own error.
  QCOMPARE(fx_.ui.find(QStringLiteral("检查更新失败"))->text, QStringLiteral("未获取到版本清单"));
}

void UpdateTest::update_log_page() {
  page_->show_kind("update_log");
  QWidget* page = page_->pages["update_log"];
  QVERIFY(page);
  // The page starts with at most three cards, fewer if the log is shorter.
  QCOMPARE(page->findChildren<QFrame*>("update_card").size(), qsizetype(std::min<size_t>(3, vc::UPDATE_LOG.size())));
  if (vc::UPDATE_LOG.size() > 3) {
    auto* more = page->findChild<QPushButton*>("update_more");
    QVERIFY(more);
    // The button counts the hidden entries: a log of 10 would show 3 cards and offer 7 more.
    QCOMPARE(more->text(), QStringLiteral("查看更多历史版本（另有 %1 条）").arg(vc::UPDATE_LOG.size() - 3));
    more->click();
    // The click adds the older cards to the same page; the button stays as a disabled heading
    // above them.
    QCOMPARE(page->findChildren<QFrame*>("update_card").size(), qsizetype(vc::UPDATE_LOG.size()));
    QVERIFY(!more->isEnabled());
    QCOMPARE(more->text(), QStringLiteral("以下为更早版本"));
  }
}

void UpdateTest::prompt_once_per_page() {
  json r{{"newer", true}, {"local", "0.0.0"}, {"remote", "1.5.90"}, {"source", "外网"}, {"message", "新功能"},
         {"preferred", {{"url", "https://dl.invalid/g.zip"}}}, {"portal", ""}};
  // The prompt remembers which page it has asked, so each case here needs a page of its own.
  auto other = fx_.open("admin", "admin-pass-1");
  fx_.ui.answer = true;
  ve::update_prompt::prompt(*other, r);
  ve::update_prompt::prompt(*other, r);  // the same page again: nothing
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  QCOMPARE(fx_.ui.boxes[0].kind, QStringLiteral("ask"));
  QCOMPARE(fx_.ui.boxes[0].text,
           QStringLiteral("发现新版本 1.5.90\n当前版本 0.0.0\n来源：外网\n\n新功能\n\n是否打开下载地址？"));
  QCOMPARE(fx_.ui.opened, (std::vector<QString>{"https://dl.invalid/g.zip"}));

  // A new page is prompted again; forced: information, then the browser.
  auto third = fx_.open("admin", "admin-pass-1");
  r["force"] = true;
  r["message"] = "";
  // Without a source the text falls back to 内网, as the expected box below shows.
  r.erase("source");
  // With no preferred package the portal page is the address that gets opened.
  r["preferred"] = nullptr;
  r["portal"] = "https://portal.invalid/p";
  ve::update_prompt::prompt(*third, r);
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("需要升级"));
  QCOMPARE(fx_.ui.boxes.back().kind, QStringLiteral("info"));
  QCOMPARE(fx_.ui.boxes.back().text, QStringLiteral("发现新版本 1.5.90\n当前版本 0.0.0\n来源：内网\n\n将打开下载地址。"));
  QCOMPARE(fx_.ui.opened.back(), QStringLiteral("https://portal.invalid/p"));

  // No usable address: the publish request, no question, nothing opened.
  auto fourth = fx_.open("admin", "admin-pass-1");
  r["force"] = false;
  r["portal"] = "";
  // The package address is refused and the portal is empty, so no address is left to offer.
  r["preferred"] = {{"url", "file:///etc/passwd"}};
  const size_t opened = fx_.ui.opened.size();
  ve::update_prompt::prompt(*fourth, r);
  QCOMPARE(fx_.ui.boxes.back().kind, QStringLiteral("info"));
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("发现新版本"));
  QVERIFY(fx_.ui.boxes.back().text.endsWith(QStringLiteral("\n\n请联系管理员发布 PC 安装包到内网 releases/pc。")));
  QCOMPARE(fx_.ui.opened.size(), opened);
  // "是" with nothing to open the address: the reason and the address to copy.
  auto sixth = fx_.open("admin", "admin-pass-1");
  r["preferred"] = {{"url", "https://dl.invalid/g.zip"}};
  fx_.ui.url_fails = true;
  ve::update_prompt::prompt(*sixth, r);
  // Switched back before the comparisons, because a failed one returns at once and would leave the
  // browser failing for later tests.
  fx_.ui.url_fails = false;
  QCOMPARE(fx_.ui.boxes.back().title, QStringLiteral("打开失败"));
  QCOMPARE(fx_.ui.boxes.back().text,
           QStringLiteral("无法打开网址：") + fx_.ui.open_failure +
               QStringLiteral("\n\n网址：\nhttps://dl.invalid/g.zip\n\n可复制上面的网址，到浏览器中打开。"));
  // Not newer: nothing at all.
  auto fifth = fx_.open("admin", "admin-pass-1");
  fx_.ui.boxes.clear();
  ve::update_prompt::prompt(*fifth, json{{"newer", false}});
  QVERIFY(fx_.ui.boxes.empty());
}

void UpdateTest::prompt_boot_and_log() {
  const fs::path dir = velso::testing::make_private_dir("prompt");
  ve::Places places;
  places.program_dir = dir.string();
  places.data_dir = dir.string();
  // A loader without modules. Its scheduler puts the delayed work on a Qt timer with qApp as
  // context, so it runs on the interface thread, where boxes may be shown.
  auto loaders = std::make_unique<ve::Loaders>(places, std::map<std::string, ve::ModuleFactory>{},
                                               [](int ms, std::function<void()> f) {
                                                 QTimer::singleShot(ms, qApp, std::move(f));
                                               });
  // A reference to the settings shared by the whole process; the zero delays spare the test the
  // normal waiting times.
  auto& cfg = ve::update_prompt::prompt_config();
  cfg.built_delay_ms = 0;
  cfg.live_delay_ms = 0;
  // Atomic because the check runs asynchronously, while the test polls the count.
  std::atomic<int> checks{0};
  json answer{{"newer", true}, {"local", "0.0.0"}, {"remote", "1.5.90"}, {"source", "内网"}, {"force", false},
              {"preferred", {{"url", "https://dl.invalid/g.zip"}}}};
  // Captures local variables by reference, so the settings have to be replaced before this
  // function ends; the last line does that.
  cfg.check = [&checks, &answer] {
    ++checks;
    return answer;
  };
  fx_.ui.answer = false;
  // The install schedules the live pages once and wraps the construction.
  ve::Module m = ve::update_prompt::pc_update_prompt_module(*loaders);
  // True means that the install changed something. page_ is already open at this point, so it is
  // the live page that gets the first prompt.
  QVERIFY(m.call("install"));
  QVERIFY(vc::MainPage::ops().markers.count(ve::update_prompt::MARKER));
  QVERIFY(QTest::qWaitFor([&] { return fx_.ui.find(QStringLiteral("发现新版本")) != nullptr; }, 5000));
  QVERIFY(QTest::qWaitFor([&] { return checks >= 1; }, 5000));
  QVERIFY(!m.call("install"));  // every live page is scheduled already: nothing changes
  // A page built now gets its own check; a second check of it prompts no more.
  fx_.ui.boxes.clear();
  const int before = checks;
  auto fresh = fx_.open("admin", "admin-pass-1");
  QVERIFY(QTest::qWaitFor([&] { return checks > before && !fx_.ui.boxes.empty(); }, 5000));
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  ve::update_prompt::run_check_async(*loaders, fresh.get());
  QVERIFY(QTest::qWaitFor([&] { return checks > before + 1; }, 5000));
  // The check has been counted, but a wrong second box would come a little later; this gives it
  // time to show.
  QTest::qWait(100);
  QCOMPARE(fx_.ui.boxes.size(), size_t(1));
  // A check that throws must not escape from its thread; its message is expected in the log file
  // instead.
  cfg.check = [] () -> json { throw std::runtime_error("无法连接"); };
  ve::update_prompt::run_check_async(*loaders, fresh.get());
  const fs::path proof = dir / "_velso_boot_proof.txt";
  // The line is written asynchronously and the file may not exist yet, so it is read again until
  // the text appears.
  QVERIFY(QTest::qWaitFor([&] {
    auto text = velso::files::read_file(proof);
    return text && text->find("pc_update check fail 无法连接") != std::string::npos;
  }, 5000));
  const std::string text = *velso::files::read_file(proof);
  // Matched to the letter, including the capital in False and the line end: changing the log
  // format breaks this test.
  QVERIFY(text.find(" pc_update newer local=0.0.0 remote=1.5.90 src=内网 force=False\n") != std::string::npos);
  cfg = ve::update_prompt::PromptConfig{};
}

// The build writes the installed version beside the executable from the
// update log's version: the prompt's own check, the update dialog and the
// log page name the same one.
void UpdateTest::prompt_and_log_say_one_version() {
  const std::string version(vc::APP_VERSION);
  const fs::path beside = fs::path(velso::platform::own_executable_path()).parent_path() / "app_version.txt";
  QCOMPARE(velso::files::read_file(beside).value_or(""), version + "\n");
  // The variable would win over the file beside the executable and hide a wrong version there.
  unsetenv("VELSO_APP_VERSION");
  QCOMPARE(vu::local_app_version(), version);

  // Far above the installed version, so both the prompt and the dialog have something newer to
  // show.
  lan_->manifest(manifest("9.9.9"));
  const fs::path dir = velso::testing::make_private_dir("prompt-version");
  ve::Places places;
  places.program_dir = places.data_dir = dir.string();
  ve::Loaders loaders(places, {}, [](int ms, std::function<void()> f) { QTimer::singleShot(ms, qApp, std::move(f)); });
  auto fresh = fx_.open("admin", "admin-pass-1");
  fx_.ui.answer = false;
  // The previous test put the default settings back, so this runs the prompt's own check against
  // the test's sites.
  ve::update_prompt::run_check_async(loaders, fresh.get());
  QTRY_VERIFY_WITH_TIMEOUT(fx_.ui.find(QStringLiteral("发现新版本")) != nullptr, 10000);
  QVERIFY(fx_.ui.find(QStringLiteral("发现新版本"))->text.startsWith(q("发现新版本 9.9.9\n当前版本 " + version + "\n")));
  velso::testing::box_shot(fresh.get(), *fx_.ui.find(QStringLiteral("发现新版本")), "version_prompt");

  // The same page now asks through the update dialog, which must name the same installed version
  // as the prompt did.
  fresh->check_for_updates(false);
  QTRY_VERIFY_WITH_TIMEOUT(open_dialog(QStringLiteral("发现新版本")) != nullptr, 10000);
  QVERIFY(open_dialog(QStringLiteral("发现新版本"))->findChild<QTextEdit*>("update_text")->toPlainText().startsWith(
      q("当前版本：v" + version + "\n")));
  QTest::qWait(300);  // laid out as the clerk sees it
  velso::testing::shot(open_dialog(QStringLiteral("发现新版本")), "version_update_dialog");
  fresh->show_kind("update_log");
  QTRY_VERIFY(velso::testing::label_texts(fresh->pages["update_log"]).contains(q("当前版本 v" + version)));
  velso::testing::shot(fresh.get(), "version_update_log");
}

VELSO_QTEST_MAIN(UpdateTest)
#include "update_test.moc"
