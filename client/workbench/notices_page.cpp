// The notices page (see notices_page.hpp).
#include "client/workbench/notices_page.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "util/text.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_page.hpp"
#include "client/workbench/workbench_rules.hpp"

namespace velso::client {

namespace {

// Shows the notices in a searchable table and lets users with write access add, edit and delete
// them. load_notices reads the list on a worker and fill_table puts it both into the table and
// into the page's state. Commands on a row take the id from the selected line and look up the full
// record in that state, so the two must be replaced together. Saving and deleting run on the
// calling thread, and after success they load the list again.
struct NoticeColumn {
  const char* key;
  const char* heading;
  int width;
};
// The order is shared with the cells built in fill_table, and selected_id reads the id from column
// 0. Moving a column means changing all three.
const NoticeColumn kColumns[] = {
    {"id", "编号", 60}, {"pinned", "置顶", 50}, {"title", "标题", 360}, {"author_name", "发布人", 100}, {"created_at", "时间", 150}};

QPushButton* toolbar_button(QWidget* parent, const char* name, const QString& text, int width, Tone tone) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setFixedSize(width, 36);
  b->setFont(_font(13));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(tone_button_style(tone));
  return b;
}

// The id of the selected row, nothing without a selection.
std::optional<long long> selected_id(MainPage& m) {
  auto& st = m.state<NoticesState>();
  if (!st.tree_notices) return std::nullopt;
  auto sel = st.tree_notices->selectedItems();
  if (sel.isEmpty()) return std::nullopt;
  bool ok = false;
  // The id is read back from the cell's text; if that is not a number, the row counts as not
  // selected.
  long long id = sel.front()->text(0).toLongLong(&ok);
  return ok ? std::optional<long long>(id) : std::nullopt;
}

// The loaded row of that id, null when it is not among them.
json loaded_row(MainPage& m, long long id) {
  // Searches the records of the last load, so no request is made and the result is as old as the
  // table.
  for (const auto& n : m.state<NoticesState>()._notice_items)
    if (count_at(n, "id") == id) return n;
  return nullptr;
}

void fill_table(MainPage& m, const json& items) {
  auto& st = m.state<NoticesState>();
  st.tree_notices->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& n : items) {
    QStringList cells;
    cells << q(text_at(n, "id")) << (n.contains("is_pinned") && truthy(n["is_pinned"]) ? QStringLiteral("是") : QString())
          << q(text_at(n, "title")) << q(text_at(n, "author_name")) << q(text_at(n, "created_at"));
    rows << new QTreeWidgetItem(cells);
  }
  st.tree_notices->addTopLevelItems(rows);
  // Stored along with the rows, so that loaded_row finds the records that are on screen.
  st._notice_items = items;
}

}  // namespace

void _build_notices_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<NoticesState>();
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(6);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(6);
  st.q_notices = new QLineEdit(page);
  st.q_notices->setObjectName("q_notices");
  st.q_notices->setFixedSize(220, 36);
  st.q_notices->setPlaceholderText(QStringLiteral("搜索标题/内容"));
  // The main page is the connection's context, so the lambda's plain pointer to it is not used
  // after the page is gone.
  QObject::connect(st.q_notices, &QLineEdit::returnPressed, &m, [mp = &m] { load_notices(*mp); });
  bar->addWidget(st.q_notices);
  QPushButton* query = toolbar_button(page, "notices_query", QStringLiteral("查询"), 70, Tone::accent);
  QObject::connect(query, &QPushButton::clicked, &m, [mp = &m] { load_notices(*mp); });
  bar->addWidget(query);
  bar->addStretch(1);
  // Without write access the three buttons are not created at all. load_notices uses the same flag
  // to ask for drafts.
  if (m.can_write) {
    struct Action {
      const char* name;
      const char* text;
      int width;
      Tone tone;
      void (*run)(MainPage&);
    };
    for (const Action& a : {Action{"notices_add", "发布通知", 100, Tone::ink, add_notice_dialog},
                            Action{"notices_edit", "编辑", 70, Tone::soft, edit_notice_selected},
                            Action{"notices_delete", "删除", 70, Tone::danger, delete_notice_selected}}) {
      QPushButton* b = toolbar_button(page, a.name, q(a.text), a.width, a.tone);
      // run is copied into the lambda because the list of actions lives only as long as this loop.
      QObject::connect(b, &QPushButton::clicked, &m, [mp = &m, run = a.run] { run(*mp); });
      bar->addWidget(b);
    }
  }
  col->addLayout(bar);

  st.tree_notices = new QTreeWidget(page);
  st.tree_notices->setObjectName("tree_notices");
  QStringList headings;
  for (const auto& c : kColumns) headings << q(c.heading);
  st.tree_notices->setColumnCount(int(headings.size()));
  st.tree_notices->setHeaderLabels(headings);
  st.tree_notices->setRootIsDecorated(false);
  st.tree_notices->setSelectionMode(QAbstractItemView::SingleSelection);
  st.tree_notices->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  use_treeview_style(st.tree_notices);
  std::vector<int> widths;
  for (const auto& c : kColumns) widths.push_back(c.width);
  fit_columns_to_view(st.tree_notices, widths);
  QObject::connect(st.tree_notices, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem*, int) { view_notice_selected(*mp); });
  col->addWidget(st.tree_notices, 1);
}

