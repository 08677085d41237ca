// The documents page (see docs_page.hpp).
#include "client/pages/documents/docs_page.hpp"

#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "util/files.hpp"
#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/documents/docs_rules.hpp"
#include "client/pages/record_table.hpp"
#include "client/pages/templates/templates_panel.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/segmented_switch.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "platform/private_temp.hpp"

namespace velso::client {

namespace {

using forms::text_of;
using forms::tone_button;

// Issues, drafts, lists, edits and prints documents on one page of four stacked panels. A segment
// is turned into a mode, which picks the panel and what is loaded for it. Loads, saves and prints
// run in workers, and their callbacks come back to DocsState, which the panels share: the edited
// document's id, the linked resident, the template key and the form's inputs. A save resets the
// edit id and the link and leads to the list; an edit sets them before filling a panel. A
// certificate whose template is not known yet waits in pending_fill for the template load.
const char* const kSegments[] = {"开具证明", "起草存稿", "已开文书", "模板管理"};


std::string trimmed(const QString& s) { return text::strip(s.toStdString()); }

// Taken from the services' clock in the YYYY-MM-DD form that the date fields and the requests use.
std::string today(MainPage& m) { return m.services().now().date().toString(QStringLiteral("yyyy-MM-dd")).toStdString(); }

// Form inputs are kept as plain QWidget pointers, so the cast finds out which of the two kinds it
// is. A null pointer or another kind gives an empty text.
QString input_text(QWidget* w) {
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return t->toPlainText();
  return {};
}

// The counterpart of input_text; a widget of any other kind is left untouched.
void set_input_text(QWidget* w, const QString& v) {
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(v);
  else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) t->setPlainText(v);
}

QPushButton* named_button(QWidget* parent, const char* name, const QString& text, Tone tone, int width) {
  QPushButton* b = tone_button(text, parent, tone, 34, width);
  b->setObjectName(name);
  return b;
}

std::string error_text(const std::string& raw) { return Api::_zh_err(raw); }

// The items of a list reply.
json items_of(const json& reply) {
  // A reply of another shape gives an empty array, so callers can loop over the result without
  // testing it.
  return reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
}

void after_save(MainPage& m, long long id, bool print_after, const QString& message) {
  auto& st = m.state<DocsState>();
  // Cleared so that the next save creates a new document instead of writing over this one.
  st._docs_edit_id = 0;
  // The link goes as well; otherwise the next document would be tied to the same resident.
  st._docs_resident_id = 0;
  st._docs_resident_label.clear();
  _docs_update_resident_label(m);
  ++st.saves;
  m.services().show_info(&m, QStringLiteral("完成"), message);
  // Id 0 means that the reply named no document, so there is nothing to print even though the save
  // succeeded.
  if (print_after && id > 0) _docs_print_id(m, id);
  st.seg->set_value(QStringLiteral("已开文书"));
  // Called explicitly after moving the switch: it shows the list panel and loads it, so the saved
  // document can appear there.
  _docs_seg_changed(m, "已开文书");
}

void build_issue_panel(MainPage& m, QWidget* panel) {
  auto& st = m.state<DocsState>();
  QVBoxLayout* col = docs_panel_column(panel);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  bar->addWidget(plain_label(QStringLiteral("模板"), panel, _font(13), C.ink));
  // A single title holds the place until _docs_reload_templates replaces the choices.
  st.tpl_choice = forms::choice_box(panel, {QStringLiteral("居住证明")}, 220, false);
  st.tpl_choice->setObjectName("docs_tpl_choice");
  // textActivated reports choices made by the user only. Refilling the box from code therefore
  // does not rebuild the form and wipe what was typed.
  QObject::connect(st.tpl_choice, &QComboBox::textActivated, &m,
                   [mp = &m](const QString& title) { _docs_tpl_picked(*mp, title.toStdString()); });
  bar->addWidget(st.tpl_choice);
  QPushButton* pick = named_button(panel, "docs_pick_resident", QStringLiteral("从户籍选择"), Tone::soft, 100);
  // The word "issue" travels through the picker and decides which panel receives the resident's
  // data.
  QObject::connect(pick, &QPushButton::clicked, &m, [mp = &m] { _docs_pick_resident(*mp, "issue"); });
  bar->addWidget(pick);
  QPushButton* clear = named_button(panel, "docs_clear_resident", QStringLiteral("清除关联"), Tone::soft, 90);
  QObject::connect(clear, &QPushButton::clicked, &m, [mp = &m] { _docs_clear_resident(*mp); });
  bar->addWidget(clear);
  st.link_label = plain_label(QStringLiteral("未关联户籍"), panel, _font(12), C.muted);
  st.link_label->setObjectName("docs_link_label");
  bar->addWidget(st.link_label);
  bar->addStretch(1);
  col->addLayout(bar);

  auto* scroll = new QScrollArea(panel);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Created without a parent because setWidget below takes ownership. The frame stays for good;
  // its contents are rebuilt for each template.
  auto* area = new QFrame();
  area->setObjectName("docs_form_area");
  style_panel(area, C.panel, 12, C.line);
  scroll->setWidget(area);
  st.form_area = area;
  col->addWidget(scroll, 1);

  // Accounts without write permission get no save buttons, and _docs_issue_save tests the
  // permission again.
  if (m.can_write) {
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    // The two flags are print_after and as_draft: (true, false) issues and prints, (false, true)
    // stores a draft without printing.
    add_docs_actions(m, panel, actions,
                     {{"docs_issue_print", "开具并打印", Tone::ink, 110, [](MainPage& p) { _docs_issue_save(p, true, false); }},
                      {"docs_issue_draft", "存草稿", Tone::soft, 90, [](MainPage& p) { _docs_issue_save(p, false, true); }}});
    col->addLayout(actions);
  }
}

void build_compose_panel(MainPage& m, QWidget* panel) {
  auto& st = m.state<DocsState>();
  QVBoxLayout* col = docs_panel_column(panel);
  st.compose_title = page_entry(panel, "docs_compose_title", QStringLiteral("标题"), 0);
  col->addWidget(st.compose_title);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  st.compose_party = page_entry(panel, "docs_compose_party", QStringLiteral("当事人（可选）"), 160);
  st.compose_id_card = page_entry(panel, "docs_compose_id_card", QStringLiteral("身份证号（可选）"), 200);
  st.compose_date = page_entry(panel, "docs_compose_date", QStringLiteral("日期 YYYY-MM-DD"), 130);
  // Starts with today's date; if the user clears the field, the save puts today's date in again.
  st.compose_date->setText(q(today(m)));
  mark_date_entry(st.compose_date, QStringLiteral("日期"));
  QPushButton* pick = named_button(panel, "docs_compose_pick", QStringLiteral("从户籍选择"), Tone::soft, 100);
  QObject::connect(pick, &QPushButton::clicked, &m, [mp = &m] { _docs_pick_resident(*mp, "compose"); });
  // The casts give the braced list one element type, which cannot be deduced from different widget
  // pointers.
  for (QWidget* w : {static_cast<QWidget*>(st.compose_party), static_cast<QWidget*>(st.compose_id_card),
                     static_cast<QWidget*>(st.compose_date), static_cast<QWidget*>(pick)})
    row->addWidget(w);
  row->addStretch(1);
  col->addLayout(row);
  st.compose_body = new QPlainTextEdit(panel);
  st.compose_body->setObjectName("docs_compose_body");
  st.compose_body->setFont(_font(13));
  st.compose_body->setFixedHeight(280);
  col->addWidget(st.compose_body);
  if (m.can_write) {
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    add_docs_actions(
        m, panel, actions,
        {{"docs_compose_print", "开具并打印", Tone::ink, 110, [](MainPage& p) { _docs_compose_save(p, true, false); }},
         {"docs_compose_draft", "存草稿", Tone::soft, 90, [](MainPage& p) { _docs_compose_save(p, false, true); }}});
    col->addLayout(actions);
  }
  col->addStretch(1);
}

void build_list_panel(MainPage& m, QWidget* panel) {
  auto& st = m.state<DocsState>();
  QVBoxLayout* col = docs_panel_column(panel);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  st.list_q = page_entry(panel, "docs_list_q", QStringLiteral("标题/姓名/文号"), 180);
  QObject::connect(st.list_q, &QLineEdit::returnPressed, &m, [mp = &m] { load_docs(*mp); });
  // These texts double as values: load_docs compares them literally, so a label changed here has
  // to be changed there too.
  st.list_status = forms::choice_box(panel, {QStringLiteral("全部状态"), QStringLiteral("已开具"), QStringLiteral("草稿")},
                                     110, false);
  st.list_status->setObjectName("docs_list_status");
  st.list_kind = forms::choice_box(panel, {QStringLiteral("全部类型"), QStringLiteral("证明"), QStringLiteral("起草")},
                                   110, false);
  st.list_kind->setObjectName("docs_list_kind");
  QPushButton* query = named_button(panel, "docs_list_query", QStringLiteral("查询"), Tone::accent, 70);
  QObject::connect(query, &QPushButton::clicked, &m, [mp = &m] { load_docs(*mp); });
  for (QWidget* w : {static_cast<QWidget*>(st.list_q), static_cast<QWidget*>(st.list_status),
                     static_cast<QWidget*>(st.list_kind), static_cast<QWidget*>(query)})
    bar->addWidget(w);
  bar->addStretch(1);
  if (m.can_write)
    add_docs_actions(m, panel, bar,
                     {{"docs_delete", "删除", Tone::danger, 70, _docs_delete_selected},
                      {"docs_edit", "编辑", Tone::soft, 70, _docs_edit_selected},
                      {"docs_print", "打印", Tone::accent, 70, _docs_print_selected}});
  col->addLayout(bar);

  // Column 0 has to stay the document id, because the double click and _docs_selected_id read it
  // back from there as text. load_docs fills the cells in this same order.
  st.docs_tree = docs_table(panel, "docs_tree",
                            {{"编号", 55}, {"日期", 100}, {"类型", 60}, {"标题", 180},
                             {"当事人", 90}, {"文号", 110}, {"状态", 70}, {"户籍", 70}},
                            16);
  // Connected outside the permission test above, so an account without the buttons can still print
  // by double click.
  QObject::connect(st.docs_tree, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem* item, int) {
                     if (item) _docs_print_id(*mp, item->text(0).toLongLong());
                   });
  col->addWidget(st.docs_tree, 1);
}

