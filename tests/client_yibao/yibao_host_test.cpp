// The real web-view host (the client executable with --yibao-webview-host)
// against a query page served by the test's own loopback HTTP server: an
// automatic batch of three fills the form, presses the query button, reads
// the three pages' tables and stores them; the page's own scripts cannot
// reach the bridge.
#include <unistd.h>

#include <QtTest>

#include <algorithm>

#include "client/pages/yibao/yibao_page.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/client_yibao/host_fixture.hpp"

namespace vc = velso::client;
namespace vy = velso::client::yibao_check;
namespace vt = velso::testing;
using velso::json;

class YibaoHostTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void batch_through_the_real_host();

 private:
  vt::RecordFixture fx_;
  vt::QueryPageServer site_;
  std::unique_ptr<vc::MainPage> page_;
};

void YibaoHostTest::initTestCase() {
  QVERIFY(vt::start_host_suite(fx_, site_, VELSO_CLIENT_EXE));
  auto& t = vy::timings();
  t.load_after_ensure_ms = t.query_after_open_ms = t.next_person_ms = t.maximise_filter_ms = 0;
  t.host_poll_ms = 5;
  t.host_settle_ms = 100;
}

void YibaoHostTest::cleanupTestCase() {
  page_.reset();
  site_.stop();
  fx_.srv.reset();
}

void YibaoHostTest::batch_through_the_real_host() {
  page_ = fx_.open("admin", "admin-pass-1");
  fx_.last_api().put("/api/yibao/prefs", json{{"query_url", site_.query_url()}, {"auto_batch", 3}});
  page_->show_kind("yibao_check");
  auto& st = page_->state<vy::YibaoState>();
  QTRY_COMPARE_WITH_TIMEOUT(st.loads, 1, 10000);
  QCOMPARE(qulonglong(st._yibao_rows.size()), qulonglong(3));

  vy::_yibao_start_auto_batch(*page_);
  QTRY_COMPARE_WITH_TIMEOUT(st.saves, 3, 120000);
  QVERIFY2(fx_.ui.boxes.empty(), qPrintable(fx_.ui.last_text()));

  auto status = [&](const char* card) {
    auto r = fx_.rows("SELECT id, status FROM yibao_person WHERE id_card=%s", {card});
    return r.empty() ? json(nullptr) : r[0];
  };
  auto count = [&](const char* table, const json& person) {
    return fx_.count(table, "person_id=%s", {person["id"]});
  };
  const auto& people = vt::query_page_people();
  json a = status(people[0].id_card), b = status(people[1].id_card), c = status(people[2].id_card);
  QCOMPARE(QString::fromStdString(a["status"].get<std::string>()), QStringLiteral("已收录"));
  QCOMPARE(QString::fromStdString(b["status"].get<std::string>()), QStringLiteral("查无"));
  QCOMPARE(QString::fromStdString(c["status"].get<std::string>()), QStringLiteral("已收录"));
  // Of the insure page only the normal enrolment is kept; every contribution row is.
  QCOMPARE(count("yibao_insure_row", a), 1LL);
  QCOMPARE(count("yibao_resident_fee_row", a), 2LL);
  QCOMPARE(count("yibao_national_insure_row", a), 1LL);
  QCOMPARE(count("yibao_insure_row", b), 0LL);
  auto rows = fx_.rows("SELECT `参保地`, `参保单位` FROM yibao_insure_row WHERE person_id=%s", {a["id"]});
  QCOMPARE(QString::fromStdString(rows[0]["参保地"].get<std::string>()), QStringLiteral("长沙市"));
  auto nat = fx_.rows("SELECT `单位名称` FROM yibao_national_insure_row WHERE person_id=%s", {a["id"]});
  QCOMPARE(QString::fromStdString(nat[0]["单位名称"].get<std::string>()), QStringLiteral("某某村委会"));

  QVERIFY(st.yibao_summary->text().contains(QStringLiteral("待查已空")) ||
          st.yibao_summary->text().contains(QStringLiteral("本批完成")));
  // Each query reached the service with the number filled in; the page's
  // own scripts saw no bridge.
  std::vector<std::string> asked = site_.queried(), expected = {people[0].id_card, people[1].id_card, people[2].id_card};
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  QCOMPARE(asked, expected);
  QCOMPARE(site_.probe(), std::string("qt=undefined;capture=undefined"));
}

VELSO_QTEST_MAIN(YibaoHostTest)
#include "yibao_host_test.moc"
