// A row of mutually exclusive choices drawn as one rounded bar.
#pragma once
#include <QFrame>
#include <QString>
#include <QStringList>
#include <vector>

class QPushButton;

namespace velso::client {

class SegmentedSwitch : public QFrame {
  Q_OBJECT
 public:
  SegmentedSwitch(const QStringList& choices, QWidget* parent = nullptr);
  QString value() const;
  // Selects the choice without emitting chosen.
  void set_value(const QString& choice);
  // Emits chosen as a click would.
  void click(const QString& choice);
  QPushButton* button(const QString& choice) const;

 signals:
  void chosen(const QString& choice);

 private:
  std::vector<QPushButton*> buttons_;
};

}  // namespace velso::client
