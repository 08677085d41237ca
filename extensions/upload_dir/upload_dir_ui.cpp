// The attachment-folder choice (see upload_dir_ui.hpp).
#include "extensions/upload_dir/upload_dir_ui.hpp"

#include <exception>
#include <filesystem>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QMargins>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

#include <nlohmann/json.hpp>

#include "client/ui/login_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "extensions/install_poll.hpp"
#include "platform/env.hpp"
#include "storage/prefs.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::ext::upload_dir {

namespace {

namespace fs = std::filesystem;
using client::LoginPage;
using client::q;

constexpr const char* ROW_NAME = "uploadDirRow";
constexpr const char* ENTRY_NAME = "uploadDirEntry";
// The entry's text when the login started, kept on the page for its outcome.
constexpr const char* PENDING = "_velso_upload_pending";

void log(Loaders& l, const std::string& message) { l.proof().append(PROOF_FILE, message); }

std::string default_folder_text() {
  try {
    return storage::default_upload_dir();
  } catch (const std::exception&) {
  }
  std::string base = platform::env_or_empty("LOCALAPPDATA");
  if (text::strip(base).empty()) base = platform::env_or_empty("APPDATA");
  if (text::strip(base).empty()) base = platform::home_dir();
  return files::to_utf8(files::to_path(base) / files::to_path("岚禾系统") / "data" / "uploads");
}

fs::path absolute_of(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(files::to_path(p), ec);
  return (ec ? files::to_path(p) : a).lexically_normal();
}

bool same_folder(const std::string& a, const std::string& b) {
  fs::path x = absolute_of(a), y = absolute_of(b);
  auto trim = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
  return trim(x) == trim(y);
}

QLineEdit* entry_of(LoginPage& page) { return page.findChild<QLineEdit*>(QString::fromLatin1(ENTRY_NAME)); }

QPushButton* small_button(const QString& text, QWidget* parent, const char* name) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFixedSize(64, 34);
  b->setFont(client::_font(12));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }"
                                  "QPushButton:hover { background: %3; }")
                       .arg(q(client::C.accent_soft), q(client::C.ink), q(client::C.line)));
  return b;
}

void place_later(Loaders& l, LoginPage& page, int delay, int tries_left) {
  QPointer<LoginPage> p(&page);
  QTimer::singleShot(delay, &page, [&l, p, tries_left] {
    if (!p) return;
    bool placed = false;
    try {
      placed = place_row(l, *p);
    } catch (const std::exception& e) {
      log(l, std::string("inject err ") + e.what());
    }
    if (!placed && tries_left > 0) place_later(l, *p, 200, tries_left - 1);
  });
}

}  // namespace

std::string first_folder_text() {
  try {
    storage::ConnPrefs prefs = storage::load_prefs();
    if (!text::strip(prefs.upload_dir).empty()) return text::strip(prefs.upload_dir);
    return storage::resolve_upload_dir(prefs);
  } catch (const std::exception&) {
    return default_folder_text();
  }
}

std::string folder_to_save(const std::string& entry_text) {
  const std::string t = text::strip(entry_text);
  if (t.empty() || same_folder(t, default_folder_text())) return "";
  return t;
}

void save_folder(const std::string& folder) {
  const storage::ConnPrefs stored = storage::load_prefs();
  storage::PrefsUpdate u;
  u.mode = stored.mode.empty() ? "local" : stored.mode;
  u.remote_url = stored.remote_url;
  u.username = stored.username;
  u.remember_password = stored.remember_password;
  u.upload_dir = text::strip(folder);
  storage::save_prefs(u);
}

