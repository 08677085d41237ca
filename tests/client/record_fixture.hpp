// Shared pieces of the record-form and person-card suites: message boxes
// recorded instead of shown, a logged-in main page over a real in-process
// server, direct inserts, and look-ups of the open dialogs.
#pragma once
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"
#include "client/ui/ui_services.hpp"
#include "tests/client/recording_ui.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_server.hpp"

namespace velso::testing {

// The server, a logged-in access object per user and the main pages.
class RecordFixture {
 public:
  std::unique_ptr<test::TestServer> srv;
  std::string base;
  RecordingUi ui;

  RecordFixture() { ui.fixed_now = QDateTime(QDate(2026, 6, 15), QTime(10, 0)); }

  void start() {
    srv = std::make_unique<test::TestServer>(test::Backend::sqlite, "admin-pass-1");
    base = "http://127.0.0.1:" + std::to_string(srv->port());
  }

  long long insert(const std::string& table, const json& values) {
    auto c = srv->connect();
    long long id = test::insert_row(*c, table, values);
    c->commit();
    return id;
  }
  std::vector<json> rows(const std::string& sql, const db::Args& args = {}) {
    auto c = srv->connect();
    auto r = c->query(sql, args);
    c->commit();
    return r;
  }
  long long count(const std::string& table, const std::string& where = "1=1", const db::Args& args = {}) {
    auto r = rows("SELECT COUNT(*) AS n FROM " + table + " WHERE " + where, args);
    return r.empty() ? -1 : r[0]["n"].get<long long>();
  }

  // A main page of a user (logged in through the API); the access object
  // lives as long as the fixture, since workers may outlive a page.
  std::unique_ptr<client::MainPage> open(const std::string& user, const std::string& password) {
    apis_.push_back(std::make_unique<client::Api>(base));
    client::Api& api = *apis_.back();
    json reply = api.post("/api/login", json{{"username", user}, {"password", password}});
    api.set_token(reply.value("token", std::string()));
    json record = reply["user"];
    auto page = std::make_unique<client::MainPage>(nullptr, record, api, &ui);
    page->resize(1280, 780);
    page->show();
    return page;
  }
  client::Api& last_api() { return *apis_.back(); }

 private:
  std::vector<std::unique_ptr<client::Api>> apis_;
};

// What the dossier and the list loads were asked, recorded on the class's
// hooks (the loads still run).
struct HookRecord {
  std::vector<long long> dossiers;
  std::vector<std::string> loads;

  void install(client::MainPageOps& ops) {
    ops.open_dossier.replace([this](client::MainPage&, long long hid, std::optional<long long>) { dossiers.push_back(hid); });
    ops.load.wrap([this](auto inner) {
      return [this, inner](client::MainPage& m, const std::string& kind, const std::optional<std::string>& q,
                           std::optional<int> p) {
        loads.push_back(kind);
        inner(m, kind, q, p);
      };
    });
  }
  void clear() {
    dossiers.clear();
    loads.clear();
  }
  long long loads_of(const std::string& kind) const { return std::count(loads.begin(), loads.end(), kind); }
};

// Runs the calls handed to the UI thread before now.
inline void drain_posted() {
  bool ran = false;
  client::post_to_ui([&ran] { ran = true; });
  QTRY_VERIFY(ran);
}

// The visible dialog of that title (or whose title begins so), newest first.
inline QDialog* open_dialog(const QString& title, bool prefix = false) {
  QDialog* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (!d || !d->isVisible()) continue;
    if (prefix ? d->windowTitle().startsWith(title) : d->windowTitle() == title) found = d;
  }
  return found;
}

inline int open_dialogs(const QString& prefix) {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle().startsWith(prefix)) ++n;
  return n;
}

inline void close_dialogs() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->close();
  QCoreApplication::processEvents();
}

// The visible button of a text inside a widget, null when none.
inline QPushButton* button_in(QWidget* root, const QString& text) {
  if (!root) return nullptr;
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisibleTo(root)) return b;
  return nullptr;
}

// Presses the visible button of a text in a dialog once the widgets added
// to it have been shown (a queued call); false when there is none.
inline bool press_in(QWidget* dialog, const QString& text) {
  QCoreApplication::processEvents();
  QPushButton* b = button_in(dialog, text);
  if (b) b->click();
  return b != nullptr;
}

// Selects the top-level row whose user role holds the record id; false when none.
inline bool select_record_row(QTreeWidget* tree, long long id) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->data(0, Qt::UserRole).toLongLong() == id) {
      tree->clearSelection();
      tree->topLevelItem(i)->setSelected(true);
      tree->setCurrentItem(tree->topLevelItem(i));
      return true;
    }
  return false;
}

// Texts of every visible label inside a widget.
inline QStringList label_texts(QWidget* root) {
  QStringList out;
  if (!root) return out;
  for (auto* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root) && !l->text().isEmpty()) out << l->text();
  return out;
}

// Shows a generic list of the page and waits for one load of it; null when
// the kind has no generic list.
inline client::ListPage* shown_list(client::MainPage& m, const std::string& kind) {
  m.show_kind(kind);
  client::ListPage* lp = m.list_page(kind);
  if (!lp) return nullptr;
  QSignalSpy done(lp, &client::ListPage::loaded);
  lp->load();
  done.wait(5000);
  return lp;
}

}  // namespace velso::testing
