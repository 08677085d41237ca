// The steps the life-event dialogs share: labelled entries found by their
// object name, a note line, the failure box and the synchronous call.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "client/core/json.hpp"
#include "client/ui/dialog_kit.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace velso::client {

class MainPage;

namespace lifeops {

// An entry of the toolkit named "entry_{key}".
QLineEdit* add_entry(QWidget* box, const QString& label, const char* key, int width = 400);
// A line of text (size px) in the field area.
QLabel* add_note(QWidget* box, const QString& text, int size, const std::string& colour);
// The caption and the editable relation box ("relation"): an empty choice,
// then the head relations; preset empty.
QComboBox* add_relation_box(QWidget* box, const QString& caption, int width = 400);
// "YYYY-MM-DD" of the services' today.
QString today_text(MainPage& m);

// The three entries of a death, the date preset to today.
struct DeathEntries {
  QLineEdit* date = nullptr;
  QLineEdit* cause = nullptr;
  QLineEdit* remark = nullptr;
};
DeathEntries add_death_entries(MainPage& m, QWidget* box);

// "失败" with the text over the window.
void fail(MainPage& m, QWidget* win, const std::string& text);
// Runs call on the UI thread; a failure shows "失败" with the mapped text
// over the window and gives none.
std::optional<json> call_or_fail(MainPage& m, QWidget* win, const std::function<json()>& call);
// The death's body; none once "请填写去世日期" was shown for an empty date.
std::optional<json> death_body_or_fail(MainPage& m, QWidget* win, const DeathEntries& e);

}  // namespace lifeops
}  // namespace velso::client