// The residents of a picker search, by id.
struct PickerState {
  // Keeps the whole search row, which fills the form if the detail request brings nothing usable.
  std::map<std::string, json> rows;
  // Turns null once the dialog is destroyed, which the later callbacks test.
  QPointer<QDialog> win;
  // This entry and the list below belong to the dialog, so they must not be used after it is gone.
  QLineEdit* search = nullptr;
  QTreeWidget* list = nullptr;
};

void picker_search(MainPage& m, PickerState& st) {
  // The search runs in the calling thread, so the list is filled by the time this function
  // returns. One page of up to 80 residents is requested.
  Params p{{"q", trimmed(st.search->text())}, {"page", "1"}, {"page_size", "80"}, {"online", "true"}};
  json reply;
  try {
    reply = m.http().get("/api/residents", p);
  } catch (const std::exception& e) {
    // Returns before anything is cleared, so the previous hits remain usable after a failed
    // search.
    m.services().show_error(st.win, QStringLiteral("错误"), q(error_text(e.what())));
    return;
  }
  // Map and list are emptied together; a leftover on either side would let a shown row and its
  // data disagree.
  st.rows.clear();
  st.list->clear();
  for (const auto& r : items_of(reply)) {
    std::string id = text_of(r, "id");
    // Without an id the row could be neither looked up on confirmation nor linked to the document.
    if (id.empty()) continue;
    st.rows[id] = r;
    auto* item = new QTreeWidgetItem(st.list, QStringList{q(docs::picker_label(r))});
    // The id is stored behind the label, because the label is made for reading and need not
    // identify one resident.
    item->setData(0, Qt::UserRole, q(id));
  }
}

}  // namespace

