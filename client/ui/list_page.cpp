// The generic list page.
#include "client/ui/list_page.hpp"

#include <stdexcept>

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

// All three roles live in column 0 of a table row: the record id as text, the gap tag, and the
// index of the record in items_. Code that reads them from another column gets an empty value.
constexpr int kIdRole = Qt::UserRole;
constexpr int kTagRole = Qt::UserRole + 1;
constexpr int kItemRole = Qt::UserRole + 2;

// Lists whose failure may simply mean an empty or not yet served register.
bool soft_failure_kind(std::string_view kind) {
  // Consulted by on_failure, which shows an information box instead of an error box for these
  // kinds.
  for (std::string_view k : {"only_children", "two_daughter_households", "unsupported_children", "shidu_elderly",
                             "shinen_elderly", "dibao_households", "tekun_households", "disabled_persons"})
    if (k == kind) return true;
  return false;
}

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Selects value, appending it first when the box does not offer it, so a filter set by the program
// is not lost to a missing choice. Selecting this way does not emit activated, so it starts no
// load.
void choose(QComboBox* box, const QString& value) {
  int i = box->findText(value);
  if (i < 0) {
    box->addItem(value);
    i = box->count() - 1;
  }
  box->setCurrentIndex(i);
}

// What a load's worker hands back.
struct LoadResult {
  // The rows below refer to these items by index, so both are handed over together and must come
  // from the same reply.
  json items;
  long long total = 0;
  std::vector<ListRow> rows;
  std::string note;  // offline_note of the reply
};

}  // namespace

// A kind needs a tab definition and must not be one of the five named here; an unknown kind gives
// false.
bool is_list_kind(const std::string& kind) {
  if (!find_tab_def(kind)) return false;
  for (std::string_view own : {"party_members", "committee_members", "stationed_cadres", "finance_team", "grid_workers"})
    if (kind == own) return false;
  return true;
}

// build() needs layout_, and update_writer_buttons() needs the buttons that build() makes, so the
// order here matters. An unknown kind throws before def_ is dereferenced.
ListPage::ListPage(const std::string& kind, Api& api, UiServices& ui, QWidget* parent)
    : QWidget(parent), kind_(kind), def_(find_tab_def(kind)), api_(api), ui_(ui), items_(std::make_unique<json>(json::array())) {
  if (!def_) throw std::invalid_argument("no list definition for kind " + kind);
  layout_ = list_layout(*def_);
  setObjectName(QStringLiteral("list_%1").arg(qs(kind_)));
  build();
  update_writer_buttons();
  bool has_group = filters_.count("group") > 0;
  // Runs later from the event loop, so an override of the virtual refresh in a derived page is
  // reached, which a direct call from this constructor would not do. With this as the context
  // object, the timer dies with the page.
  if (has_group) QTimer::singleShot(200, this, [this] { _refresh_group_filter_options(); });
}

// Defined here, where the full json header is included, because destroying the unique_ptr needs
// the complete type.
ListPage::~ListPage() = default;

// Creates the button and files it in buttons_ under its command. The map holds one button per
// command, and button() and update_writer_buttons() find buttons through it.
QPushButton* ListPage::make_button(const ButtonDef& b, int height) {
  auto* btn = new QPushButton(QString::fromStdString(b.text), this);
  btn->setFixedSize(b.width, height);
  btn->setFont(_font(13));
  btn->setCursor(Qt::PointingHandCursor);
  btn->setStyleSheet(tone_button_style(b.tone));
  btn->setProperty("velsoCommand", QString::fromStdString(b.command));
  // Read back by update_writer_buttons() to decide which buttons follow the write permission.
  btn->setProperty("velsoWritersOnly", b.writers_only);
  std::string cmd = b.command;
  connect(btn, &QPushButton::clicked, this, [this, cmd] { run_command(cmd); });
  buttons_[b.command] = btn;
  return btn;
}

