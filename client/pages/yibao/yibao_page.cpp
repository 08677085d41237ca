// The check page's layout, roster load and redraw, preferences, and the
// filter-and-export window (see yibao_page.hpp).
#include "client/pages/yibao/yibao_page.hpp"

#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <set>

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "api/xlsx/reader.hpp"
#include "api/xlsx/writer.hpp"
#include "client/core/win7_mode.hpp"
#include "client/forms/form_kit.hpp"
#include "client/pages/yibao/api_store.hpp"
#include "client/pages/yibao/embed_client.hpp"
#include "client/pages/record_table.hpp"
#include "client/pages/yibao/roster_model.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "platform/private_temp.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::client::yibao_check {

namespace {

// Also used to work out whether more pages remain, so the server must fill pages to exactly this
// size.
constexpr int kPageSize = 500;
// Bounds one full load to 200 × 500 = 100,000 residents, even if the server reports a larger
// total.
constexpr int kMaxPages = 200;
// Counts requests whose replies have not been taken yet, finished or not.
constexpr size_t kParallelPages = 4;
constexpr const char* kTempExport = "_yibao_filter_export_tmp.xlsx";

const std::vector<Column>& roster_columns() {
  static const std::vector<Column> cols = {
      {"name", "姓名", 60},           {"id_card", "身份证号", 130},       {"group_name", "小组", 50},
      {"insure_status", "参保状态", 70}, {"person_type", "人员类型", 70},    {"insure_place", "参保地", 90, true},
      {"fee_periods", "费款所属期", 100, true}, {"personal_pay", "个人实缴", 70}, {"fiscal_sub", "财政补助", 70},
      {"national_status", "全国参保状态", 80}, {"status", "收录", 55},    {"note", "摘要", 120, true},
  };
  return cols;
}

// _YIBAO_FILTER_COLS.
const std::vector<Column>& filter_columns() {
  // This order is shared by the filter entries, the table and the exported sheet; apply_filter
  // pairs columns and entries by index.
  static const std::vector<Column> cols = {
      {"name", "姓名", 90},           {"id_card", "身份证号", 140},         {"group_name", "小组", 90},
      {"insure_status", "参保状态", 90}, {"person_type", "人员类型", 90},      {"insure_place", "参保地", 90, true},
      {"fee_periods", "费款所属期", 90}, {"personal_pay", "个人实缴", 90},     {"fiscal_sub", "财政补助", 90},
      {"national_status", "全国参保", 90}, {"status", "收录状态", 90},       {"note", "摘要", 90, true},
  };
  return cols;
}

QPushButton* bar_button(QWidget* parent, const char* name, const char* text, Tone tone, int width,
                        std::function<void()> run) {
  return page_button(parent, name, q(text), tone, width, std::move(run));
}

// The model must have its columns by now, as the widths are taken from it in order.
void setup_table(QTreeView* view, RosterModel* model) {
  view->setModel(model);
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setAllColumnsShowFocus(true);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  use_treeview_style(view);
  std::vector<ColumnFit> fits;
  for (const auto& c : model->columns()) fits.push_back({c.width, c.stretch, 0});
  fit_columns_to_view(view, std::move(fits));
}

std::vector<std::string> selected_in(QTreeView* view, const RosterModel* model) {
  std::vector<std::string> out;
  // A view that is not built, or has no model, counts as no selection.
  if (!view || !view->selectionModel()) return out;
  for (const QModelIndex& ix : view->selectionModel()->selectedRows()) out.push_back(model->id_at(ix.row()));
  return out;
}

// The residents of the roster, as GET /api/residents serves them in pages.
struct ResidentPages {
  int last_page = 0;  // the last page asked
  long long total = 0;
};

// Pages from first_page on until an empty page, the total or kMaxPages
// pages (one page in append mode), each page's items handed to take_items
// in order. Pages after the first are asked kParallelPages at a time.
ResidentPages read_residents(Api& http, const std::string& query, const std::string& life, int first_page, bool append,
                             long long previous_total, const std::function<void(json& items)>& take_items) {
  // The query and life status are copied because the calls run on other threads. The access object
  // is only referenced, so it must outlive them.
  auto fetch = [&http, query, life](int page) {
    Params params = {{"q", query}, {"page", std::to_string(page)}, {"page_size", std::to_string(kPageSize)},
                     {"online", "true"}};
    // Other choices, such as 全部, send no life_status at all.
    if (life == "在世" || life == "去世") params.emplace_back("life_status", life);
    return http.get("/api/residents", params);
  };
  ResidentPages out;
  out.total = previous_total;
  // Appending reads a single page. A full load from page 1 may go up to page 200.
  const int last_allowed = append ? first_page : first_page + kMaxPages - 1;
  // Takes one reply; false once the pages end.
  auto take = [&](int page, json reply) {
    // Noted even when the page proves empty, so the next append starts after it.
    out.last_page = page;
    json items = json::array();
    // A reply without an items array is treated as an empty page and ends the reading.
    if (reply.is_object() && reply.contains("items") && reply["items"].is_array()) items = std::move(reply["items"]);
    if (items.empty()) return false;
    // Without a total from the server or an earlier load, the page's own size stands in, which
    // ends the reading after page 1, as 500 < 500 is false.
    if (reply.is_object() && reply.contains("total") && reply["total"].is_number())
      out.total = reply["total"].get<long long>();
    else if (!out.total)
      out.total = static_cast<long long>(items.size());
    take_items(items);
    // With a total of 1200, page 2 goes on (1000 < 1200) and page 3 ends it (1500 is not below
    // 1200).
    return page < last_allowed && static_cast<long long>(page) * kPageSize < out.total;
  };
  // The first page is fetched alone, since its total tells how many pages may be asked ahead.
  if (!take(first_page, fetch(first_page))) return out;
  std::deque<std::pair<int, std::future<json>>> asked;
  int next = first_page + 1;
  for (;;) {
    // Asks for a page just when the ones before it cannot cover the total: with 1200, page 3 is
    // asked (1000 < 1200) and page 4 is not.
    while (asked.size() < kParallelPages && next <= last_allowed &&
           static_cast<long long>(next - 1) * kPageSize < out.total) {
      asked.emplace_back(next, std::async(std::launch::async, fetch, next));
      ++next;
    }
    if (asked.empty()) return out;
    // Replies are taken in the order asked, not the order of arrival, so the rows keep the
    // server's order. A failed request throws from get and ends the load.
    auto [page, reply] = std::move(asked.front());
    asked.pop_front();
    if (!take(page, reply.get())) return out;  // the pages still asked are waited for and dropped
  }
}

struct Loaded {
  std::vector<RosterRow> rows;  // the new rows, in load order
  json items = json::array();
  int last_page = 0;
  long long total = 0;
  json prefs;  // the stored preferences, null when they could not be read
};

// The roster's new rows made page by page as the residents come, once the
// stored persons (read beside them) are at hand.
class RosterBuilder {
 public:
  RosterBuilder(std::future<StoredIndex> stored, std::set<std::string> present, bool append)
      : stored_(std::move(stored)), seen_(std::move(present)), append_(append) {}

