// The real UI services.
#include "client/ui/ui_services.hpp"

#include <stdexcept>

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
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

void UiServices::show_info(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}
void UiServices::show_warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}
void UiServices::show_error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}
bool UiServices::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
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

}  // namespace velso::client
