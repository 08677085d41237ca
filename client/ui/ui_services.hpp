// Message boxes, file dialogs, the browser, the clipboard and the clock,
// behind one replaceable object so that tests never wait on a modal box.
// A box opens over its parent's window and stays above the windows of the
// program while it is open, with or without a window manager.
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
  // Opens an address or a file with the desktop's default program: "" when
  // it was taken, else why not in Chinese (the opener's own output goes to
  // the start log).
  virtual QString open_target(const QString& target);
  bool open_url(const QString& url) { return open_target(url).isEmpty(); }
  // Throws std::runtime_error when the clipboard cannot be written.
  virtual void set_clipboard_text(const QString& text);
  virtual QDateTime now() const;
};

// Opens an address (or a local file's path) with the default program; when
// nothing opens it, "打开失败" says why and shows the address or the path for
// the clerk to copy. False then.
bool open_or_warn(UiServices& services, QWidget* parent, const QString& target);
// The same for a printed page (an HTML file) in the browser.
bool open_print_page(UiServices& services, QWidget* parent, const QString& path);

// The services of one login: the same as the given ones until closed, then
// silent (no box, every question answered no, every file dialog cancelled),
// for the pages of a session that has ended while their answers arrive.
class SessionUi : public UiServices {
 public:
  explicit SessionUi(UiServices& inner) : inner_(inner) {}
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  void show_info(QWidget* parent, const QString& title, const QString& text) override;
  void show_warning(QWidget* parent, const QString& title, const QString& text) override;
  void show_error(QWidget* parent, const QString& title, const QString& text) override;
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
  bool ask_no_default(QWidget* parent, const QString& title, const QString& text) override;
  Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override;
  QString open_file_name(QWidget* parent, const QString& title, const QString& filter) override;
  QString save_file_name(QWidget* parent, const QString& title, const QString& suggested,
                         const QString& filter) override;
  QString existing_folder(QWidget* parent, const QString& title) override;
  QString existing_folder_from(QWidget* parent, const QString& title, const QString& start) override;
  QString open_target(const QString& target) override;
  void set_clipboard_text(const QString& text) override;
  QDateTime now() const override;

 private:
  UiServices& inner_;
  bool closed_ = false;
};

UiServices& ui();
void set_ui(std::unique_ptr<UiServices> services);

}  // namespace velso::client