  void take(json& items) {
    // Only polls, so resident pages keep being accepted while the stored persons are still being
    // read.
    if (!index_ && stored_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) index_.emplace(stored_.get());
    if (!index_) {
      waiting_.push_back(std::move(items));
      return;
    }
    // Pages held back earlier go first, or the load order would change.
    flush();
    add(items);
  }
  Loaded finish() {
    // Blocks until the stored persons are complete. If reading them failed, get throws here and
    // the load fails.
    if (!index_) index_.emplace(stored_.get());
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    for (auto& items : waiting_) add(items);
    waiting_.clear();
  }
  void add(json& items) {
    for (auto& r : items) {
      const std::string id = field(r, "id");
      // Residents without an id are dropped. In append mode so are those already listed, which can
      // come again when the server's pages have shifted between loads.
      if (id.empty() || (append_ && seen_.count(id))) continue;
      seen_.insert(id);
      const StoredIndex::Stored* found = index_->find(id, field(r, "id_card"));
      // The row is made before the item is moved away in the next step.
      out_.rows.push_back(row_of(r, found ? &found->person : nullptr, found ? found->preview : ""));
      out_.items.push_back(std::move(r));
    }
  }

  std::future<StoredIndex> stored_;
  std::optional<StoredIndex> index_;
  std::vector<json> waiting_;
  // Starts with the ids already on the page when appending.
  std::set<std::string> seen_;
  const bool append_;
  Loaded out_;
};

}  // namespace

// ---- the filter window ------------------------------------------------------

struct FilterWindow {
  // Becomes null by itself when the dialog is deleted on closing. The plain pointers below do not,
  // so test this one before using them.
  QPointer<QDialog> window;
  QPushButton* full_button = nullptr;
  std::vector<std::pair<QLineEdit*, QLineEdit*>> entries;  // include, exclude per filter column
  QLabel* result = nullptr;
  QTreeView* table = nullptr;
  RosterModel* model = nullptr;
  // Ids of the rows that passed the last filter, in table order; the export of the current filter
  // uses them.
  std::vector<std::string> shown_ids;
};

// The tables show the roster, which goes with this state: they let go of it
// first, and the page's windows close with the page.
YibaoState::~YibaoState() {
  if (tree_yibao_check) tree_yibao_check->setModel(nullptr);
  if (filter && filter->window) {
    // Hidden at once, because deleteLater takes effect only when the event loop runs again.
    filter->window->hide();
    if (filter->table) filter->table->setModel(nullptr);
    filter->window->deleteLater();
  }
  if (detail) detail->deleteLater();
}

// Returns a reference, so the factory can be replaced before a client is made.
EmbedFactory& embed_factory() {
  static EmbedFactory f = [] { return std::unique_ptr<yibao::EmbedClient>(std::make_unique<YibaoEmbedClient>()); };
  return f;
}

std::shared_ptr<yibao::Store> page_store(MainPage& m) {
  auto& st = m.state<YibaoState>();
  // Looked up on first use and kept, so later calls on this page share one store.
  if (!st.store) st.store = store_for(m.http());
  return st.store;
}

std::string status_text(MainPage& m) {
  auto& st = m.state<YibaoState>();
  return st.yibao_summary ? st.yibao_summary->text().toStdString() : std::string();
}

