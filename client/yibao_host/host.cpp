// The web-view host process (see host.hpp): its window, profile, scripts,
// the bridge and the commands of the check page.
#include "client/yibao_host/host.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QTimer>
#include <QWindow>

#include "api/yibao/page_specs.hpp"
#include "client/pages/yibao/bridge_rules.hpp"
#include "client/yibao_host/bridge.hpp"
#include "storage/prefs.hpp"

namespace velso::yibao_host {

void Bridge::post(const QString& message) {
  const client::yibao_check::Checked c = client::yibao_check::check_bridge_message(message.toUtf8());
  if (c.too_large) {
    send_(QByteArrayLiteral("{\"type\":\"yibao_capture_too_large\"}"));
    return;
  }
  if (!c.message) return;
  if (c.message->value("type").toString() == QLatin1String("yibao_capture_ready")) emit ready();
  send_(QJsonDocument(*c.message).toJson(QJsonDocument::Compact));
}

namespace {

constexpr const char* kScriptName = "velso_yibao_capture";
// The window is placed at the latest this long after the start, should the
// first (blank) page never finish.
constexpr int kPlaceAfterMs = 8000;
constexpr size_t kMaxWaiting = 64;
constexpr int kAborted = -3;  // a load replaced by the next one: no error to show

struct Args {
  QString socket;
  QJsonObject timings;
  bool embed = false;  // the check page puts the window into its pane (X11)
  WId owner = 0;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; ++i) {
    const QByteArray k(argv[i]);
    const QByteArray v(argv[i + 1]);
    if (k == "--socket") a.socket = QString::fromLocal8Bit(v), ++i;
    else if (k == "--timings") a.timings = QJsonDocument::fromJson(v).object(), ++i;
    else if (k == "--owner") a.owner = WId(v.toULongLong()), ++i;
  }
  for (int i = 1; i < argc; ++i)
    if (QByteArray(argv[i]) == "--embed") a.embed = true;
  if (a.socket.isEmpty()) return std::nullopt;
  return a;
}

// The profile's folder in the data folder, private to the user.
QString profile_dir() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(storage::data_dir()) / "yibao_web";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return QString::fromStdString(dir.string());
}

QString resource_text(const char* path) {
  QFile f(QString::fromLatin1(path));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs on_change when the watched widget's native window is made anew.
class WinIdWatch final : public QObject {
 public:
  std::function<void()> on_change;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::WinIdChange && on_change) on_change();
    return QObject::eventFilter(watched, e);
  }
};

class Host {
 public:
  explicit Host(Args args) : args_(std::move(args)) {}
  ~Host() { delete view_; }  // the page goes before its profile
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool start() {
    socket_.connectToServer(args_.socket);
    if (!socket_.waitForConnected(5000)) {
      std::fprintf(stderr, "医保窗口无法连接核对页：%s\n", socket_.errorString().toLocal8Bit().constData());
      return false;
    }
    QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { read(); });
    QObject::connect(&socket_, &QLocalSocket::disconnected, [] { QCoreApplication::quit(); });

