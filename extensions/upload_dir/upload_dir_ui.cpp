// The attachment-folder choice (see upload_dir_ui.hpp).
#include "extensions/upload_dir/upload_dir_ui.hpp"

#include <exception>
#include <filesystem>
#include <vector>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QMargins>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

#include <nlohmann/json.hpp>

#include "client/ui/login_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "extensions/install_poll.hpp"
#include "extensions/upload_dir/folder_move.hpp"
#include "platform/env.hpp"
#include "storage/prefs.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::ext::upload_dir {

namespace {

namespace fs = std::filesystem;
using client::LoginPage;
using client::q;

// Puts a row for the attachment folder above the login button and carries out a change of folder.
// install wraps the page's building step, after which a retrying timer calls place_row until the
// button is found in a box layout. Both buttons of the row end in change_folder, which checks for
// clashes, asks, moves the files, saves the preference and last of all points the environment at
// the new folder. When the move or the save fails, the moved files are put back.
constexpr const char* ROW_NAME = "uploadDirRow";
constexpr const char* ENTRY_NAME = "uploadDirEntry";

void log(Loaders& l, const std::string& message) { l.proof().append(PROOF_FILE, message); }

// Works without the preferences: if storage throws, the path is built from LOCALAPPDATA, then
// APPDATA, then the home folder. A value of blanks counts as unset.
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

// The folder need not exist. Dots are resolved by text alone, so a/../b becomes b; if no absolute
// path can be formed, the given one is used.
fs::path absolute_of(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(files::to_path(p), ec);
  return (ec ? files::to_path(p) : a).lexically_normal();
}

bool same_folder(const std::string& a, const std::string& b) {
  fs::path x = absolute_of(a), y = absolute_of(b);
  // A path that ends in a separator has no file name, and its parent is the same path without the
  // separator: D:/a/ and D:/a compare equal. Only the path texts are compared, so a folder reached
  // through a link counts as another one.
  auto trim = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
  return trim(x) == trim(y);
}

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

// Each try is a single-shot timer bound to the page, so a destroyed page ends the chain. An
// exception is logged and counts as not placed. With install's 100 and 20 there are at most 21
// tries, the first after 100 ms and the others 200 ms apart, about four seconds in all.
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

// Also read again after each change, so the row shows what is stored and not what was clicked.
std::string first_folder_text() {
  try {
    storage::ConnPrefs prefs = storage::load_prefs();
    if (!text::strip(prefs.upload_dir).empty()) return text::strip(prefs.upload_dir);
    return storage::resolve_upload_dir(prefs);
  } catch (const std::exception&) {
    return default_folder_text();
  }
}

// An empty value stands for the default folder. Choosing the default's own path therefore clears
// the preference and does not pin that path.
std::string folder_to_save(const std::string& entry_text) {
  const std::string t = text::strip(entry_text);
  if (t.empty() || same_folder(t, default_folder_text())) return "";
  return t;
}

// Loads first because the update also carries the other stored fields; an empty stored mode is
// written as "local". Exceptions pass to the caller, and change_folder relies on that to put the
// files back.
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

bool change_folder(Loaders& l, QWidget* over, const std::string& chosen) {
  client::UiServices& ui = client::ui();
  const std::string to_save = folder_to_save(chosen);
  // Read before save_folder runs; afterwards it would name the new folder.
  const std::string old_dir = first_folder_text();
  const std::string new_dir = to_save.empty() ? default_folder_text() : to_save;
  const fs::path from = absolute_of(old_dir), to = absolute_of(new_dir);
  const bool moving = !same_folder(old_dir, new_dir);
  // If storage rules the old folder out, its files are left where they are: the list stays empty,
  // the folder still changes, and a warning at the end asks the user to move them by hand.
  const bool sweepable = storage::upload_folder_may_be_swept(from);
  std::vector<fs::path> stored;
  // The new folder is passed as the one to skip, in case it lies inside the old one.
  if (moving && sweepable) stored = stored_files(from, to);
  const QString old_q = q(files::to_utf8(from)), new_q = q(files::to_utf8(to));
  // Shows at most five names: seven files give five lines and an ellipsis.
  auto names_of = [](const std::vector<fs::path>& rels) {
    QStringList names;
    for (size_t i = 0; i < rels.size() && i < 5; ++i) names << q(files::to_utf8(rels[i]));
    if (rels.size() > 5) names << QStringLiteral("…");
    return names.join(QStringLiteral("\n"));
  };
  // A file of a stored name in the new folder would be served in place of
  // the attachment: such a folder is refused before anything is moved.
  auto refuse_clashes = [&](const std::vector<fs::path>& clashing) {
    ui.show_error(over, QStringLiteral("未更换附件目录"),
                  QStringLiteral("新目录「%1」中已有 %2 个与附件同名的文件：\n%3\n\n"
                                 "附件未移动，附件目录未变。请另选一个目录，或先清理这些文件再更换。")
                      .arg(new_q)
                      .arg(qulonglong(clashing.size()))
                      .arg(names_of(clashing)));
    return false;
  };
  // Comes before the question, so the user is not asked to agree to a move that would then be
  // refused.
  if (const auto clashing = clashing_files(to, stored); !clashing.empty()) return refuse_clashes(clashing);
  // With nothing to move there is no question; the change goes straight on.
  if (!stored.empty() &&
      !ui.ask_yes_no(over, QStringLiteral("更换附件目录"),
                     QStringLiteral("「%1」中有 %2 个附件文件（证件、照片等）。\n更换目录会把它们移到「%3」。\n\n"
                                    "是否更换并移动？")
                         .arg(old_q)
                         .arg(qulonglong(stored.size()))
                         .arg(new_q)))
    return false;
  std::error_code ec;
  fs::create_directories(to, ec);
  MoveOutcome moved = move_files(from, to, stored);
  // move_files looks for clashes again, as a file may have turned up while the question was open.
  if (!moved.clashing.empty()) return refuse_clashes(moved.clashing);
  // Empty when all files went back, so both failure messages can append it without a test.
  auto not_put_back = [&](const std::vector<fs::path>& stranded) {
    if (stranded.empty()) return QString();
    return QStringLiteral("\n以下 %1 个文件未能放回，仍在「%2」，请手动移回「%3」：\n%4")
        .arg(qulonglong(stranded.size()))
        .arg(new_q, old_q, names_of(stranded));
  };
  if (!moved.failed.empty()) {
    ui.show_error(over, QStringLiteral("未更换附件目录"),
                  QStringLiteral("有文件无法移到「%1」：%2\n%3\n已移动的文件已放回「%4」，附件目录未变。%5")
                      .arg(new_q, q(moved.error), names_of(moved.failed), old_q, not_put_back(moved.stranded)));
    return false;
  }
  try {
    save_folder(to_save);
  } catch (const std::exception& e) {
    // The save failed, so the old folder remains the one in use and the files have to return to
    // it.
    const auto stranded = put_back(from, to, moved.moved);
    ui.show_error(over, QStringLiteral("未更换附件目录"),
                  QStringLiteral("无法保存设置：%1\n已移动的文件已放回「%2」，附件目录未变。%3")
                      .arg(q(e.what()), old_q, not_put_back(stranded)));
    return false;
  }
  // This PC's server reads the folder on each request: it serves the moved files at once.
  platform::set_env("VELSO_UPLOAD_DIR", files::to_utf8(to));
  log(l, "moved " + std::to_string(moved.moved.size()));
  if (moving && !sweepable) {
    ui.show_warning(over, QStringLiteral("附件未移动"),
                    QStringLiteral("原目录「%1」还存放着其他文件夹，附件未自动移动。\n请把其中的附件文件手动移到「%2」。")
                        .arg(old_q, new_q));
  } else if (!moved.moved.empty()) {
    ui.show_info(over, QStringLiteral("已更换附件目录"),
                 QStringLiteral("已将 %1 个附件文件移到「%2」。").arg(qulonglong(moved.moved.size())).arg(new_q));
  }
  return true;
}

bool place_row(Loaders& l, LoginPage& page) {
  // The object name marks a placed row, so a further call reports success and adds no second one.
  if (page.findChild<QWidget*>(QString::fromLatin1(ROW_NAME))) return true;
  QPushButton* btn = page.btn;
  QWidget* holder = btn ? btn->parentWidget() : nullptr;
  auto* col = holder ? qobject_cast<QBoxLayout*>(holder->layout()) : nullptr;
  const int at = col ? col->indexOf(btn) : -1;
  // A missing button, parent or box layout ends here too, before any widget is made, and
  // place_later tries again.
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
  entry->setReadOnly(true);  // changed through 浏览 and 默认, which move the stored files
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
      QStringLiteral("更换目录时，已存的附件经确认后移到新目录，立即生效。"), row,
      client::_font(11), client::C.ink2);
  note->setWordWrap(true);
  lines->addWidget(note);