void set_tail(MainPage& m, const std::string& tail, const std::string& default_base) {
  auto& st = m.state<YibaoState>();
  if (st.yibao_summary) st.yibao_summary->setText(q(with_tail(status_text(m), tail, default_base)));
}

// Where the component is disabled, the page gets only a notice and its other widgets stay null;
// functions such as load_yibao_check and _yibao_fill_tree test for that. The connections made here
// use the page as context and end with it.
void _build_yibao_check_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<YibaoState>();
  MainPage* mp = &m;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 12, 16, 12);
  col->setSpacing(8);
  if (!yibao_enabled()) {
    col->addWidget(plain_label(QStringLiteral("Win7 版不含湘医保核对。请使用 Win10/11 标准版。"), page, _font(14), C.ink));
    col->addStretch(1);
    return;
  }

  QLabel* tip = plain_label(QStringLiteral("打开医保并登录 → 加载名单 →「开始自动查询」。点「筛选与导出」进入表格页按列筛选并导出。"
                                           "「查询此户并覆盖」从本户第一人起整户重查。一次建议≤10人。"),
                            page, _font(12), C.muted);
  tip->setWordWrap(true);
  tip->setMaximumWidth(980);
  col->addWidget(tip);

  auto* row1 = new QHBoxLayout();
  row1->setSpacing(8);
  row1->addWidget(bar_button(page, "yibao_open_site", "打开医保网站", Tone::accent, 110, [mp] { _yibao_open_site_only(*mp); }));
  st.q_yibao_check = new QLineEdit(page);
  st.q_yibao_check->setObjectName("q_yibao_check");
  st.q_yibao_check->setFont(_font(13));
  st.q_yibao_check->setPlaceholderText(QStringLiteral("姓名/身份证（加载用）"));
  st.q_yibao_check->setFixedSize(180, 34);
  QObject::connect(st.q_yibao_check, &QLineEdit::returnPressed, &m, [mp] { load_yibao_check(*mp); });
  row1->addWidget(st.q_yibao_check);
  st.yibao_life = forms::choice_box(page, {QStringLiteral("在世"), QStringLiteral("全部"), QStringLiteral("去世")}, 80, false);
  st.yibao_life->setObjectName("yibao_life");
  row1->addWidget(st.yibao_life);
  row1->addWidget(bar_button(page, "yibao_load", "加载名单", Tone::soft, 90, [mp] { load_yibao_check(*mp); }));
  st.yibao_summary = plain_label(QString(), page, _font(12), C.ink2);
  st.yibao_summary->setObjectName("yibao_summary");
  // A batch's outcome stands at the end of the line: it wraps rather than
  // running past the window's edge.
  st.yibao_summary->setWordWrap(true);
  st.yibao_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  row1->addWidget(st.yibao_summary, 1);
  col->addLayout(row1);

  // Preferences (failures ignored: 1 and the default address); read anew
  // each time the page is shown and before a run.
  try {
    // Loaded before the widgets below are made, as the batch choices and the address entry start
    // from these values.
    st.prefs = page_store(m)->load_prefs();
  } catch (const std::exception&) {
    st.prefs = json::object();
  }
  if (!st.prefs.is_object()) st.prefs = json::object();
  const long long stored_batch = stored_batch_of(st.prefs);

  auto* row2 = new QHBoxLayout();
  row2->setSpacing(8);
  row2->addWidget(plain_label(QStringLiteral("一次自动查"), page, _font(13), C.ink));
  QStringList choices;
  for (const auto& c : batch_choices(stored_batch)) choices << q(c);
  st.yibao_auto_batch = forms::choice_box(page, choices, 70, true);
  st.yibao_auto_batch->setObjectName("yibao_auto_batch");
  st.yibao_auto_batch->setCurrentText(QString::number(std::max(1LL, stored_batch)));
  // activated fires for the clerk's own choice, not for setCurrentText, so showing stored
  // preferences does not save them again.
  QObject::connect(st.yibao_auto_batch, &QComboBox::activated, &m, [mp](int) { _yibao_persist(*mp); });
  if (QLineEdit* e = st.yibao_auto_batch->lineEdit())
    QObject::connect(e, &QLineEdit::editingFinished, &m, [mp] { _yibao_persist(*mp); });
  row2->addWidget(st.yibao_auto_batch);
  row2->addWidget(plain_label(QStringLiteral("人"), page, _font(13), C.ink));
  row2->addWidget(plain_label(QStringLiteral("（建议≤10人，以免封号）"), page, _font(12), "#B45309"));
  row2->addSpacing(6);
  // Accounts without write permission get no query buttons, and their address entry below is
  // read-only.
  if (m.can_write) {
    row2->addWidget(bar_button(page, "yibao_start", "开始自动查询", Tone::accent, 110, [mp] { _yibao_start_auto_batch(*mp); }));
    row2->addWidget(bar_button(page, "yibao_stop", "停止", Tone::danger, 60, [mp] { _yibao_stop_auto_batch(*mp); }));
    row2->addWidget(bar_button(page, "yibao_household", "查询此户并覆盖", Tone::soft, 120,
                               [mp] { _yibao_query_household_overwrite(*mp); }));
  }
  row2->addWidget(bar_button(page, "yibao_filter", "筛选与导出", Tone::soft, 100, [mp] { _yibao_open_filter_page(*mp); }));
  row2->addWidget(bar_button(page, "yibao_detail", "查看收录明细", Tone::soft, 110, [mp] { _yibao_view_detail(*mp); }));
  row2->addStretch(1);
  col->addLayout(row2);

  auto* row3 = new QHBoxLayout();
  row3->setSpacing(8);
  row3->addWidget(plain_label(QStringLiteral("查询网址"), page, _font(13), C.ink));
  st.yibao_query_url = new QLineEdit(q(field(st.prefs, "query_url")), page);
  st.yibao_query_url->setObjectName("yibao_query_url");
  st.yibao_query_url->setFont(_font(12));
  st.yibao_query_url->setFixedHeight(32);
  st.yibao_query_url->setMinimumWidth(420);
  st.yibao_query_url->setPlaceholderText(QStringLiteral("湘医保查询页的网址，https:// 开头"));
  st.yibao_query_url->setReadOnly(!m.can_write);
  st.yibao_query_url->setToolTip(m.can_write ? QStringLiteral("填写后回车或点别处即保存，本村各电脑共用")
                                             : QStringLiteral("只读账号不能修改查询网址"));
  // A refused address is reported to the clerk, whereas a refused batch size is passed over
  // silently by _yibao_persist.
  QObject::connect(st.yibao_query_url, &QLineEdit::editingFinished, &m, [mp] {
    const std::string refused = save_changed_prefs(*mp);
    if (!refused.empty()) mp->services().show_warning(mp, QStringLiteral("查询网址未保存"), q(refused));
  });
  st.yibao_query_url->setMaximumWidth(720);
  row3->addWidget(st.yibao_query_url, 1);
  row3->addStretch(0);
  col->addLayout(row3);

  col->addWidget(plain_label(QStringLiteral("收录页：参保信息 · 居民缴费信息 · 全国参保信息（仅正常参保行入库）"), page, _font(12),
                             C.muted));

  auto* split = new QSplitter(Qt::Horizontal, page);
  split->setObjectName("yibao_split");
  split->setHandleWidth(6);
  split->setChildrenCollapsible(false);
  st.tree_yibao_check = new QTreeView(split);
  st.tree_yibao_check->setObjectName("tree_yibao_check");
  st.tree_yibao_check->setMinimumWidth(320);
  // The model refers to the state's roster and belongs to the tree; the state's destructor
  // detaches it before the roster goes.
  st.model = new RosterModel(st._yibao_rows, roster_columns(), st.tree_yibao_check);
  setup_table(st.tree_yibao_check, st.model);
  QObject::connect(st.tree_yibao_check, &QTreeView::doubleClicked, &m, [mp](const QModelIndex&) { _yibao_view_detail(*mp); });
  auto* host = new QFrame(split);
  host->setObjectName("yibao_web_host");
  host->setMinimumWidth(420);
  host->setStyleSheet(QStringLiteral("QFrame#yibao_web_host { background: %1; border: 1px solid %2; border-radius: 8px; }")
                          .arg(css(C.bg), css(C.line)));
  st._yibao_web_host = host;
  auto* host_col = new QVBoxLayout(host);
  st._yibao_web_hint = plain_label(QStringLiteral("湘医保将显示在此处\n先「打开医保网站」登录，再点「开始自动查询」\n"
                                                  "系统会自动填身份证、点查询并收录三页整表"),
                                   host, _font(13), C.muted);
  st._yibao_web_hint->setObjectName("yibao_web_hint");
  st._yibao_web_hint->setAlignment(Qt::AlignCenter);
  host_col->addWidget(st._yibao_web_hint, 1, Qt::AlignCenter);
  split->addWidget(st.tree_yibao_check);
  split->addWidget(host);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 2);
  col->addWidget(split, 1);

  try {
    // A failure does not stop the page from being built; each load tries again.
    page_store(m)->ensure_schema();
  } catch (const std::exception&) {
  }
  st._yibao_batch_total = st._yibao_batch_done = st._yibao_batch_remaining = 0;
  st._yibao_batch_stop = false;
  st._yibao_hh_queue.clear();
  st._yibao_retry_queue.clear();
  st._yibao_hh_mode = st._yibao_retry_mode = false;
}

