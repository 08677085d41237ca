// The list operations on the main page: downloads written only once they
// arrived whole, the residents export dialog, the compare-then-replace
// import with one read of the chosen file, and the printed page.
#include "client/listio/listio.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "client/core/list_model.hpp"
#include "client/core/tab_defs.hpp"
#include "client/forms/form_kit.hpp"
#include "client/listio/listio_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "platform/private_temp.hpp"

namespace velso::client {

namespace listio {

namespace {

// Moves list data out of and into the program: Excel exports, import templates, a two-stage import
// and a printed page. Filters and choices are read from the widgets first, then copies go to a
// worker for the requests, and the completion callback reports the outcome. An import sends the
// same bytes twice, once to compare and, after a confirmation, once to replace. The MainPage
// methods at the end go through the hook table, which install_listio fills.
QString zh(const std::string& message) { return q(Api::_zh_err(message)); }

// The filter parameters of a kind's list, read on the UI thread; a list not
// built yet gives those of empty filters.
Params list_params(MainPage& m, const std::string& kind) {
  if (ListPage* lp = m.list_page(kind)) return lp->_filter_params();
  // Of the lists not built yet, just the residents have parameters to send for empty filters; the
  // other kinds send none.
  return kind == "residents" ? filter_params(FilterState{}) : Params{};
}

// One download from request to message. path must already carry its suffix, and done runs only
// after the file has been written.
struct Download {
  std::string route;
  Params params;
  std::string path;
  QString fail_title;
  std::function<void(MainPage&, const std::string& path)> done;
};

// Downloads on a worker and writes the file only once the whole body arrived.
void download_to(MainPage& m, Download d) {
  Api* http = &m.http();
  // Shared, so the worker and the completion callback use the same request and it lives until both
  // are finished.
  auto job = std::make_shared<Download>(std::move(d));
  run_in_worker(
      &m,
      [http, job] {
        // If the request throws, the write below is never reached and a file already at that path
        // keeps its content.
        std::string bytes = http->get_bytes(job->route, job->params);
        files::write_atomic(files::to_path(job->path), bytes);
      },
      [mp = &m, job](Outcome<std::monostate> out) {
        if (!out.ok()) return mp->services().show_error(mp, job->fail_title, zh(out.error));
        job->done(*mp, job->path);
      });
}

void exported(MainPage& m, const std::string& path) {
  m.services().show_info(&m, QStringLiteral("完成"), QStringLiteral("已导出到\n") + q(path));
}

// Only the suggested name goes through safe_file_name; the chosen path comes back as it is, so
// callers add the .xlsx suffix themselves. An empty result means no file was chosen, and callers
// stop there.
QString ask_save(MainPage& m, QWidget* over, const std::string& suggested) {
  return m.services().save_file_name(over, QStringLiteral("保存"), q(safe_file_name(suggested)),
                                     QString::fromUtf8(kExcelFilter));
}

QComboBox* labelled_choice(QWidget* box, const QString& label, const QStringList& choices, const QString& current,
                           const char* name) {
  forms::caption(box, label);
  QComboBox* c = forms::choice_box(box, choices, 400, false);
  c->setObjectName(QString::fromLatin1(name));
  c->setCurrentText(current);
  forms::add_field_widget(box, c);
  return c;
}

// The first half of an import: saves an empty form for the kind and tells the user to come back
// and answer 否, which leads to import_step.
void template_step(MainPage& m, const std::string& kind) {
  QString chosen = ask_save(m, &m, "compare_template_" + kind + ".xlsx");
  if (chosen.isEmpty()) return;
  download_to(m, {"/api/import/compare-template/" + kind, {}, with_xlsx_suffix(chosen.toStdString()),
                  QStringLiteral("失败"), [](MainPage& mp, const std::string& path) {
                    mp.services().show_info(&mp, QStringLiteral("完成"),
                                            QStringLiteral("模板已保存：\n") + q(path) +
                                                QStringLiteral("\n填好后再次点「对比导入」并选「否」。"));
                  }});
}

// Carries the file's bytes and the compare reply from the worker to the callback. The bytes are
// shared and constant, so they pass on to replace_step without a copy or a second read. A file
// edited while the question is open therefore changes nothing: what gets replaced is what was
// compared.
struct Compared {
  std::shared_ptr<const std::string> data;
  json reply;
};

// The second stage, reached only after the user confirmed the comparison. data is captured by the
// job, so the bytes last until the upload ends. A failure shows the error and leaves the list
// without a reload.
void replace_step(MainPage& m, const std::string& kind, const std::string& file_name,
                  std::shared_ptr<const std::string> data) {
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, kind, file_name, data] { return http->post_file_data("/api/import/replace/" + kind, file_name, *data); },
      [mp = &m, kind](Outcome<json> out) {
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("导入失败"), zh(out.error));
        mp->services().show_info(mp, QStringLiteral("导入完成"), q(replace_message(*out.value)));
        mp->_reload_after_import(kind);
      });
}

