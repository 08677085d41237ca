// The security page: its layout, loading, the signing-key rotation and the
// database sealing dialog (see security_page.hpp).
#include "client/pages/security/security_page.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/pages/security/security_rules.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "platform/names.hpp"
#include "storage/db_crypto.hpp"
#include "storage/sealed.hpp"

namespace velso::client::security {

namespace {

// The action is a plain function pointer, so both named functions and captureless lambdas fit. m
// is the connection's context object: once the page or the button is destroyed, the click handler
// is gone too and can't reach a dead page.
QPushButton* bar_button(QWidget* parent, const char* text, int width, Tone tone, void (*action)(MainPage&),
                        MainPage& m) {
  QPushButton* b = forms::tone_button(q(text), parent, tone, 36, width);
  b->setStyleSheet(tone_button_style(tone, 10));
  QObject::connect(b, &QPushButton::clicked, &m, [mp = &m, action] { action(*mp); });
  return b;
}

// One load's results, gathered on the worker and handed to the page as a unit. sealed comes from
// this PC's storage; the two JSON values come from the server.
struct Loaded {
  json status, backups;
  bool sealed = false;
};

// Replaces the whole list. Anything but an array leaves the table empty, and array entries that
// aren't objects are skipped.
void fill_table(QTreeWidget* tree, const json& items) {
  tree->clear();
  if (!items.is_array()) return;
  QList<QTreeWidgetItem*> rows;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    const std::string name = it.value("name", "");
    // A backup without the encrypted flag counts as unencrypted and is marked 旧 in the last
    // column.
    const bool sealed = it.value("encrypted", false);
    auto* row = new QTreeWidgetItem(QStringList{q(name), q(size_kb(it.contains("size") ? it["size"] : json())),
                                                q(it.value("mtime", "")), sealed ? QStringLiteral("是") : QStringLiteral("旧")});
    // The raw file name is kept apart from the displayed cells, so a selected row can be traced to
    // its backup without reading the visible text.
    row->setData(0, Qt::UserRole, q(name));
    rows << row;
  }
  // Rows are built first and added in one call, which spares the tree an update per row. From here
  // the tree owns them.
  tree->addTopLevelItems(rows);
}

}  // namespace

// Relies on _entry filing the new field in the store under key, because it is read back from there
// at once. The same key becomes the object name, so a field has one name in both places.
QLineEdit* named_entry(QWidget* box, const QString& label, EntryStore& store, const QString& key, bool masked,
                       int width) {
  _entry(box, label, store, key, width);
  QLineEdit* e = store[key];
  e->setObjectName(key);
  if (masked) e->setEchoMode(QLineEdit::Password);
  return e;
}