void _yibao_init_expect_place(MainPage&) {}

// Reads the entries here, then fetches in a worker and changes the page in the completion step.
// Without append the list is replaced from page 1; with it, the page after the last one loaded is
// added.
void load_yibao_check(MainPage& m, bool append) {
  auto& st = m.state<YibaoState>();
  if (!st.tree_yibao_check) return;
  std::string query = text::strip(st.q_yibao_check->text().toStdString());
  std::string life = text::strip(st.yibao_life->currentText().toStdString());
  if (life.empty()) life = "在世";
  const int first_page = append ? st._yibao_loaded_page + 1 : 1;
  // Ids already listed, copied for the worker so that it never touches the page's roster.
  std::set<std::string> present;
  if (append)
    for (const auto& r : st._yibao_rows.rows()) present.insert(r.id);
  const long long previous_total = append ? st._yibao_list_total : 0;
  // The shared pointer captured by the worker keeps the store alive during the load.
  auto store = page_store(m);
  Api* http = &m.http();
  run_in_worker(
      &m,
      [store, http, query, life, first_page, append, present, previous_total] {
        try {
          // Failure is ignored here; a store that really cannot be read fails the load when its
          // persons are fetched.
          store->ensure_schema();
        } catch (const std::exception&) {
        }
        // The stored persons are read page by page while the residents are.
        RosterBuilder roster(std::async(std::launch::async,
                                        [store] {
                                          // The index is built entirely on its own thread and
                                          // handed over when complete. Each stored person gets a
                                          // preview of up to 80 characters.
                                          StoredIndex index;
                                          auto preview = [&](const json& p) { return store->page_preview(p, 80); };
                                          store->visit_persons([&](json& part) { index.add(part, preview); });
                                          return index;
                                        }),
                             present, append);
        const ResidentPages read = read_residents(*http, query, life, first_page, append, previous_total,
                                                  [&](json& items) { roster.take(items); });
        // Called after the last resident page, since it moves the collected rows out of the
        // builder.
        Loaded out = roster.finish();
        out.last_page = read.last_page;
        out.total = read.total;
        try {
          out.prefs = store->load_prefs();
        } catch (const std::exception&) {
          // the page keeps the preferences it shows
        }
        return out;
      },
      [mp = &m, append](Outcome<Loaded> o) {
        auto& s = mp->state<YibaoState>();
        // Counts completed loads, failed ones included.
        ++s.loads;
        if (!o.ok()) {
          mp->services().show_error(mp, QStringLiteral("加载失败"), q(Api::_zh_err(o.error)));
          return;
        }
        Loaded& r = *o.value;
        // The old list is cleared only after a successful fetch, so a failed reload leaves it on
        // screen.
        if (!append) {
          s._yibao_rows.clear();
          s._yibao_items = json::array();
        }
        for (auto& row : r.rows) s._yibao_rows.put(std::move(row));
        for (auto& it : r.items) s._yibao_items.push_back(std::move(it));
        s._yibao_loaded_page = r.last_page;
        s._yibao_list_total = r.total;
        // Must follow the roster changes, because the model does not notice them itself.
        _yibao_fill_tree(*mp);
        if (r.prefs.is_object()) show_prefs(*mp, r.prefs);
        // Replaces the summary just written by _yibao_fill_tree with the progress, such as 名单
        // 500/1200.
        s.yibao_summary->setText(
            QStringLiteral("名单 %1/%2").arg(qulonglong(s._yibao_rows.size())).arg(qlonglong(r.total)));
      },
      &st.gate);
}