QVBoxLayout* docs_panel_column(QWidget* panel) {
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(0, 8, 0, 0);
  col->setSpacing(8);
  return col;
}

QTreeWidget* docs_table(QWidget* parent, const char* name, std::initializer_list<DocsColumn> columns, int rows) {
  auto* tree = new QTreeWidget(parent);
  tree->setObjectName(name);
  QStringList headings;
  for (const auto& c : columns) headings << q(c.heading);
  // The count follows from the headings, so a caller describes its columns in one list.
  tree->setColumnCount(int(headings.size()));
  tree->setHeaderLabels(headings);
  tree->setRootIsDecorated(false);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  use_treeview_style(tree);
  std::vector<int> widths;
  for (const auto& c : columns) widths.push_back(c.width);
  fit_columns_to_view(tree, widths);
  // Each row counts as 30 pixels: the document list asks for 16 rows and gets a minimum of 480.
  tree->setMinimumHeight(rows * 30);
  return tree;
}

void add_docs_actions(MainPage& m, QWidget* parent, QHBoxLayout* bar, std::initializer_list<DocsAction> actions) {
  for (const DocsAction& a : actions) {
    QPushButton* b = named_button(parent, a.name, q(a.text), a.tone, a.width);
    // The function is copied into the lambda, because the initializer list that a refers to is
    // gone long before the button is clicked.
    QObject::connect(b, &QPushButton::clicked, &m, [mp = &m, run = a.run] { run(*mp); });
    bar->addWidget(b);
  }
}

void send_from_dialog(MainPage& m, QWidget* dialog, const std::function<void()>& send, const QString& done) {
  // The dialog may be destroyed while send runs; the guarded pointer then reads as null and the
  // close below is skipped.
  QPointer<QWidget> win = dialog;
  try {
    // Runs in the calling thread. An exception leaves the dialog open with its input, and nothing
    // is reloaded.
    send();
  } catch (const std::exception& e) {
    m.services().show_error(win, QStringLiteral("失败"), q(error_text(e.what())));
    return;
  }
  if (win) win->close();
  // The second argument also refills the template table, not just the choice in the issue panel.
  _docs_reload_templates(m, true);
  m.services().show_info(&m, QStringLiteral("完成"), done);
}

// Returns a copy, so the result survives a reload that replaces the list. An unknown key gives
// JSON null, which callers tell apart with is_null or is_object.
json docs_template_by_key(MainPage& m, const std::string& key) {
  for (const auto& t : m.state<DocsState>()._docs_templates)
    if (t.is_object() && text_of(t, "key") == key) return t;
  return nullptr;
}

void open_printed_page(MainPage& m, const std::string& path) { open_print_page(m.services(), &m, q(path)); }

void _build_docs_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<DocsState>();
  style_treeview(page->window());
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(8);

  auto* top = new QHBoxLayout();
  top->setSpacing(10);
  QStringList labels;
  for (const char* s : kSegments) labels << q(s);
  st.seg = new SegmentedSwitch(labels, page);
  st.seg->setObjectName("docs_seg");
  st.seg->setFixedHeight(38);
  QObject::connect(st.seg, &SegmentedSwitch::chosen, &m,
                   [mp = &m](const QString& label) { _docs_seg_changed(*mp, label.toStdString()); });
  top->addWidget(st.seg);
  top->addStretch(1);
  st._docs_use_seal = new QCheckBox(QStringLiteral("打印盖章"), page);
  st._docs_use_seal->setObjectName("docs_use_seal");
  st._docs_use_seal->setFont(_font(13));
  st._docs_use_seal->setChecked(true);
  top->addWidget(st._docs_use_seal);
  st.seal_label = plain_label(QStringLiteral("印章：未上传"), page, _font(12), C.muted);
  st.seal_label->setObjectName("docs_seal_label");
  top->addWidget(st.seal_label);
  if (m.can_write) {
    QPushButton* upload = named_button(page, "docs_upload_seal", QStringLiteral("上传印章"), Tone::soft, 90);
    QObject::connect(upload, &QPushButton::clicked, &m, [mp = &m] { _docs_upload_seal(*mp); });
    top->addWidget(upload);
  }
  col->addLayout(top);

  st.panels = new QStackedWidget(page);
  // Created without parents; addWidget below hands the four panels over to the stack.
  st.issue_panel = new QWidget();
  st.compose_panel = new QWidget();
  st.list_panel = new QWidget();
  st.templates_panel = new QWidget();
  for (QWidget* p : {st.issue_panel, st.compose_panel, st.list_panel, st.templates_panel}) st.panels->addWidget(p);
  // Each panel is built now and not on first view, because saves and edits write to its widgets
  // whichever panel is in front.
  build_issue_panel(m, st.issue_panel);
  build_compose_panel(m, st.compose_panel);
  build_list_panel(m, st.list_panel);
  _build_docs_templates_panel(m, st.templates_panel);
  col->addWidget(st.panels, 1);

  // This also sets _docs_mode, which the template callback reads before it builds the issue form.
  _docs_show_panel(m, "issue");
  // Runs once, 200 milliseconds later. With the page as context, the call is dropped if the page
  // is destroyed first.
  QTimer::singleShot(200, &m, [mp = &m] { _docs_refresh_seal(*mp); });
}

