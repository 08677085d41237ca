// The window guard: client starts as separate processes (two slots, a third
// start refused with code 0 before any window or local server, a killed
// holder's slot free again, the web-view host exempt, a guard error never
// blocking) and the close question of the root window in this process.
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "client/core/login_services.hpp"
#include "client/ui/app.hpp"
#include "client/ui/ui_services.hpp"
#include "extensions/window_guard/window_guard.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client/recording_ui.hpp"
#include "platform/file_lock.hpp"
#include "platform/netif.hpp"

namespace vc = velso::client;
namespace guard = velso::ext::guard;

namespace {

// One probe process and the lines it printed.
class Probe {
 public:
  // Starts the probe with its runtime and home folders moved into the test's own directories.
  // Probes given the same two paths compete for the same slots and share their data, while
  // separate tests do not meet. The constructor does not wait for the start; wait_line() does.
  Probe(const QString& runtime, const QString& home, const QStringList& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("HOME", home);
    env.insert("LOCALAPPDATA", home + "/local");
    env.insert("APPDATA", home + "/roaming");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    // An inherited value would exempt every probe from the guard. It is removed before the extras
    // are applied, because one test sets it on purpose.
    env.remove("VELSO_YIBAO_WEBVIEW_HOST");
    // Splits at the first "=" only, so "A=b=c" sets A to "b=c".
    for (const QString& kv : extra) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p_.setProcessEnvironment(env);
    p_.start(VELSO_GUARD_PROBE, {});
  }
  // A probe runs until it is killed. Waiting for its end matters because the tests declare their
  // temporary folders before the probes, so the folders are removed right after this.
  ~Probe() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished(5000);
    }
  }
  // Waits for a line starting with prefix; the line, or "" when the process
  // ended or the time ran out first.
  QString wait_line(const QString& prefix, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      // Lines are kept, so one that was already seen can be asked for again, and asking for a
      // later line first loses nothing.
      for (const QString& l : lines_)
        if (l.startsWith(prefix)) return l;
      if (p_.state() == QProcess::NotRunning) {
        // Output written just before the end may still be unread, so it is fetched once more
        // before giving up.
        read();
        for (const QString& l : lines_)
          if (l.startsWith(prefix)) return l;
        return {};
      }
      // Waits in steps of at most 100 ms, so the deadline and the state of the process are looked
      // at again even when nothing is printed.
      p_.waitForReadyRead(100);
      read();
    }
    return {};
  }
  // Looks only at what has been read so far and never waits. A false answer is final only after
  // finish(); otherwise it covers the time up to the last wait.
  bool printed(const QString& prefix) const {
    for (const QString& l : lines_)
      if (l.startsWith(prefix)) return true;
    return false;
  }
  bool finish(int ms = 20000) {
    bool done = p_.waitForFinished(ms);
    read();
    return done;
  }
  QProcess& process() { return p_; }
  QString all() const { return lines_.join('\n'); }

 private:
  // Cuts the output into whole lines and leaves an unfinished one in buf_. If "win" arrives first
  // and "dow slot=0\n" later, the result is one line, "window slot=0".
  void read() {
    buf_ += QString::fromUtf8(p_.readAllStandardOutput());
    qsizetype nl;
    while ((nl = buf_.indexOf('\n')) >= 0) {
      lines_ << buf_.left(nl);
      buf_.remove(0, nl + 1);
    }
  }
  QProcess p_;
  QString buf_;
  QStringList lines_;
};

// Lets the root windows built in this process have a server address without any server being
// started.
class StandInServer : public vc::LocalServer {
 public:
  std::string start_local_api() override { return "http://127.0.0.1:1"; }
  std::string local_api() override { return "http://127.0.0.1:1"; }
  std::vector<std::string> lan_api_urls() override { return {}; }
  std::string primary_lan_api() override { return ""; }
  std::string firewall_note() override { return ""; }
};

// Finds the question by its window title among the visible top-level dialogs; null when it is not
// up.
QDialog* open_question() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == QStringLiteral("关闭岚禾系统"))
      return d;
  return nullptr;
}

}  // namespace

class GuardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Both services are put in place before a test builds its first App, so message boxes go to
    // the recorder and no real local server is used.
    vc::set_ui(std::make_unique<velso::testing::RecordingUi>());
    vc::set_local_server(std::make_unique<StandInServer>());
  }

  void third_start_is_refused_until_a_slot_is_free() {
    QTemporaryDir runtime, home;
    Probe a(runtime.path(), home.path());
    // The first window must be up before the second probe starts, or the two could take their
    // slots in either order.
    QCOMPARE(a.wait_line("window"), QStringLiteral("window slot=0"));
    Probe b(runtime.path(), home.path());
    QCOMPARE(b.wait_line("window"), QStringLiteral("window slot=1"));
    QCOMPARE(a.wait_line("prompt"), QStringLiteral("prompt=1"));

    Probe third(runtime.path(), home.path());
    // A refused start ends by itself. Waiting for that first means the checks below see its
    // complete output.
    QVERIFY(third.finish());
    QCOMPARE(third.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(third.process().exitCode(), 0);
    // The probe prints title and text on one line with "|" for each line break, so this is one box
    // with two lines of text.
    QCOMPARE(third.wait_line("warning"),
             QStringLiteral("warning 岚禾系统|最多同时打开 2 个窗口。|请先关闭已打开的窗口，或直接使用已打开的岚禾系统。"));
    QVERIFY(!third.printed("window"));
    QVERIFY(!third.printed("local-server"));

    // A crashed holder never keeps its slot.
    a.process().kill();
    // The process must be gone before the next start. The second probe still holds slot 1, so only
    // slot 0 can be given out again.
    QVERIFY(a.finish());
    Probe again(runtime.path(), home.path());
    QCOMPARE(again.wait_line("window"), QStringLiteral("window slot=0"));
    QVERIFY(!again.printed("warning"));
  }

  void webview_host_takes_no_slot_and_no_prompt() {
    QTemporaryDir runtime, home;
    Probe a(runtime.path(), home.path());
    Probe b(runtime.path(), home.path());
    // Both slots have to be taken before the host starts; otherwise its start would not show that
    // it is exempt.
    QVERIFY(!a.wait_line("window").isEmpty());
    QVERIFY(!b.wait_line("window").isEmpty());
    // The spaces and the capital letter are deliberate: the value must still be read as yes. Slot
    // -1 means that none is held.
    Probe host(runtime.path(), home.path(), {"VELSO_YIBAO_WEBVIEW_HOST= Yes "});
    QCOMPARE(host.wait_line("window"), QStringLiteral("window slot=-1"));
    QCOMPARE(host.wait_line("prompt"), QStringLiteral("prompt=0"));
    QVERIFY(!host.printed("warning"));
  }

  void second_window_uses_the_running_server_and_logs_in() {
    QTemporaryDir runtime, home;
    // VELSO_PROBE_LOGIN makes the probe run the real local server and log in, so its password has
    // to equal the initial admin password. The port is one that was free just now, and 4 is the
    // lowest cost bcrypt accepts, which keeps the hashing quick.
    const QStringList real = {"VELSO_PROBE_LOGIN=admin:first-pass-1", "VELSO_INITIAL_ADMIN_PASSWORD=first-pass-1",
                              "VELSO_LOCAL_PORT=" + QString::number(velso::platform::free_loopback_port()),
                              "VELSO_BIND_HOST=127.0.0.1", "VELSO_BCRYPT_COST=4"};
    Probe a(runtime.path(), home.path(), real);
    QVERIFY2(a.wait_line("boot-").startsWith("boot-ready"), qPrintable(a.wait_line("boot-")));
    // Once the first window has logged in, its database and server are known to be up, so the
    // second one meets a running server.
    QCOMPARE(a.wait_line("logged-in", 30000), QStringLiteral("logged-in"));
    // The second window of the same data folder: the first one's server serves it.
    Probe b(runtime.path(), home.path(), real);
    QCOMPARE(b.wait_line("window"), QStringLiteral("window slot=1"));
    const QString boot = b.wait_line("boot-", 30000);
    QVERIFY2(boot.startsWith("boot-ready"), qPrintable(boot));
    QCOMPARE(b.wait_line("logged-in", 30000), QStringLiteral("logged-in"));
    QVERIFY(!b.printed("warning"));
  }

  // The data folder held by a window whose server is gone: the second
  // window serves it itself on a free loopback port and logs in.
  void second_window_without_the_first_server_starts_its_own() {
    QTemporaryDir runtime, home;
    // Kept in a variable because the address of the second window is compared with it later.
    const int port = velso::platform::free_loopback_port();
    const QStringList real = {"VELSO_PROBE_LOGIN=admin:first-pass-1", "VELSO_INITIAL_ADMIN_PASSWORD=first-pass-1",
                              "VELSO_LOCAL_PORT=" + QString::number(port), "VELSO_BIND_HOST=127.0.0.1",
                              "VELSO_BCRYPT_COST=4"};
    {
      // The inner block ends this probe before the test goes on: its destructor kills it, so the
      // server is gone and the data folder's lock is free to be taken below.
      Probe a(runtime.path(), home.path(), real);  // makes the database
      QCOMPARE(a.wait_line("logged-in", 30000), QStringLiteral("logged-in"));
    }
    const QString data = home.path() + QStringLiteral("/local/岚禾系统/data");
    QVERIFY(QFile::exists(data + "/velso.db"));
    // The test itself now plays the window that holds the data folder but serves nothing. The lock
    // has to stay held until the second probe is done, so it lives to the end of the test.
    auto held = velso::platform::FileLock::try_lock((data + "/velso.db.lock").toStdString());
    QVERIFY(held);
    Probe b(runtime.path(), home.path(), real);
    const QString boot = b.wait_line("boot-", 40000);
    // Adds the server's own log to the failure messages, or nothing when the log cannot be opened.
    auto log = [&] {
      QFile f(data + "/local_api.log");
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    QVERIFY2(boot.startsWith("boot-ready http://127.0.0.1:"), qPrintable(boot + "\n" + log()));
    // The address must be a loopback one but not on the configured port: with port 45000, a line
    // ending in ":45000" fails.
    QVERIFY2(!boot.endsWith(":" + QString::number(port)), qPrintable(boot + "\n" + log()));
    const QString in = b.wait_line("logged-in", 30000);
    QVERIFY2(in == QStringLiteral("logged-in"), qPrintable(b.all() + "\n" + log()));
    QVERIFY(!b.printed("warning"));
  }

  void guard_error_lets_the_start_go_on() {
    QTemporaryDir runtime, home;
    // The slot folder's name taken by a file: the guard cannot work.
    QFile blocker(runtime.path() + "/velso_window_slots");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Probe a(runtime.path(), home.path());
    // The window still comes up, only without a slot, and no warning is shown.
    QCOMPARE(a.wait_line("window"), QStringLiteral("window slot=-1"));
    QVERIFY(!a.printed("warning"));
  }

  void close_box_answers() {
    vc::App root;
    root.show();
    QVERIFY(guard::install_close_minimize_prompt());
    QVERIFY(guard::install_close_minimize_prompt());  // a second install adds nothing
    int asked = 0;
    // Shared with the question function, so the test can change the answer between two closes
    // without installing a new function.
    auto answer = std::make_shared<guard::CloseAnswer>(guard::CloseAnswer::cancel);
    // The question function is shared by the whole process; it is put back at the end so that
    // later tests get the real one.
    auto keep = guard::close_question();
    guard::close_question() = [&asked, answer](QWidget*) {
      ++asked;
      return *answer;
    };

    QVERIFY(!root.close());
    // One close asks once although the prompt was installed twice; a second handler would have
    // raised this to 2.
    QCOMPARE(asked, 1);
    QVERIFY(root.isVisible());

    *answer = guard::CloseAnswer::minimize;
    // Minimizing refuses the close just as cancel does. Qt still calls a minimized window visible,
    // so both checks below hold together.
    QVERIFY(!root.close());
    QVERIFY(root.isMinimized());
    QVERIFY(root.isVisible());

    root.showNormal();
    guard::close_question() = [](QWidget*) -> guard::CloseAnswer { throw std::runtime_error("no dialog"); };
    QVERIFY(root.close());  // a question that fails counts as exit
    QVERIFY(!root.isVisible());

    // The close before this hid the window, so it is shown again to try a plain exit answer.
    root.show();
    *answer = guard::CloseAnswer::exit;
    guard::close_question() = [answer](QWidget*) { return *answer; };
    QVERIFY(root.close());
    QVERIFY(!root.isVisible());
    guard::close_question() = keep;
  }

  void question_dialog() {
    vc::App root;
    root.show();
    // Each row: how the question is left, the answer it gives.
    struct Row {
      const char* name;
      std::function<void(QDialog*)> act;
      guard::CloseAnswer want;
    };
    const std::vector<Row> rows = {
        {"退出", [](QDialog* d) { d->findChild<QPushButton*>("closeExit")->click(); }, guard::CloseAnswer::exit},
        {"最小化", [](QDialog* d) { d->findChild<QPushButton*>("closeMinimize")->click(); },
         guard::CloseAnswer::minimize},
        {"取消", [](QDialog* d) { d->findChild<QPushButton*>("closeCancel")->click(); }, guard::CloseAnswer::cancel},
        {"close box", [](QDialog* d) { d->close(); }, guard::CloseAnswer::cancel},
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, guard::CloseAnswer::cancel},
        {"Enter", [](QDialog* d) { QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Return); },
         guard::CloseAnswer::minimize},
    };
    for (const Row& row : rows) {
      // Fresh for each row and filled by the timer's lambda through references, which stay valid
      // because ask_close() returns within the same turn of the loop.
      QStringList buttons;
      QSize size;
      // ask_close() does not return until the question is answered, so the answer is scheduled
      // beforehand and runs inside the dialog's own event loop.
      QTimer::singleShot(50, [&] {
        QDialog* d = open_question();
        // If the title does not match, the modal dialog in front is taken instead, so the question
        // still gets its answer and ask_close() can return.
        if (!d) d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        // Size and button texts are read before the row acts, since the action closes the dialog.
        size = d->size();
        // Saves a picture only when VELSO_SHOT_DIR is set; every row writes the same file, so the
        // last one stays.
        if (const char* shots = getenv("VELSO_SHOT_DIR")) d->grab().save(QString::fromUtf8(shots) + "/close_question.png");
        for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
        row.act(d);
      });
      guard::CloseAnswer got = guard::ask_close(&root);
      // The row's name is the failure message, as all six ways of leaving run inside one test.
      QVERIFY2(got == row.want, row.name);
      QCOMPARE(size, QSize(360, 160));
      // The comparison includes the order of the buttons, not just their texts.
      QCOMPARE(buttons, (QStringList{"最小化", "退出", "取消"}));
    }
  }
};

VELSO_QTEST_MAIN(GuardTest)
#include "guard_test.moc"
