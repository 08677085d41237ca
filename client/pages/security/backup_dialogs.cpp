// The security page's backup dialogs: backup (with a local copy), the
// automatic backup check, download, upload, restore and clearing the
// database; a restore or a clear ends the login.
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/pages/security/security_page.hpp"
#include "client/pages/security/security_rules.hpp"
#include "client/ui/app.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "storage/db_crypto.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::client::security {

namespace {

// Runs the backup, download, upload, restore and clear actions of the security page against the
// server. Each action checks its input first, then gives run_in_worker a job holding copies of the
// values and the Api pointer, so that the job touches no widget. The result handler counts the
// job, then reports the failure or the success. Backup, automatic check and upload then reload the
// page, while restore and clear end the login. The selected row and the job count live in the
// page's SecurityState.
const QString kOpenFilters = QStringLiteral("加密备份 (*.vbak);;备份 ZIP (*.zip);;所有文件 (*)");

// Carries the local path along with the server's reply, so the result handler can name both
// copies; the path is empty when only the server keeps one.
struct Finished {
  json reply;
  std::optional<std::string> local_path;
};

QString zh(const std::string& error) { return q(Api::_zh_err(error)); }

// A null parent falls back to the page, which also covers a dialog that has gone by the time the
// message is shown.
void hint(MainPage& m, QWidget* over, const QString& text) {
  m.services().show_info(over ? over : &m, QStringLiteral("提示"), text);
}

QLabel* note(QWidget* box, const QString& text, const std::string& colour, int wrap) {
  QLabel* l = wrap_label(text, box, _font(12), colour, wrap);
  forms::add_field_widget(box, l);
  return l;
}

// Passwords pass through here in every dialog, so blanks around them are dropped alike when a
// backup is made and when it is restored.
std::string trimmed(QLineEdit* e) { return text::strip(e->text().toStdString()); }
// Length is counted in characters, not bytes: 密码 is 6 bytes in UTF-8 but counts as 2, and so fails
// the six-character minimum.
size_t chars(const std::string& s) { return text::utf8_length(s); }

// Result handlers call this before looking at the outcome, so a failed job is counted too.
void finished_job(MainPage& m) { ++m.state<SecurityState>().jobs; }

// The backup file name of the selected row, or nothing.
std::optional<std::string> selected_name(MainPage& m) {
  auto* tree = m.state<SecurityState>().tree_backups;
  if (!tree) return std::nullopt;
  auto sel = tree->selectedItems();
  if (sel.isEmpty()) return std::nullopt;
  // The name is read from the data stored on the first column, not from the text shown in it.
  return sel.front()->data(0, Qt::UserRole).toString().toStdString();
}

// The token is dropped and the login page shown at once.
void end_login(MainPage& m) {
  m.http().set_token("");
  // The cast gives null when the page's window is not the App; then only the token is dropped.
  if (auto* root = qobject_cast<App*>(m.window())) root->show_login();
}

std::string stamp_now(MainPage& m) {
  return m.services().now().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString();
}

// The folder of the last local copy, for this run of the client.
QString& last_local_folder() {
  static QString folder;
  return folder;
}

// A whole path, so that every file dialog shows the name: the new backup's
// name in the folder of the last local copy (the home folder before the first).
QString proposed_local_copy(MainPage& m) {
  QString folder = last_local_folder();
  // The folder is checked again on each use, since it may have vanished since the last copy, as
  // with an unplugged drive; the home folder then takes its place.
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  // At 08:05:09 on 31 January 2025 the proposed name is velso_backup_20250131_080509.vbak.
  return QDir(folder).filePath(q("velso_backup_" + stamp_now(m) + ".vbak"));
}

}  // namespace

void create_backup_now(MainPage& m) { _backup_dialog(m, false); }
void backup_to_local_disk(MainPage& m) { _backup_dialog(m, true); }