void _docs_seg_changed(MainPage& m, const std::string& label) {
  std::string mode = docs::mode_of_segment(label);
  _docs_show_panel(m, mode);
  // Compose has no branch here: its panel needs no data and is filled by typing, the picker or an
  // edit.
  if (mode == "list") load_docs(m);
  else if (mode == "issue") _docs_reload_templates(m);
  else if (mode == "templates") _docs_reload_templates(m, true);
  _docs_refresh_seal(m);
}

void _docs_show_panel(MainPage& m, const std::string& mode) {
  auto& st = m.state<DocsState>();
  st._docs_mode = mode;
  // A mode that matches none of the three words shows the issue panel, while _docs_mode keeps the
  // word as given.
  QWidget* panel = mode == "compose" ? st.compose_panel
                   : mode == "list"  ? st.list_panel
                   : mode == "templates" ? st.templates_panel
                                          : st.issue_panel;
  if (st.panels) st.panels->setCurrentWidget(panel);
}

void _docs_reload_templates(MainPage& m, bool with_table) {
  auto& st = m.state<DocsState>();
  // The pointer is taken here so that the worker lambda does not have to touch the page, which
  // belongs to the interface thread.
  Api* http = &m.http();
  run_in_worker(
      &m, [http] { return http->get("/api/portal/docs/templates"); },
      [mp = &m, with_table](Outcome<json> out) {
        MainPage& page = *mp;
        auto& s = page.state<DocsState>();
        ++s.template_loads;
        if (!out.ok()) {
          QString text = QStringLiteral("模板加载失败：") + q(error_text(out.error));
          // The failure is written over the linked-resident text and stays until
          // _docs_update_resident_label runs again.
          if (s.link_label) {
            s.link_label->setText(text);
            s.link_label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(C.danger)));
          } else {
            page.services().show_error(&page, QStringLiteral("文书"), text);
          }
          return;
        }
        s._docs_templates = items_of(*out.value);
        s.templates_loaded = true;
        QStringList titles;
        for (const auto& t : s._docs_templates) {
          std::string title = text_of(t, "title");
          // A template without a title is shown by its key. _docs_tpl_picked applies the same rule
          // to find the template behind a chosen text.
          titles << q(title.empty() ? text_of(t, "key") : title);
        }
        if (titles.isEmpty()) titles << QStringLiteral("居住证明");
        json current = docs_template_by_key(page, s._docs_tpl_key);
        // The chosen template survives a reload. The first one takes over only if the stored key
        // is missing from the new list.
        if (current.is_null() && !s._docs_templates.empty()) {
          current = s._docs_templates.front();
          std::string key = text_of(current, "key");
          // The saves and the edit path use "reside" for a missing key too, so the places agree on
          // one default.
          s._docs_tpl_key = key.empty() ? "reside" : key;
        }
        s.tpl_choice->clear();
        s.tpl_choice->addItems(titles);
        if (current.is_object()) {
          std::string title = text_of(current, "title");
          s.tpl_choice->setCurrentText(q(title.empty() ? text_of(current, "key") : title));
        }
        // In other modes the form is left alone, and a parked document waits for the next load
        // that finishes in issue mode.
        if (s._docs_mode == "issue") {
          json prefill = nullptr;
          // A parked document fits only its own template. If its key is missing from the list and
          // the first template took over, the two keys differ and the form opens without its
          // values.
          if (s.pending_fill.is_object() && text_of(s.pending_fill, "template_key") == s._docs_tpl_key &&
              current.is_object())
            prefill = s.pending_fill;
          // Cleared whether it was used or not, so an old document cannot fill a later form.
          s.pending_fill = nullptr;
          _docs_build_issue_fields(page, current, prefill);
        }
        if (with_table) _docs_fill_template_table(page);
      },
      &st.template_gate);
}

void _docs_tpl_picked(MainPage& m, const std::string& title) {
  auto& st = m.state<DocsState>();
  for (const auto& t : st._docs_templates) {
    std::string shown = text_of(t, "title");
    // The comparison uses the text shown in the box, so if two templates share a title the earlier
    // one is chosen.
    if ((shown.empty() ? text_of(t, "key") : shown) != title) continue;
    st._docs_tpl_key = text_of(t, "key");
    _docs_build_issue_fields(m, t);
    return;
  }
}