void _yibao_fill_tree(MainPage& m) {
  auto& st = m.state<YibaoState>();
  if (!st.model) return;
  // Saved as ids because the model reset clears the selection and rows may have moved.
  const std::vector<std::string> keep = _yibao_selected_ids(m);
  st.model->show_all();
  if (st.yibao_summary) st.yibao_summary->setText(q(roster_summary(st._yibao_rows)));
  for (const auto& id : keep) {
    int row = st.model->row_of(id);
    // Residents no longer listed are skipped. Select without clearing adds each row to those
    // restored before it.
    if (row >= 0)
      st.tree_yibao_check->selectionModel()->select(st.model->index(row, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

std::vector<std::string> _yibao_selected_ids(MainPage& m) {
  auto& st = m.state<YibaoState>();
  return selected_in(st.tree_yibao_check, st.model);
}

// Makes this the sole selected row and scrolls to it; returns false and leaves the selection alone
// when the resident is not shown.
bool select_row(MainPage& m, const std::string& rid) {
  auto& st = m.state<YibaoState>();
  if (!st.model) return false;
  const int row = st.model->row_of(rid);
  if (row < 0) return false;
  const QModelIndex ix = st.model->index(row, 0);
  st.tree_yibao_check->selectionModel()->select(ix, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  st.tree_yibao_check->setCurrentIndex(ix);
  st.tree_yibao_check->scrollTo(ix);
  return true;
}

std::string _yibao_query_url(MainPage& m) {
  auto& st = m.state<YibaoState>();
  // Blank or missing stored text means the store's default address.
  std::string url = text::strip(field(st.prefs, "query_url"));
  return url.empty() ? page_store(m)->default_query_url() : url;
}

int _yibao_batch_size(MainPage& m) {
  auto& st = m.state<YibaoState>();
  const std::string choice = st.yibao_auto_batch ? st.yibao_auto_batch->currentText().toStdString() : "";
  // The entry's text is passed with the stored value beside it. The object test is needed because
  // value throws on other JSON types.
  return batch_size(choice, st.prefs.is_object() ? st.prefs.value("auto_batch", json(1)) : json(1));
}

long long stored_batch_of(const json& prefs) {
  auto it = prefs.is_object() ? prefs.find("auto_batch") : prefs.end();
  // A missing or non-integer value gives 1, and so do 0 and negative numbers.
  return it != prefs.end() && it->is_number_integer() ? std::max(1LL, it->get<long long>()) : 1;
}

void show_prefs(MainPage& m, const json& prefs) {
  auto& st = m.state<YibaoState>();
  if (!prefs.is_object()) return;
  // Stored even when a focused entry is left alone, so save_changed_prefs compares that entry with
  // the newest values.
  st.prefs = prefs;
  // An entry the clerk is typing in keeps what she typed.
  if (st.yibao_auto_batch && !st.yibao_auto_batch->hasFocus()) {
    const long long n = stored_batch_of(prefs);
    const QString text = QString::number(n);
    // A stored number outside the offered choices is added, so the list can show it.
    if (st.yibao_auto_batch->findText(text) < 0) st.yibao_auto_batch->addItem(text);
    st.yibao_auto_batch->setCurrentText(text);
  }
  if (st.yibao_query_url && !st.yibao_query_url->hasFocus())
    st.yibao_query_url->setText(q(text::strip(field(prefs, "query_url"))));
}

bool _yibao_read_prefs(MainPage& m) {
  try {
    json prefs = page_store(m)->load_prefs();
    // On false the page keeps the preferences it had.
    if (!prefs.is_object()) return false;
    show_prefs(m, prefs);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Compares the entries with st.prefs and writes only on a difference. Returns empty text when
// nothing changed or the save worked, else the error for the clerk.
std::string save_changed_prefs(MainPage& m) {
  auto& st = m.state<YibaoState>();
  const std::string batch_text = st.yibao_auto_batch ? text::strip(st.yibao_auto_batch->currentText().toStdString()) : "";
  // An emptied batch entry does not count as a change.
  const bool batch_changed = !batch_text.empty() && batch_text != std::to_string(stored_batch_of(st.prefs));
  const std::string page_url = st.yibao_query_url ? text::strip(st.yibao_query_url->text().toStdString()) : "";
  // An emptied address does count: it is saved as empty, and the page then shows the default
  // address.
  const bool url_changed = st.yibao_query_url && page_url != text::strip(field(st.prefs, "query_url"));
  if (!batch_changed && !url_changed) return "";
  auto store = page_store(m);
  // The other preference as stored now (another PC may have changed it);
  // the default address is not written as if the clerk had chosen it.
  json fresh = st.prefs;
  // If this read fails, the values the page already holds are used for the preference that was not
  // edited.
  try {
    json read = store->load_prefs();
    if (read.is_object()) fresh = read;
  } catch (const std::exception&) {
  }
  std::string url = url_changed ? page_url : text::strip(field(fresh, "query_url"));
  if (!url_changed && url == store->default_query_url()) url.clear();
  // If only the address changed, the stored batch size is written back. With 5 here and 8 stored
  // meanwhile by another computer, 8 is kept.
  const int n = batch_changed ? batch_size(batch_text, json(1)) : int(stored_batch_of(fresh));
  try {
    store->save_prefs(url, n);
  } catch (const std::exception& e) {
    // Viewers and a store that refuses keep what the page shows.
    return Api::_zh_err(e.what());
  }
  // Mirrors what was stored, with the default address filled in for an empty one, so that the next
  // comparison finds no change.
  json saved = {{"query_url", url.empty() ? store->default_query_url() : url}, {"auto_batch", n}};
  show_prefs(m, saved);
  return "";
}

void _yibao_persist(MainPage& m) { save_changed_prefs(m); }

void _yibao_sync_prefs(MainPage& m) {
  // Saves before reading, because the read would otherwise overwrite an edit not yet saved.
  _yibao_persist(m);
  _yibao_read_prefs(m);
}

// ---- filter and export ---------------------------------------------------

namespace {

void apply_filter(MainPage& m, FilterWindow& f) {
  auto& st = m.state<YibaoState>();
  std::vector<ColumnFilter> conditions;
  const auto& cols = filter_columns();
  // Relies on one pair of entries per filter column, added in the same order when the window is
  // built.
  for (size_t i = 0; i < cols.size(); ++i)
    conditions.push_back({cols[i].key, f.entries[i].first->text().toStdString(), f.entries[i].second->text().toStdString()});
  std::vector<size_t> places;
  f.shown_ids.clear();
  const auto& rows = st._yibao_rows.rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (filter_match(rows[i], conditions)) {
      // The place drives the table and the id drives the export; both are added together so that
      // they describe the same rows.
      places.push_back(i);
      f.shown_ids.push_back(rows[i].id);
    }
  f.model->show_only(std::move(places));
  f.result->setText(QStringLiteral("当前显示 %1 / 共 %2 人（可导出）").arg(qulonglong(f.shown_ids.size())).arg(qulonglong(rows.size())));
}

void toggle_full_screen(FilterWindow& f) {
  if (!f.window) return;
  if (f.window->isFullScreen()) {
    f.window->showMaximized();
    // The button names what the next click does, not the current state.
    f.full_button->setText(QStringLiteral("全屏"));
  } else {
    f.window->showFullScreen();
    f.full_button->setText(QStringLiteral("退出全屏"));
  }
}

// Esc leaves full screen first; otherwise it closes the window as usual.
class FilterDialog final : public QDialog {
 public:
  // Holds the window's state weakly, so the dialog does not keep it alive after the page has
  // replaced or dropped it.
  FilterDialog(QWidget* owner, std::weak_ptr<FilterWindow> f) : QDialog(owner), f_(std::move(f)) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    auto f = f_.lock();
    if (e->key() == Qt::Key_Escape && f && isFullScreen()) {
      toggle_full_screen(*f);
      return;
    }
    // Passed on, Enter would make QDialog press its default button as well as applying the filter
    // from the entry.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && f) return;  // the entries apply the filter
    QDialog::keyPressEvent(e);
  }
  void closeEvent(QCloseEvent* e) override {
    if (isFullScreen()) showNormal();
    QDialog::closeEvent(e);
  }

 private:
  std::weak_ptr<FilterWindow> f_;
};

// The sheets of the component's export copied into the workbook.
void copy_sheets(const xlsx::Book& from, xlsx::Workbook& into, std::set<std::string>& taken) {
  for (const auto& sheet : from.sheets) {
    // The cleaned title is what gets compared, since that is the name the workbook receives.
    std::string name = xlsx::sheet_title(sheet.name);
    // On a clash the name gets a suffix and is cut with a limit of 31, the longest sheet name
    // Excel accepts.
    if (taken.count(name)) name = xlsx::sheet_title(text::utf8_prefix(sheet.name + "_收录", 31));
    taken.insert(name);
    auto& out = into.add_sheet(name);
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      std::vector<xlsx::Value> cells;
      for (const auto& c : sheet.rows[r]) {
        // Numbers not marked exact are written as their text, so that no digits are altered.
        if (c.type == xlsx::Cell::Type::number && c.exact)
          cells.emplace_back(c.number);
        else if (c.empty())
          cells.emplace_back();
        else
          cells.emplace_back(c.text);
      }
      // Written at its original index, so empty rows keep their place.
      out.write_row(r, cells);
    }
  }
}

}  // namespace

void _yibao_open_filter_page(MainPage& m) {
  auto& st = m.state<YibaoState>();
  if (st._yibao_rows.empty())
    return m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先「加载名单」"));
  // An open window is brought forward with its conditions intact. After closing, the pointer is
  // null and a new window is built.
  if (st.filter && st.filter->window) {
    st.filter->window->showMaximized();
    st.filter->window->raise();
    st.filter->window->activateWindow();
    return;
  }
  auto f = std::make_shared<FilterWindow>();
  st.filter = f;
  MainPage* mp = &m;
  auto* win = new FilterDialog(m.window(), f);
  f->window = win;
  // Deletion on closing is what clears f->window, which the reopening test and the export depend
  // on.
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setWindowTitle(QStringLiteral("湘医保 · 筛选与导出"));
  win->resize(1280, 760);
  auto* col = new QVBoxLayout(win);
  col->setContentsMargins(14, 12, 14, 12);
  col->setSpacing(8);

  auto* head = new QHBoxLayout();
  QLabel* tip = plain_label(QStringLiteral("「含」= 必须包含该字；「不含」= 排除含该字的行。多列可同时生效。筛选后可导出当前结果或选中行。"),
                            win, _font(12), C.muted);
  tip->setWordWrap(true);
  head->addWidget(tip, 1);
  // The handlers hold the state weakly and do nothing once it is gone.
  std::weak_ptr<FilterWindow> weak = f;
  f->full_button = bar_button(win, "yibao_full_screen", "全屏", Tone::soft, 90, [weak] {
    if (auto s = weak.lock()) toggle_full_screen(*s);
  });
  head->addWidget(f->full_button);
  col->addLayout(head);
  auto* f11 = new QShortcut(QKeySequence(Qt::Key_F11), win);
  QObject::connect(f11, &QShortcut::activated, win, [weak] {
    if (auto s = weak.lock()) toggle_full_screen(*s);
  });

  auto* panel = new QFrame(win);
  panel->setObjectName("yibao_filter_panel");
  panel->setStyleSheet(QStringLiteral("QFrame#yibao_filter_panel { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(css(C.panel), css(C.line)));
  auto* pcol = new QVBoxLayout(panel);
  pcol->addWidget(plain_label(QStringLiteral("列筛选（含 / 不含）"), panel, _font(13, Weight::bold), C.ink));
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(6);
  const auto& cols = filter_columns();
  auto run_apply = [mp, weak] {
    if (auto s = weak.lock()) apply_filter(*mp, *s);
  };
  for (size_t i = 0; i < cols.size(); ++i) {
    auto* cell = new QWidget(panel);
    auto* cc = new QVBoxLayout(cell);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(2);
    cc->addWidget(plain_label(q(cols[i].heading), cell, _font(12), C.ink2));
    auto* pair = new QHBoxLayout();
    pair->setSpacing(4);
    auto* inc = new QLineEdit(cell);
    auto* exc = new QLineEdit(cell);
    inc->setObjectName(q(std::string("yibao_inc_") + cols[i].key));
    exc->setObjectName(q(std::string("yibao_exc_") + cols[i].key));
    inc->setPlaceholderText(QStringLiteral("含…"));
    exc->setPlaceholderText(QStringLiteral("不含…"));
    for (QLineEdit* e : {inc, exc}) {
      e->setFixedWidth(88);  // a status such as 已收录 shows whole
      e->setFont(_font(12));
      QObject::connect(e, &QLineEdit::returnPressed, win, run_apply);
      pair->addWidget(e);
    }
    cc->addLayout(pair);
    grid->addWidget(cell, int(i / 6), int(i % 6));
    f->entries.emplace_back(inc, exc);
  }
  pcol->addLayout(grid);
  col->addWidget(panel);

  auto* bar = new QHBoxLayout();
  f->result = plain_label(QString(), win, _font(13), C.ink);
  f->result->setObjectName("yibao_filter_result");
  bar->addWidget(f->result, 1);
  bar->addWidget(bar_button(win, "yibao_export_selected", "导出选中行", Tone::soft, 100, [mp] { _yibao_export_xlsx(*mp, true); }));
  bar->addWidget(bar_button(win, "yibao_export_filtered", "导出当前筛选", Tone::soft, 110, [mp] { _yibao_export_xlsx(*mp, false); }));
  bar->addWidget(bar_button(win, "yibao_filter_clear", "清空条件", Tone::soft, 90, [mp, weak] {
    if (auto s = weak.lock()) {
      for (auto& [inc, exc] : s->entries) {
        inc->clear();
        exc->clear();
      }
      // Clearing an entry does not emit returnPressed, so the filter has to be applied explicitly.
      apply_filter(*mp, *s);
    }
  }));
  bar->addWidget(bar_button(win, "yibao_filter_apply", "应用筛选", Tone::accent, 90, run_apply));
  col->addLayout(bar);

  f->table = new QTreeView(win);
  f->table->setObjectName("yibao_filter_table");
  f->model = new RosterModel(st._yibao_rows, filter_columns(), f->table);
  setup_table(f->table, f->model);
  col->addWidget(f->table, 1);

  // Run once before showing, so the table, the count and shown_ids are filled before the clerk
  // sets any condition.
  apply_filter(m, *f);
  win->show();
  // The window is the timer's context, so closing it earlier cancels the call.
  QTimer::singleShot(timings().maximise_filter_ms, win, [win] { win->showMaximized(); });
}

// Writes the chosen rows as the first sheet, then appends the sheets the store exports for the
// persons found behind them. The file is written last, so a failure before that leaves the target
// untouched.
void _yibao_export_xlsx(MainPage& m, bool selected_only) {
  auto& st = m.state<YibaoState>();
  auto f = st.filter;
  if (!f || !f->window) return;
  QWidget* over = f->window;
  // Selected rows come in the order of the selection, filtered ones in table order.
  std::vector<std::string> ids = selected_only ? selected_in(f->table, f->model) : f->shown_ids;
  if (ids.empty())
    return m.services().show_info(over, QStringLiteral("提示"),
                                  selected_only ? QStringLiteral("请先在表格中选中行，或改用「导出当前筛选」")
                                                : QStringLiteral("当前筛选结果为空"));
  const QString path = m.services().save_file_name(over, QStringLiteral("导出 Excel"), QStringLiteral("湘医保筛选导出.xlsx"),
                                                   QStringLiteral("Excel 文件 (*.xlsx)"));
  if (path.isEmpty()) return;
  try {
    xlsx::Workbook book;
    // Reserves the first sheet's name, so that a copied sheet of the same name is renamed.
    std::set<std::string> taken = {"筛选名单"};
    auto& sheet = book.add_sheet("筛选名单");
    std::vector<xlsx::Value> head;
    for (const auto& c : filter_columns()) head.emplace_back(std::string(c.heading));
    sheet.write_row(0, head, true);
    auto store = page_store(m);
    std::vector<long long> person_ids;
    // Row 0 holds the headings. After three residents line is 4, and the closing message reports
    // line - 1 = 3.
    size_t line = 1;
    for (const auto& id : ids) {
      const RosterRow* r = st._yibao_rows.find(id);
      // An id may have left the roster since the filter was applied; such residents are skipped
      // and not counted.
      if (!r) continue;
      std::vector<xlsx::Value> cells;
      for (const auto& c : filter_columns()) cells.emplace_back(r->value(c.key));
      sheet.write_row(line++, cells);
      if (r->db_person_id) {
        person_ids.push_back(*r->db_person_id);
      } else if (!text::strip(r->id_card).empty() && !is_masked(r->id_card)) {
        json found = store->get_person_by_id_card(text::strip(r->id_card));
        if (found.is_object() && found.contains("person") && found["person"].contains("id"))
          person_ids.push_back(found["person"]["id"].get<long long>());
      }
    }
    std::vector<std::string> keys;
    for (const auto& p : store->page_specs()) keys.push_back(p.key);
    // With no stored person among the rows, the workbook holds just the first sheet.
    if (!person_ids.empty() && !keys.empty()) {
      const std::filesystem::path tmp = platform::private_temp_dir() / kTempExport;
      store->export_selected(person_ids, keys, nullptr, files::to_utf8(tmp));
      // Read into memory and removed before the check below, so the temporary file does not remain
      // when reading fails.
      auto bytes = files::read_file(tmp);
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      if (!bytes) throw std::runtime_error("导出文件未生成");
      copy_sheets(xlsx::read_book(*bytes), book, taken);
    }
    // The atomic write keeps a half-written workbook from taking the place of an existing file.
    files::write_atomic(files::to_path(path.toStdString()), book.bytes());
    m.services().show_info(over, QStringLiteral("完成"), QStringLiteral("已导出 %1 人：\n").arg(line - 1) + path);
  } catch (const std::exception& e) {
    m.services().show_error(over, QStringLiteral("导出失败"), q(Api::_zh_err(e.what())));
  }
}

}  // namespace velso::client::yibao_check
