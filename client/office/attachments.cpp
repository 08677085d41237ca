// Attachment upload, preview and download, and the shared download into a
// chosen file (see office.hpp).
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/text.hpp"
#include "client/office/office.hpp"
#include "client/office/office_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "platform/private_temp.hpp"

namespace velso::client::office {

// The dialog runs first; the request and the file write then happen in the worker, and the last
// callback reports the outcome. Strings are captured by value because this function returns before
// they are used.
void save_download(MainPage& m, const QString& suggested, const QString& filter, const std::string& route,
                   const Params& params, const QString& done_text, const QString& fail_title, const QString& title) {
  const QString chosen = m.services().save_file_name(&m, title, suggested, filter);
  if (chosen.isEmpty()) return;
  const std::string path = chosen.toStdString();
  // The worker gets the Api pointer rather than the page, so its code touches no widget.
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http, route, params, path] {
        // If the request throws, the write is not reached and a file already at the chosen path
        // stays as it was.
        std::string bytes = http->get_bytes(route, params);
        files::write_atomic(files::to_path(path), bytes);
      },
      [mp = &m, chosen, done_text, fail_title](Outcome<std::monostate> out) {
        // Counted before the outcome is checked, so failures count as well.
        ++mp->state<OfficeState>().downloads;
        if (!out.ok()) {
          mp->services().show_error(mp, fail_title, q(Api::_zh_err(out.error)));
          return;
        }
        mp->services().show_info(mp, QStringLiteral("完成"), done_text + QStringLiteral("\n") + chosen);
      });
}

void upload_attachment_dialog(MainPage& m, const std::string& entity_type, long long entity_id,
                              std::optional<long long> refresh_hid) {
  if (!m.can_write) return;
  // The file is chosen before the dialog is built, so cancelling here leaves no window behind.
  const QString file = m.services().open_file_name(&m, QStringLiteral("选择附件"), QStringLiteral("全部 (*)"));
  if (file.isEmpty()) return;
  DialogShell d = _dialog_shell(&m, QStringLiteral("上传附件"), QStringLiteral("420x280"));
  // Shared ownership: the button's handler runs after this function has returned and still reads
  // the entries through its own copy of the pointer.
  auto store = std::make_shared<EntryStore>();
  _entry(d.box, QStringLiteral("类别(户口页/残疾证/低保证/其他)"), *store, QStringLiteral("category"), 340);
  _entry(d.box, QStringLiteral("备注"), *store, QStringLiteral("remark"), 340);
  store->at(QStringLiteral("category"))->setText(QStringLiteral("其他"));
  store->at(QStringLiteral("category"))->setObjectName("category");
  store->at(QStringLiteral("remark"))->setObjectName("remark");
  QLabel* name = plain_label(QFileInfo(file).fileName(), d.box, _font(12), C.muted);
  name->setContentsMargins(10, 8, 10, 0);
  qobject_cast<QVBoxLayout*>(d.box->layout())->addWidget(name);
  QDialog* win = d.window;
  _primary_btn(d.card, QStringLiteral("上传"), [mp = &m, win, store, file, entity_type, entity_id, refresh_hid] {
    MainPage& page = *mp;
    // Entries are read at the moment of the press, not when the dialog opens, and are stripped of
    // surrounding blanks. The id goes as text because the form fields are strings.
    std::map<std::string, std::string> fields{
        {"entity_type", entity_type},
        {"entity_id", std::to_string(entity_id)},
        {"category", text::strip(store->at(QStringLiteral("category"))->text().toStdString())},
        {"remark", text::strip(store->at(QStringLiteral("remark"))->text().toStdString())}};
    try {
      page.http().post_multipart("/api/attachments", fields, file.toStdString());
    } catch (const std::exception& e) {
      // Returning before the close keeps the dialog and its entries, so the user can press the
      // button again.
      page.services().show_error(win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
      return;
    }
    win->close();
    // The page is the parent here, since the dialog has just been closed.
    page.services().show_info(&page, QStringLiteral("完成"), QStringLiteral("附件已上传"));
    // Reopens the dossier so that it is loaded after the upload; callers without one pass nullopt.
    if (refresh_hid) page.open_dossier(*refresh_hid);
  });
}

// preview_plan picks the way from the name. An image tries the preview route first and may fall
// back to the download route; a document goes straight to the download route. The fetched bytes
// land in a temporary file, which the callback opens.
void preview_attachment(MainPage& m, long long aid, const std::string& file_name) {
  const PreviewPlan plan = preview_plan(file_name);
  if (plan.way == PreviewWay::save) {
    // Goes through the installed operations rather than calling the function below directly, so
    // whatever is hooked there is used.
    MainPage::ops().download_attachment(m, aid, file_name);
    return;
  }
  struct Fetched {
    std::string path;  // empty: the preview route refused a name without suffix
    std::string first_error;
  };
  Api* http = &m.http();
  const std::string id = std::to_string(aid);
  run_in_worker(
      &m,
      [http, plan, id] {
        Fetched f;
        if (plan.way == PreviewWay::image) {
          try {
            f.path = files::to_utf8(platform::write_private_temp(
                "velso_preview_" + id + plan.suffix, http->get_bytes("/api/attachments/" + id + "/preview")));
            return f;
          } catch (const std::exception& e) {
            // Kept so that, if the fallback fails too, the user sees why the preview failed and
            // not the later error.
            f.first_error = e.what();
            // A name without a suffix ends here with an empty path. That is a normal result, not
            // an error, and the callback reads it as a request to save.
            if (!plan.download_fallback) return f;
          }
        }
        try {
          f.path = files::to_utf8(platform::write_private_temp(
              "velso_file_" + id + plan.suffix, http->get_bytes("/api/attachments/" + id + "/download")));
        } catch (const std::exception& e) {
          if (f.first_error.empty()) f.first_error = e.what();
          // For a document first_error was empty until now, so the download's own message is
          // thrown; for an image it is the preview's.
          throw std::runtime_error(f.first_error);
        }
        return f;
      },
      [mp = &m, aid, file_name](Outcome<Fetched> out) {
        ++mp->state<OfficeState>().downloads;
        if (!out.ok()) {
          mp->services().show_error(mp, QStringLiteral("预览失败"), q(Api::_zh_err(out.error)));
          return;
        }
        // Must come after the ok() check, because value is read only for a successful outcome.
        if (out.value->path.empty()) {
          // Not an image after all: saved, never opened.
          MainPage::ops().download_attachment(*mp, aid, file_name);
          return;
        }
        open_or_warn(mp->services(), mp, QUrl::fromLocalFile(q(out.value->path)).toString());
      });
}

void download_attachment(MainPage& m, long long aid, const std::string& file_name) {
  // Keeps only the last part of the name, so folders in it do not reach the save dialog. A name
  // ending in a slash leaves nothing, and for id 12 the proposal is then attachment_12.
  QString suggested = QFileInfo(q(file_name)).fileName();
  if (suggested.isEmpty()) suggested = QStringLiteral("attachment_%1").arg(aid);
  save_download(m, suggested, QStringLiteral("全部 (*)"), "/api/attachments/" + std::to_string(aid) + "/download", {},
                QStringLiteral("已保存"), QStringLiteral("下载失败"));
}

}  // namespace velso::client::office