void _docs_build_issue_fields(MainPage& m, const json& tpl, const json& prefill) {
  auto& st = m.state<DocsState>();
  if (!st.form_area) return;
  auto* col = fresh_layout<QVBoxLayout>(st.form_area);
  col->setContentsMargins(18, 16, 18, 16);
  col->setSpacing(10);
  col->setAlignment(Qt::AlignTop);
  // The old entries point to the previous form's inputs. Keeping them would make a save collect
  // fields of the former template.
  st._docs_issue_vars.clear();
  QLabel* heading = plain_label(q(text_of(tpl, "title")), st.form_area, _font(16, Weight::bold), C.ink);
  heading->setObjectName("docs_form_heading");
  col->addWidget(heading);

  auto add_row = [&](const QString& label, QWidget* input) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    QLabel* l = plain_label(label, st.form_area, _font(13), C.ink);
    l->setFixedWidth(110);
    row->addWidget(l, 0, Qt::AlignTop);
    // A field of fixed width (the date) sits beside its label like the others.
    const bool fixed = input->maximumWidth() < QWIDGETSIZE_MAX;
    // A fixed input gets stretch 0 and leaves the spare width to the stretch added after it; any
    // other input takes that width itself.
    row->addWidget(input, fixed ? 0 : 1);
    if (fixed) row->addStretch(1);
    col->addLayout(row);
  };
  std::string date = text::strip(text_of(prefill, "doc_date"));
  QLineEdit* date_entry = page_entry(st.form_area, "docs_doc_date", QString(), 160);
  // An edited document keeps its own date; a new form, or a document without one, starts with
  // today.
  date_entry->setText(q(date.empty() ? today(m) : date));
  mark_date_entry(date_entry, QStringLiteral("文书日期"));
  add_row(QStringLiteral("文书日期"), date_entry);
  // The date shares the list with the template's fields under a reserved key, which
  // _docs_collect_issue_fields leaves out.
  st._docs_issue_vars.emplace_back("doc_date", date_entry);

  if (tpl.is_object() && tpl.contains("fields") && tpl["fields"].is_array()) {
    for (const auto& f : tpl["fields"]) {
      std::string key = text_of(f, "key");
      // A field without a key could not be named in the request, so it gets no input.
      if (key.empty()) continue;
      // A field that says nothing about being required is marked with the star as well.
      bool required = !f.contains("required") || truthy(f["required"]);
      QString label = q(text_of(f, "label")) + (required ? QStringLiteral(" *") : QString());
      QWidget* input = nullptr;
      if (text_of(f, "type") == "textarea") {
        auto* box = new QPlainTextEdit(st.form_area);
        box->setFont(_font(13));
        box->setFixedHeight(110);
        input = box;
      } else {
        input = page_entry(st.form_area, "", QString(), 0);
      }
      // Set after both branches, so it replaces the empty name given to page_entry and both kinds
      // of input follow one naming rule: key "reason" becomes "docs_field_reason".
      input->setObjectName(QStringLiteral("docs_field_") + q(key));
      set_input_text(input, q(docs::prefill_value(prefill, f)));
      add_row(label, input);
      // The pair of key and widget is what lets the picker fill this field and the save collect
      // it.
      st._docs_issue_vars.emplace_back(key, input);
    }
  }
  // Brings the link text back if a failed template load had written its error into the same label.
  _docs_update_resident_label(m);
}

void _docs_update_resident_label(MainPage& m) {
  auto& st = m.state<DocsState>();
  if (!st.link_label) return;
  // Only a positive id counts as a link; 0 is the value for none.
  if (st._docs_resident_id > 0) {
    st.link_label->setText(QStringLiteral("已关联：#%1 %2").arg(st._docs_resident_id).arg(q(st._docs_resident_label)));
    st.link_label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(C.ink)));
  } else {
    st.link_label->setText(QStringLiteral("未关联户籍"));
    st.link_label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(C.muted)));
  }
}

void _docs_clear_resident(MainPage& m) {
  auto& st = m.state<DocsState>();
  // Only the link is removed. Values already filled into the form stay as they are.
  st._docs_resident_id = 0;
  st._docs_resident_label.clear();
  _docs_update_resident_label(m);
}

void _docs_apply_resident(MainPage& m, const json& resident, const std::string& mode) {
  auto& st = m.state<DocsState>();
  // An id that does not parse becomes 0, so the document counts as not linked although the fields
  // below are still filled.
  st._docs_resident_id = forms::parse_whole(text_of(resident, "id")).value_or(0);
  st._docs_resident_label = text::strip(text_of(resident, "name"));
  _docs_update_resident_label(m);
  docs::ValueMap values = docs::_docs_resident_field_map(resident);
  // Compose has two fixed inputs and no template, so the work ends with them.
  if (mode == "compose") {
    st.compose_party->setText(q(values["name"]));
    st.compose_id_card->setText(q(values["id_card"]));
    return;
  }
  // The template's field list decides which of the resident's values goes where; without a
  // template nothing can be assigned.
  json tpl = docs_template_by_key(m, st._docs_tpl_key);
  if (!tpl.is_object()) return;
  // Inputs whose key is not among the returned pairs keep their text. A template without fields
  // gives an empty array and therefore no pairs.
  for (const auto& [key, value] : docs::resident_fill(tpl.value("fields", json::array()), values))
    for (const auto& [k, w] : st._docs_issue_vars)
      if (k == key) set_input_text(w, q(value));
}

