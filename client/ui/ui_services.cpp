// The real UI services.
#include "client/ui/ui_services.hpp"

#include <stdexcept>

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace velso::client {

namespace {
std::unique_ptr<UiServices>& slot() {
  static std::unique_ptr<UiServices> s = std::make_unique<UiServices>();
  return s;
}
}  // namespace

UiServices& ui() { return *slot(); }
void set_ui(std::unique_ptr<UiServices> services) { slot() = std::move(services); }

namespace {
// A message box with the client's own Chinese button texts.
int message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text, bool yes_no,
                bool default_no = false) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
  if (yes_no) {
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    box.setDefaultButton(default_no ? no : yes);
    box.setEscapeButton(no);
  } else {
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  }
  box.exec();
  return box.buttonRole(box.clickedButton());
}
}  // namespace

void UiServices::show_info(QWidget* parent, const QString& title, const QString& text) {
  message_box(parent, QMessageBox::Information, title, text, false);
}
void UiServices::show_warning(QWidget* parent, const QString& title, const QString& text) {
  message_box(parent, QMessageBox::Warning, title, text, false);
}
void UiServices::show_error(QWidget* parent, const QString& title, const QString& text) {
  message_box(parent, QMessageBox::Critical, title, text, false);
}
bool UiServices::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return message_box(parent, QMessageBox::Question, title, text, true) == QMessageBox::YesRole;
}
bool UiServices::ask_no_default(QWidget* parent, const QString& title, const QString& text) {
  return message_box(parent, QMessageBox::Question, title, text, true, true) == QMessageBox::YesRole;
}
UiServices::Answer UiServices::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == yes) return Answer::yes;
  if (box.clickedButton() == no) return Answer::no;
  return Answer::cancel;
}
QString UiServices::open_file_name(QWidget* parent, const QString& title, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}
QString UiServices::save_file_name(QWidget* parent, const QString& title, const QString& suggested,
                                   const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, suggested, filter);
}
QString UiServices::existing_folder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title);
}
QString UiServices::existing_folder_from(QWidget* parent, const QString& title, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, title, start);
}
bool UiServices::open_url(const QString& url) {
  QUrl u = QUrl::fromUserInput(url);
  return u.isValid() && QDesktopServices::openUrl(u);
}
void UiServices::set_clipboard_text(const QString& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) throw std::runtime_error("clipboard unavailable");
  cb->setText(text);
}
QDateTime UiServices::now() const { return QDateTime::currentDateTime(); }

bool open_print_page(UiServices& services, QWidget* parent, const QString& path) {
  if (services.open_url(QUrl::fromLocalFile(path).toString())) return true;
  services.show_error(parent, QStringLiteral("打印失败"),
                      QStringLiteral("无法用浏览器打开打印页面：本机没有可用的默认浏览器。\n"
                                     "页面已保存在：\n%1\n可手动用浏览器打开后打印。")
                          .arg(path));
  return false;
}

}  // namespace velso::client
