// Column fitting of the client's tables.
#include "client/ui/column_fit.hpp"

#include <algorithm>

#include <QEvent>
#include <QHeaderView>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>

namespace velso::client {

namespace {

constexpr int kMeasuredRows = 300;  // rows measured for their width
constexpr int kNeedCap = 420;       // no column asks for more than this
constexpr int kCellPadding = 6 * 2 + 8;
constexpr int kHeadingPadding = 10 * 2 + 8;
constexpr const char* kName = "velsoColumnFitter";

class ColumnFitter : public QObject {
 public:
  ColumnFitter(QTreeView* tree, std::vector<ColumnFit> columns)
      : QObject(tree), tree_(tree), columns_(std::move(columns)) {
    setObjectName(QString::fromLatin1(kName));
    tree->header()->setStretchLastSection(false);
    tree->header()->setMinimumSectionSize(kMinColumnWidth);
    tree->header()->setSectionResizeMode(QHeaderView::Interactive);
    viewport_ = tree->viewport();
    viewport_->installEventFilter(this);
    QAbstractItemModel* model = tree->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] { schedule(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { schedule(); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { schedule(); });
    connect(model, &QAbstractItemModel::dataChanged, this, [this] { schedule(); });
    connect(model, &QAbstractItemModel::headerDataChanged, this, [this] { schedule(); });
    fit(true);
  }

  // The view asks for its columns' whole width, up to that many px (0: no ask).
  void widen_up_to(int px) {
    widen_up_to_ = px;
    fit(true);
  }

  // While held the rows may change without the widths following them.
  void hold(bool held) { held_ = held; }

  bool eventFilter(QObject* watched, QEvent* e) override {
    // The type first: the viewport also reports events while the tree is being destroyed.
    if (e->type() == QEvent::Resize && watched == viewport_) fit(false);
    return QObject::eventFilter(watched, e);
  }

 private:
  void schedule() {
    if (pending_ || held_) return;
    pending_ = true;
    QPointer<ColumnFitter> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      self->pending_ = false;
      if (!self->held_) self->fit(true);
    });
  }

  int need_of(int col) const {
    // Without rows (before a load or a scan) a column keeps its listed width.
    const int listed = tree_->model()->rowCount() == 0 && size_t(col) < columns_.size() ? columns_[size_t(col)].width : 0;
    QFont bold = tree_->font();
    bold.setBold(true);
    const QFontMetrics heading(bold), cells(tree_->font());
    const QAbstractItemModel* model = tree_->model();
    int need = heading.horizontalAdvance(model->headerData(col, Qt::Horizontal).toString()) + kHeadingPadding;
    const int rows = std::min(model->rowCount(), kMeasuredRows);
    const int indent = col == 0 && tree_->rootIsDecorated() ? tree_->indentation() : 0;
    for (int r = 0; r < rows; ++r) {
      const QString t = model->index(r, col).data().toString();
      if (!t.isEmpty()) need = std::max(need, cells.horizontalAdvance(t) + kCellPadding + indent);
    }
    return std::max(std::min(need, kNeedCap), listed);
  }

  // measure: the content changed, so the needs are measured again.
  void fit(bool measure) {
    if (fitting_ || !tree_->model()) return;  // no model while the view changes it
    fitting_ = true;
    std::vector<ColumnFit> cols = columns_;
    cols.resize(std::min<size_t>(cols.size(), size_t(tree_->model()->columnCount())));
    if (measure || needs_.size() != cols.size()) {
      needs_.assign(cols.size(), 0);
      for (size_t i = 0; i < cols.size(); ++i) needs_[i] = need_of(int(i));
    }
    for (size_t i = 0; i < cols.size(); ++i) cols[i].need = needs_[i];
    if (widen_up_to_ > 0) {
      int whole = 2 * tree_->frameWidth();
      if (tree_->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
        whole += tree_->verticalScrollBar()->sizeHint().width();
      for (const ColumnFit& c : cols) whole += content_width(c);
      const int wanted = std::min(whole, widen_up_to_);
      if (tree_->minimumWidth() != wanted) tree_->setMinimumWidth(wanted);
    }
    const std::vector<int> widths = fit_columns(cols, tree_->viewport()->width());
    QHeaderView* h = tree_->header();
    for (size_t i = 0; i < widths.size(); ++i)
      if (h->sectionSize(int(i)) != widths[i]) h->resizeSection(int(i), widths[i]);
    fitting_ = false;
  }

  QTreeView* tree_;  // the parent: it outlives this
  QObject* viewport_ = nullptr;
  std::vector<ColumnFit> columns_;
  std::vector<int> needs_;
  int widen_up_to_ = 0;
  bool pending_ = false;
  bool fitting_ = false;
  bool held_ = false;
};

ColumnFitter* fitter_of(QTreeView* tree) {
  // The fitter is the tree's child of that name (a plain QObject to the meta-object system).
  QObject* f = tree ? tree->findChild<QObject*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly) : nullptr;
  return static_cast<ColumnFitter*>(f);
}

}  // namespace

void fit_columns_to_view(QTreeView* tree, std::vector<ColumnFit> columns) {
  if (!tree) return;
  for (QObject* old : tree->findChildren<QObject*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly)) delete old;
  new ColumnFitter(tree, std::move(columns));
}

void keep_columns_whole(QTreeView* tree, int up_to) {
  if (ColumnFitter* f = fitter_of(tree)) f->widen_up_to(up_to);
}

void hold_column_widths(QTreeView* tree, bool held) {
  if (ColumnFitter* f = fitter_of(tree)) f->hold(held);
}

void fit_columns_to_view(QTreeView* tree, const std::vector<int>& widths) {
  std::vector<ColumnFit> cols;
  for (size_t i = 0; i < widths.size(); ++i) cols.push_back({widths[i], i + 1 == widths.size(), 0});
  fit_columns_to_view(tree, std::move(cols));
}

}  // namespace velso::client