// Serves both kinds of backup. The server makes the backup in either case; with save_to_disk the
// place is asked for beforehand, and the finished file is then fetched from the server and written
// there.
void _backup_dialog(MainPage& m, bool save_to_disk) {
  DialogShell sh = _dialog_shell(&m, save_to_disk ? QStringLiteral("备份到本机盘") : QStringLiteral("加密备份"),
                                 save_to_disk ? QStringLiteral("520x420") : QStringLiteral("500x380"));
  QWidget* box = sh.box;
  note(box,
       save_to_disk ? QStringLiteral("将生成加密备份（.vbak）：含数据表、登录账号、证件/附件链路、服务器IP/连接设置（不含图片文件）。\n"
                                     "请选择保存到本机哪个盘、哪个文件夹。系统目录里也会留一份。")
                    : QStringLiteral("备份将加密保存到系统备份目录（.vbak）：含数据、登录账号、附件链路、服务器IP/连接设置（不含图片文件）。"),
       C.muted, 460);
  // The button's handler holds a share of the store, so it outlives this function's return.
  auto store = std::make_shared<EntryStore>();
  QLineEdit* pw = named_entry(box, QStringLiteral("备份密码（至少6位）"), *store, QStringLiteral("backup_pw"), true);
  QLineEdit* pw2 = named_entry(box, QStringLiteral("确认备份密码"), *store, QStringLiteral("backup_pw2"), true);
  QCheckBox* remember = forms::check_box(box, QStringLiteral("记住本机（自动备份可用）"));
  remember->setObjectName("backup_remember");
  remember->setChecked(true);
  // Becomes null once the dialog is destroyed, so the handler can test it before closing it or
  // putting a message over it.
  QPointer<QDialog> win = sh.window;
  QPushButton* go = _primary_btn(
      sh.card, save_to_disk ? QStringLiteral("选择位置并备份") : QStringLiteral("开始备份"),
      [mp = &m, win, store, pw, pw2, remember, save_to_disk] {
        MainPage& page = *mp;
        const std::string password = trimmed(pw);
        // Each failed check returns before the dialog is closed, so the user can correct the entry
        // and try again.
        if (chars(password) < 6) return hint(page, win, QStringLiteral("备份密码至少 6 位"));
        if (password != trimmed(pw2)) return hint(page, win, QStringLiteral("两次密码不一致"));
        std::optional<std::string> local;
        if (save_to_disk) {
          QString chosen = page.services().save_file_name(win, QStringLiteral("选择本机保存位置"),
                                                          proposed_local_copy(page),
                                                          QStringLiteral("加密备份 (*.vbak);;所有文件 (*)"));
          // Cancelling the file choice leaves the backup dialog open, with nothing sent.
          if (chosen.isEmpty()) return;
          local = with_vbak(chosen.toStdString());
          // The folder is remembered as soon as it is chosen, whether or not the backup then
          // succeeds.
          last_local_folder() = QFileInfo(chosen).absolutePath();
        }
        // The box is read before the dialog closes, because its fields may be destroyed with it;
        // the job below gets only copied values.
        const bool keep = remember->isChecked();
        if (win) win->close();
        json body{{"password", password}};
        json record = page.ops().conn_prefs_for_backup();
        // The key is left out altogether when there are no connection settings to save, rather
        // than sent empty.
        if (record.is_object() && !record.empty()) body["conn_prefs"] = record;
        Api* http = &page.http();
        run_in_worker(
            &page,
            [http, body, keep, password, local] {
              // The request comes first: when it throws, the remembered password stays as it was
              // and no local file is written.
              Finished f{http->post("/api/backups", body, 300), local};
              // Leaving the box unticked also forgets a password remembered earlier, after which
              // auto_backup_check can only show its hint. This step comes before the local copy,
              // so it holds even when writing that copy fails.
              if (keep)
                storage::save_remembered_backup_password(password);
              else
                storage::clear_remembered_backup_password();
              if (local) {
                // The server chooses the backup's name, so the download address can be built only
                // from its reply.
                std::string bytes = http->get_bytes("/api/backups/" + f.reply.value("name", ""));
                files::write_atomic(files::to_path(*local), bytes);
              }
              return f;
            },
            [mp](Outcome<Finished> out) {
              MainPage& p = *mp;
              finished_job(p);
              if (!out.ok()) return p.services().show_error(&p, QStringLiteral("失败"), zh(out.error));
              p.services().show_info(&p, QStringLiteral("完成"),
                                     q(backup_message(out.value->reply, out.value->local_path)));
              load_security(p);
            });
      });
  forms::submit_on_enter(pw2, go);
}

