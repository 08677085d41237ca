// The window that asks for the database password when the sealed
// single-machine database could not be opened at start.
#pragma once
#include <functional>
#include <string>

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace velso::client {

class UnlockDialog : public QDialog {
  Q_OBJECT
 public:
  // Opens the sealed database; throws with the text to show on failure.
  using Unlock = std::function<void(const std::string& password, bool remember)>;
  // A window of its own (no parent); unlock defaults to the storage layer's.
  explicit UnlockDialog(Unlock unlock = {});

  // The button and the Enter key: one unlock attempt.
  void submit();
  bool unlocked() const { return unlocked_; }

  QLineEdit* password = nullptr;
  QCheckBox* remember = nullptr;
  QPushButton* button = nullptr;

 private:
  Unlock unlock_;
  bool unlocked_ = false;
};

// Asks for the database password in its own window and nested event loop;
// true when the database was unlocked, false when the window was closed.
bool _prompt_db_unlock();

}  // namespace velso::client
