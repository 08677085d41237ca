// The template manager (see templates_panel.hpp).
#include "client/pages/templates/templates_panel.hpp"

#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "util/files.hpp"
#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/documents/docs_page.hpp"
#include "client/pages/templates/templates_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "platform/private_temp.hpp"

namespace velso::client {

namespace {

using forms::text_of;

// A field holding only blanks becomes the empty string here, which is what lets the save handlers
// test a plain empty() before they fall back to "ZM".
std::string stripped(const QString& s) { return text::strip(s.toStdString()); }

// These entries have no caption: the hint is the placeholder, which Qt hides as soon as there is
// text. The height is the same for all of them and only the width is chosen by the caller. The
// name becomes the object name, by which the entry can be looked up.
QLineEdit* placeholder_entry(QWidget* box, const char* name, const QString& placeholder, int width) {
  auto* e = new QLineEdit(box);
  e->setObjectName(name);
  e->setFont(_font(13));
  e->setPlaceholderText(placeholder);
  e->setFixedSize(width, 34);
  forms::add_field_widget(box, e);
  return e;
}

// The caption is made before the box is added, so that it comes first in the column and stands
// above its box.
QPlainTextEdit* text_box(QWidget* box, const char* name, const QString& caption, int width, int height) {
  forms::caption(box, caption);
  auto* t = new QPlainTextEdit(box);
  t->setObjectName(name);
  t->setFont(_font(13));
  t->setFixedSize(width, height);
  forms::add_field_widget(box, t);
  return t;
}

// The loaded template of the selected row, null when none.
json selected_template(MainPage& m) {
  // An empty key covers both a table that is not built yet and a table with no selection. The null
  // is wrapped in json so that both arms of the conditional have one type.
  std::string key = _docs_tpl_selected_key(m);
  return key.empty() ? json(nullptr) : docs_template_by_key(m, key);
}

}  // namespace

// Builds the hint line, the action buttons and the table, top to bottom. The table starts without
// rows; _docs_fill_template_table puts them in from the loaded templates, so its pointer has to be
// kept in TemplatesState.
void _build_docs_templates_panel(MainPage& m, QWidget* panel) {
  auto& st = m.state<TemplatesState>();
  QVBoxLayout* col = docs_panel_column(panel);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(6);
  bar->addWidget(plain_label(QStringLiteral("内置模板不可删；可自制模板，或上传 Excel（第1行=字段名，可选第2行「正文」+模板内容）"),
                             panel, _font(12), C.muted));
  bar->addStretch(1);
  // The buttons exist only for a user who can write. Each entry gives object name, label, tone,
  // width and handler. "新建模板" needs a lambda because _docs_tpl_form takes a second parameter, and
  // a default argument is not part of a function pointer's type.
  if (m.can_write)
    add_docs_actions(m, panel, bar,
                     {{"tpl_delete", "删除", Tone::danger, 60, _docs_tpl_delete_selected},
                      {"tpl_edit", "编辑", Tone::soft, 60, _docs_tpl_edit_selected},
                      {"tpl_style", "修改样式", Tone::soft, 84, _docs_tpl_style_selected},
                      {"tpl_preview", "预览样式", Tone::accent, 84, _docs_tpl_preview_selected},
                      {"tpl_new", "新建模板", Tone::ink, 84, [](MainPage& mp) { _docs_tpl_form(mp); }},
                      {"tpl_excel", "Excel建模板", Tone::accent, 100, _docs_import_tpl_excel}});
  col->addLayout(bar);

  // Rows are keyed by the template's code, which the clerk does not need to read.
  st.tpl_tree = docs_table(panel, "tpl_tree", {{"名称", 200}, {"文号前缀", 80}, {"来源", 80}, {"字段数", 70}}, 14);
  // The clicked item and column are ignored: the handler asks the table for its selection, which
  // the first click of the double click has already moved to that row. With the page as context,
  // the connection ends when the page does.
  QObject::connect(st.tpl_tree, &QTreeWidget::itemDoubleClicked, &m,
                   [mp = &m](QTreeWidgetItem*, int) { _docs_tpl_edit_selected(*mp); });
  col->addWidget(st.tpl_tree, 1);
}

// Does nothing until the panel has been built, so templates may be loaded before the table exists.
// Otherwise it rebuilds each row from DocsState.
void _docs_fill_template_table(MainPage& m) {
  auto& st = m.state<TemplatesState>();
  if (!st.tpl_tree) return;
  // clear() deletes the old items and the selection with them, so after a refill
  // _docs_tpl_selected_key gives "" until a row is picked again.
  st.tpl_tree->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& t : m.state<DocsState>()._docs_templates) {
    // A template whose fields are missing or not an array is still listed, with a count of 0.
    size_t n = t.contains("fields") && t["fields"].is_array() ? t["fields"].size() : 0;
    QStringList cells{q(text_of(t, "title")), q(text_of(t, "prefix")),
                      docs::is_builtin(t) ? QStringLiteral("内置") : QStringLiteral("自制"), QString::number(n)};
    auto* item = new QTreeWidgetItem(cells);
    // The key travels with the row as hidden data of column 0. _docs_tpl_selected_key reads it
    // from the same column and role, so the two must change together.
    item->setData(0, Qt::UserRole, q(text_of(t, "key")));
    rows << item;
  }
  // The rows go in with one call, so the view takes a single insertion instead of one for each
  // template.
  st.tpl_tree->addTopLevelItems(rows);
}