    profile_ = new QWebEngineProfile(QStringLiteral("yibao"), qApp);
    const QString dir = profile_dir();
    profile_->setPersistentStoragePath(dir);
    profile_->setCachePath(dir + QStringLiteral("/cache"));
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);

    view_ = new QWebEngineView();
    view_->setWindowTitle(QStringLiteral("湘医保"));
    page_ = new QWebEnginePage(profile_, view_);
    view_->setPage(page_);
    auto* channel = new QWebChannel(page_);
    bridge_ = new Bridge([this](const QByteArray& line) { send(line); }, page_);
    channel->registerObject(QStringLiteral("velsoBridge"), bridge_);
    page_->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    // A query waits for the script of the loaded document, not of the one before it.
    QObject::connect(page_, &QWebEnginePage::loadStarted, [this] { ready_ = false; });
    QObject::connect(bridge_, &Bridge::ready, [this] {
      ready_ = true;
      run_pending();
    });
    // The browser's own error pages are English: a failed load shows ours,
    // and a certificate it cannot verify is never accepted.
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    QObject::connect(page_, &QWebEnginePage::certificateError, [this](const QWebEngineCertificateError& e) {
      certificate_problem_ = client::yibao_check::certificate_problem(int(e.type()));
    });
    QObject::connect(page_, &QWebEnginePage::loadingChanged, [this](const QWebEngineLoadingInfo& info) {
      if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || info.errorCode() == kAborted) return;
      const QString reason = certificate_problem_.isEmpty()
                                 ? client::yibao_check::load_problem(info.errorCode())
                                 : certificate_problem_;
      certificate_problem_.clear();
      page_->setHtml(client::yibao_check::error_page_html(info.url().toString(), reason));
      QJsonObject msg{{"type", "yibao_page_error"}, {"message", reason}};
      send(QJsonDocument(msg).toJson(QJsonDocument::Compact));
    });
    QObject::connect(page_, &QWebEnginePage::renderProcessTerminated,
                     [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
      send(QByteArrayLiteral("{\"type\":\"yibao_query_failed\",\"message\":\"查询页进程异常退出\"}"));
    });

    QWebEngineScript channel_js;
    channel_js.setName(QStringLiteral("velso_qwebchannel"));
    channel_js.setSourceCode(resource_text(":/qtwebchannel/qwebchannel.js"));
    channel_js.setWorldId(QWebEngineScript::ApplicationWorld);
    channel_js.setInjectionPoint(QWebEngineScript::DocumentCreation);
    channel_js.setRunsOnSubFrames(false);
    page_->scripts().insert(channel_js);
    install_capture_script();

    // The window is made once the page has its render widget: made before,
    // Qt makes it anew when that widget appears, as a new top-level window.
    view_->resize(800, 600);
    QObject::connect(page_, &QWebEnginePage::loadFinished, view_, [this] { place_window(); });
    QTimer::singleShot(kPlaceAfterMs, view_, [this] { place_window(); });
    page_->load(QUrl(QStringLiteral("about:blank")));
    return true;
  }

 private:
  QByteArray config() const {
    auto t = [&](const char* k, int d) { return args_.timings.value(QLatin1String(k)).toInt(d); };
    return client::yibao_check::script_config(t("poll_ms", 150), t("settle_ms", 800), t("change_ms", 4000),
                                              t("wait_ms", 20000), auto_capture_);
  }

  void install_capture_script() {
    for (const auto& s : page_->scripts().find(QString::fromLatin1(kScriptName))) page_->scripts().remove(s);
    QWebEngineScript js;
    js.setName(QString::fromLatin1(kScriptName));
    js.setSourceCode(yibao_capture_js(config()));
    js.setWorldId(QWebEngineScript::ApplicationWorld);
    js.setInjectionPoint(QWebEngineScript::DocumentReady);
    js.setRunsOnSubFrames(false);
    page_->scripts().insert(js);
  }

  // On X11 the check page embeds the window in its pane: the host offers
  // the window and shows nothing until the page has taken it. Elsewhere a
  // frameless window that the page keeps over the pane.
  void place_window() {
    if (placed_) return;
    placed_ = true;
    if (args_.embed && QGuiApplication::platformName() == QLatin1String("xcb")) {
      offer_window(view_->winId());
      view_->installEventFilter(&watch_);
      watch_.on_change = [this] { offer_window(view_->internalWinId()); };
      return;
    }
    view_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    if (args_.owner) {
      view_->winId();
      if (QWindow* owner = QWindow::fromWinId(args_.owner)) view_->windowHandle()->setTransientParent(owner);
    }
    take_commands();
  }

  void offer_window(WId id) {
    if (!id || id == offered_) return;
    offered_ = id;
    send(QByteArrayLiteral("{\"type\":\"yibao_host_window\",\"wid\":") + QByteArray::number(qulonglong(id)) + '}');
  }

  // Runs the commands that came before the window could take them.
  void take_commands() {
    ready_for_commands_ = true;
    std::vector<QJsonObject> waiting;
    waiting.swap(waiting_);
    for (const auto& cmd : waiting) handle(cmd);
  }

  void send(const QByteArray& line) {
    if (socket_.state() != QLocalSocket::ConnectedState) return;
    socket_.write(line);
    socket_.write("\n", 1);
  }

  void read() {
    while (socket_.canReadLine()) {
      const QByteArray line = socket_.readLine(1 << 20);
      const QJsonObject cmd = QJsonDocument::fromJson(line.trimmed()).object();
      handle(cmd);
    }
    if (socket_.bytesAvailable() > (1 << 20)) socket_.readAll();  // no command is that long
  }

  void handle(const QJsonObject& cmd) {
    const QString c = cmd.value("cmd").toString();
    if (c == "embedded") {
      take_commands();
      return;
    }
    if (!ready_for_commands_ && c != "quit") {
      if (waiting_.size() < kMaxWaiting) waiting_.push_back(cmd);
      return;
    }
    if (c == "load") {
      const QString url = cmd.value("url").toString();
      if (yibao::is_web_address(url.toStdString())) page_->load(QUrl(url));
    } else if (c == "query") {
      const QString id = cmd.value("id_card").toString().trimmed();
      if (id.isEmpty() || id.size() > 32) return;
      pending_ = id;
      run_pending();
    } else if (c == "auto") {
      auto_capture_ = cmd.value("on").toBool();
      install_capture_script();
      page_->runJavaScript(yibao_capture_js(config()), QWebEngineScript::ApplicationWorld);
    } else if (c == "visible") {
      view_->setVisible(cmd.value("on").toBool());
    } else if (c == "bounds" && !args_.embed) {
      const QRect r(cmd.value("x").toInt(), cmd.value("y").toInt(), std::max(1, cmd.value("w").toInt()),
                    std::max(1, cmd.value("h").toInt()));
      view_->setGeometry(r);
    } else if (c == "quit") {
      QCoreApplication::quit();
    }
  }

  // Sends the query waiting for a document whose script is ready; the
  // number reaches the script JSON-encoded.
  void run_pending() {
    if (pending_.isEmpty() || !ready_) return;
    const QString arg = QString::fromUtf8(QJsonDocument(QJsonArray{pending_}).toJson(QJsonDocument::Compact));
    const QString js = QStringLiteral("(function(a){if(!window.__velsoYibao)return false;window.__velsoYibao.query(a[0]);"
                                      "return true;})(%1)")
                           .arg(arg);
    page_->runJavaScript(js, QWebEngineScript::ApplicationWorld, [this, id = pending_](const QVariant& sent) {
      if (sent.toBool() && pending_ == id) pending_.clear();
    });
  }

  Args args_;
  QLocalSocket socket_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* view_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  Bridge* bridge_ = nullptr;
  bool placed_ = false;
  WId offered_ = 0;
  bool ready_for_commands_ = false;  // placed, and on X11 taken by the page
  std::vector<QJsonObject> waiting_;
  WinIdWatch watch_;
  bool auto_capture_ = false;
  bool ready_ = false;  // the current document's script is ready
  QString pending_;
  QString certificate_problem_;  // of the load under way
};

}  // namespace

int run_host(int argc, char** argv) {
  std::optional<Args> args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "医保窗口缺少连接参数（--socket）\n");
    return 2;
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velso-yibao"));
  int code = 0;
  {
    Host host(std::move(*args));
    if (!host.start()) return 3;
    code = app.exec();
  }
  return code;
}

}  // namespace velso::yibao_host