void load_notices(MainPage& m) {
  auto& st = m.state<NoticesState>();
  // A load may be asked for before the page is built; there is then no table to fill and no search
  // field to read.
  if (!st.tree_notices) return;
  // The search text is read here, on the UI thread, because the worker must not touch widgets. At
  // most one page of 100 notices is requested.
  Params params{{"q", text::strip(st.q_notices->text().toStdString())},
                {"include_draft", m.can_write ? "true" : "false"},
                {"page_size", "100"}};
  Api* http = &m.http();
  run_in_worker(
      &m, [http, params] { return http->get("/api/notices", params); },
      [mp = &m](Outcome<json> out) {
        MainPage& page = *mp;
        // A failed load returns before fill_table, so the earlier rows and records stay as they
        // were and loads is not raised.
        if (!out.ok()) {
          page.services().show_error(&page, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        const json& reply = *out.value;
        // A reply of another shape is treated as an empty list, which clears the table.
        fill_table(page, reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                   : json::array());
        ++page.state<NoticesState>().loads;
      },
      &st.gate);
}

// One form serves both adding and editing: a record that is an object fills the fields and selects
// the update, and anything else gives an empty form that creates a notice.
void _notice_form(MainPage& m, const std::optional<json>& record) {
  const bool editing = record && record->is_object();
  DialogShell d = _dialog_shell(&m, editing ? QStringLiteral("编辑通知") : QStringLiteral("发布通知"),
                                QStringLiteral("520x480"));
  d.window->setObjectName("notice_form");
  // Shared because the save button's callback needs the title field long after this function has
  // returned.
  auto store = std::make_shared<EntryStore>();
  _entry(d.box, QStringLiteral("标题*"), *store, QStringLiteral("title"), 440);
  auto* col = qobject_cast<QVBoxLayout*>(d.box->layout());
  QLabel* caption = plain_label(QStringLiteral("内容"), d.box, _font(12), C.ink2);
  caption->setContentsMargins(10, 8, 10, 0);
  col->addWidget(caption);
  auto* content = new QPlainTextEdit(d.box);
  content->setObjectName("notice_content");
  content->setFixedSize(440, 180);
  auto* content_row = new QHBoxLayout();
  content_row->setContentsMargins(10, 4, 10, 0);
  content_row->addWidget(content, 0, Qt::AlignLeft);
  col->addLayout(content_row);
  auto* pinned = new QCheckBox(QStringLiteral("置顶"), d.box);
  pinned->setObjectName("notice_pinned");
  auto* pinned_row = new QHBoxLayout();
  pinned_row->setContentsMargins(10, 8, 10, 0);
  pinned_row->addWidget(pinned, 0, Qt::AlignLeft);
  col->addLayout(pinned_row);
  long long id = 0;
  if (editing) {
    // The id is fixed when the form opens, so a later change of the table's selection does not
    // alter which notice is saved.
    id = count_at(*record, "id").value_or(0);
    store->at(QStringLiteral("title"))->setText(q(text_at(*record, "title")));
    content->setPlainText(q(text_at(*record, "content")));
    pinned->setChecked(record->contains("is_pinned") && truthy((*record)["is_pinned"]));
  }
  QDialog* win = d.window;
  // The callback holds plain pointers to the content box and the tick, which are children of the
  // dialog's box, so it is only valid while that dialog exists.
  _primary_btn(d.card, QStringLiteral("保存"), [mp = &m, win, store, content, pinned, editing, id] {
    MainPage& page = *mp;
    std::string title = text::strip(store->at(QStringLiteral("title"))->text().toStdString());
    // The title is trimmed before the test, so one made of spaces is refused without a request.
    if (title.empty()) {
      page.services().show_error(win, QStringLiteral("失败"), QStringLiteral("请填写标题"));
      return;
    }
    json body{{"title", title},
              {"content", text::strip(content->toPlainText().toStdString())},
              {"is_pinned", pinned->isChecked()},
              {"status", 1}};
    // Both requests report failure by throwing. The form then stays open with what was typed, and
    // the list is not loaded again.
    try {
      if (editing)
        page.http().put("/api/notices/" + std::to_string(id), body);
      else
        page.http().post("/api/notices", body);
    } catch (const std::exception& e) {
      page.services().show_error(win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    win->close();
    // page refers to the main page rather than the form, so it can still be used after the form
    // has closed.
    load_notices(page);
  });
}

void add_notice_dialog(MainPage& m) { _notice_form(m); }

void edit_notice_selected(MainPage& m) {
  auto id = selected_id(m);
  if (!id) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择通知"));
    return;
  }
  json row = loaded_row(m, *id);
  // The selected id may be missing from the loaded records; the user is asked to refresh rather
  // than given an empty form.
  if (row.is_null()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请刷新后重试"));
    return;
  }
  _notice_form(m, row);
}

// Reached by a double click on a row, so a missing selection or record simply does nothing, unlike
// the edit command, which shows a hint.
void view_notice_selected(MainPage& m) {
  auto id = selected_id(m);
  if (!id) return;
  json row = loaded_row(m, *id);
  if (!row.is_null()) _wb_open_notice(m, row, true);
}

void delete_notice_selected(MainPage& m) {
  auto id = selected_id(m);
  if (!id) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择通知"));
    return;
  }
  // The id was taken before this question, so the notice deleted is the one selected when the
  // command began, even if the table changes meanwhile.
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), QStringLiteral("删除该通知？"))) return;
  try {
    m.http().delete_("/api/notices/" + std::to_string(*id));
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return;
  }
  // Reached only after a successful delete; the row disappears through the new load, not by
  // removing it here.
  load_notices(m);
}

void install_notices(MainPageOps& ops) {
  // The three callbacks build the page, load it and open it with filters. The filters are ignored,
  // so that last way is a plain load.
  ops.pages["notices"] = PageSpec{[](MainPage& m, QWidget* page) { _build_notices_tab(m, page); },
                                  [](MainPage& m) { load_notices(m); },
                                  [](MainPage& m, const StatFilters&) { load_notices(m); }};
}

}  // namespace velso::client
