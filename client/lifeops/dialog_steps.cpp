// The life-event dialogs' shared steps (see dialog_steps.hpp).
#include "client/lifeops/dialog_steps.hpp"

#include <exception>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "util/text.hpp"
#include "client/core/tab_defs.hpp"
#include "client/lifeops/lifeops_rules.hpp"
#include "client/forms/form_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client::lifeops {

// Builds the entries, notes and relation box of the life-event dialogs, and runs their checks and
// requests. add_entry lends _entry a temporary store and takes the new line edit back out by its
// key, so the store need not outlive the call. A step that can fail shows the failure box itself
// and returns an empty optional; its caller only has to return, which leaves the dialog open.
QLineEdit* add_entry(QWidget* box, const QString& label, const char* key, int width) {
  EntryStore store;
  const QString k = QString::fromLatin1(key);
  _entry(box, label, store, k, width);
  QLineEdit* e = store[k];
  e->setObjectName(QStringLiteral("entry_") + k);
  return e;
}

QLabel* add_note(QWidget* box, const QString& text, int size, const std::string& colour) {
  QLabel* l = plain_label(text, box, _font(size), colour);
  l->setWordWrap(true);
  l->setContentsMargins(10, 8, 10, 0);
  forms::column(box)->addWidget(l);
  return l;
}

QComboBox* add_relation_box(QWidget* box, const QString& caption, int width) {
  forms::caption(box, caption);
  QStringList choices{QString()};
  for (auto w : HEAD_RELATION_OPTIONS) choices << q(w);
  QComboBox* rel = forms::choice_box(box, choices, width, true);
  rel->setObjectName("relation");
  // Index 0 is the empty choice put in front of the options, so an untouched box yields an empty
  // relation text.
  rel->setCurrentIndex(0);
  forms::add_field_widget(box, rel);
  return rel;
}

// Today comes from the services' clock, not straight from the system, so the preset follows
// whatever time the services report.
QString today_text(MainPage& m) { return m.services().now().date().toString(QStringLiteral("yyyy-MM-dd")); }

DeathEntries add_death_entries(MainPage& m, QWidget* box) {
  DeathEntries e;
  e.date = add_entry(box, QStringLiteral("去世日期*"), "death_date");
  e.date->setText(today_text(m));
  date_not_after_today(e.date);
  e.cause = add_entry(box, QStringLiteral("去世原因"), "death_cause");
  e.remark = add_entry(box, QStringLiteral("备注"), "death_remark");
  return e;
}

void fail(MainPage& m, QWidget* win, const std::string& text) {
  m.services().show_error(win, QStringLiteral("失败"), q(text));
}

std::optional<json> call_or_fail(MainPage& m, QWidget* win, const std::function<json()>& call) {
  try {
    // Whatever JSON the call returns counts as success, even a JSON null, because the optional
    // then holds a value. Only a std::exception leads to the failure box and an empty optional.
    return call();
  } catch (const std::exception& e) {
    fail(m, win, Api::_zh_err(e.what()));
    return std::nullopt;
  }
}

}  // namespace velso::client::lifeops

namespace velso::client::lifeops {

std::optional<json> death_body_or_fail(MainPage& m, QWidget* win, const DeathEntries& e) {
  // A date of blanks counts as empty. Only presence is tested here; the texts go on to death_body
  // as typed.
  if (text::strip(e.date->text().toStdString()).empty()) {
    fail(m, win, "请填写去世日期");
    return std::nullopt;
  }
  return death_body(e.date->text().toStdString(), e.cause->text().toStdString(), e.remark->text().toStdString());
}

}  // namespace velso::client::lifeops