void ListPage::build() {
  style_treeview(this);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 14, 16, 16);
  col->setSpacing(6);

  auto* bar = new QHBoxLayout();
  bar->setSpacing(6);
  q_ = new QLineEdit(this);
  q_->setObjectName(QStringLiteral("q_%1").arg(qs(kind_)));
  q_->setFixedSize(200, 36);
  q_->setPlaceholderText(QStringLiteral("搜索关键字"));
  q_->setStyleSheet(QStringLiteral("QLineEdit { background: #FFFFFF; border-radius: 10px; }"));
  bar->addWidget(q_);
  bar->addWidget(make_button({"查询", std::string(CMD_QUERY), 70, Tone::accent, false}, 36));
  connect(q_, &QLineEdit::returnPressed, this, [this] { run_command(std::string(CMD_QUERY)); });
  // Kinds without paging leave both labels null, which is why finish_fill() and on_failure() test
  // them before use.
  if (layout_.paged) {
    bar->addWidget(make_button({"上一页", std::string(CMD_PREV), 70, Tone::paging, false}, 36));
    bar->addWidget(make_button({"下一页", std::string(CMD_NEXT), 70, Tone::paging, false}, 36));
    page_lbl_ = new QLabel(this);
    page_lbl_->setObjectName(QStringLiteral("page_lbl_%1").arg(qs(kind_)));
    page_lbl_->setFont(_font(12));
    page_lbl_->setStyleSheet(QStringLiteral("color: %1;").arg(css(C.muted)));
    bar->addWidget(page_lbl_);
    source_lbl_ = new QLabel(this);
    source_lbl_->setObjectName(QStringLiteral("source_lbl_%1").arg(qs(kind_)));
    source_lbl_->setFont(_font(12, Weight::bold));
    source_lbl_->setStyleSheet(QStringLiteral("color: %1;").arg(css(C.danger)));
    source_lbl_->hide();
    bar->addWidget(source_lbl_);
  }
  for (const auto& b : layout_.left) bar->addWidget(make_button(b, 36));
  // The filters a counter's jump stores have no widget of their own: a chip
  // beside the filters shows each group and clears it.
  QHBoxLayout* chip_row = bar;
  // chip_row is captured by reference: when the page has a filter bar, chip_row is pointed at that
  // bar before the call, and the chips land there instead of in the toolbar.
  auto add_chips = [this, &chip_row] {
    for (const char* group : {"age", "death"}) {
      auto* chip = new QPushButton(this);
      chip->setObjectName(QStringLiteral("stored_chip_%1_%2").arg(qs(kind_), QString::fromLatin1(group)));
      chip->setFixedHeight(32);
      chip->setFont(_font(12));
      chip->setCursor(Qt::PointingHandCursor);
      chip->setToolTip(QStringLiteral("点击清除此筛选"));
      chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %2;"
                                         " border-radius: 8px; padding: 0 10px; }")
                              .arg(css(C.accent_soft), css(C.accent)));
      chip->hide();
      const std::string g = group;
      connect(chip, &QPushButton::clicked, this, [this, g] {
        static constexpr const char* kAge[] = {"age_min", "age_max"};
        static constexpr const char* kDeath[] = {"death_from", "death_to"};
        // Both arrays have the same type and length, so the conditional yields an array the loop
        // can walk; with differing lengths this would not compile. The bounds must be erased
        // before the two calls below, which read stored_.
        for (const char* key : g == "age" ? kAge : kDeath) stored_.erase(key);
        show_stored_filters();
        load(std::nullopt, 1);
      });
      stored_chips_[g] = chip;
      chip_row->addWidget(chip);
    }
  };
  if (layout_.filters.empty()) add_chips();
  bar->addStretch(1);
  col->addLayout(bar);
  // The record actions get a row of their own, so that fixed-width buttons never
  // overlap at the window's minimum width.
  if (!layout_.right.empty()) {
    auto* actions = new QHBoxLayout();
    actions->setSpacing(6);
    // Walks the list backwards: entries A, B, C of layout_.right appear as C, B, A from left to
    // right.
    for (auto it = layout_.right.rbegin(); it != layout_.right.rend(); ++it) actions->addWidget(make_button(*it, 36));
    actions->addStretch(1);
    col->addLayout(actions);
  }

  if (!layout_.filters.empty()) {
    auto* fbar = new QHBoxLayout();
    fbar->setSpacing(6);
    for (const auto& f : layout_.filters) {
      QWidget* w = nullptr;
      // A filter without choices becomes a text entry. Typing in it does not reload the list; its
      // text is picked up by the next load.
      if (f.choices.empty()) {
        auto* e = new QLineEdit(this);
        e->setPlaceholderText(QString::fromStdString(f.placeholder));
        w = e;
      } else {
        auto* box = new QComboBox(this);
        for (const auto& c : f.choices) box->addItem(QString::fromStdString(c));
        box->setStyleSheet(choice_box_style());
        // A choice reloads the list from its first page, as 查询 does.
        connect(box, &QComboBox::activated, this, [this](int) { run_command(std::string(CMD_QUERY)); });
        w = box;
      }
      w->setObjectName(QStringLiteral("filter_%1_%2").arg(qs(kind_), QString::fromStdString(f.name)));
      w->setFixedSize(f.width, 32);
      filters_[f.name] = w;
      fbar->addWidget(w);
    }
    chip_row = fbar;
    add_chips();
    for (const auto& b : layout_.filter_buttons) fbar->addWidget(make_button(b, 32));
    fbar->addStretch(1);
    col->addLayout(fbar);
  }

  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("tree_%1").arg(qs(kind_)));
  QStringList headings;
  for (auto key : def_->columns) headings << qs(column_heading(*def_, key));
  tree_->setColumnCount(int(headings.size()));
  tree_->setHeaderLabels(headings);
  // Column widths are managed by fit_columns_to_view() below, so the header must not stretch the
  // last column by itself.
  tree_->header()->setStretchLastSection(false);
  tree_->header()->setMinimumSectionSize(kMinColumnWidth);
  tree_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  tree_->setSelectionMode(layout_.multi_select ? QAbstractItemView::ExtendedSelection
                                               : QAbstractItemView::SingleSelection);
  tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  use_treeview_style(tree_);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) { on_double_click(item); });
  col->addWidget(tree_, 1);
  // One entry per column in heading order; the last column is flagged to column_stretches() by i +
  // 1 == size.
  std::vector<ColumnFit> fits;
  for (size_t i = 0; i < def_->columns.size(); ++i)
    fits.push_back(
        {column_width(def_->columns[i]), column_stretches(kind_, def_->columns[i], i + 1 == def_->columns.size()), 0});
  fit_columns_to_view(tree_, std::move(fits));

  if (!layout_.footer.empty()) {
    auto* note = new QLabel(QString::fromStdString(layout_.footer), this);
    note->setFont(_font(11));
    note->setStyleSheet(QStringLiteral("color: %1;").arg(css(C.muted)));
    note->setWordWrap(true);
    col->addWidget(note);
  }
}