bool place_row(Loaders& l, LoginPage& page) {
  if (page.findChild<QWidget*>(QString::fromLatin1(ROW_NAME))) return true;
  QPushButton* btn = page.btn;
  QWidget* holder = btn ? btn->parentWidget() : nullptr;
  auto* col = holder ? qobject_cast<QBoxLayout*>(holder->layout()) : nullptr;
  const int at = col ? col->indexOf(btn) : -1;
  if (at < 0) return false;

  auto* row = new QWidget(holder);
  row->setObjectName(QString::fromLatin1(ROW_NAME));
  row->setAttribute(Qt::WA_TranslucentBackground);
  row->setStyleSheet(QStringLiteral("QWidget#uploadDirRow { background: transparent; }"));
  row->setFixedWidth(btn->width());
  auto* lines = new QVBoxLayout(row);
  lines->setContentsMargins(0, 8, 0, 4);
  lines->setSpacing(4);
  lines->addWidget(client::plain_label(QStringLiteral("附件存储目录（本机当服务器时生效；证件/照片等）"), row,
                                       client::_font(12), client::C.ink2));
  auto* line = new QHBoxLayout();
  line->setSpacing(6);
  auto* entry = new QLineEdit(q(first_folder_text()), row);
  entry->setObjectName(QString::fromLatin1(ENTRY_NAME));
  entry->setFixedHeight(34);
  entry->setFont(client::_font(12));
  entry->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; color: %1; border: 1px solid %2;"
                                      " border-radius: 8px; padding: 0 8px; }")
                           .arg(q(client::C.ink), q(client::C.line)));
  line->addWidget(entry, 1);
  QPushButton* browse = small_button(QStringLiteral("浏览"), row, "uploadDirBrowse");
  QPushButton* reset = small_button(QStringLiteral("默认"), row, "uploadDirDefault");
  line->addWidget(browse);
  line->addWidget(reset);
  lines->addLayout(line);
  QLabel* note = client::plain_label(
      QStringLiteral("改目录后需重新进入系统（重启本机服务）才写入新位置；旧文件不会自动搬迁。"), row,
      client::_font(11), client::C.ink2);
  note->setWordWrap(true);
  lines->addWidget(note);

  QPointer<LoginPage> p(&page);
  QObject::connect(browse, &QPushButton::clicked, row, [&l, p, entry] {
    if (!p) return;
    std::string start = text::strip(entry->text().toStdString());
    std::error_code ec;
    if (start.empty() || !fs::is_directory(files::to_path(start), ec))
      start = files::to_utf8(files::to_path(first_folder_text()).parent_path());
    const QString chosen = client::ui().existing_folder_from(p, QStringLiteral("选择附件存储目录"), q(start));
    if (chosen.isEmpty()) return;
    entry->setText(chosen);  // saved by the next administrator login
    log(l, "chose " + chosen.toStdString());
  });
  QObject::connect(reset, &QPushButton::clicked, row, [&l, entry] {
    entry->setText(q(default_folder_text()));
    log(l, "reset default");
  });
  col->insertWidget(at, row);
  // Keep the taller card on a 780 px screen: narrower top and bottom
  // margins, and the page laid out again around it.
  if (QWidget* card = page.card()) {
    QMargins m = col->contentsMargins();
    if (m.top() > 24) {
      m.setTop(24);
      m.setBottom(24);
      col->setContentsMargins(m);
    }
    card->adjustSize();
    QResizeEvent relayout(page.size(), page.size());
    QCoreApplication::sendEvent(&page, &relayout);
  }
  log(l, "injected upload row");
  return true;
}

bool install(Loaders& l) {
  client::LoginPageOps& ops = LoginPage::ops();
  if (ops.markers.count(MARKER)) return false;
  ops.built.wrap(MARKER, [&l](auto inner) {
    return [&l, inner](LoginPage& page) {
      inner(page);
      place_later(l, page, 100, 20);
    };
  });
  ops.do_login.wrap(MARKER, [](auto inner) {
    return [inner](LoginPage& page) {
      if (QLineEdit* e = entry_of(page)) page.setProperty(PENDING, e->text());
      inner(page);
    };
  });
  ops.logged_in.wrap(MARKER, [&l](auto inner) {
    return [&l, inner](LoginPage& page, const json& user) {
      const QVariant pending = page.property(PENDING);
      page.setProperty(PENDING, QVariant());
      // Only an administrator decides where this PC's server keeps every user's files.
      if (pending.isValid() && user.is_object() && user.value("role", std::string()) == "admin") {
        try {
          save_folder(folder_to_save(pending.toString().toStdString()));
        } catch (const std::exception& e) {
          log(l, std::string("persist on login err ") + e.what());
        }
      }
      inner(page, user);
    };
  });
  ops.markers.insert(MARKER);
  log(l, "upload_dir_prefs_ui installed");
  return true;
}

Module upload_dir_prefs_ui_module(Loaders& l) {
  Module m;
  auto guarded = [&l] {
    try {
      return install(l);
    } catch (const std::exception& e) {
      log(l, std::string("install fail ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    // Done once the class carries the marker, whoever installed it.
    auto installed = [guarded] {
      guarded();
      return LoginPage::ops().markers.count(MARKER) > 0;
    };
    start_install_poll(l, {"velso-upload-dir-ui", 80, 400, 1}, installed, [&l](const std::string& m) { log(l, m); });
    return false;
  };
  return m;
}

}  // namespace velso::ext::upload_dir
