// The update-log page (kind update_log), the main page's update check with
// its dialog, and the download and start of a verified setup program.
#pragma once
#include <functional>
#include <string>

#include "client/core/json.hpp"
#include "client/ui/main_page.hpp"

class QLabel;
class QPushButton;
class QWidget;

namespace velso::client::update {

// What starts a verified setup program and what ends the client after it;
// tests replace both.
struct InstallSeams {
  std::function<void(const std::string& file)> start;  // throws std::runtime_error when it cannot start
  std::function<void(MainPage& m, int code)> quit;
};
InstallSeams& install_seams();

// The last update dialog's buttons by text, for whoever drives it.
struct UpdateDialogState {
  QWidget* window = nullptr;
  std::vector<QPushButton*> buttons;
  QWidget* progress = nullptr;  // the download's progress window while it runs
  QLabel* progress_text = nullptr;
  int downloads_finished = 0;
};

void install_update_pages(MainPageOps& ops);

void check_for_updates(MainPage& m, bool quiet);
void _show_update_dialog(MainPage& m, const json& result, bool quiet);
void _confirm_update_download(MainPage& m, const std::string& url, QWidget* parent);
// item: the preferred download (its url, and the sig and size it is checked against).
void _download_and_run_setup(MainPage& m, const json& item, QWidget* parent);
void _build_update_log_tab(MainPage& m, QWidget* page);

// The dialog's text box lines.
std::string update_dialog_text(const json& result);

}  // namespace velso::client::update
