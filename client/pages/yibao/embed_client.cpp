/*
 * Runs the web-view host as a child process and relays commands and messages as one JSON object
 * per line. start listens on a local socket, launches the host and returns before the connection
 * is handled; commands sent until then wait in a queue that is written out on connection. Incoming
 * bytes are cut into lines by read_lines and passed to deliver, which keeps the window offer for
 * itself and hands other messages to the page's handler. Whether the window is embedded is settled
 * once in start, and decides if the pane's geometry moves a container or is sent to the host.
 */
#include "client/pages/yibao/embed_client.hpp"

#include <filesystem>
#include <stdexcept>

#include <QEvent>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include "api/yibao/page_specs.hpp"
#include "client/pages/yibao/yibao_rules.hpp"
#include "platform/command.hpp"
#include "platform/private_temp.hpp"
#include "platform/process.hpp"
#include "util/json_read.hpp"

namespace velso::client::yibao_check {

namespace {

// A line from the host longer than this is dropped (the host itself drops
// captures over the cap, so only a broken host sends one).
constexpr size_t kMaxLine = yibao::kMaxCaptureBytes + (1u << 20);

// For the std::string values used here, which are taken as UTF-8.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Passed to the host as one JSON argument on its command line.
yibao::json host_timings() {
  const Timings& t = timings();
  return {{"poll_ms", t.host_poll_ms}, {"settle_ms", t.host_settle_ms}, {"change_ms", t.host_change_ms},
          {"wait_ms", t.host_wait_ms}};
}

}  // namespace

YibaoEmbedClient::YibaoEmbedClient() = default;

YibaoEmbedClient::~YibaoEmbedClient() {
  // Cleared first, so that nothing arriving during the shutdown reaches the page.
  handler_ = nullptr;
  if (process_ && process_->state() != QProcess::NotRunning) {
    // Disconnected before the quit, or the expected exit would be reported as yibao_host_exited.
    process_->disconnect(this);
    send({{"cmd", "quit"}});
    // The flush pushes the quit out now, since the wait below does not return to the event loop. A
    // host still running after 1500 ms is killed.
    if (socket_) socket_->flush();
    if (!process_->waitForFinished(1500)) {
      process_->kill();
      process_->waitForFinished(1000);
    }
  }
  if (socket_) socket_->disconnect(this);
  delete container_;
  if (!folder_.empty()) {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string& YibaoEmbedClient::host_program() {
  static std::string program;
  return program;
}

bool& YibaoEmbedClient::embedding() {
  static bool on = true;
  return on;
}

void YibaoEmbedClient::start(void* host_window, void* owner_window,
                             std::function<void(std::function<void()>)> post_to_ui) {
  pane_ = static_cast<QWidget*>(host_window);
  post_to_ui_ = std::move(post_to_ui);
  const std::string program = host_program().empty() ? platform::own_executable_path() : host_program();
  if (program.empty()) throw std::runtime_error("找不到本程序的位置");

  // A fresh private folder for the socket; the destructor removes it with its contents.
  folder_ = platform::make_private_dir(platform::private_temp_dir()).string();
  const QString socket_path = qs(folder_ + "/host.sock");
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path)) throw std::runtime_error("无法建立医保窗口连接：" + server_->errorString().toStdString());
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    QLocalSocket* s = server_->nextPendingConnection();
    if (!s) return;
    if (socket_) {  // one host, one connection
      s->abort();
      s->deleteLater();
      return;
    }
    socket_ = s;
    s->setParent(this);
    // The first connection ends the listening, so later ones are turned away by the system.
    server_->close();
    QObject::connect(s, &QLocalSocket::readyRead, this, [this] { read_lines(); });
    // Commands queued before the connection go out first and in order, so a later one cannot
    // overtake them.
    for (const auto& line : queued_) s->write(line.data(), qint64(line.size()));
    queued_.clear();
  });

  QStringList args = {QStringLiteral("--yibao-webview-host"), QStringLiteral("--socket"), socket_path,
                      QStringLiteral("--timings"), qs(host_timings().dump())};
  // Settled before sync_bounds runs below, which takes a different path for each mode.
  embedded_ = pane_ && embedding() && QGuiApplication::platformName() == QLatin1String("xcb");
  if (embedded_) args << QStringLiteral("--embed");
  if (owner_window) args << QStringLiteral("--owner") << QString::number(reinterpret_cast<quintptr>(owner_window));

  QProcessEnvironment env;
  for (const auto& kv : platform::child_environment()) {
    const QString entry = qs(kv);
    const qsizetype eq = entry.indexOf('=');
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Entries without a name
    // are skipped.
    if (eq > 0) env.insert(entry.left(eq), entry.mid(eq + 1));
  }
  env.insert(QStringLiteral("VELSO_YIBAO_WEBVIEW_HOST"), QStringLiteral("1"));
  process_ = std::make_unique<QProcess>();
  process_->setProcessEnvironment(env);
  process_->setProcessChannelMode(QProcess::ForwardedChannels);
  // Connected before the start, so that even an immediate exit is noticed.
  QObject::connect(process_.get(), &QProcess::finished, this,
                   [this](int, QProcess::ExitStatus) { deliver({{"type", "yibao_host_exited"}}); });
  process_->start(qs(program), args);
  if (!process_->waitForStarted(10000))
    throw std::runtime_error("无法启动医保窗口进程：" + process_->errorString().toStdString());
  if (pane_) {
    pane_->installEventFilter(this);
    // The top window is watched as well: moving it shifts the pane on the screen without a move
    // event for the pane itself.
    if (QWidget* top = pane_->window()) top->installEventFilter(this);
  }
  sync_bounds();
}

