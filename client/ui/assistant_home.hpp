// The assistant menu's card home: a scrollable grid of feature cards that
// reflows to the page's width.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "client/core/nav_menus.hpp"

class QFrame;
class QLabel;
class QScrollArea;
class QTimer;

namespace velso::client {

class AssistantHome : public QWidget {
  Q_OBJECT
 public:
  using OpenKind = std::function<void(const std::string& kind)>;
  AssistantHome(const std::vector<FeatureCard>& cards, OpenKind open, QWidget* parent = nullptr);

  // Places the cards for the grid's current width; nothing when the flow is
  // unchanged or a reflow is running.
  void reflow();

  int columns() const { return flow_ ? flow_->columns : 0; }
  int card_width() const { return flow_ ? flow_->card_width : 0; }
  const std::vector<QFrame*>& cards() const { return card_frames_; }
  QWidget* grid() const { return grid_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct CardParts {
    QLabel* desc = nullptr;
  };
  QFrame* make_card(const FeatureCard& card);

  OpenKind open_;
  QScrollArea* scroll_ = nullptr;
  QWidget* grid_ = nullptr;
  QTimer* reflow_timer_ = nullptr;
  std::vector<QFrame*> card_frames_;
  std::vector<CardParts> parts_;
  std::optional<CardFlow> flow_;
  bool reflowing_ = false;
};

}  // namespace velso::client
