// Shared pieces of the ledger and reimbursement pages (see portal_kit.hpp).
#include "client/pages/ledger/portal_kit.hpp"

#include <charconv>
#include <cmath>

#include <QHBoxLayout>
#include <QPointer>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client::portal {

// Supplies the ledger and reimbursement pages with amount formatting, list reading, tables,
// toolbar buttons and a guarded way to send. Rows and records are linked by the id in column 0's
// UserRole: the page that fills a table stores it there, and selected_ids reads it back. sent_ok
// turns an exception into an error box and false, so its callers go on only after true.
std::string money_text(double value) {
  if (!std::isfinite(value)) return "";
  // to_chars ignores the C locale, which Qt sets from the system.
  char buf[400];
  // Formats the magnitude only, so the grouping below sees digits and no sign. The largest double
  // needs 309 digits plus the point and two decimals, which fits in 400.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, 2);
  if (ec != std::errc()) return "";
  std::string fixed(buf, end);
  size_t point = fixed.find('.');
  std::string whole = fixed.substr(0, point), grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: for "12345" that
    // is at index 2, giving "12,345".
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  // The sign is decided on the rounded text: -0.004 becomes "0.00" and gets no minus, while -0.006
  // becomes "-0.01".
  bool negative = value < 0 && fixed.find_first_not_of("0.") != std::string::npos;
  return (negative ? "-" : "") + grouped + fixed.substr(point);
}

std::string money_text(const json& value) {
  if (value.is_number()) return money_text(value.get<double>());
  if (value.is_string()) {
    if (auto v = forms::parse_number(value.get_ref<const std::string&>())) return money_text(*v);
  }
  return "";
}

json items_of(const json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("items");
    // A null or otherwise non-array "items" falls through to the empty array, so callers can loop
    // over the result without a check.
    if (it != reply.end() && it->is_array()) return *it;
  }
  return json::array();
}

QString cell_text(const json& record, std::string_view key) { return q(forms::text_of(record, key)); }

QTreeWidget* table(QWidget* parent, const char* name, std::initializer_list<DocsColumn> columns, int rows,
                   std::initializer_list<int> stretching) {
  QTreeWidget* tree = docs_table(parent, name, columns, rows);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  std::vector<ColumnFit> fits;
  for (const auto& c : columns) fits.push_back({c.width, false, 0});
  for (int i : stretching)
    if (i >= 0 && size_t(i) < fits.size()) fits[size_t(i)].stretch = true;
  fit_columns_to_view(tree, std::move(fits));
  return tree;
}

void add_actions(MainPage& m, QWidget* parent, QHBoxLayout* bar, std::initializer_list<Action> actions) {
  for (const Action& a : actions) {
    QPushButton* b = forms::tone_button(q(a.text), parent, a.tone, 34, 0);
    b->setObjectName(a.name);
    b->setMinimumWidth(70);
    // The function pointer is copied out of the action, because the list is gone when the button
    // is clicked.
    QObject::connect(b, &QPushButton::clicked, &m, [mp = &m, run = a.run] { run(*mp); });
    bar->addWidget(b);
  }
}

std::vector<long long> selected_ids(QTreeWidget* tree) {
  std::vector<long long> ids;
  if (!tree) return ids;
  // Walks the rows from top to bottom, which gives display order; only top-level rows are looked
  // at.
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    if (item->isSelected()) ids.push_back(item->data(0, Qt::UserRole).toLongLong());
  }
  return ids;
}

void select_only(QTreeWidgetItem* item) {
  if (!item || !item->treeWidget()) return;
  // Clearing has to come first, or it would deselect the row as well.
  item->treeWidget()->clearSelection();
  item->setSelected(true);
}

QString failure_text(const std::exception& e) { return q(Api::_zh_err(e.what())); }

bool sent_ok(MainPage& m, QWidget* host, const std::function<void()>& send) {
  // Becomes null if the host is destroyed while send runs, so no dangling pointer reaches
  // show_error.
  QPointer<QWidget> win = host;
  try {
    send();
  } catch (const std::exception& e) {
    m.services().show_error(win, QStringLiteral("失败"), failure_text(e));
    return false;
  }
  return true;
}

}  // namespace velso::client::portal
