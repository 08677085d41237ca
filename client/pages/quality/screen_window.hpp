// The analytics big screen: a maximised window above the others with six
// total cards that open their lists and four bar-list panels, read again
// every refresh interval while the window is open.
#pragma once
#include <array>
#include <vector>

#include <QWidget>

#include "client/core/json.hpp"
#include "client/pages/quality/quality_rules.hpp"

class QLabel;
class QTimer;
class QVBoxLayout;

namespace velso::client {
class MainPage;
}

namespace velso::client::quality {

class AnalyticsScreen : public QWidget {
  Q_OBJECT
 public:
  AnalyticsScreen(MainPage& m, int refresh_ms);

  // Reads GET /api/screen on a worker unless a read is under way; the
  // reply is painted only while the window is open.
  void refresh();
  // Paints a reply (cards, refresh label, panels).
  void paint(const json& screen);
  void paint_failure(const QString& text);

  QLabel* refresh_label() const { return refresh_lbl_; }
  QLabel* card_value(size_t i) const { return values_[i]; }
  QWidget* card(size_t i) const { return cards_[i]; }
  QTimer* timer() const { return timer_; }
  // The panels' bodies in order: ages, specials, trends, grid coverage.
  QWidget* panel(size_t i) const { return panels_[i]; }
  bool closed() const { return closed_; }
  int refreshes_painted() const { return painted_; }

 signals:
  void painted();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  QWidget* bar_panel(const QString& title, QVBoxLayout* column, QWidget*& body);
  void fill_bars(QWidget* body, const std::vector<Bar>& bars, const char* accent);
  void open_card(size_t i);

  MainPage& m_;
  QLabel* refresh_lbl_ = nullptr;
  QTimer* timer_ = nullptr;
  std::array<QLabel*, 6> values_{};
  std::array<QWidget*, 6> cards_{};
  std::array<QWidget*, 4> panels_{};
  bool closed_ = false;
  bool reading_ = false;  // a read is under way
  int painted_ = 0;
};

}  // namespace velso::client::quality