  QPointer<LoginPage> p(&page);
  // The row is the connection's context and the entry's parent, so the plain entry pointer cannot
  // outlive its widget here. The page is held weakly and tested.
  QObject::connect(browse, &QPushButton::clicked, row, [&l, p, entry] {
    if (!p) return;
    std::string start = text::strip(entry->text().toStdString());
    std::error_code ec;
    // The dialog opens at the shown folder if it exists, else at the parent of the stored one.
    if (start.empty() || !fs::is_directory(files::to_path(start), ec))
      start = files::to_utf8(files::to_path(first_folder_text()).parent_path());
    const QString chosen = client::ui().existing_folder_from(p, QStringLiteral("选择附件存储目录"), q(start));
    if (chosen.isEmpty()) return;
    if (change_folder(l, p, chosen.toStdString())) log(l, "chose " + chosen.toStdString());
    // Runs after a refusal or failure too, so the entry falls back to the folder still in use.
    entry->setText(q(first_folder_text()));
  });
  QObject::connect(reset, &QPushButton::clicked, row, [&l, p, entry] {
    if (!p) return;
    // Takes the same path as a chosen folder, with its question and move; folder_to_save turns the
    // default path into an empty preference.
    if (change_folder(l, p, default_folder_text())) log(l, "reset default");
    entry->setText(q(first_folder_text()));
  });
  // Inserting at the button's own index pushes the button down one place, which puts the row
  // directly above it.
  col->insertWidget(at, row);
  // Keep the taller card on a 780 px screen: narrower top and bottom
  // margins, and the page laid out again around it.
  if (QWidget* card = page.card()) {
    QMargins m = col->contentsMargins();
    // Only a top margin above 24 is cut, and the bottom is set along with it: 40 becomes 24, while
    // 20 leaves both as they are.
    if (m.top() > 24) {
      m.setTop(24);
      m.setBottom(24);
      col->setContentsMargins(m);
    }
    card->adjustSize();
    // The page's size has not changed, so Qt would send no resize event. This one, with equal old
    // and new sizes, makes the page's resize handling run; sendEvent returns after delivery, so a
    // local event is enough.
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
      // The page's own building comes first, since the row needs its button and layout.
      inner(page);
      place_later(l, page, 100, 20);
    };
  });
  // Set after the wrap, so if wrapping throws, a later install can try again.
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
      // The result is ignored: install returns false both when it failed and when the marker was
      // already there.
      guarded();
      return LoginPage::ops().markers.count(MARKER) > 0;
    };
    start_install_poll(l, {"velso-upload-dir-ui", 80, 400, 1}, installed, [&l](const std::string& m) { log(l, m); });
    return false;
  };
  return m;
}

}  // namespace velso::ext::upload_dir
