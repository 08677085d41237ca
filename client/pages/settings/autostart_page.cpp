// The start-with-Windows page: one switch over this user's start-up entry,
// always showing whether the entry really exists.
#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "client/pages/settings/settings_pages.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "platform/names.hpp"

namespace velso::client::settings {

namespace {

// The label says only on or off. The two callers decide which state it reports: one read back from
// the entry, or one just set successfully.
QString status_text(bool on) { return QStringLiteral("当前：") + (on ? QStringLiteral("已开启") : QStringLiteral("未开启")); }

// Sets the switch without running its handler.
void show_state(AutostartState& st, bool on) {
  // After a failed change this runs inside the handler of the same switch. Without the block,
  // setChecked would emit toggled again and start a second attempt to change the entry.
  st.toggle->blockSignals(true);
  st.toggle->setChecked(on);
  st.toggle->blockSignals(false);
  st.status->setText(status_text(on));
}

}  // namespace

// Returns a reference, so assigning to it replaces the default for every later call. The page
// calls the function afresh when it is built and on each toggle, and keeps no entry of its own in
// between.
std::function<platform::Autostart()>& autostart_source() {
  static std::function<platform::Autostart()> source = [] { return platform::Autostart::for_this_user(); };
  return source;
}

void _build_autostart_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<AutostartState>();
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(24, 20, 24, 20);
  col->setSpacing(12);
  col->addWidget(plain_label(QStringLiteral("当服务器的这台电脑，建议打开此项。"), page, _font(14, Weight::bold), C.ink));
  col->addWidget(wrap_label(QStringLiteral("当前%1会自动打开岚禾系统，内置数据库和接口一起起来。"
                                           "电脑未开机或未登录时，其它电脑仍无法连接。")
                                .arg(q(platform::session_start_words())),
                            page, _font(12), C.muted, 560));
  st.toggle = new QCheckBox(QStringLiteral("开机自动启动岚禾系统"), page);
  st.toggle->setObjectName("autostart_toggle");
  st.toggle->setFont(_font(14));
  st.status = plain_label(QString(), page, _font(13), C.ink2);
  st.status->setObjectName("autostart_status");
  // The switch gets its first state before toggled is connected, so building the page never writes
  // the start-up entry.
  show_state(st, autostart_source()().is_enabled());
  QObject::connect(st.toggle, &QCheckBox::toggled, &m, [mp = &m](bool on) { _on_autostart_toggle(*mp, on); });
  col->addWidget(st.toggle);
  col->addWidget(st.status);
  col->addStretch(1);
}

void _on_autostart_toggle(MainPage& m, bool on) {
  auto& st = m.state<AutostartState>();
  // The pointer is null until the page has been built.
  if (!st.toggle) return;
  platform::Autostart entry = autostart_source()();
  platform::AutostartResult r = entry.set_enabled(on);
  if (!r.ok) {
    // The click has already moved the switch, so after a failure both switch and label are set
    // from what the entry now reports, not simply to the opposite of the requested value.
    show_state(st, entry.is_enabled());
    m.services().show_error(&m, QStringLiteral("开机启动"), q(r.message));
    return;
  }
  show_state(st, on);
  m.services().show_info(&m, QStringLiteral("开机启动"), q(r.message));
}

}  // namespace velso::client::settings
