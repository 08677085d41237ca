// Message boxes recorded instead of shown, a set answer to questions and a
// fixed "now", for the client's page tests.
#pragma once
#include <stdexcept>
#include <vector>

#include <QDateTime>
#include <QString>

#include "client/ui/ui_services.hpp"

namespace velso::testing {

class RecordingUi : public client::UiServices {
 public:
  struct Box {
    QString kind, title, text;
    QWidget* parent = nullptr;  // the widget the box was opened over
  };
  std::vector<Box> boxes;
  bool answer = false;
  QDateTime fixed_now;  // invalid: the real time
  QString clipboard;
  bool clipboard_fails = false;
  QString file_to_open;              // what the open-file dialog answers ("": cancelled)
  std::vector<QString> file_dialogs;  // titles of the open-file dialogs asked
  std::vector<QString> opened;        // addresses given to the browser
  QString file_to_save;               // what the save-file dialog answers ("": cancelled)
  std::vector<QString> save_suggested;  // names the save-file dialogs proposed
  std::vector<QString> save_titles;     // titles of the save-file dialogs
  Answer three_way = Answer::cancel;  // the answer to yes/no/cancel boxes

  void show_info(QWidget* p, const QString& t, const QString& x) override { boxes.push_back({"info", t, x, p}); }
  void show_warning(QWidget* p, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x, p}); }
  void show_error(QWidget* p, const QString& t, const QString& x) override { boxes.push_back({"error", t, x, p}); }
  bool ask_yes_no(QWidget* p, const QString& t, const QString& x) override {
    boxes.push_back({"ask", t, x, p});
    return answer;
  }
  bool ask_no_default(QWidget* p, const QString& t, const QString& x) override {
    boxes.push_back({"ask_no_default", t, x, p});
    return answer;
  }
  void set_clipboard_text(const QString& text) override {
    if (clipboard_fails) throw std::runtime_error("剪贴板被占用");
    clipboard = text;
  }
  QString open_file_name(QWidget*, const QString& t, const QString&) override {
    file_dialogs.push_back(t);
    return file_to_open;
  }
  QString save_file_name(QWidget*, const QString& t, const QString& suggested, const QString&) override {
    save_titles.push_back(t);
    save_suggested.push_back(suggested);
    return file_to_save;
  }
  Answer ask_yes_no_cancel(QWidget* p, const QString& t, const QString& x) override {
    boxes.push_back({"ask3", t, x, p});
    return three_way;
  }
  bool url_fails = false;  // nothing opens the browser
  QString open_failure = QStringLiteral("本机没有可用于打开的程序（浏览器或文件关联）");
  QString open_target(const QString& url) override {
    opened.push_back(url);
    return url_fails ? open_failure : QString();
  }
  QDateTime now() const override { return fixed_now.isValid() ? fixed_now : QDateTime::currentDateTime(); }

  bool has(const QString& title, const QString& text) const {
    for (const auto& b : boxes)
      if (b.title == title && b.text == text) return true;
    return false;
  }
  QString last_text() const { return boxes.empty() ? QString() : boxes.back().text; }

  // The box of that title, null when none was shown.
  const Box* find(const QString& title) const {
    for (const auto& b : boxes)
      if (b.title == title) return &b;
    return nullptr;
  }
};

}  // namespace velso::testing
