// The update-log page, the update dialog and the setup download (see update_pages.hpp).
#include "client/pages/update/update_pages.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "client/core/check_update.hpp"
#include "client/core/update_log.hpp"
#include "client/core/win7_mode.hpp"
#include "client/forms/form_kit.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "platform/private_temp.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/release_manifest.hpp"
#include "util/text.hpp"

namespace velso::client::update {

namespace {

std::string s_of(const json& obj, const char* key) { return manifest::text(obj, key); }

// Strict on purpose of the test: only a real JSON true counts. A missing key, a non-object, the
// number 1 or the text "true" all give false, and nothing throws.
bool b_of(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Opens the address in the browser; "打开失败" over parent when nothing opens it.
void open_in_browser(MainPage& m, QWidget* parent, const std::string& url) { open_or_warn(m.services(), parent, q(url)); }

// Joins two lines of advice, a blank line and the meaning of Yes, then adds fixed meanings for No
// and Cancel. Both callers act on those meanings (No starts a backup, Cancel stops), so the
// wording and their branches must stay in step.
QString backup_lines(const char* first, const char* second, const char* yes) {
  return q(first) + "\n" + q(second) + "\n\n" + q(yes) + QStringLiteral("\n「否」= 现在去备份\n「取消」= 暂不更新");
}

}  // namespace

// One set of functions for the whole process, made at the first call. It is returned by plain
// reference, so start and quit can be replaced, and _download_and_run_setup uses whatever is set
// when it gets there.
InstallSeams& install_seams() {
  static InstallSeams seams{
      [](const std::string& file) {
        ::chmod(file.c_str(), 0700);
        // The file has just been made executable for its owner, which a downloaded file need not
        // be. It runs detached, so it can outlive this program, with its own folder as the working
        // directory.
        platform::start_detached(file, {}, files::to_utf8(files::to_path(file).parent_path()));
      },
      [](MainPage& m, int code) {
        // This is called from a callback tied to the page, so the page is hidden at once and its
        // deletion left to deleteLater instead of being done in place. exit then ends the event
        // loop with the given code.
        m.hide();
        m.deleteLater();
        QCoreApplication::exit(code);
      },
  };
  return seams;
}

std::string update_dialog_text(const json& r) {
  const bool newer = b_of(r, "newer"), same = b_of(r, "same");
  std::string local = s_of(r, "local");
  // A result without a local version falls back to the version built into this program.
  if (local.empty()) local = std::string(APP_VERSION);
  const std::string remote = s_of(r, "remote"), source = s_of(r, "source");
  std::string t = "当前版本：v" + local + "\n";
  t += "门户最新：" + (remote.empty() ? std::string("-") : "v" + remote);
  if (!source.empty()) t += "（" + source + "）";
  t += "\n";
  if (!s_of(r, "updatedAt").empty()) t += "发布时间：" + s_of(r, "updatedAt") + "\n";
  t += "\n";
  // This is the test by which _show_update_dialog adds the install button, so the text tells the
  // user to press it only when it is there. The hint about the portal button below follows the
  // same idea, using the portal address.
  const bool downloadable = r.contains("preferred") && !web_address(s_of(r["preferred"], "url")).empty();
  if (newer && !downloadable)
    t += web_address(s_of(r, "portal")).empty()
             ? "有新版本，但门户未提供本机可用的安装包，请联系管理员。"
             : "有新版本，但门户未提供本机可用的安装包，可点「打开门户资料页」查看，或联系管理员。";
  else if (newer)
    t += "有新版本，请点「下载并安装」：会先下载安装包，然后关闭本程序再覆盖安装。\n"
         "若程序未关闭，旧文件无法替换，装完仍会提示更新。\n更新前建议先做一次加密备份。";
  else if (same)
    t += "无需更新，本机已与门户版本一致。\n若仍反复提示，请确认是从桌面快捷方式打开的已安装版本。";
  else
    t += "无需更新。本机版本已高于门户登记版本。\n若门户仍显示旧号，请同步发布后再查；反复提示时请用桌面快捷方式打开已安装版本。";
  const std::string message = text::strip(s_of(r, "message"));
  if (!message.empty()) t += "\n\n说明：" + message;
  return t;
}

// The check runs in a worker. A quiet check keeps failures to itself and speaks up only for a
// newer version; one asked for by the user ends in a dialog whatever the result.
void check_for_updates(MainPage& m, bool quiet) {
  // Read before the worker starts and handed over as a plain value.
  const bool win7 = is_win7_client();
  run_in_worker(
      &m, [win7] { return check_update(std::string(APP_VERSION), win7); },
      [mp = &m, quiet](Outcome<json> out) {
        if (!out.ok()) {
          if (!quiet) mp->services().show_error(mp, QStringLiteral("检查更新失败"), q(out.error));
          return;
        }
        if (quiet && !b_of(*out.value, "newer")) return;
        if (!quiet) return _show_update_dialog(*mp, *out.value, quiet);
        // A check of its own after login: one prompt after another.
        json r = *out.value;
        // The prompt may run much later, when out is gone, so it carries a copy of the result. The
        // page is held by a QPointer for the same reason: if it has been destroyed, the prompt
        // returns null and shows nothing.
        QPointer<MainPage> page(mp);
        mp->_after_login_prompt([page, r]() -> QWidget* {
          if (!page) return nullptr;
          _show_update_dialog(*page, r, true);
          return page->state<UpdateDialogState>().window;
        });
      });
}

// The text, the backup reminder and the other downloads go into the body; the main choices go into
// the footer, whose height is worked out from their number. The last parameter has no name and
// changes nothing, so quiet and requested checks get the same dialog.
void _show_update_dialog(MainPage& m, const json& r, bool) {
  const bool newer = b_of(r, "newer");
  DialogShell sh = _dialog_shell(&m, newer ? QStringLiteral("发现新版本") : QStringLiteral("已是最新版本"),
                                 newer ? QStringLiteral("540x560") : QStringLiteral("520x460"));
  auto& st = m.state<UpdateDialogState>();
  st.window = sh.window;
  // The list still holds the buttons of the previous dialog, so it is emptied before new ones are
  // added.
  st.buttons.clear();
  QPointer<QDialog> win = sh.window;
  // The cast is unchecked and relies on _dialog_shell giving the box a QVBoxLayout.
  QVBoxLayout* col = static_cast<QVBoxLayout*>(sh.box->layout());

  const QString body = q(update_dialog_text(r));
  auto* box = new QTextEdit(sh.box);
  box->setObjectName("update_text");
  box->setReadOnly(true);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->setPlainText(body);
  box->setFont(_font(12));
  // The condition groups as (newer or longer than 180 characters): a newer version gets 200 pixels
  // however short its text, and an up-to-date one gets 160 unless the text is long.
  box->setFixedHeight(newer || body.size() > 180 ? 200 : 160);
  box->setStyleSheet(QStringLiteral("QTextEdit { background: #FFFFFF; border: 1px solid %1; border-radius: 8px; color: %2; }")
                         .arg(css(C.line), css(C.ink)));
  auto* wrap = new QHBoxLayout();
  wrap->setContentsMargins(10, 6, 10, 6);
  wrap->addWidget(box);
  col->addLayout(wrap);

  auto* buttons = new QVBoxLayout();
  buttons->setContentsMargins(18, 8, 18, 8);
  buttons->setSpacing(6);
  int count = 0;
  // Makes a button, places it and records it in st.buttons in the order of creation. It does not
  // touch count, because it also serves the rows in the body; whoever adds a footer button must
  // raise count as well, or the footer comes out too low.
  auto add = [&](QWidget* host, QBoxLayout* into, const QString& label, Tone tone, std::function<void()> action) {
    QPushButton* b = forms::tone_button(label, host, tone, 40, 0);
    QObject::connect(b, &QPushButton::clicked, b, std::move(action));
    into->addWidget(b);
    st.buttons.push_back(b);
    return b;
  };
  // The button actions run after this function has returned, so they capture this pointer by value
  // and not the reference m.
  MainPage* mp = &m;
  if (newer) {
    auto* warn = wrap_label(QStringLiteral("⚠ 更新前请先备份：系统管理 → 安全备份 → 立即备份"), sh.box,
                            _font(12, Weight::bold), "#8B3A3A", 480);
    col->addWidget(warn);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 2, 10, 2);
    add(sh.box, row, QStringLiteral("先去备份"), Tone::soft, [mp] { MainPage::ops().create_backup_now(*mp); });
    row->addStretch(1);
    col->addLayout(row);
  }
  // One arm is a temporary, so the whole expression is a copy, kept alive by the reference. A
  // missing entry becomes a null json, which the is_null() test further down relies on.
  const json& preferred = r.contains("preferred") ? r["preferred"] : json();
  const std::string pref_url = web_address(s_of(preferred, "url"));
  const std::string pref_name = s_of(preferred, "name");
  // A newer version offers two ways, install from here or only download, and both ask about a
  // backup first. When there is nothing newer, downloading again opens the address directly, with
  // no question.
  if (!pref_url.empty()) {
    if (newer) {
      add(sh.card->_footer, buttons, QStringLiteral("下载并安装（会关闭本程序）"), Tone::accent,
          [mp, win, preferred] { _download_and_run_setup(*mp, preferred, win); });
      add(sh.card->_footer, buttons, QStringLiteral("仅下载：") + q(pref_name.empty() ? "推荐下载包" : pref_name),
          Tone::soft, [mp, win, pref_url] { _confirm_update_download(*mp, pref_url, win); });
      count += 2;
    } else {
      add(sh.card->_footer, buttons, QStringLiteral("重新下载：") + q(pref_name.empty() ? "推荐下载包" : pref_name),
          Tone::soft, [mp, win, pref_url] { open_in_browser(*mp, win, pref_url); });
      ++count;
    }
  }
  const std::string portal = web_address(s_of(r, "portal"));
  if (!portal.empty()) {
    add(sh.card->_footer, buttons, QStringLiteral("打开门户资料页"), newer ? Tone::soft : Tone::accent,
        [mp, win, portal] { open_in_browser(*mp, win, portal); });
    ++count;
  }
  // Other downloads: every item with a usable address but the preferred one.
  std::vector<std::pair<std::string, std::string>> others;
  // Counts the items with a usable address, the preferred one included, whereas others leaves that
  // one out.
  int with_address = 0;
  const std::string root = address_root(s_of(r, "source_url"));
  if (r.contains("items") && r["items"].is_array()) {
    // A replaced settings source is used when one is set; otherwise the settings come from the
    // environment.
    const UpdateSettings settings = update_sources().settings ? update_sources().settings() : UpdateSettings::from_env();
    for (const json& it : r["items"]) {
      std::string url = s_of(it, "url");
      // The item's address is joined to the root taken from source_url, then rewritten by the
      // settings, and only the result is checked. An empty url is kept empty, so the item is
      // skipped and not joined to the bare root.
      url = url.empty() ? "" : web_address(rewrite_download(join_address(root, url), settings));
      if (url.empty()) continue;
      ++with_address;
      if (!preferred.is_null() && s_of(it, "id") == s_of(preferred, "id")) continue;
      // The button label is the name, else the file name, else a general word, so that no button
      // is blank.
      std::string title = s_of(it, "name");
      if (title.empty()) title = s_of(it, "file");
      if (title.empty()) title = "下载";
      others.emplace_back(title, url);
    }
  }
  // The section appears only when there is a real choice. Two usable items, one of them preferred,
  // give with_address 2 and one extra button; a single usable item gives no section, even if it is
  // not the preferred one.
  if (with_address > 1 && !others.empty()) {
    col->addWidget(plain_label(QStringLiteral("其他下载："), sh.box, _font(12, Weight::bold), C.ink2));
    for (const auto& [title, url] : others) {
      auto* row = new QHBoxLayout();
      row->setContentsMargins(10, 2, 10, 2);
      // u is a copy of the address, since others ends with this function while the button stays.
      add(sh.box, row, q(title), Tone::soft, [mp, win, u = url] { open_in_browser(*mp, win, u); });
      row->addStretch(1);
      col->addLayout(row);
    }
  }
  add(sh.card->_footer, buttons, newer ? QStringLiteral("稍后") : QStringLiteral("关闭"), Tone::ink, [win] {
    if (win) win->close();
  });
  ++count;
  static_cast<QVBoxLayout*>(sh.card->_footer->layout())->addLayout(buttons);
  // Each button is 40 high with 6 of spacing, hence 46 apiece. A newer version with a preferred
  // package and a portal address has four footer buttons, so 56 + 46 * 4 = 240; with only the
  // close button it is 102.
  sh.card->_footer->setFixedHeight(56 + 46 * count);
  col->addStretch(1);
}

// No leads to a backup and drops the download: the user has to start it again afterwards. Only Yes
// opens the address in the browser.
void _confirm_update_download(MainPage& m, const std::string& url, QWidget* parent) {
  const auto a = m.services().ask_yes_no_cancel(
      parent, QStringLiteral("更新前请备份"),
      backup_lines("下载后请先关闭本程序，再运行安装包覆盖安装。", "若不关闭，文件被占用会导致装完仍提示更新。",
                   "「是」= 已完成备份，继续下载"));
  if (a == UiServices::Answer::cancel) return;
  if (a == UiServices::Answer::no) return MainPage::ops().create_backup_now(m);
  open_in_browser(m, parent, url);
}

// Runs in a fixed order: question, progress window, download in a worker, start of the installer,
// end of this program. Each step happens only if the one before succeeded, so a failed download or
// start leaves the program running.
void _download_and_run_setup(MainPage& m, const json& item, QWidget* parent) {
  const auto a = m.services().ask_yes_no_cancel(
      parent, QStringLiteral("下载并安装"),
      backup_lines("将下载安装包，然后关闭本程序并启动安装。", "安装程序会自动关闭仍在运行的岚禾系统，再覆盖更新。",
                   "「是」= 已备份，继续"));
  if (a == UiServices::Answer::cancel) return;
  if (a == UiServices::Answer::no) return MainPage::ops().create_backup_now(m);

  auto& st = m.state<UpdateDialogState>();
  auto* progress = new QDialog(&m);
  // Closing the window deletes it, which is why it and its label are followed through QPointer
  // from here on. If it is closed early, the download and the callback after it carry on without
  // it.
  progress->setAttribute(Qt::WA_DeleteOnClose);
  progress->setWindowTitle(QStringLiteral("正在下载更新"));
  progress->setFixedSize(420, 140);
  progress->setModal(true);
  auto* pcol = new QVBoxLayout(progress);
  QLabel* label = wrap_label(QStringLiteral("正在连接下载…"), progress, _font(13), C.ink, 380);
  pcol->addWidget(label);
  progress->show();
  QPointer<QDialog> pwin = progress;
  QPointer<QLabel> plabel = label;
  st.progress = progress;
  st.progress_text = label;
  // The dialog that asked can be closed while the download runs; this turns null then, and
  // messages move to the page.
  QPointer<QWidget> asker = parent;
  MainPage* mp = &m;
  run_in_worker(
      &m,
      [item, plabel] {
        std::filesystem::path dir = platform::private_temp_dir();
        auto file = download_setup(item, dir,
                                   [plabel](const std::string& text) {
                                     // The progress text arrives on the worker's thread, where
                                     // widgets must not be touched, so the change is posted to the
                                     // UI thread with its own copy of the text. The label is
                                     // tested inside the posted function, because it may vanish
                                     // between posting and running.
                                     post_to_ui([plabel, t = q(text)] {
                                       if (plabel) plabel->setText(t);
                                     });
                                   },
                                   update_sources());
        return files::to_utf8(file);
      },
      [mp, pwin, asker](Outcome<std::string> out) {
        auto& state = mp->state<UpdateDialogState>();
        // Raised for failed downloads too, before the result is examined.
        ++state.downloads_finished;
        // Closing deletes the window, so the pointers kept in the state are cleared right after
        // it.
        if (pwin) pwin->close();
        state.progress = nullptr;
        state.progress_text = nullptr;
        QWidget* over = asker ? asker.data() : mp;
        if (!out.ok()) return mp->services().show_error(over, QStringLiteral("下载失败"), q(out.error));
        const std::string file = *out.value;
        try {
          // Starting comes before quitting: if it throws, the program stays open and the message
          // names the saved file, so the user can run it by hand.
          install_seams().start(file);
        } catch (const std::exception& e) {
          return mp->services().show_error(over, QStringLiteral("无法启动安装包"),
                                           q(e.what()) + QStringLiteral("\n\n文件已保存到：\n") + q(file));
        }
        mp->services().show_info(over, QStringLiteral("即将关闭"),
                                 QStringLiteral("安装包已启动。本程序将关闭，请在安装窗口点「开始安装 / 更新」。"));
        // Quitting is the last step, after the message, since it gives up the page and ends the
        // event loop.
        install_seams().quit(*mp, 0);
      });
}

// ---- update-log page ---------------------------------------------------------

namespace {

// first changes only the colours: the card at the top of the log gets a tinted panel and an accent
// badge.
QFrame* log_card(QWidget* parent, const UpdateLogRow& row, bool first) {
  auto* card = new QFrame(parent);
  card->setObjectName("update_card");
  style_panel(card, first ? "#F4FAF8" : C.panel, 14, C.line);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(6);
  auto* top = new QHBoxLayout();
  // An entry without a version gets an empty badge, not a lone "v"; the fixed size keeps the
  // titles of all cards in line.
  auto* badge = new QLabel(row.version.empty() ? QString() : QStringLiteral("v") + q(std::string(row.version)), card);
  badge->setFixedSize(64, 26);
  badge->setAlignment(Qt::AlignCenter);
  badge->setFont(_font(11, Weight::bold));
  badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: #FFFFFF; border-radius: 8px; }")
                           .arg(css(first ? C.accent : C.ink2)));
  top->addWidget(badge);
  top->addWidget(plain_label(q(row.title.empty() ? std::string("更新") : std::string(row.title)), card,
                             _font(15, Weight::bold), C.ink));
  top->addStretch(1);
  top->addWidget(plain_label(q(std::string(row.date)), card, _font(12), C.muted));
  col->addLayout(top);
  for (std::string_view item : row.items) {
    auto* line = new QHBoxLayout();
    // Aligned to the top, so the dot stays beside the first line when the text wraps.
    line->addWidget(plain_label(QStringLiteral("·"), card, _font(14, Weight::bold), C.accent), 0, Qt::AlignTop);
    line->addWidget(wrap_label(q(std::string(item)), card, _font(12), C.ink2, 900), 1);
    line->addStretch(1);  // past the text's widest: the room after it, not between it and its dot
    col->addLayout(line);
  }
  return card;
}

}  // namespace