// Needs the password remembered by an earlier backup on this PC and asks for nothing itself. The
// server decides whether a backup is due: its reply is either skipped, with the time of the last
// one, or the name of the new file.
void auto_backup_check(MainPage& m) {
  std::optional<std::string> password;
  // A failure to read the remembered password is treated as having none, so the user gets the hint
  // below instead of an error.
  try {
    password = m.ops().remembered_backup_password();
  } catch (const std::exception&) {
  }
  if (!password || password->empty())
    return hint(m, nullptr, QStringLiteral("自动备份需要先「立即备份」并勾选「记住本机」。"));
  json body{{"password", *password}};
  json record = m.ops().conn_prefs_for_backup();
  if (record.is_object() && !record.empty()) body["conn_prefs"] = record;
  Api* http = &m.http();
  run_in_worker(
      &m, [http, body] { return http->post("/api/backups/auto", body, 180); },
      [mp = &m](Outcome<json> out) {
        MainPage& p = *mp;
        finished_job(p);
        if (!out.ok()) return p.services().show_error(&p, QStringLiteral("失败"), zh(out.error));
        const json& r = *out.value;
        const bool skipped = r.value("skipped", false);
        p.services().show_info(&p, QStringLiteral("自动备份"),
                               skipped ? QStringLiteral("未到间隔，跳过。上次：") + q(r.value("last_backup_at", ""))
                                       : QStringLiteral("已自动加密备份：") + q(r.value("name", "")));
        load_security(p);
      });
}

// Fetches and writes the file inside the job, so a failed transfer and a failed write both reach
// the same error message. The list is not reloaded, as a download does not change it.
void download_selected_backup(MainPage& m) {
  auto name = selected_name(m);
  if (!name) return hint(m, nullptr, QStringLiteral("请先选择备份文件"));
  QString path = m.services().save_file_name(&m, QStringLiteral("下载到本机"), q(*name),
                                             QStringLiteral("加密备份 (*.vbak);;ZIP (*.zip);;所有文件 (*)"));
  if (path.isEmpty()) return;
  Api* http = &m.http();
  const std::string target = path.toStdString();
  run_in_worker(
      &m,
      [http, n = *name, target] {
        files::write_atomic(files::to_path(target), http->get_bytes("/api/backups/" + n));
        return target;
      },
      [mp = &m](Outcome<std::string> out) {
        MainPage& p = *mp;
        finished_job(p);
        if (!out.ok()) return p.services().show_error(&p, QStringLiteral("失败"), zh(out.error));
        p.services().show_info(&p, QStringLiteral("完成"),
                               QStringLiteral("已下载到\n") + q(*out.value) + QStringLiteral("\n（加密备份需密码才能恢复）"));
      });
}

// The file is chosen before the dialog opens, so cancelling that choice shows no dialog at all.
// The password goes to the server with the file; only its length is checked here.
void upload_backup_file(MainPage& m) {
  if (!m.is_admin) return;
  QString path = m.services().open_file_name(&m, QStringLiteral("上传备份文件"), kOpenFilters);
  if (path.isEmpty()) return;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("上传备份"), QStringLiteral("460x280"));
  note(sh.box, QStringLiteral("加密备份请填写密码以校验；旧版明文 zip 可填任意≥6位占位。"), C.muted, 400);
  auto store = std::make_shared<EntryStore>();
  QLineEdit* pw = named_entry(sh.box, QStringLiteral("备份密码"), *store, QStringLiteral("upload_pw"), true, 400);
  QPointer<QDialog> win = sh.window;
  QPushButton* go = _primary_btn(sh.card, QStringLiteral("上传"), [mp = &m, win, store, pw, file = path.toStdString()] {
    MainPage& page = *mp;
    const std::string password = trimmed(pw);
    if (chars(password) < 6) return hint(page, win, QStringLiteral("密码至少 6 位"));
    if (win) win->close();
    Api* http = &page.http();
    run_in_worker(
        &page, [http, password, file] { return http->post_multipart("/api/backups/upload", {{"password", password}}, file); },
        [mp](Outcome<json> out) {
          MainPage& p = *mp;
          finished_job(p);
          if (!out.ok()) return p.services().show_error(&p, QStringLiteral("失败"), zh(out.error));
          const json& r = *out.value;
          // The type is tested because value() falls back to its default only for a missing key
          // and throws when the key holds null.
          std::string at = r.contains("exported_at") && r["exported_at"].is_string() ? r["exported_at"].get<std::string>() : "-";
          p.services().show_info(&p, QStringLiteral("完成"),
                                 QStringLiteral("已上传：") + q(r.value("name", "")) + QStringLiteral("\n导出时间：") + q(at) +
                                     QStringLiteral("\n表数量：") + QString::number(r.value("table_count", 0)));
          load_security(p);
        });
  });
  forms::submit_on_enter(pw, go);
}

// Hands over only a path; restore_selected_backup hands over only a name. _restore_backup_dialog
// tells the two cases apart by which one is set.
void restore_from_local_disk(MainPage& m) {
  if (!m.is_admin) return hint(m, nullptr, QStringLiteral("仅管理员可恢复备份"));
  QString path = m.services().open_file_name(&m, QStringLiteral("选择本机备份文件"), kOpenFilters);
  if (path.isEmpty()) return;
  _restore_backup_dialog(m, path.toStdString(), std::nullopt);
}