// Gives the hidden key of the first selected row, or "" without a table or a selection. Callers
// treat "" as nothing selected.
std::string _docs_tpl_selected_key(MainPage& m) {
  auto& st = m.state<TemplatesState>();
  if (!st.tpl_tree) return "";
  auto sel = st.tpl_tree->selectedItems();
  return sel.isEmpty() ? std::string() : sel.front()->data(0, Qt::UserRole).toString().toStdString();
}

// Anything but a JSON object, such as the default null, opens the form for a new template with the
// defaults of template_form. The save handler runs after this function has returned, so it keeps
// the id as a string of its own and does not hold the tpl reference.
void _docs_tpl_form(MainPage& m, const json& tpl) {
  const bool editing = tpl.is_object();
  DialogShell d = _dialog_shell(&m, editing ? QStringLiteral("编辑文书模板") : QStringLiteral("自制文书模板"),
                                QStringLiteral("640x560"));
  d.window->setObjectName("tpl_form");
  docs::TemplateForm values = docs::template_form(tpl);
  QLineEdit* title = placeholder_entry(d.box, "tpl_title", QStringLiteral("模板名称"), 560);
  title->setText(q(values.title));
  QLineEdit* prefix = placeholder_entry(d.box, "tpl_prefix", QStringLiteral("文号前缀（如 ZM）"), 200);
  prefix->setText(q(values.prefix));
  QPlainTextEdit* labels = text_box(d.box, "tpl_labels", QStringLiteral("字段名（逗号或换行分隔）"), 560, 90);
  labels->setPlainText(q(values.labels));
  QPlainTextEdit* body = text_box(d.box, "tpl_body", QStringLiteral("正文模板（用 {{字段名}} 占位）"), 560, 180);
  body->setPlainText(q(values.body));
  // The id decides how the form is saved: with id "7" it is a PUT to /api/portal/docs/templates/7,
  // with an empty id a POST that creates a template. A built-in template passed in gets an empty
  // id too, so it would be saved as a new one.
  std::string id = editing && !docs::is_builtin(tpl) ? text_of(tpl, "id") : "";
  QPointer<QDialog> win = d.window;
  // The entries are read at the click, not when the dialog opens. They belong to the dialog, as
  // the button does, so their plain pointers are good whenever the button can be pressed.
  _primary_btn(d.card, QStringLiteral("保存模板"), [mp = &m, win, title, prefix, labels, body, id] {
    // A blank prefix is sent as "ZM", the same fallback template_form uses when it fills the form.
    std::string p = stripped(prefix->text());
    json payload{{"title", stripped(title->text())},
                 {"prefix", p.empty() ? std::string("ZM") : p},
                 {"field_labels", stripped(labels->toPlainText())},
                 {"body", stripped(body->toPlainText())}};
    send_from_dialog(
        *mp, win,
        [&] {
          if (!id.empty()) mp->http().put("/api/portal/docs/templates/" + id, payload);
          else mp->http().post("/api/portal/docs/templates", payload);
        },
        QStringLiteral("模板已保存"));
  })->setObjectName("tpl_save");
}

// Takes the key first instead of calling selected_template, to tell two cases apart: no selection
// gives a hint, while a key that finds no template ends quietly. Built-in templates are turned
// away before the form opens.
void _docs_tpl_edit_selected(MainPage& m) {
  std::string key = _docs_tpl_selected_key(m);
  if (key.empty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中模板"));
    return;
  }
  json tpl = docs_template_by_key(m, key);
  if (tpl.is_null()) return;
  if (docs::is_builtin(tpl)) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("内置模板不可编辑；可新建自制模板，或用 Excel 导入"));
    return;
  }
  _docs_tpl_form(m, tpl);
}