// Picks the file, then reads and compares it on a worker. The callback ends in one of four ways:
// an error, a refusal, a "no" to the question, or the call of replace_step.
void import_step(MainPage& m, const std::string& kind, const std::string& name) {
  QString chosen = m.services().open_file_name(&m, QStringLiteral("选择已填好的 Excel"), QString::fromUtf8(kExcelFilter));
  if (chosen.isEmpty()) return;
  const std::string path = chosen.toStdString();
  // Just the last part of the path is sent with the upload, so the server does not get the local
  // folder. The same name goes with both requests.
  const std::string file_name = files::to_utf8(files::to_path(path).filename());
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, kind, path, file_name] {
        auto data = files::read_file(files::to_path(path));
        // The exception becomes the outcome's error, so an unreadable file ends in the same error
        // box as a failed request.
        if (!data) throw std::runtime_error("无法读取文件：" + path);
        Compared c{std::make_shared<const std::string>(std::move(*data)), nullptr};
        c.reply = http->post_file_data("/api/import/compare/" + kind, file_name, *c.data);
        return c;
      },
      [mp = &m, kind, name, file_name](Outcome<Compared> out) {
        if (!out.ok()) return mp->services().show_error(mp, QStringLiteral("对比失败"), zh(out.error));
        // Asked before the confirmation, so a comparison that refuses the file never reaches the
        // question or the replacement.
        if (const std::string refused = compare_refusal_message(out.value->reply, name); !refused.empty())
          return mp->services().show_warning(mp, QStringLiteral("无法导入"), q(refused));
        if (!mp->services().ask_no_default(mp, QStringLiteral("确认全量替换"),
                                           q(compare_message(out.value->reply, name))))
          return;
        replace_step(*mp, kind, file_name, out.value->data);
      });
}

// The rows on screen: a generic list's last load, else the page's own.
json shown_rows(MainPage& m, const std::string& kind) {
  if (ListPage* lp = m.list_page(kind)) return lp->last_items();
  auto it = m._last_items.find(kind);
  // A kind never loaded, or one whose stored value is not an array, prints as an empty list.
  return it != m._last_items.end() && it->second.is_array() ? it->second : json::array();
}

}  // namespace

// Residents go to their own dialog because they have extra conditions. For the other kinds the
// filters are read here, after the file is chosen and before the worker starts.
void export_kind(MainPage& m, const std::string& kind) {
  if (kind == "residents") return m._export_residents_dialog();
  QString chosen = ask_save(m, &m, kind + ".xlsx");
  if (chosen.isEmpty()) return;
  download_to(m, {"/api/export/" + kind, list_params(m, kind), with_xlsx_suffix(chosen.toStdString()),
                  QStringLiteral("导出失败"), exported});
}

