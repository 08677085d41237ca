// Keeps a table's columns fitted to its width: the widths of fit_columns,
// taken again whenever the table's viewport changes size or its rows
// change, with the widths its headings and first rows need.
#pragma once
#include <vector>

#include "client/core/list_layout.hpp"

class QTreeView;

namespace velso::client {

// `columns` gives each column's listed width and stretch flag (their need is
// measured); extra columns of the tree keep what they have. The view's
// model is set before.
void fit_columns_to_view(QTreeView* tree, std::vector<ColumnFit> columns);
// The same with the stretch rule of the shells: only the last column stretches.
void fit_columns_to_view(QTreeView* tree, const std::vector<int>& widths);

// A fitted table beside another keeps at least the width its columns need,
// up to up_to px, so that they show whole while the other takes what is left.
void keep_columns_whole(QTreeView* tree, int up_to);

// While held, a change of the rows leaves the widths as they are (a list
// reloaded in place after a write); a change of the view's size still fits.
void hold_column_widths(QTreeView* tree, bool held);

}  // namespace velso::client