void ListPage::set_can_write(bool can_write) {
  can_write_ = can_write;
  update_writer_buttons();
}

// Touches only the buttons marked for writers; the others keep their visibility.
void ListPage::update_writer_buttons() {
  for (auto& [cmd, btn] : buttons_)
    if (btn->property("velsoWritersOnly").toBool()) btn->setVisible(can_write_);
}

QWidget* ListPage::filter_widget(const std::string& name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : it->second;
}

QPushButton* ListPage::stored_filter_chip(const std::string& group) const {
  auto it = stored_chips_.find(group);
  return it == stored_chips_.end() ? nullptr : it->second;
}

// Hides every chip first, so a group whose values were just dropped disappears, then shows the
// groups that still have words. Call it after each change to stored_, or the chips show outdated
// filters.
void ListPage::show_stored_filters() {
  for (auto& [group, chip] : stored_chips_) chip->hide();
  for (const auto& [group, words] : stored_filter_words(stored_))
    if (QPushButton* chip = stored_filter_chip(group)) {
      chip->setText(QString::fromStdString(words) + QStringLiteral("  ✕"));
      // The minimum width follows the new text, so the layout cannot squeeze the chip and cut its
      // words.
      chip->setMinimumWidth(chip->sizeHint().width());
      chip->show();
    }
}

QPushButton* ListPage::button(const std::string& command) const {
  auto it = buttons_.find(command);
  return it == buttons_.end() ? nullptr : it->second;
}

const json& ListPage::last_items() const { return *items_; }

// Querying and paging are handled here; any other name leaves through the command signal for the
// page's owner to act on.
void ListPage::run_command(const std::string& name) {
  if (name == CMD_QUERY) return load(std::nullopt, 1);
  if (name == CMD_PREV) return _list_page(-1);
  if (name == CMD_NEXT) return _list_page(+1);
  emit command(QString::fromStdString(name));
}

// Gap rows and rows whose id is not a number do nothing. The id's meaning depends on the kind, so
// the layout's double_click name picks which signal carries it.
void ListPage::on_double_click(QTreeWidgetItem* item) {
  if (!item || item->data(0, kTagRole).toString() == QLatin1String(GAP_TAG)) return;
  bool ok = false;
  long long id = item->data(0, kIdRole).toString().toLongLong(&ok);
  if (!ok) return;
  const std::string& c = layout_.double_click;
  if (c == "open_selected_resident_card") emit open_person(id);
  else if (c == "open_selected_dossier") emit open_household(id);
  else if (c == "open_group_households") emit open_group(id);
}