bool YibaoEmbedClient::alive() const { return process_ && process_->state() != QProcess::NotRunning; }

long long YibaoEmbedClient::host_pid() const { return process_ ? process_->processId() : 0; }

void YibaoEmbedClient::set_web_message_handler(yibao::MessageHandler h) { handler_ = std::move(h); }

void YibaoEmbedClient::set_visible(bool visible) {
  // Remembered because the container may not exist yet; embed applies it later.
  visible_ = visible;
  if (container_) container_->setVisible(visible);
  send({{"cmd", "visible"}, {"on", visible}});
}

// The pane's inside, its frame left visible.
void YibaoEmbedClient::sync_bounds() {
  if (!pane_) return;
  const QRect inside = pane_->contentsRect();
  if (embedded_) {
    if (container_) container_->setGeometry(inside);
    return;
  }
  // A separate window needs screen coordinates, whereas the container above uses the pane's own.
  const QPoint at = pane_->mapToGlobal(inside.topLeft());
  send({{"cmd", "bounds"}, {"x", at.x()}, {"y", at.y()}, {"w", inside.width()}, {"h", inside.height()}});
}

void YibaoEmbedClient::embed(unsigned long long window_id) {
  // An offer is ignored when embedding is off or the pane is already gone.
  if (!embedded_ || !pane_) return;
  QWindow* window = QWindow::fromWinId(WId(window_id));
  if (!window) return;
  delete container_;  // a window offered again replaces the one before
  container_ = QWidget::createWindowContainer(window, pane_);
  container_->setObjectName(QStringLiteral("yibao_web_view"));
  // A native container keeps the window a child of the pane's own window,
  // clipped by it, rather than of the main window.
  container_->setAttribute(Qt::WA_NativeWindow);
  sync_bounds();
  container_->setVisible(visible_);
  // The window is the pane's before the host may show it.
  QGuiApplication::sync();
  send({{"cmd", "embedded"}});
}

void YibaoEmbedClient::load_url(const std::string& url) {
  // Throws before anything is sent, so the host never gets another kind of address.
  if (!yibao::is_web_address(url)) throw std::runtime_error("网址须为 http:// 或 https:// 网址");
  send({{"cmd", "load"}, {"url", url}});
}

void YibaoEmbedClient::enable_auto_capture(bool on) { send({{"cmd", "auto"}, {"on", on}}); }

void YibaoEmbedClient::query_and_capture(const std::string& id_card) {
  send({{"cmd", "query"}, {"id_card", id_card}});
}

bool YibaoEmbedClient::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
      // Embedded, the container moves with the pane and follows only its size.
      if (!embedded_ || (watched == pane_ && event->type() != QEvent::Move)) sync_bounds();
      break;
    default:
      break;
  }
  // The base filter returns false, so the watched widget still handles its event.
  return QObject::eventFilter(watched, event);
}

void YibaoEmbedClient::send(const yibao::json& command) {
  // Invalid UTF-8 is replaced instead of throwing. Line breaks inside values are escaped by the
  // dump, so the final one alone ends the command.
  std::string line = command.dump(-1, ' ', false, yibao::json::error_handler_t::replace) + "\n";
  if (socket_ && socket_->state() == QLocalSocket::ConnectedState)
    socket_->write(line.data(), qint64(line.size()));
  else if (queued_.size() < 64)
    queued_.push_back(std::move(line));
}

void YibaoEmbedClient::read_lines() {
  while (socket_ && socket_->bytesAvailable() > 0) {
    // A chunk may end in the middle of a line; buffer_ carries the beginning over to the next
    // call.
    QByteArray chunk = socket_->read(1 << 16);
    for (char ch : chunk) {
      if (ch != '\n') {
        if (!discarding_) buffer_.push_back(ch);
        if (buffer_.size() > kMaxLine) {
          buffer_.clear();
          // The page is told once per overlong line. The rest of it is skipped up to the next line
          // break, where normal reading resumes.
          discarding_ = true;
          deliver({{"type", "yibao_capture_too_large"}});
        }
        continue;
      }
      if (!discarding_ && !buffer_.empty()) {
        yibao::json msg;
        // Malformed lines and JSON that is not an object are dropped without notice.
        if (jsonread::parse(buffer_, msg) == jsonread::Outcome::ok && msg.is_object()) deliver(msg);
      }
      buffer_.clear();
      discarding_ = false;
    }
  }
}

void YibaoEmbedClient::deliver(const yibao::json& message) {
  if (message.value("type", "") == "yibao_host_window") {
    auto id = message.find("wid");
    // A missing, negative or textual window id is ignored, and the message still does not reach
    // the handler.
    if (id != message.end() && id->is_number_unsigned()) embed(id->get<unsigned long long>());
    return;
  }
  if (handler_) handler_(message);
}

}  // namespace velso::client::yibao_check
