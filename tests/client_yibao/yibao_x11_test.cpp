// The real web-view host on a real X11 display (Xvfb, started by the test's
// command): the host's window, as the X server's own tree shows it, lies in
// the check page's host pane (or, with embedding off as on other platforms,
// is a top-level window exactly over it) and takes a clerk's clicks and
// keys; it keeps the pane's rectangle through a resize and a move of the
// main window and a move of the sash, is unmapped while another page is
// shown, and ends with the page. Two processes, a browser and an X server
// share the test's cores: every step waits for what it needs to see (a
// window mapped, a geometry, the page's own report of a focus or a text),
// never for a fixed time, with a deadline far beyond a loaded machine's.
#include <signal.h>

#include <string>

#include <QtTest>

#include <QScreen>
#include <QSplitter>

#include "client/pages/yibao/yibao_page.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client_yibao/host_fixture.hpp"
#include "tests/client_yibao/x11_tree.hpp"

namespace vc = velso::client;
namespace vy = velso::client::yibao_check;
namespace vt = velso::testing;
using velso::json;

// The longest any step may take: the host's browser starts under the
// sanitizers on cores that other tests keep busy.
constexpr int kDeadlineMs = 60000;

class YibaoX11Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void host_window_lives_in_the_pane_data();
  void host_window_lives_in_the_pane();

 private:
  vy::YibaoState& st() { return page_->state<vy::YibaoState>(); }
  // The pane's inside on the root window.
  QRect pane_rect() {
    QWidget* pane = st()._yibao_web_host;
    const QRect in = pane->contentsRect();
    return QRect(pane->mapToGlobal(in.topLeft()), in.size());
  }
  // The host's one window of its title, 0 while there is none.
  xcb_window_t host_window(long long pid) {
    auto found = x_.windows_of(pid, "湘医保");
    return found.size() == 1 ? found[0] : 0;
  }
  bool shown_over_pane(xcb_window_t w) {
    if (!w) return false;
    auto r = x_.rect_on_root(w);
    return x_.map_state(w) == XCB_MAP_STATE_VIEWABLE && r && *r == pane_rect();
  }
  // A click at a point of the window over the page's element of that id, by
  // the X server's pointer: pressed once the page has seen the pointer come
  // (a press that comes with the pointer's arrival is lost). False when the
  // page never saw it.
  bool click_on(xcb_window_t w, QPoint at, const std::string& element) {
    const auto r = x_.rect_on_root(w);
    if (!r) return false;
    const int over_before = site_.pointer_over(element);
    input_.move_to(x_.root(), r->x() + at.x(), r->y() + at.y());
    if (!QTest::qWaitFor([&] { return site_.pointer_over(element) > over_before; }, kDeadlineMs)) return false;
    input_.click();
    return true;
  }
  // The main window as the screen shows it, the host's window included.
  void shot(const QString& name) {
    const QByteArray dir = qgetenv("VELSO_UX_SHOTS");
    if (dir.isEmpty()) return;
    QTest::qWait(1000);  // both processes done drawing
    const QRect r = page_->frameGeometry();
    QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height())
        .save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
  }

  vt::RecordFixture fx_;
  vt::QueryPageServer site_;
  vt::XTree x_;
  vt::XInput input_;
  std::unique_ptr<vc::MainPage> page_;
};

void YibaoX11Test::initTestCase() {
  QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on an X11 display");
  QVERIFY(x_.ok());
  QVERIFY(input_.ok());
  QVERIFY(vt::start_host_suite(fx_, site_, VELSO_CLIENT_EXE));
  vy::timings().load_after_ensure_ms = 0;
}

void YibaoX11Test::cleanupTestCase() {
  vy::YibaoEmbedClient::embedding() = true;
  page_.reset();
  site_.stop();
  fx_.srv.reset();
}

void YibaoX11Test::host_window_lives_in_the_pane_data() {
  QTest::addColumn<bool>("embedded");
  QTest::newRow("in the pane") << true;
  QTest::newRow("frameless over the pane") << false;
}