// Collects what the widgets show. A drop-down gives its visible text, not its index, so rewording
// a choice also changes what filter_params() receives.
std::map<std::string, std::string> ListPage::filter_values() const {
  std::map<std::string, std::string> v;
  for (const auto& [name, w] : filters_) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) v[name] = e->text().toStdString();
    else if (auto* box = qobject_cast<QComboBox*>(w)) v[name] = box->currentText().toStdString();
  }
  return v;
}

// Reads page_, the widgets and stored_ at the moment of the call, so changes to them must come
// first.
Params ListPage::_filter_params() const {
  FilterState s;
  s.page = page_;
  s.q = q_->text().toStdString();
  s.values = filter_values();
  s.stored = stored_;
  return filter_params(s);
}

// Without a known total, step_page() gets no upper bound to hold the page to.
void ListPage::_list_page(int delta) {
  page_ = step_page(page_, delta, total_known_ ? std::optional<long long>(total_) : std::nullopt);
  load(std::nullopt, page_);
}

void ListPage::load() { load(std::nullopt, std::nullopt); }

// Fetches and builds the rows in a worker, then fills the table in batches on the page's side:
// load, fill_batch, finish_fill, or on_failure. It returns before the rows arrive; wait for
// loaded() before reading them.
void ListPage::load(const std::optional<std::string>& q, std::optional<int> page) {
  if (!tree_) return;
  // A reload at the same filters and page (after a write, or the page shown
  // again) keeps the columns as the clerk sees them; 查询 and paging fit them anew.
  hold_column_widths(tree_, !q && !page && total_known_);
  // Must precede _filter_params(), which reads page_. A page below 1 is ignored and the stored one
  // stays.
  if (page && *page >= 1) page_ = *page;
  Params params = _filter_params();
  // Replaces the search text in this request alone; the search box keeps its own, which the next
  // load without q uses again.
  if (q)
    for (auto& [k, v] : params)
      if (k == "q") v = *q;
  // Each load takes a new number, which retires both an earlier reply still under way and an
  // earlier fill still running. If load 5 is filling when load 6 starts, the pending fill_batch(5,
  // ...) sees 6 and returns.
  const unsigned gen = ++fill_gen_;
  std::vector<std::string_view> columns(def_->columns.begin(), def_->columns.end());
  std::string path = "/api/" + kind_;
  Api* api = &api_;
  std::string kind = kind_;
  run_in_worker(
      this,
      [api, path, params, kind, columns] {
        LoadResult r;
        json reply = api->get(path, params);
        r.total = reply_total(reply);
        r.note = offline_note(reply);
        // A reply without an items array thus counts as an empty list, not as a failure.
        r.items = json::array();
        if (reply.is_object())
          if (auto it = reply.find("items"); it != reply.end() && it->is_array()) r.items = std::move(*it);
        r.rows = build_rows(kind, columns, r.items);
        return r;
      },
      [this, gen, filtered = has_server_filters(params)](Outcome<LoadResult> out) {
        // A newer load has started since, so this reply must change neither the table nor the
        // totals.
        if (gen != fill_gen_) return;
        if (!out.ok()) return on_failure(out.error, out.network, filtered);
        LoadResult& r = *out.value;
        // The old rows hold indexes into items_, so they go before the items are replaced.
        tree_->clear();
        *items_ = std::move(r.items);
        total_ = r.total;
        // From now on paging is bounded by total_, and a plain load() keeps the column widths.
        total_known_ = true;
        rows_ = std::move(r.rows);
        note_ = std::move(r.note);
        fill_batch(gen, 0);
      },
      &gate_);
}