void _docs_pick_resident(MainPage& m, const std::string& mode) {
  auto st = std::make_shared<PickerState>();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("从户籍选择当事人"), QStringLiteral("580x520"));
  sh.window->setObjectName("docs_resident_picker");
  st->win = sh.window;
  QWidget* box = sh.box;
  QLabel* hint = plain_label(QStringLiteral("搜索户籍居民后选中，将自动回填文书字段并关联户籍编号"), box, _font(12), C.muted);
  hint->setContentsMargins(10, 8, 10, 0);
  forms::column(box)->addWidget(hint);
  st->search = page_entry(box, "docs_picker_search", QStringLiteral("姓名 / 身份证 / 手机"), 480);
  forms::add_field_widget(box, st->search);
  st->list = new QTreeWidget(box);
  st->list->setObjectName("docs_picker_list");
  st->list->setColumnCount(1);
  st->list->setHeaderLabels({QStringLiteral("户籍居民")});
  st->list->setRootIsDecorated(false);
  st->list->setFixedSize(520, 12 * 28 + 40);
  style_treeview(sh.window);
  use_treeview_style(st->list);
  forms::add_field_widget(box, st->list);
  QPushButton* query = named_button(box, "docs_picker_query", QStringLiteral("查询户籍"), Tone::soft, 100);
  forms::add_field_widget(box, query);

  MainPage* mp = &m;
  // The handlers hold weak pointers, so they do not prolong the state's life; once the state is
  // gone they do nothing.
  std::weak_ptr<PickerState> weak = st;
  auto search = [mp, weak] {
    if (auto s = weak.lock()) picker_search(*mp, *s);
  };
  // The button itself is the context object, so the connection ends together with the dialog.
  QObject::connect(query, &QPushButton::clicked, query, search);
  own_enter(st->search);  // Enter searches; it does not confirm the dialog
  QObject::connect(st->search, &QLineEdit::returnPressed, st->search, search);

  _primary_btn(sh.card, QStringLiteral("选中并回填"), [mp, weak, mode] {
    auto s = weak.lock();
    if (!s || !s->win) return;
    QTreeWidgetItem* chosen = s->list->currentItem();
    // Both tests are needed, because in Qt an item can be current without being selected.
    if (!chosen || !chosen->isSelected()) {
      mp->services().show_warning(s->win, QStringLiteral("提示"), QStringLiteral("请先选择居民"));
      return;
    }
    auto row = s->rows.find(chosen->data(0, Qt::UserRole).toString().toStdString());
    if (row == s->rows.end()) {
      mp->services().show_warning(s->win, QStringLiteral("提示"), QStringLiteral("未找到所选居民"));
      return;
    }
    // Copied before the request starts, since another search may clear the rows while the answer
    // is on its way.
    json list_row = row->second;
    Api* http = &mp->http();
    std::string path = "/api/residents/" + row->first;
    // The dialog can be closed before the reply arrives, so the callback needs a pointer that
    // turns null with it.
    QPointer<QDialog> win = s->win;
    run_in_worker(
        mp, [http, path] { return http->get(path, {{"online", "true"}}); },
        [mp, win, list_row, mode](Outcome<json> out) {
          // The search row is the fallback: if the detail request fails or has no "item" object,
          // the form is filled from the row without an error box.
          json item = list_row;
          if (out.ok() && out.value->is_object() && out.value->contains("item") && (*out.value)["item"].is_object())
            item = (*out.value)["item"];
          // If the user has already closed the dialog, just this step is skipped; the chosen
          // resident is still applied.
          if (win) win->close();
          _docs_apply_resident(*mp, item, mode);
        });
  })->setObjectName("docs_picker_confirm");
  // Ties the state to the window. The handlers' weak pointers do not own it, so without another
  // owner it would end with this function and the buttons would do nothing.
  forms::keep_with(sh.window, st);
  // A first search with the still empty text fills the list before the user types.
  picker_search(m, *st);
}

json _docs_collect_issue_fields(MainPage& m) {
  json fields = json::object();
  // The date is left out because the request carries it beside the fields, not among them.
  for (const auto& [key, w] : m.state<DocsState>()._docs_issue_vars)
    if (key != "doc_date") fields[key] = trimmed(input_text(w));
  return fields;
}

void _docs_issue_save(MainPage& m, bool print_after, bool as_draft) {
  if (!m.can_write) return;
  auto& st = m.state<DocsState>();
  // The dates are tested before anything is collected, so a refused date sends nothing and leaves
  // the form as it is.
  if (st.form_area && !dates_ok(m.services(), st.form_area)) return;
  std::string date;
  // The date input has no member of its own, so it is found by its key; a missing or cleared one
  // becomes today below.
  for (const auto& [key, w] : st._docs_issue_vars)
    if (key == "doc_date") date = trimmed(input_text(w));
  if (date.empty()) date = today(m);
  // The values are collected now and copied into the worker, so typing during the request does not
  // change what is sent. Without a link, resident_id is sent as null.
  json body{{"template_key", st._docs_tpl_key.empty() ? std::string("reside") : st._docs_tpl_key},
            {"fields", _docs_collect_issue_fields(m)},
            {"doc_date", date},
            {"status", as_draft ? "draft" : "issued"},
            {"use_seal", st._docs_use_seal->isChecked()},
            {"resident_id", st._docs_resident_id > 0 ? json(st._docs_resident_id) : json(nullptr)}};
  // Present only while editing. New and edited certificates use the same route and differ just in
  // this field.
  if (st._docs_edit_id > 0) body["id"] = st._docs_edit_id;
  Api* http = &m.http();
  run_in_worker(
      &m, [http, body] { return http->post("/api/portal/docs/issue", body); },
      [mp = &m, print_after, as_draft](Outcome<json> out) {
        // A failure returns before after_save, so the edit id and the link survive and the same
        // save can be tried again.
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("失败"), q(error_text(out.error)));
          return;
        }
        long long id = out.value->is_object() ? out.value->value("id", 0LL) : 0;
        after_save(*mp, id, print_after, as_draft ? QStringLiteral("草稿已保存") : QStringLiteral("证明已开具"));
      });
}