// Preferences that can't be read give a JSON null instead of an exception, so a backup can go on
// without connection settings.
json _conn_prefs_for_backup() {
  try {
    return backup_conn_record(storage::load_prefs());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Turns a failed save into false, so that a caller can report it as part of the restore's outcome.
bool _apply_restored_conn_prefs(const storage::PrefsUpdate& update) {
  try {
    storage::save_prefs(update);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Lays out four grid rows: actions, status line, backup table, and actions on backups. It only
// creates widgets and stores two of them in SecurityState; the data comes later from
// load_security.
void _build_security_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<SecurityState>();
  style_treeview(page->window());
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(16, 14, 16, 14);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(10);

  auto* top = new QHBoxLayout();
  top->setSpacing(8);
  top->addWidget(bar_button(page, "刷新", 78, Tone::soft, load_security, m));
  top->addWidget(bar_button(page, "修改密码", 100, Tone::accent, [](MainPage& p) { p.change_password_dialog(); }, m));
  top->addWidget(bar_button(page, "轮换登录令牌密钥", 150, Tone::ink, rotate_jwt, m));
  top->addWidget(bar_button(page, "数据库加密", 110, Tone::soft, db_encryption_dialog, m));
  top->addStretch(1);
  top->addWidget(bar_button(page, "清空数据库", 110, Tone::danger, clear_database_dialog, m));
  top->addWidget(bar_button(page, "自动备份检查", 120, Tone::soft, auto_backup_check, m));
  top->addWidget(bar_button(page, "立即备份", 100, Tone::soft, create_backup_now, m));
  top->addWidget(bar_button(page, "备份到本机盘", 120, Tone::accent, backup_to_local_disk, m));
  grid->addLayout(top, 0, 0);

  st.sec_tip = plain_label(QString(), page, _font(12), C.muted);
  st.sec_tip->setObjectName("sec_tip");
  st.sec_tip->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid->addWidget(st.sec_tip, 1, 0);

  // Created after sec_tip, so a non-null tree_backups also means the status label exists.
  // load_security tests just this pointer before it starts.
  st.tree_backups = new QTreeWidget(page);
  st.tree_backups->setObjectName("tree_backups");
  st.tree_backups->setHeaderLabels({QStringLiteral("备份文件"), QStringLiteral("大小"), QStringLiteral("时间"),
                                    QStringLiteral("加密")});
  st.tree_backups->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  st.tree_backups->setRootIsDecorated(false);
  st.tree_backups->setSelectionMode(QAbstractItemView::SingleSelection);
  st.tree_backups->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Room for about 14 rows of 28 pixels, 392 in all, header included.
  st.tree_backups->setMinimumHeight(14 * 28);
  use_treeview_style(st.tree_backups);
  // Whole names and times first; the name column takes what is left.
  fit_columns_to_view(st.tree_backups, {{200, true, 0}, {120, false, 0}, {120, false, 0}, {70, false, 0}});
  grid->addWidget(st.tree_backups, 2, 0);
  // Only the table's row stretches, so extra window height goes to the list and the button rows
  // keep their size.
  grid->setRowStretch(2, 1);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(8);
  bottom->addWidget(bar_button(page, "上传备份文件", 120, Tone::soft, upload_backup_file, m));
  bottom->addWidget(bar_button(page, "从本机盘恢复", 120, Tone::danger, restore_from_local_disk, m));
  bottom->addStretch(1);
  bottom->addWidget(bar_button(page, "恢复所选备份", 120, Tone::danger, restore_selected_backup, m));
  bottom->addWidget(bar_button(page, "下载到本机", 110, Tone::accent, download_selected_backup, m));
  grid->addLayout(bottom, 3, 0);
}

// Fetches on a worker and fills the widgets in the completion callback. Also called after a key
// rotation or a sealing change to refresh the status line.
void load_security(MainPage& m) {
  auto& st = m.state<SecurityState>();
  if (!st.tree_backups) return;
  // The worker gets only the Api pointer, not the page, so widgets stay untouched outside the
  // callback. The Api object has to outlive the request.
  Api* http = &m.http();
  run_in_worker(
      &m,
      [http] {
        Loaded l;
        l.status = http->get("/api/security/status");
        l.backups = http->get("/api/backups");
        // Has its own try block so that a failure to read the local sealing state doesn't discard
        // the two server replies. sealed then keeps its false default.
        try {
          l.sealed = storage::status().enabled;
        } catch (const std::exception&) {
        }
        return l;
      },
      [mp = &m](Outcome<Loaded> out) {
        MainPage& page = *mp;
        auto& s = page.state<SecurityState>();
        // Counted before the error check, so a failed load also counts as finished.
        ++s.loads;
        // Returning here leaves the earlier status line and table on screen; they are replaced
        // only by a load that succeeded.
        if (!out.ok()) {
          page.services().show_error(&page, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        s.sec_tip->setText(q(security_tip(out.value->status, out.value->sealed)));
        // A reply without items becomes an empty array, which clears the table instead of leaving
        // old rows in it.
        const json& b = out.value->backups;
        fill_table(s.tree_backups, b.is_object() && b.contains("items") ? b["items"] : json::array());
      },
      &st.gate);
}

// Nothing is sent until the user confirms, since a rotation makes everyone log in again. On
// success the page reloads, so the status line can show the new key state; on failure only the
// error appears.
void rotate_jwt(MainPage& m) {
  if (!m.services().ask_no_default(&m, QStringLiteral("确认"), QStringLiteral("轮换登录令牌密钥后，所有人需要重新登录。继续？"))) return;
  Api* http = &m.http();
  run_in_worker(
      &m, [http] { return http->post("/api/security/jwt/rotate", json::object()); },
      [mp = &m](Outcome<json> out) {
        MainPage& page = *mp;
        if (!out.ok())
          return page.services().show_error(&page, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
        page.services().show_info(&page, QStringLiteral("完成"), QStringLiteral("新密钥已生效\n\n请重新登录各客户端。"));
        load_security(page);
      });
}

// Reads the sealing state once and builds the matching form: change or disable when it is on,
// enable when it is off. The button handlers share the lambdas text, which reads a field, and run,
// which performs the storage call and reports the result.
void db_encryption_dialog(MainPage& m) {
  storage::DbCryptoStatus status;
  try {
    status = storage::status();
  } catch (const std::exception&) {
  }
  // Fixed for the dialog's lifetime. That holds because run closes the dialog after each
  // successful change, so the buttons don't outlive the state they were built for.
  const bool on = status.enabled;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("数据库加密"), QStringLiteral("520x460"));
  QWidget* box = sh.box;
  forms::add_field_widget(box, wrap_label(QStringLiteral("开启后，库文件会加密存放。别人拷走打不开。\n"
                                                         "运行中会临时解密；退出程序时自动封存。\n"
                                                         "请务必牢记库密码，忘记将无法打开数据。"),
                                          box, _font(12), C.muted, 460));
  forms::add_field_widget(box, plain_label(QStringLiteral("当前状态：") + (on ? QStringLiteral("已开启") : QStringLiteral("未开启")),
                                           box, _font(13, Weight::bold), C.ink));
  // Shared because the button handlers keep copies of it and may run after this function has
  // returned.
  auto store = std::make_shared<EntryStore>();
  named_entry(box, QStringLiteral("库密码（至少6位）"), *store, QStringLiteral("db_pw"), true);
  named_entry(box, QStringLiteral("确认库密码 / 新密码"), *store, QStringLiteral("db_pw2"), true);
  // The old password field exists only while sealing is on. text returns an empty string for a key
  // that isn't in the store, so a lookup of db_old is harmless in the other case.
  if (on) named_entry(box, QStringLiteral("原库密码（改密/关闭时填）"), *store, QStringLiteral("db_old"), true);
  QCheckBox* remember = forms::check_box(
      box, QStringLiteral("记住本机（用%1保护，仅本电脑免输）").arg(q(platform::secret_protector_name())));
  remember->setObjectName("db_remember");
  remember->setChecked(status.remembered);

  // A QPointer turns null when the dialog is destroyed, so the handlers don't keep a dangling
  // window pointer.
  QPointer<QDialog> win = sh.window;
  auto text = [store](const char* key) -> std::string {
    auto it = store->find(QString::fromLatin1(key));
    return it == store->end() ? std::string() : it->second->text().toStdString();
  };
  // Runs a storage operation and turns an exception into an error box. On failure the dialog stays
  // open with its input intact; on success it closes first, and the message is parented to the
  // page because the dialog is going away. The reload then refreshes the status line.
  auto run = [mp = &m, win](const std::function<void()>& op, const QString& done) {
    try {
      op();
    } catch (const std::exception& e) {
      return mp->services().show_error(win, QStringLiteral("失败"), q(e.what()));
    }
    if (win) win->close();
    mp->services().show_info(mp, QStringLiteral("完成"), done);
    load_security(*mp);
  };
  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(18, 12, 18, 12);
  buttons->setSpacing(10);
  // The button is also the connection's context, so the handler and the store copy it holds are
  // released together with the button.
  auto add = [&](const char* label, Tone tone, std::function<void()> action) {
    QPushButton* b = forms::tone_button(q(label), sh.card->_footer, tone, 40, 0);
    QObject::connect(b, &QPushButton::clicked, b, std::move(action));
    buttons->addWidget(b);
  };
  if (on) {
    add("修改库密码", Tone::accent, [store, win, remember, text, run, mp = &m] {
      if (!store->count(QStringLiteral("db_old")))
        return mp->services().show_error(win, QStringLiteral("失败"), QStringLiteral("当前未开启加密"));
      // Both new entries must match before storage is called, as a mistyped library password would
      // lock the user out of the data.
      if (text("db_pw") != text("db_pw2"))
        return mp->services().show_error(win, QStringLiteral("失败"), QStringLiteral("两次新密码不一致"));
      run([text, remember] { storage::change_encryption_password(text("db_old"), text("db_pw"), remember->isChecked()); },
          QStringLiteral("库密码已修改"));
    });
    add("关闭加密", Tone::danger, [win, text, run, mp = &m] {
      // Takes the old password field first and falls back to the first field, so a user who typed
      // the current password at the top can still turn sealing off. The value is copied before the
      // question is shown, so the operation uses what was entered at the click.
      std::string pw = text("db_old").empty() ? text("db_pw") : text("db_old");
      if (!mp->services().ask_no_default(win, QStringLiteral("确认"), QStringLiteral("关闭后库文件将以明文存放，确定？"))) return;
      run([pw] { storage::disable_encryption(pw); }, QStringLiteral("已关闭数据库加密"));
    });
  } else {
    add("开启加密", Tone::accent, [win, remember, text, run, mp = &m] {
      // Same check as for a password change: differing entries stop here, before anything is
      // sealed.
      if (text("db_pw") != text("db_pw2"))
        return mp->services().show_error(win, QStringLiteral("失败"), QStringLiteral("两次密码不一致"));
      run([text, remember] { storage::enable_encryption(text("db_pw"), remember->isChecked()); },
          QStringLiteral("数据库加密已开启。\n下次若未勾选「记住本机」，启动时需输入库密码。"));
    });
  }
  // The cast is unchecked, so the card's footer must really carry a QVBoxLayout. Adding the row
  // hands its ownership to that layout.
  static_cast<QVBoxLayout*>(sh.card->_footer->layout())->addLayout(buttons);
}

// Registers the page as a builder plus a loader, and replaces two hooks in ops so that the backup
// record and the immediate backup can be reached through ops.
void install_security_page(MainPageOps& ops) {
  ops.pages["security"] = PageSpec{[](MainPage& m, QWidget* page) { _build_security_tab(m, page); },
                                   [](MainPage& m) { load_security(m); }, {}};
  ops.conn_prefs_for_backup.replace([] { return _conn_prefs_for_backup(); });
  ops.create_backup_now.replace([](MainPage& m) { create_backup_now(m); });
}

}  // namespace velso::client::security
