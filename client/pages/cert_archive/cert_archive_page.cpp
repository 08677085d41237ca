// The certificate archive page (see cert_archive_page.hpp).
#include "client/pages/cert_archive/cert_archive_page.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/column_fit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

using forms::text_of;

// Searches archived attachments, shows them in a table and hands the chosen one to the preview or
// download operation. The build step puts the widgets into CertArchiveState; until then a load
// returns at once. A load reads the filters on the page, fetches in a worker and then refreshes
// the categories, the rows and the items cached under "cert_archive". Preview and download look up
// the selected row's id in that cache, so rows and cache have to come from the same reply.
constexpr const char* kAllCategories = "全部类别";
// The choices offered until a reply brings a non-empty category list, which then replaces them.
const char* const kCategories[] = {"全部类别", "身份证", "户口本", "残疾证", "低保证", "特困证", "一卡通", "其他证件", "其他"};

json& last_items(MainPage& m) {
  json& items = m._last_items["cert_archive"];
  // A first access creates a null entry; turning it into an array lets callers iterate without a
  // check.
  if (!items.is_array()) items = json::array();
  return items;
}

// The choice's values become "全部类别" and the served categories; the current one stays when offered.
void refresh_categories(QComboBox* box, const json& categories) {
  // A reply without usable categories leaves the present choices as they are.
  if (!categories.is_array() || categories.empty()) return;
  // Read before clear(), which would lose the user's choice.
  const QString current = box->currentText();
  QStringList values{QString::fromUtf8(kAllCategories)};
  for (const auto& c : categories)
    if (c.is_string()) values << q(c.get<std::string>());
  // Clearing and refilling would announce changes the user did not make, so signals are held back
  // until the choice is restored.
  box->blockSignals(true);
  box->clear();
  box->addItems(values);
  // indexOf gives -1 for a category that is no longer offered; max turns that into 0, the entry
  // for all categories.
  box->setCurrentIndex(std::max(0, int(values.indexOf(current))));
  box->blockSignals(false);
}

void open_selected(MainPage& m, bool download) {
  auto item = _cert_archive_selected(m);
  // The user has already been told to select a row, so nothing more is shown.
  if (!item) return;
  long long id = forms::parse_whole(text_of(*item, "id")).value_or(0);
  std::string name = text_of(*item, "file_name");
  if (download)
    m.ops().download_attachment(m, id, name);
  else
    m.ops().preview_attachment(m, id, name);
}

}  // namespace

void _build_cert_archive_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<CertArchiveState>();
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(10);

  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  st.q = new QLineEdit(page);
  st.q->setObjectName("cert_archive_q");
  st.q->setFont(_font(13));
  st.q->setPlaceholderText(QStringLiteral("搜索姓名/文件名/类别"));
  st.q->setFixedSize(200, 36);
  // With the page as context object, Qt drops the connection when the page is destroyed, so the
  // handler does not run with a dead pointer.
  QObject::connect(st.q, &QLineEdit::returnPressed, &m, [mp = &m] { load_cert_archive(*mp); });
  QStringList cats;
  for (const char* c : kCategories) cats << QString::fromUtf8(c);
  st.category = forms::choice_box(page, cats, 120, false);
  st.category->setObjectName("cert_archive_category");
  QPushButton* query = forms::tone_button(QStringLiteral("查询"), page, Tone::accent, 36, 70);
  query->setObjectName("cert_archive_query");
  QObject::connect(query, &QPushButton::clicked, &m, [mp = &m] { load_cert_archive(*mp); });
  bar->addWidget(st.q);
  bar->addWidget(st.category);
  bar->addWidget(query);
  bar->addWidget(plain_label(QStringLiteral("提示：双击或点「查看」预览；也可从人员卡片点身份证照片查看"), page, _font(12),
                             C.muted));
  bar->addStretch(1);
  col->addLayout(bar);

  st.tree = new QTreeWidget(page);
  st.tree->setObjectName("tree_cert_archive");
  // The order is relied on elsewhere: load_cert_archive fills the cells in it, and
  // _cert_archive_selected reads column 3 as the file name.
  const std::pair<const char*, int> columns[] = {{"编号", 60},  {"姓名/户主", 120}, {"证件类别", 100},
                                                 {"文件名", 280}, {"归属", 120},     {"上传时间", 150}};
  QStringList headings;
  for (const auto& c : columns) headings << QString::fromUtf8(c.first);
  st.tree->setHeaderLabels(headings);
  std::vector<int> widths;
  for (const auto& c : columns) widths.push_back(c.second);
  fit_columns_to_view(st.tree, widths);
  st.tree->setRootIsDecorated(false);
  // At most one row can be selected, so the first selected item is the whole selection.
  st.tree->setSelectionMode(QAbstractItemView::SingleSelection);
  st.tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  st.tree->setMinimumHeight(18 * 28);
  use_treeview_style(st.tree);
  QObject::connect(st.tree, &QTreeWidget::itemDoubleClicked, &m, [mp = &m] { _cert_archive_preview(*mp); });
  col->addWidget(st.tree, 1);

  auto* actions = new QHBoxLayout();
  QPushButton* view = forms::tone_button(QStringLiteral("查看"), page, Tone::accent, 34, 80);
  view->setObjectName("cert_archive_view");
  QObject::connect(view, &QPushButton::clicked, &m, [mp = &m] { _cert_archive_preview(*mp); });
  QPushButton* down = forms::tone_button(QStringLiteral("下载"), page, Tone::soft, 34, 80);
  down->setObjectName("cert_archive_download");
  QObject::connect(down, &QPushButton::clicked, &m, [mp = &m] { _cert_archive_download(*mp); });
  actions->addWidget(view);
  actions->addWidget(down);
  actions->addStretch(1);
  col->addLayout(actions);
}

