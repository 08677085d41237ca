// The database unlock window.
#include "client/ui/unlock_dialog.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "storage/db_crypto.hpp"

namespace velso::client {


// Asks for the database password and tries it through unlock_, which is storage::unlock_database
// unless the caller passes another function. The button and the Enter key both lead to submit(),
// which either shows the failure's text and leaves the window open for another try, or sets
// unlocked_ and accepts the dialog. unlock_ has to report failure by throwing, since a plain
// return counts as success. _prompt_db_unlock runs the dialog and returns that flag, not the
// dialog's result code.
UnlockDialog::UnlockDialog(Unlock unlock) : QDialog(nullptr), unlock_(std::move(unlock)) {
  if (!unlock_) unlock_ = [](const std::string& pw, bool remember) { storage::unlock_database(pw, remember); };
  setWindowTitle(QStringLiteral("解锁数据库"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setFixedSize(420, 220);
  setObjectName("unlockDialog");
  // Rules by name: the error box shown over this window keeps the common look.
  setStyleSheet(QStringLiteral("QDialog#unlockDialog { background: %1; }"
                               "QLineEdit#unlockPassword { background: #FFFFFF; color: %2; border: 1px solid %3;"
                               " border-radius: 8px; padding: 0 10px; }"
                               "QLineEdit#unlockPassword:focus { border: 1px solid %4; }"
                               "QCheckBox#unlockRemember { color: %5; }"
                               "QPushButton#unlockButton { background: %4; color: #FFFFFF; border: none;"
                               " border-radius: 8px; }"
                               "QPushButton#unlockButton:hover { background: %6; }")
                    .arg(css(C.panel), css(C.ink), css(C.line), css(C.accent), css(C.ink2), css(C.accent_hover)));

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(28, 22, 28, 22);
  col->setSpacing(0);

  auto* heading = new QLabel(QStringLiteral("数据库已加密"), this);
  heading->setFont(_font(14, Weight::bold));
  heading->setStyleSheet(QStringLiteral("color: %1;").arg(css(C.ink)));
  col->addWidget(heading);
  col->addSpacing(6);
  auto* line = new QLabel(QStringLiteral("请输入库密码后继续（与登录密码可以不同）"), this);
  line->setFont(_font(12));
  line->setStyleSheet(QStringLiteral("color: #555555;"));
  col->addWidget(line);
  col->addSpacing(14);

  password = new QLineEdit(this);
  password->setObjectName("unlockPassword");
  auto* stars = star_password_style();
  // setStyle does not take ownership, so the field is made the parent and the style is deleted
  // with it.
  stars->setParent(password);
  password->setStyle(stars);
  password->setFont(_font(13));
  password->setEchoMode(QLineEdit::Password);
  // Room for 36 digits plus 22 px, the stylesheet's 10 px padding and 1 px border on both sides:
  // with digits 7 px wide, 7 * 36 + 22 = 274. The font has to be set first, as the width is
  // measured with it.
  password->setFixedSize(password->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 36 + 22, 36);
  col->addWidget(password, 0, Qt::AlignLeft);
  col->addSpacing(10);

  remember = new QCheckBox(QStringLiteral("记住本机（仅此电脑）"), this);
  remember->setObjectName("unlockRemember");
  remember->setFont(_font(12));
  remember->setChecked(true);
  col->addWidget(remember, 0, Qt::AlignLeft);
  col->addStretch(1);

  button = new QPushButton(QStringLiteral("解锁并启动"), this);
  button->setObjectName("unlockButton");
  button->setFont(_font(13, Weight::bold));
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedSize(button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 16 + 24, 36);
  // An auto-default button is clicked by Enter in a dialog; together with returnPressed, one key
  // press would then call submit() twice.
  button->setAutoDefault(false);
  col->addWidget(button, 0, Qt::AlignLeft);

  connect(button, &QPushButton::clicked, this, [this] { submit(); });
  connect(password, &QLineEdit::returnPressed, this, [this] { submit(); });
  password->setFocus(Qt::OtherFocusReason);
}

void UnlockDialog::submit() {
  // Once unlocked, a further click or Enter does not run unlock_ again.
  if (unlocked_) return;
  try {
    unlock_(password->text().toStdString(), remember->isChecked());
  } catch (const std::exception& e) {
    // Blocks until the error box is closed; only then is the text selected, so that the next
    // typing replaces it.
    ui().show_error(this, QStringLiteral("解锁失败"), QString::fromUtf8(e.what()));
    password->selectAll();
    password->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Set before accept(), so the flag already holds when exec() returns.
  unlocked_ = true;
  password->clear();
  accept();
}

bool _prompt_db_unlock() {
  UnlockDialog dialog;
  dialog.exec();
  // Stays false when the window was closed or left with Escape, whatever number of attempts failed
  // before.
  return dialog.unlocked();
}

}  // namespace velso::client
