// Message boxes, file dialogs, the browser, the clipboard and the clock,
// behind one replaceable object so that tests never wait on a modal box.
#pragma once
#include <memory>

#include <QDateTime>
#include <QString>

class QWidget;

namespace velso::client {

class UiServices {
 public:
  virtual ~UiServices() = default;
  virtual void show_info(QWidget* parent, const QString& title, const QString& text);
  virtual void show_warning(QWidget* parent, const QString& title, const QString& text);
  virtual void show_error(QWidget* parent, const QString& title, const QString& text);
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
  // The same with "否" as the default button, for questions whose yes cannot be undone.
  virtual bool ask_no_default(QWidget* parent, const QString& title, const QString& text);
  enum class Answer { yes, no, cancel };
  // Closing the box answers cancel.
  virtual Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text);
  // Empty when cancelled.
  virtual QString open_file_name(QWidget* parent, const QString& title, const QString& filter);
  virtual QString save_file_name(QWidget* parent, const QString& title, const QString& suggested,
                                 const QString& filter);
  virtual QString existing_folder(QWidget* parent, const QString& title);
  // The same, opening in the folder start (when it exists).
  virtual QString existing_folder_from(QWidget* parent, const QString& title, const QString& start);
  virtual bool open_url(const QString& url);
  // Throws std::runtime_error when the clipboard cannot be written.
  virtual void set_clipboard_text(const QString& text);
  virtual QDateTime now() const;
};

// Opens a printed page (an HTML file) in the browser; when nothing opens
// it, "打印失败" says why and where the page was left. False then.
bool open_print_page(UiServices& services, QWidget* parent, const QString& path);

UiServices& ui();
void set_ui(std::unique_ptr<UiServices> services);

}  // namespace velso::client
