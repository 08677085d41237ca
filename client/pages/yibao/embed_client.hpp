// The embedded medical-insurance client: starts the web-view host process
// (--yibao-webview-host) over the page's host pane and talks to it in JSON
// lines over a local socket in a private folder. On X11 the host's window
// is put in a container inside the pane, which places, shows and hides it
// with the pane; elsewhere it is a frameless window kept over the pane.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "api/yibao/yibao.hpp"

class QLocalServer;
class QLocalSocket;
class QProcess;
class QWidget;

namespace velso::client::yibao_check {

class YibaoEmbedClient final : public QObject, public yibao::EmbedClient {
  Q_OBJECT
 public:
  YibaoEmbedClient();
  ~YibaoEmbedClient() override;

  // The host program: this executable unless set (tests run the real client's).
  static std::string& host_program();
  // Whether the host's window goes into the pane where the platform allows
  // it (X11); off, it is the frameless window kept over the pane (tests).
  static bool& embedding();

  // Throws std::runtime_error when the host cannot be started.
  void start(void* host_window, void* owner_window, std::function<void(std::function<void()>)> post_to_ui) override;
  bool alive() const override;
  void set_web_message_handler(yibao::MessageHandler h) override;
  void set_visible(bool visible) override;
  void sync_bounds() override;
  void load_url(const std::string& url) override;
  void enable_auto_capture(bool on) override;
  void query_and_capture(const std::string& id_card) override;

  // The host's process id, 0 before it started.
  long long host_pid() const;
  // The container of the host's window in the pane (X11), null before the
  // host offered its window.
  QWidget* container() const { return container_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void send(const yibao::json& command);
  void read_lines();
  void deliver(const yibao::json& message);
  // Takes the window the host offers into the pane.
  void embed(unsigned long long window_id);

  QPointer<QWidget> pane_;
  bool embedded_ = false;
  QPointer<QWidget> container_;
  bool visible_ = false;  // as last asked
  std::unique_ptr<QLocalServer> server_;
  QPointer<QLocalSocket> socket_;
  std::unique_ptr<QProcess> process_;
  std::string folder_;
  std::string buffer_;
  bool discarding_ = false;  // inside a line over the cap
  std::vector<std::string> queued_;
  yibao::MessageHandler handler_;
  std::function<void(std::function<void()>)> post_to_ui_;
};

}  // namespace velso::client::yibao_check