// Adds the rows from index from up to at most kFillBatch more, then schedules the next batch or
// ends the fill. With no rows, end is 0, the test 0 < 0 fails and finish_fill() still runs, so
// loaded() is emitted for an empty list too.
void ListPage::fill_batch(unsigned gen, size_t from) {
  if (gen != fill_gen_) return;
  const size_t end = std::min(rows_.size(), from + kFillBatch);
  QList<QTreeWidgetItem*> batch;
  batch.reserve(qsizetype(end - from));
  const QColor gap_colour = qcolor(C.bg);
  for (size_t i = from; i < end; ++i) {
    const ListRow& row = rows_[i];
    auto* item = new QTreeWidgetItem();
    for (size_t c = 0; c < row.cells.size(); ++c) item->setText(int(c), QString::fromStdString(row.cells[c]));
    item->setData(0, kIdRole, QString::fromStdString(row.id));
    item->setData(0, kItemRole, row.item);
    if (row.gap) {
      item->setData(0, kTagRole, QString::fromLatin1(GAP_TAG));
      // Enabled but not selectable, so a click does not select a gap row.
      item->setFlags(Qt::ItemIsEnabled);
      for (int c = 0; c < int(row.cells.size()); ++c) {
        // Text and background share one colour, which makes any cell text of a gap row invisible.
        item->setBackground(c, gap_colour);
        item->setForeground(c, gap_colour);
      }
    }
    batch.push_back(item);
  }
  // The table takes ownership of the items here; adding them in one call avoids an insertion per
  // row.
  tree_->addTopLevelItems(batch);
  // The short timer returns to the event loop between batches, so the window stays responsive
  // during a long fill. The gen passed along lets a newer load stop the chain.
  if (end < rows_.size())
    QTimer::singleShot(1, this, [this, gen, end] { fill_batch(gen, end); });
  else
    finish_fill(gen);
}

void ListPage::finish_fill(unsigned gen) {
  if (gen != fill_gen_) return;
  // Lifts the hold that load() may have set on the columns.
  hold_column_widths(tree_, false);
  if (page_lbl_) page_lbl_->setText(QString::fromStdString(page_label_text(total_, page_)));
  if (source_lbl_) {
    source_lbl_->setText(QString::fromStdString(note_));
    // Clears the hint that an earlier offline failure may have left on this label.
    source_lbl_->setToolTip({});
    source_lbl_->setVisible(!note_.empty());
  }
  emit loaded();
}

// Empties the table and its data, then reports the failure. page_ is left alone, so a later load()
// asks for the same page again. loaded() is emitted on every path, so listeners are not left
// waiting.
void ListPage::on_failure(const std::string& error, bool network, bool filtered) {
  tree_->clear();
  hold_column_widths(tree_, false);
  rows_.clear();
  *items_ = json::array();
  total_ = 0;
  total_known_ = true;
  if (page_lbl_) page_lbl_->setText(QString::fromUtf8(FAILED_PAGE_LABEL));
  if (source_lbl_) source_lbl_->hide();
  // Kinds without paging have no such label, so their network failures go on to the boxes below.
  if (network && source_lbl_) {
    // Offline: a quiet line by the page label instead of a box at every load.
    source_lbl_->setText(QString::fromStdString(offline_failure_note(filtered)));
    source_lbl_->setToolTip(QString::fromUtf8(OFFLINE_FAILURE_HINT));
    source_lbl_->show();
    emit loaded();
    return;
  }
  QString msg = QString::fromStdString(Api::_zh_err(error));
  if (soft_failure_kind(kind_)) {
    QString title = qs(def_->title);
    ui_.show_info(this, title,
                  QStringLiteral("「%1」暂时无法加载。\n%2\n\n若列表本应为空，可忽略；若持续失败请更新服务器端。")
                      .arg(title, msg));
  } else {
    ui_.show_error(this, QStringLiteral("错误"), msg);
  }
  emit loaded();
}

// Does nothing for kinds without a group drop-down. The choices are fetched in a worker and the
// box is looked up again when the reply comes; on failure the old choices stay.
void ListPage::_refresh_group_filter_options() {
  auto* box = qobject_cast<QComboBox*>(filter_widget("group"));
  if (!box) return;
  Api* api = &api_;
  run_in_worker(
      this, [api] { return api->get("/api/groups/options"); },
      [this](Outcome<json> out) {
        auto* box = qobject_cast<QComboBox*>(filter_widget("group"));
        if (!out.ok() || !box) return;
        // These two lead the list in this order: index 0 is the fallback below and what
        // clear_filters() returns to.
        QStringList choices{QStringLiteral("全部小组"), QStringLiteral("未分组")};
        const json& reply = *out.value;
        if (reply.is_object())
          if (auto it = reply.find("items"); it != reply.end() && it->is_array())
            for (const auto& g : *it)
              choices << QString::fromStdString(cell_text(g, "id") + " · " + cell_text(g, "name"));
        // The choice is remembered by its text, for example "3 · 东组". If that group was renamed or
        // deleted, findText() gives -1 and the box falls back to index 0.
        QString current = box->currentText();
        // Keeps the box silent while it is emptied and refilled, so nothing connected to it reacts
        // to the passing states.
        QSignalBlocker block(box);
        box->clear();
        box->addItems(choices);
        int i = box->findText(current);
        box->setCurrentIndex(i < 0 ? 0 : i);
      },
      &groups_gate_);
}

