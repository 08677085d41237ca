// Keeps a table's columns filling its width: the widths of fit_columns,
// taken again whenever the table's viewport changes size or its rows
// change, with the widths the headings and the cells on screen need.
#pragma once
#include <vector>

#include "client/core/list_layout.hpp"

class QTreeWidget;

namespace velso::client {

// `columns` gives each column's initial width and stretch flag (their need
// is measured); extra columns of the tree keep what they have.
void fit_columns_to_view(QTreeWidget* tree, std::vector<ColumnFit> columns);
// The same with the stretch rule of the shells: only the last column stretches.
void fit_columns_to_view(QTreeWidget* tree, const std::vector<int>& widths);

}  // namespace velso::client