// Offers age limits, an age rule and a life status on top of the residents list's filters. The
// list's values only prefill the dialog; the export is put together when the button is pressed.
void export_residents_dialog(MainPage& m) {
  ListPage* lp = m.list_page("residents");
  DialogShell sh = _dialog_shell(&m, QStringLiteral("居民条件导出"), QStringLiteral("480x420"));
  QWidget* box = sh.box;
  QLabel* note = wrap_label(QStringLiteral("可按年龄等条件导出；会叠加上方当前筛选（小组/性别等）。"), box, _font(12),
                            C.muted, 420);
  note->setContentsMargins(10, 8, 10, 0);
  forms::column(box)->addWidget(note);

  EntryStore entries;
  _entry(box, QStringLiteral("年龄下限（空=不限，如 80）"), entries, QStringLiteral("age_min"), 400);
  _entry(box, QStringLiteral("年龄上限（空=不限）"), entries, QStringLiteral("age_max"), 400);
  // entries ends with this function, so the button's lambda takes pointers to the two fields
  // rather than the store.
  QLineEdit* lo = entries[QStringLiteral("age_min")];
  QLineEdit* hi = entries[QStringLiteral("age_max")];
  lo->setObjectName("entry_age_min");
  hi->setObjectName("entry_age_max");
  QString life = QStringLiteral("在世");
  // Before the residents list is built there is nothing to take over: the ages stay empty and the
  // status stays 在世.
  if (lp) {
    const auto& stored = lp->stored_filters();
    if (auto it = stored.find("age_min"); it != stored.end()) lo->setText(q(it->second));
    if (auto it = stored.find("age_max"); it != stored.end()) hi->setText(q(it->second));
    if (auto* box_ls = qobject_cast<QComboBox*>(lp->filter_widget("life_status"))) {
      const QString cur = box_ls->currentText();
      // Only the three words offered below are taken over. With another text in the list's filter
      // the dialog starts on 在世.
      if (cur == QStringLiteral("在世") || cur == QStringLiteral("全部") || cur == QStringLiteral("去世")) life = cur;
    }
  }
  QComboBox* rule = labelled_choice(box, QStringLiteral("年龄算法"), {QStringLiteral("足月（满周岁）"), QStringLiteral("按年份")},
                                    QStringLiteral("足月（满周岁）"), "age_rule_choice");
  QComboBox* status = labelled_choice(
      box, QStringLiteral("在世状态"), {QStringLiteral("在世"), QStringLiteral("全部"), QStringLiteral("去世")}, life,
      "life_status_choice");

  QPointer<QDialog> win = sh.window;
  _primary_btn(sh.card, QStringLiteral("选择保存位置并导出"), [mp = &m, win, lo, hi, rule, status] {
    // The fields and boxes captured here belong to the dialog, so they must not be read once it is
    // destroyed.
    if (!win) return;
    AgeChoice c{lo->text().toStdString(), hi->text().toStdString(), rule->currentText().toStdString(),
                status->currentText().toStdString()};
    // The list's filters are read at the click and joined with the dialog's choices, so the export
    // follows the filters as they stand then.
    ResidentExport plan = resident_export(list_params(*mp, "residents"), c);
    // An error, or a cancelled file choice below, leaves the dialog open with its values for
    // another try.
    if (!plan.ok()) return mp->services().show_warning(win, QStringLiteral("提示"), q(plan.error));
    QString chosen = ask_save(*mp, win, plan.file_name);
    if (chosen.isEmpty()) return;
    // Closed before the download starts; the result is then reported over the main page.
    win->close();
    download_to(*mp, {"/api/export/residents", std::move(plan.params), with_xlsx_suffix(chosen.toStdString()),
                      QStringLiteral("导出失败"), exported});
  });
}