void restore_selected_backup(MainPage& m) {
  if (!m.is_admin) return hint(m, nullptr, QStringLiteral("仅管理员可恢复备份"));
  auto name = selected_name(m);
  if (!name) return hint(m, nullptr, QStringLiteral("请先选择备份，或点「从本机盘恢复」"));
  _restore_backup_dialog(m, std::nullopt, name);
}

namespace {

// After a restore: the backup's preferences that differ from this PC's,
// each shown with its old and new value, written into this PC's file only
// when the question (default 否) is answered yes; the message's connection line.
std::string write_back_prefs(MainPage& m, const json& reply) {
  const json prefs = reply.contains("conn_prefs") ? reply["conn_prefs"] : json();
  // Every way out of this function returns a line for the final message, so the user learns what
  // became of the connection settings even when nothing was asked.
  if (!reply.value("has_conn_prefs", false) || !prefs.is_object() || prefs.empty()) return "连接设置：备份中无";
  RestoredPrefs r = restored_prefs(prefs, storage::load_prefs());
  // No differing lines means there is nothing to decide, so the question is skipped and the file
  // left alone.
  if (r.lines.empty()) return "连接设置：与本机相同，未改动";
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), q(restore_question(r)))) return "连接设置：未写回本机";
  if (!_apply_restored_conn_prefs(r.update)) return "连接设置：写回失败";
  return "连接设置：已写回本机" + (r.host.empty() ? "" : "（" + r.host + "）");
}

}  // namespace

// Expects one of the two arguments; if both were set, the local path would win. A local file is
// uploaded first and then restored under the name the server gave it, so both cases end in the
// same restore request.
void _restore_backup_dialog(MainPage& m, const std::optional<std::string>& local_path,
                            const std::optional<std::string>& list_name) {
  DialogShell sh = _dialog_shell(&m, QStringLiteral("恢复备份"), QStringLiteral("540x520"));
  QWidget* box = sh.box;
  const std::string source = local_path ? *local_path : list_name.value_or("");
  note(box,
       QStringLiteral("将用备份覆盖当前全部内容：\n") + q(source) + q(backup_time_line(source)) +
           QStringLiteral("\n\n备份之后新录入、修改的记录都会丢失，恢复后只剩备份里的数据。\n"
                          "包含：业务数据表、登录账号与密码、证件/附件链路、服务器IP/连接设置；不含图片文件。\n"
                          "恢复后请使用备份里的账号重新登录。"),
       "#8B3A3A", 480);
  QCheckBox* first = forms::check_box(box, QStringLiteral("恢复前先加密备份当前数据（强烈建议）"));
  first->setObjectName("restore_backup_first");
  first->setChecked(true);
  note(box,
       QStringLiteral("勾选后先把当前数据另存为一份安全备份 velso_backup_（恢复时刻）.vbak，存在系统备份目录、"
                      "用下面的备份密码加密；恢复有误时可用它找回。"),
       C.muted, 480);
  auto store = std::make_shared<EntryStore>();
  QLineEdit* pw = named_entry(box, QStringLiteral("备份密码*"), *store, QStringLiteral("restore_pw"), true);
  QLineEdit* confirm = named_entry(box, QStringLiteral("输入「恢复备份」确认*"), *store, QStringLiteral("restore_confirm"), false);
  QPointer<QDialog> win = sh.window;
  QPushButton* go = _primary_btn(
      sh.card, QStringLiteral("确认恢复"), [mp = &m, win, store, pw, confirm, first, local_path, list_name] {
        MainPage& page = *mp;
        const std::string password = trimmed(pw);
        if (chars(password) < 6) return hint(page, win, QStringLiteral("请填写备份密码（至少 6 位）"));
        // The phrase must match exactly once outer blanks are trimmed. With the password check
        // before it and the question after it, three steps stand before the data is overwritten.
        if (trimmed(confirm) != "恢复备份") return hint(page, win, QStringLiteral("请输入「恢复备份」四字确认"));
        if (!page.services().ask_no_default(win, QStringLiteral("再次确认"),
                                            QStringLiteral("确定覆盖当前数据与登录账号？（不含图片文件）")))
          return;
        // Read before the dialog closes, for the same reason as the fields of the backup dialog.
        const bool backup_first = first->isChecked();
        if (win) win->close();
        Api* http = &page.http();
        run_in_worker(
            &page,
            [http, password, backup_first, local_path, list_name] {
              std::string name = list_name.value_or("");
              if (local_path) {
                json up = http->post_multipart("/api/backups/upload", {{"password", password}}, *local_path);
                name = up.value("name", "");
                // Without a name the request below would go to a path with an empty segment, so
                // the job stops here; by then the file has been sent but nothing restored.
                if (name.empty()) throw std::runtime_error("上传备份失败");
              }
              // The one password opens the chosen backup and, when the box is ticked, also
              // encrypts the copy made of the current data, as the dialog's note tells the user.
              return http->post("/api/backups/" + name + "/restore",
                                json{{"confirm_text", "恢复备份"}, {"backup_first", backup_first}, {"password", password}},
                                600);
            },
            [mp](Outcome<json> out) {
              MainPage& p = *mp;
              finished_job(p);
              if (!out.ok()) return p.services().show_error(&p, QStringLiteral("失败"), zh(out.error));
              // Asked before the final message, which includes the answer's outcome, and before
              // the login ends. A failed restore returns above, so it neither touches this PC's
              // settings nor logs the user out.
              const std::string conn = write_back_prefs(p, *out.value);
              p.services().show_info(&p, QStringLiteral("完成"), q(restore_message(*out.value, conn)));
              end_login(p);
            });
      });
  forms::submit_on_enter(confirm, go);
}