// Asks before deleting, and refuses built-in templates before the question is put. Without a
// selected template it returns with no message.
void _docs_tpl_delete_selected(MainPage& m) {
  json tpl = selected_template(m);
  if (tpl.is_null()) return;
  if (docs::is_builtin(tpl)) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("内置模板不可删除"));
    return;
  }
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"),
                                   QStringLiteral("删除自制模板「%1」？").arg(q(text_of(tpl, "title")))))
    return;
  // The worker gets only the Api pointer and a finished path, so it has no need to read the page
  // or the template while it runs.
  Api* http = &m.http();
  std::string path = "/api/portal/docs/templates/" + text_of(tpl, "id");
  run_in_worker(
      &m, [http, path] { http->delete_(path); },
      [mp = &m](Outcome<std::monostate> out) {
        // Counted before the result is looked at, so a failed delete raises the number too and a
        // waiter is not left hanging.
        ++mp->state<TemplatesState>().deletes;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
          return;
        }
        // The row is not removed by hand; after a successful delete the templates are loaded
        // again.
        _docs_reload_templates(*mp, true);
      });
}

// There is no built-in check here, as previewing changes nothing. No style is passed on, so the
// page is drawn in the template's own style.
void _docs_tpl_preview_selected(MainPage& m) {
  json tpl = selected_template(m);
  if (tpl.is_null()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中模板"));
    return;
  }
  _docs_preview_template(m, tpl);
}

// Unlike editing and deleting, restyling is open to built-in templates as well.
void _docs_tpl_style_selected(MainPage& m) {
  json tpl = selected_template(m);
  if (tpl.is_null()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选中模板"));
    return;
  }
  _docs_edit_template_style(m, tpl);
}