void YibaoX11Test::host_window_lives_in_the_pane() {
  QFETCH(bool, embedded);
  vy::YibaoEmbedClient::embedding() = embedded;
  fx_.ui.boxes.clear();  // the row before's query was of a number not in the roster
  const int ready_before = site_.ready();
  const size_t asked_before = site_.queried().size();
  page_ = fx_.open("admin", "admin-pass-1");
  fx_.last_api().put("/api/yibao/prefs", json{{"query_url", site_.query_url()}, {"auto_batch", 1}});
  page_->move(0, 0);
  QVERIFY(QTest::qWaitForWindowExposed(page_.get(), kDeadlineMs));
  QTRY_VERIFY_WITH_TIMEOUT(page_->shown_page(), kDeadlineMs);  // the workbench the main page opens with
  page_->show_kind("yibao_check");
  QTRY_COMPARE_WITH_TIMEOUT(st().loads, 1, kDeadlineMs);

  vy::_yibao_open_site_only(*page_);
  QVERIFY2(fx_.ui.boxes.empty(), qPrintable(fx_.ui.last_text()));
  auto* client = dynamic_cast<vy::YibaoEmbedClient*>(st()._yibao_webview.get());
  QVERIFY(client);
  const long long pid = client->host_pid();
  QVERIFY(pid > 0);
  // The query page's script has run: the host's window is the one it keeps
  // (made before its page had a render widget, it is made anew once).
  QTRY_VERIFY_WITH_TIMEOUT(site_.ready() > ready_before, kDeadlineMs);
  QTRY_VERIFY_WITH_TIMEOUT(shown_over_pane(host_window(pid)), kDeadlineMs);
  const xcb_window_t host = host_window(pid);
  if (embedded)
    QVERIFY2(x_.is_descendant(host, xcb_window_t(st()._yibao_web_host->winId())), "inside the pane's own window");
  else
    QCOMPARE(x_.parent(host), x_.root());
  if (embedded) shot("yibao_x11_1280x780");

  // A clerk types a number into the query page and presses its button (a
  // top-level window takes keys only from a window manager, which Xvfb has
  // not). Each step waits for the page's report of the one before.
  if (embedded) {
    const int focused_before = site_.focused();
    QVERIFY2(click_on(host, {150, 20}, "q"), "the pointer over the entry");
    QTRY_VERIFY_WITH_TIMEOUT(site_.focused() > focused_before, kDeadlineMs);
    input_.type({"4", "3", "0", "1", "2", "3"});
    QTRY_VERIFY_WITH_TIMEOUT(site_.was_typed("430123"), kDeadlineMs);
    QVERIFY2(click_on(host, {30, 45}, "go"), "the pointer over the button");
    QTRY_VERIFY_WITH_TIMEOUT(site_.queried().size() > asked_before, kDeadlineMs);
    QCOMPARE(site_.queried().back(), std::string("430123"));
  }

  // The main window grows; then the sash moves to the right.
  page_->resize(1600, 1000);
  QTRY_VERIFY_WITH_TIMEOUT(shown_over_pane(host), kDeadlineMs);
  if (embedded) shot("yibao_x11_1600x1000");
  // Moved on the screen, as a clerk drags the window.
  page_->move(0, 0);
  page_->resize(1280, 780);
  page_->move(200, 120);
  QTRY_VERIFY_WITH_TIMEOUT(page_->geometry() == QRect(200, 120, 1280, 780), kDeadlineMs);
  QTRY_VERIFY_WITH_TIMEOUT(shown_over_pane(host), kDeadlineMs);
  auto* split = page_->findChild<QSplitter*>("yibao_split");
  QVERIFY(split);
  QWidget* handle = split->handle(1);
  const int wide = pane_rect().width();
  const QPoint grip = handle->rect().center();
  QTest::mousePress(handle, Qt::LeftButton, {}, grip);
  QTest::mouseMove(handle, grip + QPoint(150, 0));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(150, 0));
  QTRY_VERIFY_WITH_TIMEOUT(pane_rect().width() < wide, kDeadlineMs);
  QTRY_VERIFY_WITH_TIMEOUT(shown_over_pane(host), kDeadlineMs);

  // Another page: the window is unmapped; back again, it is shown over the pane.
  page_->show_kind("workbench");
  QTRY_COMPARE_WITH_TIMEOUT(x_.map_state(host), int(XCB_MAP_STATE_UNMAPPED), kDeadlineMs);
  page_->show_kind("yibao_check");
  QTRY_VERIFY_WITH_TIMEOUT(shown_over_pane(host), kDeadlineMs);

  // The host process and its window end with the page.
  page_.reset();
  QTRY_VERIFY_WITH_TIMEOUT(x_.windows_of(pid, "湘医保").empty(), kDeadlineMs);
  QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(pid), 0) != 0, kDeadlineMs);
}

VELSO_QTEST_MAIN(YibaoX11Test)
#include "yibao_x11_test.moc"