// Follows the same course as the restore dialog: typed phrase, question with 否 as default, job,
// message, end of login. The password matters only when a backup is wanted first.
void clear_database_dialog(MainPage& m) {
  if (!m.is_admin) return hint(m, nullptr, QStringLiteral("仅管理员可清空数据库"));
  DialogShell sh = _dialog_shell(&m, QStringLiteral("清空数据库"), QStringLiteral("500x420"));
  QWidget* box = sh.box;
  note(box,
       QStringLiteral("将删除户籍、专项、种田、一卡通、日志等全部业务数据。\n保留：当前管理员账号、登录令牌密钥。\n"
                      "此操作不可撤销，建议勾选「先备份」。"),
       "#8B3A3A", 460);
  QCheckBox* first = forms::check_box(box, QStringLiteral("清空前先加密备份（强烈建议）"));
  first->setObjectName("clear_backup_first");
  first->setChecked(true);
  auto store = std::make_shared<EntryStore>();
  QLineEdit* pw = named_entry(box, QStringLiteral("备份密码（勾选备份时必填）"), *store, QStringLiteral("clear_pw"), true);
  QLineEdit* confirm = named_entry(box, QStringLiteral("输入「清空数据库」确认*"), *store, QStringLiteral("clear_confirm"), false);
  QPointer<QDialog> win = sh.window;
  QPushButton* go = _primary_btn(sh.card, QStringLiteral("确认清空"), [mp = &m, win, store, pw, confirm, first] {
    MainPage& page = *mp;
    if (trimmed(confirm) != "清空数据库") return hint(page, win, QStringLiteral("请输入「清空数据库」四字确认"));
    const std::string password = trimmed(pw);
    const bool backup_first = first->isChecked();
    // With the box unticked the password may stay empty and is sent as it is, next to backup_first
    // false.
    if (backup_first && chars(password) < 6) return hint(page, win, QStringLiteral("勾选备份时请填写至少 6 位备份密码"));
    if (!page.services().ask_no_default(win, QStringLiteral("再次确认"),
                                        QStringLiteral("确定清空全部业务数据？清空后无法恢复（除非有备份）。")))
      return;
    if (win) win->close();
    Api* http = &page.http();
    run_in_worker(
        &page,
        [http, password, backup_first] {
          return http->post("/api/security/clear-database",
                            json{{"confirm_text", "清空数据库"}, {"backup_first", backup_first}, {"password", password}}, 600);
        },
        [mp](Outcome<json> out) {
          MainPage& p = *mp;
          finished_job(p);
          if (!out.ok()) return p.services().show_error(&p, QStringLiteral("失败"), zh(out.error));
          const json& r = *out.value;
          // Shows 无 when the reply has no backup name as text, for example null; the type test
          // keeps such a value from throwing.
          std::string name = r.contains("backup_name") && r["backup_name"].is_string() ? r["backup_name"].get<std::string>() : "无";
          std::string msg = r.value("msg", "");
          p.services().show_info(&p, QStringLiteral("完成"),
                                 q((msg.empty() ? std::string("已清空") : msg) + "\n备份文件：" + name));
          // Comes last, so the message with the backup's name is shown before the login page;
          // after a failure the user stays logged in.
          end_login(p);
        });
  });
  forms::submit_on_enter(confirm, go);
}

}  // namespace velso::client::security