void _docs_compose_save(MainPage& m, bool print_after, bool as_draft) {
  if (!m.can_write) return;
  auto& st = m.state<DocsState>();
  if (!dates_ok(m.services(), st.compose_panel)) return;
  std::string date = trimmed(st.compose_date->text());
  // Here "kind" and "status" are separate matters: a composed document keeps kind "draft" even
  // when its status is "issued".
  json body{{"kind", "draft"},
            {"template_key", "blank"},
            {"title", trimmed(st.compose_title->text())},
            {"party_name", trimmed(st.compose_party->text())},
            {"id_card", trimmed(st.compose_id_card->text())},
            {"body_text", trimmed(st.compose_body->toPlainText())},
            {"doc_date", date.empty() ? today(m) : date},
            {"status", as_draft ? "draft" : "issued"},
            {"use_seal", st._docs_use_seal->isChecked()},
            {"resident_id", st._docs_resident_id > 0 ? json(st._docs_resident_id) : json(nullptr)}};
  // Copied before the request, because the state may change while the worker runs. Id 7 leads to a
  // PUT on /api/portal/docs/7, id 0 to a POST that creates a document.
  long long edit_id = st._docs_edit_id;
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, body, edit_id] {
        return edit_id > 0 ? http->put("/api/portal/docs/" + std::to_string(edit_id), body)
                           : http->post("/api/portal/docs", body);
      },
      [mp = &m, print_after, as_draft](Outcome<json> out) {
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("失败"), q(error_text(out.error)));
          return;
        }
        long long id = out.value->is_object() ? out.value->value("id", 0LL) : 0;
        after_save(*mp, id, print_after, as_draft ? QStringLiteral("草稿已保存") : QStringLiteral("文书已开具"));
      });
}

void load_docs(MainPage& m) {
  auto& st = m.state<DocsState>();
  if (!st.docs_tree) return;
  QString status = st.list_status->currentText(), kind = st.list_kind->currentText();
  // The chosen labels become the route's words: "草稿" with "证明" gives status "draft" and kind
  // "cert". The entries for everything become empty strings.
  Params params{{"q", trimmed(st.list_q->text())},
                {"status", status == QStringLiteral("已开具") ? "issued" : status == QStringLiteral("草稿") ? "draft" : ""},
                {"kind", kind == QStringLiteral("证明") ? "cert" : kind == QStringLiteral("起草") ? "draft" : ""}};
  Api* http = &m.http();
  run_in_worker(
      &m, [http, params] { return http->get("/api/portal/docs", params); },
      [mp = &m](Outcome<json> out) {
        auto& s = mp->state<DocsState>();
        ++s.list_loads;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("文书"), q(error_text(out.error)));
          return;
        }
        s._docs_items = items_of(*out.value);
        s.docs_tree->clear();
        QList<QTreeWidgetItem*> rows;
        for (const auto& d : s._docs_items) {
          // An absent, unreadable or zero resident id counts as not linked and leaves the last
          // cell empty.
          bool linked = forms::parse_whole(text_of(d, "resident_id")).value_or(0) > 0;
          // The two choices have a default side: any kind but "cert" shows as "起草", any status but
          // "issued" as "草稿".
          QStringList cells{q(text_of(d, "id")),
                            q(text_of(d, "doc_date")),
                            text_of(d, "kind") == "cert" ? QStringLiteral("证明") : QStringLiteral("起草"),
                            q(text_of(d, "title")),
                            q(text_of(d, "party_name")),
                            q(text_of(d, "doc_no")),
                            text_of(d, "status") == "issued" ? QStringLiteral("已开具") : QStringLiteral("草稿"),
                            linked ? QStringLiteral("已关联") : QString()};
          rows << new QTreeWidgetItem(cells);
        }
        s.docs_tree->addTopLevelItems(rows);
      },
      &st.list_gate);
}

// Gives 0 without a table, without a selection or when the cell is not a number; callers therefore
// treat 0 and below as nothing selected.
long long _docs_selected_id(MainPage& m) {
  auto& st = m.state<DocsState>();
  if (!st.docs_tree) return 0;
  auto sel = st.docs_tree->selectedItems();
  return sel.isEmpty() ? 0 : sel.front()->text(0).toLongLong();
}

void _docs_print_selected(MainPage& m) {
  long long id = _docs_selected_id(m);
  if (id <= 0) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中一条文书"));
    return;
  }
  _docs_print_id(m, id);
}

void _docs_print_id(MainPage& m, long long did) {
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, did] {
        // The request and the writing of the temporary file both happen in the worker, so the
        // interface does not wait for either, and the callback receives just the path.
        json doc = http->get("/api/portal/docs/" + std::to_string(did));
        return files::to_utf8(platform::write_private_temp(docs::document_file_name(did), docs::document_html(doc)));
      },
      [mp = &m](Outcome<std::string> out) {
        auto& s = mp->state<DocsState>();
        // Counts attempts, not successes: a failed print raises it too.
        ++s.prints;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("打印失败"), q(error_text(out.error)));
          return;
        }
        s.last_print_path = *out.value;
        open_printed_page(*mp, *out.value);
      });
}

void _docs_edit_selected(MainPage& m) {
  long long id = _docs_selected_id(m);
  if (id <= 0) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中一条文书"));
    return;
  }
  Api* http = &m.http();
  run_in_worker(
      &m, [http, id] { return http->get("/api/portal/docs/" + std::to_string(id)); },
      [mp = &m, id](Outcome<json> out) {
        MainPage& page = *mp;
        if (!out.ok()) {
          page.services().show_error(&page, QStringLiteral("失败"), q(error_text(out.error)));
          return;
        }
        const json& doc = *out.value;
        auto& s = page.state<DocsState>();
        // Set only once the document has arrived, so a failed request leaves the current form and
        // its edit state alone.
        s._docs_edit_id = id;
        // Comes before the form is filled, because building the form also writes the link label
        // from this state.
        _docs_restore_resident_from_doc(page, doc);
        if (text_of(doc, "kind") == "cert") {
          s.seg->set_value(QStringLiteral("开具证明"));
          // The panel is shown directly and not through _docs_seg_changed, which would also reload
          // the templates and rebuild the form over the values filled in next.
          _docs_show_panel(page, "issue");
          _docs_edit_fill_cert(page, doc);
          return;
        }
        s.seg->set_value(QStringLiteral("起草存稿"));
        _docs_show_panel(page, "compose");
        // A document without a date is shown with today's.
        std::string date = text::strip(text_of(doc, "doc_date"));
        s.compose_title->setText(q(text_of(doc, "title")));
        s.compose_party->setText(q(text_of(doc, "party_name")));
        s.compose_id_card->setText(q(text_of(doc, "id_card")));
        s.compose_date->setText(q(date.empty() ? today(page) : date));
        s.compose_body->setPlainText(q(text_of(doc, "body_text")));
      });
}

