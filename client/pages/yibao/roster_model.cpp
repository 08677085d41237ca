/*
 * Presents the roster to a view without copying it. The model keeps a reference to the roster,
 * which must outlive it, and reads values whenever the view asks. With a subset, places_ maps
 * model rows to roster places; otherwise the two are equal. Changes to the roster are not noticed,
 * so show_all or show_only must follow them.
 */
#include "client/pages/yibao/roster_model.hpp"

namespace velso::client::yibao_check {

RosterModel::RosterModel(const Roster& roster, std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), roster_(roster), columns_(std::move(columns)) {}

int RosterModel::rowCount(const QModelIndex& parent) const {
  // The table is flat, so a valid parent has no children.
  if (parent.isValid()) return 0;
  return int(subset_ ? places_.size() : roster_.size());
}

int RosterModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

const RosterRow* RosterModel::row_at(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  // With places_ {2, 5}, model row 1 is roster row 5. A place past the roster's end yields null
  // below.
  const size_t at = subset_ ? places_[size_t(row)] : size_t(row);
  return at < roster_.size() ? &roster_.rows()[at] : nullptr;
}

QVariant RosterModel::data(const QModelIndex& index, int role) const {
  const RosterRow* r = row_at(index.row());
  if (!r || index.column() < 0 || index.column() >= int(columns_.size())) return {};
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
    return QString::fromStdString(r->value(columns_[size_t(index.column())].key));
  if (role == Qt::UserRole) return QString::fromStdString(r->id);
  return {};
}

QVariant RosterModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= int(columns_.size()))
    return {};
  return QString::fromUtf8(columns_[size_t(section)].heading);
}

void RosterModel::show_all() {
  // The reset makes attached views drop their selection and current row.
  beginResetModel();
  subset_ = false;
  places_.clear();
  endResetModel();
}

void RosterModel::show_only(std::vector<size_t> places) {
  beginResetModel();
  subset_ = true;
  places_ = std::move(places);
  endResetModel();
}

std::string RosterModel::id_at(int row) const {
  const RosterRow* r = row_at(row);
  return r ? r->id : std::string();
}

int RosterModel::row_of(const std::string& id) const {
  // Scans the shown rows, so a resident outside the subset gives -1.
  for (int i = 0; i < rowCount(); ++i)
    if (const RosterRow* r = row_at(i); r && r->id == id) return i;
  return -1;
}

}  // namespace velso::client::yibao_check