// A style passed in wins over the template's own, which lets the style dialog show values that are
// not saved yet. over is the parent for the error message; without it the page is used.
bool _docs_preview_template(MainPage& m, const json& tpl, const std::optional<docs::PrintStyle>& style, QWidget* over) {
  // value() throws on anything but an object, so other input is replaced by a null style before
  // template_style sees it.
  docs::PrintStyle st = style ? *style : docs::template_style(tpl.is_object() ? tpl.value("style", json()) : json());
  std::string path;
  try {
    // Building the page and writing it are both inside the try, so a failure in either ends in one
    // message and a false result, with nothing opened.
    path = files::to_utf8(platform::write_private_temp(docs::preview_file_name(text_of(tpl, "key")),
                                                       docs::template_preview_html(tpl, st)));
  } catch (const std::exception& e) {
    m.services().show_error(over ? over : &m, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return false;
  }
  // Set only after a successful write; after a failure it still names the preview before.
  m.state<TemplatesState>().last_preview_path = path;
  open_printed_page(m, path);
  return true;
}

// tpl must be a JSON object, because value() below throws otherwise; _docs_tpl_style_selected
// rules out null before it calls.
void _docs_edit_template_style(MainPage& m, const json& tpl) {
  DialogShell d = _dialog_shell(&m, QStringLiteral("修改样式 · ") + q(text_of(tpl, "title")), QStringLiteral("460x360"));
  d.window->setObjectName("tpl_style_form");
  docs::PrintStyle current = docs::template_style(tpl.value("style", json()));
  // The entries are looked up again when a button is pressed, long after this function has
  // returned, so the store is shared and kept alive by the copies of the read lambda.
  auto store = std::make_shared<EntryStore>();
  struct Row {
    const char* key;
    const char* label;
    double value;
  };
  // One key serves three uses: the place in the store, the object name (font_size becomes
  // tpl_style_font_size) and the lookup in read below. Renaming it in one place breaks the others.
  for (const Row& r : {Row{"font_size", "正文字号(10-36)", current.font_size},
                       Row{"title_size", "标题字号(14-40)", current.title_size},
                       Row{"line_height", "行距(1.2-3.0)", current.line_height},
                       Row{"margin_mm", "页边距毫米(10-40)", current.margin_mm}}) {
    _entry(d.box, q(r.label), *store, q(r.key), 380);
    QLineEdit* e = store->at(q(r.key));
    e->setObjectName(QStringLiteral("tpl_style_") + q(r.key));
    e->setText(q(docs::css_number(r.value)));
  }
  // The four texts are passed by position, so their order must match the fields of StyleEntries.
  auto read = [store] {
    auto text = [&](const char* k) { return store->at(q(k))->text().toStdString(); };
    return docs::read_style_entries({text("font_size"), text("title_size"), text("line_height"), text("margin_mm")});
  };
  QPointer<QDialog> win = d.window;
  std::string key = text::strip(text_of(tpl, "key"));
  // The style has an address of its own and is found by the template's key, not by the id that
  // _docs_tpl_form uses. An entry that cannot be read stops the save with a message, and the
  // dialog stays open.
  QPushButton* save = _primary_btn(d.card, QStringLiteral("保存样式"), [mp = &m, win, read, key] {
    docs::StyleReading r = read();
    if (!r.style) {
      mp->services().show_error(win, QStringLiteral("失败"), q(r.error));
      return;
    }
    send_from_dialog(
        *mp, win, [&] { mp->http().put("/api/portal/docs/templates/style/" + key, docs::style_body(*r.style)); },
        QStringLiteral("样式已保存，可点「预览样式」查看效果"));
  });
  save->setObjectName("tpl_style_save");
  QPushButton* preview = forms::tone_button(QStringLiteral("预览"), save->parentWidget(), Tone::soft, 40, 100);
  preview->setObjectName("tpl_style_preview");
  // Previews what is in the entries now and sends nothing to the server. The template is copied
  // into the lambda because the reference ends with this function; messages appear over the
  // dialog, not the page behind it.
  QObject::connect(preview, &QPushButton::clicked, preview, [mp = &m, win, read, tpl] {
    docs::StyleReading r = read();
    if (!r.style) {
      mp->services().show_error(win, QStringLiteral("失败"), q(r.error));
      return;
    }
    _docs_preview_template(*mp, tpl, r.style, win);
  });
  // The preview button goes left of the save button, in its row.
  if (auto* footer = qobject_cast<QVBoxLayout*>(save->parentWidget()->layout()))
    if (footer->count() > 0)
      if (auto* row = qobject_cast<QHBoxLayout*>(footer->itemAt(footer->count() - 1)->layout())) row->insertWidget(0, preview);
}

// Checks can_write itself, apart from the button's being hidden. The file is chosen before the
// dialog is built, so cancelling the file dialog leaves nothing to clean up.
void _docs_import_tpl_excel(MainPage& m) {
  if (!m.can_write) return;
  QString file =
      m.services().open_file_name(&m, QStringLiteral("选择 Excel（第1行字段名）"), QStringLiteral("Excel (*.xlsx);;全部 (*)"));
  if (file.isEmpty()) return;
  DialogShell d = _dialog_shell(&m, QStringLiteral("从表格创建模板"), QStringLiteral("460x220"));
  d.window->setObjectName("tpl_excel_form");
  QLineEdit* title = placeholder_entry(d.box, "tpl_excel_title", QStringLiteral("模板名称（可空=用文件名）"), 380);
  QLineEdit* prefix = placeholder_entry(d.box, "tpl_excel_prefix", QStringLiteral("文号前缀"), 200);
  prefix->setText(QStringLiteral("ZM"));
  QLabel* name = plain_label(QStringLiteral("文件：") + QFileInfo(file).fileName(), d.box, _font(12), C.muted);
  name->setContentsMargins(10, 8, 10, 0);
  forms::column(d.box)->addWidget(name);
  QPointer<QDialog> win = d.window;
  std::string path = file.toStdString();
  _primary_btn(d.card, QStringLiteral("创建"), [mp = &m, win, title, prefix, path] {
    std::string p = stripped(prefix->text());
    // A blank prefix becomes "ZM", but a blank title is sent as it is, since the entry allows it.
    std::map<std::string, std::string> form{{"title", stripped(title->text())}, {"prefix", p.empty() ? "ZM" : p}};
    Api* http = &mp->http();
    // The form and the path are copied into the worker, which therefore reads no widget off the UI
    // thread.
    run_in_worker(
        mp, [http, form, path] { return http->post_multipart("/api/portal/docs/templates/from-excel", form, path); },
        [mp, win](Outcome<json> out) {
          // Counts finished uploads, failed ones included.
          ++mp->state<TemplatesState>().imports;
          if (!out.ok()) {
            // The dialog may have been closed during the upload; the message then goes over the
            // page. The cast gives both arms a common pointer type.
            mp->services().show_error(win ? static_cast<QWidget*>(win) : mp, QStringLiteral("失败"),
                                      q(Api::_zh_err(out.error)));
            return;
          }
          // The dialog closes only on success, so after an error the typed values are still there
          // for another try.
          if (win) win->close();
          mp->services().show_info(mp, QStringLiteral("完成"), q(docs::sheet_template_message(*out.value)));
          _docs_reload_templates(*mp, true);
        });
  })->setObjectName("tpl_excel_create");
}

}  // namespace velso::client
