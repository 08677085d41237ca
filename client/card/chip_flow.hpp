// The chips of a person card as a flow: left to right, wrapped onto the next
// line where the card is too narrow for the next chip whole, each line's
// spare width shared among its chips, so that a chip never shows its value
// cut (an ID number, a phone).
#pragma once
#include <QLayout>
#include <QList>

namespace velso::client::card {

class ChipFlow : public QLayout {
 public:
  explicit ChipFlow(int spacing);
  ~ChipFlow() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in rect (only measures unless apply); answers the height used.
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int gap_;
};

}  // namespace velso::client::card