// Shows the newest few entries at once and builds the older cards only on request. Cards follow
// the order of UPDATE_LOG, and the heading promises the newest first, so a new entry belongs at
// its front.
void _build_update_log_tab(MainPage& m, QWidget* page) {
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 18, 24, 18);
  col->setSpacing(12);
  auto* head = new QHBoxLayout();
  head->addWidget(plain_label(QStringLiteral("当前版本 v") + q(std::string(APP_VERSION)), page, _font(14, Weight::bold),
                              C.ink));
  head->addStretch(1);
  auto* check = forms::tone_button(QStringLiteral("检查更新"), page, Tone::accent, 34, 96);
  check->setObjectName("update_check");
  // false means not quiet, so the user gets an answer even when the check fails or finds nothing
  // newer.
  QObject::connect(check, &QPushButton::clicked, &m, [mp = &m] { mp->check_for_updates(false); });
  head->addWidget(check);
  head->addWidget(plain_label(QStringLiteral("以下为本客户端功能更新说明（新版本在上）"), page, _font(12), C.muted));
  col->addLayout(head);

  // transparent_scroll sets this to the widget inside the scroll area; the cards have to be its
  // children to scroll with it.
  QWidget* inner = nullptr;
  col->addWidget(transparent_scroll(page, &inner), 1);
  auto* list = new QVBoxLayout(inner);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(10);
  if (UPDATE_LOG.empty()) {
    list->addWidget(plain_label(QStringLiteral("暂无更新记录"), inner, _font(13), C.muted));
    list->addStretch(1);
    return;
  }
  // With 10 entries, 3 cards are shown and the button speaks of 7 more; with 2 entries both are
  // shown and there is no button.
  const size_t shown = std::min<size_t>(3, UPDATE_LOG.size());
  for (size_t i = 0; i < shown; ++i) list->addWidget(log_card(inner, UPDATE_LOG[i], i == 0));
  if (UPDATE_LOG.size() > shown) {
    auto* more = forms::tone_button(
        QStringLiteral("查看更多历史版本（另有 %1 条）").arg(static_cast<int>(UPDATE_LOG.size() - shown)), inner,
        Tone::soft, 34, 0);
    more->setObjectName("update_more");
    list->addWidget(more);
    // An empty holder placed under the button, so the older cards appear there and the button
    // stays above them as their heading.
    auto* rest = new QWidget(inner);
    auto* rest_col = new QVBoxLayout(rest);
    rest_col->setContentsMargins(0, 0, 0, 0);
    rest_col->setSpacing(10);
    list->addWidget(rest);
    QObject::connect(more, &QPushButton::clicked, more, [more, rest, rest_col, shown] {
      // The button is disabled once the older cards are in, and this test keeps a further click
      // from adding them a second time.
      if (!more->isEnabled()) return;
      for (size_t i = shown; i < UPDATE_LOG.size(); ++i) rest_col->addWidget(log_card(rest, UPDATE_LOG[i], false));
      more->setText(QStringLiteral("以下为更早版本"));
      more->setEnabled(false);
    });
  }
  // Takes up the spare height, so that a short list stays at the top instead of being spread out.
  list->addStretch(1);
}

// Registers the log page under "update_log" with a second callback that does nothing, and puts the
// real check in place of the current one. It must run before the page or the check is asked for
// through ops.
void install_update_pages(MainPageOps& ops) {
  ops.pages["update_log"] = PageSpec{[](MainPage& m, QWidget* page) { _build_update_log_tab(m, page); },
                                     [](MainPage&) {}, {}};
  ops.check_for_updates.replace([](MainPage& m, bool quiet) { update::check_for_updates(m, quiet); });
}

}  // namespace velso::client::update