void _docs_restore_resident_from_doc(MainPage& m, const json& doc) {
  auto& st = m.state<DocsState>();
  st._docs_resident_id = forms::parse_whole(text_of(doc, "resident_id")).value_or(0);
  std::string name;
  if (doc.is_object() && doc.contains("resident") && doc["resident"].is_object())
    name = text::strip(text_of(doc["resident"], "name"));
  // The linked resident's own name is preferred; the party name written in the document is used
  // when there is none.
  st._docs_resident_label = name.empty() ? text::strip(text_of(doc, "party_name")) : name;
  // A document can name a party without being linked. Its label is dropped so that no name is kept
  // without an id.
  if (st._docs_resident_id <= 0) st._docs_resident_label.clear();
  _docs_update_resident_label(m);
}

void _docs_edit_fill_cert(MainPage& m, const json& doc) {
  auto& st = m.state<DocsState>();
  std::string key = text::strip(text_of(doc, "template_key"));
  st._docs_tpl_key = key.empty() ? "reside" : key;
  json tpl = docs_template_by_key(m, st._docs_tpl_key);
  // With the template at hand the form is filled at once; otherwise the document is parked for the
  // load started below.
  if (st.templates_loaded && tpl.is_object()) {
    std::string title = text_of(tpl, "title");
    st.tpl_choice->setCurrentText(q(title.empty() ? st._docs_tpl_key : title));
    _docs_build_issue_fields(m, tpl, doc);
    return;
  }
  // Filled by the template load once the template is known.
  json pending = doc;
  // The resolved key replaces the document's own, because the template callback compares it with
  // _docs_tpl_key. An empty key would not match "reside", and the values would be lost.
  pending["template_key"] = st._docs_tpl_key;
  st.pending_fill = pending;
  // Relies on _docs_mode being "issue" already, which _docs_edit_selected sees to; in another mode
  // the callback would not build the form.
  _docs_reload_templates(m);
}

void _docs_delete_selected(MainPage& m) {
  long long id = _docs_selected_id(m);
  // Without a selection this ends silently, whereas print and edit show a hint.
  if (id <= 0) return;
  // The id was read before the question, so the confirmed document is the one deleted even if the
  // selection changes meanwhile.
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), QStringLiteral("确定删除此文书？"))) return;
  Api* http = &m.http();
  run_in_worker(
      &m, [http, id] { http->delete_("/api/portal/docs/" + std::to_string(id)); },
      [mp = &m](Outcome<std::monostate> out) {
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("失败"), q(error_text(out.error)));
          return;
        }
        // The table is loaded again with the current filters instead of having one row taken out.
        load_docs(*mp);
      });
}

void _docs_refresh_seal(MainPage& m) {
  auto& st = m.state<DocsState>();
  Api* http = &m.http();
  run_in_worker(
      &m, [http] { return http->get("/api/portal/docs/seal"); },
      [mp = &m](Outcome<json> out) {
        auto& s = mp->state<DocsState>();
        ++s.seal_loads;
        // A failed query shows no box and keeps the last text, since this runs on its own after
        // each change of segment.
        if (!out.ok() || !s.seal_label) return;
        const json& seal = *out.value;
        // A flag missing from the reply counts as false.
        bool has = truthy(seal.value("has_seal", json(false)));
        bool enabled = truthy(seal.value("enabled", json(false)));
        QString text = has ? QStringLiteral("印章：已上传") : QStringLiteral("印章：未上传");
        // The second part appears only for an uploaded seal: one that is switched off reads
        // "印章：已上传 · 已关闭".
        if (has) text += enabled ? QStringLiteral(" · 启用") : QStringLiteral(" · 已关闭");
        s.seal_label->setText(text);
        // This only ever ticks the box. A missing or disabled seal leaves it as the user had it.
        if (has && enabled) s._docs_use_seal->setChecked(true);
      },
      &st.seal_gate);
}

void _docs_upload_seal(MainPage& m) {
  if (!m.can_write) return;
  QString file = m.services().open_file_name(&m, QStringLiteral("选择公章图片"),
                                             QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp);;全部 (*)"));
  // An empty name means that the user cancelled the file choice.
  if (file.isEmpty()) return;
  Api* http = &m.http();
  std::string path = file.toStdString();
  run_in_worker(
      &m, [http, path] { return http->post_multipart("/api/portal/docs/seal", {{"enabled", "1"}}, path); },
      [mp = &m](Outcome<json> out) {
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("失败"), q(error_text(out.error)));
          return;
        }
        mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("印章已上传"));
        // The label is renewed from the server's answer and not assumed from the upload having
        // succeeded.
        _docs_refresh_seal(*mp);
      });
}

void install_docs_page(MainPageOps& ops) {
  ops.pages["docs"] = PageSpec{[](MainPage& m, QWidget* page) { _build_docs_tab(m, page); },
                               [](MainPage& m) {
                                 auto& st = m.state<DocsState>();
                                 // The templates are loaded in every mode, because the issue form
                                 // depends on them; their table is refilled only if its panel is
                                 // in front.
                                 _docs_reload_templates(m, st._docs_mode == "templates");
                                 if (st._docs_mode == "list") load_docs(m);
                               },
                               {}};
}

}  // namespace velso::client