// Stops an account without write rights before anything is asked, so it cannot fetch the template
// from here either. After that one question splits the work: yes saves a template, no imports a
// filled one, cancel does nothing.
void compare_import_kind(MainPage& m, const std::string& kind) {
  if (!m.can_write) {
    m.services().show_warning(&m, QStringLiteral("提示"), QStringLiteral("只读账号无导入权限"));
    return;
  }
  const std::string name = register_name(kind);
  switch (m.services().ask_yes_no_cancel(&m, QStringLiteral("对比导入"), q(import_intro(name)))) {
    case UiServices::Answer::yes: return template_step(m, kind);
    case UiServices::Answer::no: return import_step(m, kind, name);
    case UiServices::Answer::cancel: return;
  }
}

// Kinds with a loader of their own are tested first; the rest load through the general call only
// if they have a tab definition. party_members, for one, runs load_party_all, and an unknown kind
// reloads nothing.
void reload_after_import(MainPage& m, const std::string& kind) {
  MainPageOps& ops = MainPage::ops();
  if (kind == "farm_subsidies") ops.load_farm_subsidies(m);
  else if (kind == "head_onecards") ops.load_head_cards(m);
  else if (kind == "party_members") m.load_party_all();
  else if (find_tab_def(kind)) m.load(kind);
}

// Prints the rows the page already holds, without a new request, so the printout matches the last
// load. The page is written to a private temporary file and then opened; if building or writing it
// fails, nothing is opened.
void print_kind(MainPage& m, const std::string& kind) {
  std::string path;
  try {
    std::vector<std::string> filters;
    if (ListPage* lp = m.list_page(kind))
      for (const auto& [group, words] : stored_filter_words(lp->stored_filters())) filters.push_back(words);
    path = files::to_utf8(
        platform::write_private_temp(print_file_name(kind), print_html(kind, shown_rows(m, kind), filters)));
  } catch (const std::exception& e) {
    m.services().show_error(&m, QStringLiteral("打印失败"), zh(e.what()));
    return;
  }
  open_print_page(m.services(), &m, q(path));
}

void install_listio(MainPageOps& ops) {
  ops.export_kind.replace([](MainPage& m, const std::string& kind) { export_kind(m, kind); });
  ops.export_residents_dialog.replace([](MainPage& m) { export_residents_dialog(m); });
  ops.compare_import_kind.replace([](MainPage& m, const std::string& kind) { compare_import_kind(m, kind); });
  // Both import names lead to the same flow. The call goes through the page's method, so a later
  // replacement of compare_import_kind holds for import_kind too.
  ops.import_kind.replace([](MainPage& m, const std::string& kind) { m.compare_import_kind(kind); });
  ops.reload_after_import.replace([](MainPage& m, const std::string& kind) { reload_after_import(m, kind); });
  ops.print_kind.replace([](MainPage& m, const std::string& kind) { print_kind(m, kind); });
  using ListCommand = decltype(ops.list_command)::Op;
  // Wrapped rather than replaced: three commands are handled here and the others go on to the
  // handler installed before. Replacing it would lose those others.
  ops.list_command.wrap([](ListCommand inner) -> ListCommand {
    return [inner](MainPage& m, const std::string& kind, const std::string& command) {
      if (command == "export_kind") return m.export_kind(kind);
      if (command == "print_kind") return m.print_kind(kind);
      if (command == "compare_import_kind") return m.compare_import_kind(kind);
      inner(m, kind, command);
    };
  });
}

}  // namespace listio

// These methods look the hook up at the time of the call, so a hook replaced later takes effect
// for callers that use the page's methods.
void MainPage::export_kind(const std::string& kind) { ops().export_kind(*this, kind); }
void MainPage::_export_residents_dialog() { ops().export_residents_dialog(*this); }
void MainPage::import_kind(const std::string& kind) { ops().import_kind(*this, kind); }
void MainPage::compare_import_kind(const std::string& kind) { ops().compare_import_kind(*this, kind); }
void MainPage::_reload_after_import(const std::string& kind) { ops().reload_after_import(*this, kind); }
void MainPage::print_kind(const std::string& kind) { ops().print_kind(*this, kind); }

}  // namespace velso::client
