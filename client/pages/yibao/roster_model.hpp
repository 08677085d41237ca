// The roster as a table model: the rows of the roster (or a chosen subset)
// under a list of columns; the user role holds each row's resident id.
#pragma once
#include <string>
#include <vector>

#include <QAbstractTableModel>

#include "client/pages/yibao/yibao_rules.hpp"

namespace velso::client::yibao_check {

struct Column {
  const char* key;
  const char* heading;
  int width;
  bool stretch = false;
};

class RosterModel final : public QAbstractTableModel {
 public:
  RosterModel(const Roster& roster, std::vector<Column> columns, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  const std::vector<Column>& columns() const { return columns_; }
  // Shows every row of the roster, or only those at the given places.
  void show_all();
  void show_only(std::vector<size_t> places);
  // The resident id of a model row.
  std::string id_at(int row) const;
  // The model row of a resident id, -1 when not shown.
  int row_of(const std::string& id) const;
  const RosterRow* row_at(int row) const;

 private:
  const Roster& roster_;
  std::vector<Column> columns_;
  bool subset_ = false;
  std::vector<size_t> places_;
};

}  // namespace velso::client::yibao_check