// Does not load; the caller does that afterwards. The group box keeps its choices and only goes
// back to the first.
void ListPage::clear_filters() {
  for (auto& [name, w] : filters_) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->clear();
    else if (auto* box = qobject_cast<QComboBox*>(w)) box->setCurrentIndex(0);
  }
  q_->clear();
  stored_.clear();
  show_stored_filters();
  page_ = 1;
}

// Filters not named in f keep their present values, apart from the stored bounds of residents, so
// call clear_filters() first for a fresh start. An empty value counts as not given.
void ListPage::set_filters(const std::map<std::string, std::string>& f) {
  auto given = [&](const char* key) -> const std::string* {
    auto it = f.find(key);
    return it == f.end() || it->second.empty() ? nullptr : &it->second;
  };
  // Bounds from an earlier jump would otherwise go on narrowing the list when the new one names
  // none.
  if (kind_ == "residents")
    for (const char* key : {"age_min", "age_max", "death_from", "death_to"}) stored_.erase(key);
  for (const char* key : {"flag", "life_status", "special"})
    if (auto* v = given(key))
      if (auto* box = qobject_cast<QComboBox*>(filter_widget(key))) choose(box, QString::fromStdString(*v));
  // A gender other than the three known ones shows everybody instead of being added as a new
  // choice.
  if (auto* v = given("gender"))
    if (auto* box = qobject_cast<QComboBox*>(filter_widget("gender")))
      choose(box, (*v == "男" || *v == "女" || *v == "未知") ? QString::fromStdString(*v) : QStringLiteral("全部性别"));
  for (const char* key : {"age_min", "age_max"})
    if (auto* v = given(key)) {
      std::string t = text::strip(*v);
      try {
        size_t used = 0;
        long long n = std::stoll(t, &used);
        // The whole text must be a number: "065" is stored as "65", while "65岁" stops after two
        // characters and is dropped. Empty or overflowing text makes stoll throw and is dropped as
        // well.
        if (used == t.size()) stored_[key] = std::to_string(n);
      } catch (const std::exception&) {
        // not a whole number: the bound is left out
      }
    }
  // Kept as given, with no check of the date's form.
  for (const char* key : {"death_from", "death_to"})
    if (auto* v = given(key)) stored_[key] = *v;
  // A status outside these three leaves the box unchanged.
  if (kind_ == "veterans")
    if (auto* v = given("service_status"); v && (*v == "退役军人" || *v == "现役军人" || *v == "优抚对象"))
      if (auto* box = qobject_cast<QComboBox*>(filter_widget("service_status")))
        choose(box, QString::fromStdString(*v));
  show_stored_filters();
}

// Walks the table from top to bottom, so the ids come in display order, not in the order of
// clicking. Rows without a numeric id are left out.
std::vector<long long> ListPage::selected_ids() const {
  std::vector<long long> ids;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    auto* item = tree_->topLevelItem(i);
    if (!item->isSelected() || item->data(0, kTagRole).toString() == QLatin1String(GAP_TAG)) continue;
    bool ok = false;
    long long id = item->data(0, kIdRole).toString().toLongLong(&ok);
    if (ok) ids.push_back(id);
  }
  return ids;
}

// Searches only rows already in the table; during a batched fill a later row is not found yet, so
// call it after loaded().
bool ListPage::select_id(long long id) {
  const QString key = QString::number(id);
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    auto* item = tree_->topLevelItem(i);
    if (item->data(0, kIdRole).toString() != key || item->data(0, kTagRole).toString() == QLatin1String(GAP_TAG))
      continue;
    // Clears first, since a table with multiple selection could otherwise keep the earlier rows
    // selected.
    tree_->clearSelection();
    tree_->setCurrentItem(item);
    item->setSelected(true);
    tree_->scrollToItem(item);
    return true;
  }
  return false;
}

std::vector<json> ListPage::selected_items() const {
  std::vector<json> out;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    auto* item = tree_->topLevelItem(i);
    if (!item->isSelected()) continue;
    int idx = item->data(0, kItemRole).toInt();
    // The index is checked against items_, so a row that points at no item is skipped. The items
    // are copied out and stay valid after the next load.
    if (idx >= 0 && size_t(idx) < items_->size()) out.push_back((*items_)[size_t(idx)]);
  }
  return out;
}

}  // namespace velso::client