void load_cert_archive(MainPage& m) {
  auto& st = m.state<CertArchiveState>();
  if (!st.tree) return;
  // The widgets are read here, before the worker starts; it gets a copy of these values. One page
  // of up to 100 items is requested.
  Params params{{"q", text::strip(st.q->text().toStdString())},
                {"category", st.category->currentText().toStdString()},
                {"page", "1"},
                {"page_size", "100"}};
  Api* http = &m.http();
  run_in_worker(
      &m, [http, params] { return http->get("/api/cert-archive", params); },
      [mp = &m](Outcome<json> out) {
        auto& s = mp->state<CertArchiveState>();
        // Counted before the outcome is tested, so whoever waits on the number is released by a
        // failed load as well.
        ++s.loads;
        if (!out.ok()) {
          // The old rows and the cache both stay in place after a failure and still match each
          // other.
          mp->services().show_error(mp, QStringLiteral("证件归档"), q(Api::_zh_err(out.error)));
          return;
        }
        const json& reply = *out.value;
        if (reply.is_object() && reply.contains("categories")) refresh_categories(s.category, reply["categories"]);
        // A reply of another shape counts as an empty list, which clears the table instead of
        // throwing.
        json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::array();
        s.tree->clear();
        QList<QTreeWidgetItem*> rows;
        for (const auto& it : items) {
          // Any other type is labelled as a household: entity id 12 shows as "居民#12" or "户籍户#12".
          const bool resident = text_of(it, "entity_type") == "resident";
          auto* row = new QTreeWidgetItem(QStringList{
              q(text_of(it, "id")), q(text_of(it, "person_name")), q(text_of(it, "category")), q(text_of(it, "file_name")),
              q((resident ? "居民#" : "户籍户#") + text_of(it, "entity_id")), q(text_of(it, "created_at"))});
          // The numeric id is stored apart from the visible text, and the selection is matched on
          // it. An id that does not parse is stored as 0.
          row->setData(0, Qt::UserRole, qlonglong(forms::parse_whole(text_of(it, "id")).value_or(0)));
          rows << row;
        }
        s.tree->addTopLevelItems(rows);
        // Moved once the rows are built, so that the cache and the table describe the same reply.
        mp->_last_items["cert_archive"] = std::move(items);
      },
      &st.gate);
}

std::optional<json> _cert_archive_selected(MainPage& m) {
  auto& st = m.state<CertArchiveState>();
  // A page that was not built is treated like an empty selection and gets the same hint.
  auto sel = st.tree ? st.tree->selectedItems() : QList<QTreeWidgetItem*>{};
  if (sel.isEmpty()) {
    m.services().show_info(&m, QStringLiteral("提示"), QStringLiteral("请先选择一条证件"));
    return std::nullopt;
  }
  const long long id = sel.front()->data(0, Qt::UserRole).toLongLong();
  // The cached id goes through the same parsing as when the row was filled, so both sides compare
  // as numbers.
  for (const auto& it : last_items(m))
    if (forms::parse_whole(text_of(it, "id")).value_or(0) == id) return it;
  // For a row missing from the cache, the id and the file name shown are enough for preview and
  // download.
  return json{{"id", id}, {"file_name", sel.front()->text(3).toStdString()}};
}

void _cert_archive_preview(MainPage& m) { open_selected(m, false); }
void _cert_archive_download(MainPage& m) { open_selected(m, true); }

void install_cert_archive(MainPageOps& ops) {
  ops.pages["cert_archive"] =
      PageSpec{[](MainPage& m, QWidget* page) { _build_cert_archive_tab(m, page); }, [](MainPage& m) { load_cert_archive(m); }, {}};
}

}  // namespace velso::client
