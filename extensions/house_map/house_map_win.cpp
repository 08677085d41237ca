// The house satellite map window (see house_map_win.hpp).
#include "extensions/house_map/house_map_win.hpp"

#include <algorithm>
#include <future>

#include <QAbstractListModel>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "extensions/house_map/map_view.hpp"
#include "extensions/house_map/tile_cache.hpp"
#include "platform/env.hpp"
#include "util/text.hpp"

namespace velso::ext::house_map {

using client::C;
using client::css;
using client::q;

// The house list: the items the filter lets through. The chosen house is
// the view's selection, which the style sheet fills with the accent colour
// (a style sheet with item rules ignores a model's own item colours).
class HouseListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // Replaces the data without telling the view, and shown_ still holds positions in the old list.
  // Call filter() right afterwards, as apply_filter does, before the view or id_at reads the model
  // again.
  void set_items(const std::vector<json>& items) {
    labels_.clear();
    haystacks_.clear();
    ids_.clear();
    for (const auto& h : items) {
      labels_.push_back(q(list_label(h)));
      haystacks_.push_back(filter_haystack(h));
      ids_.push_back(h.value("id", 0LL));
    }
  }
  // Rebuilds shown_ from the whole list, so the order of the items is kept and an empty needle
  // shows everything. The model reset makes the view drop its selection, which is why
  // HouseMapWindow::apply_filter selects the chosen house again after each call.
  void filter(const std::string& text) {
    beginResetModel();
    shown_.clear();
    const std::string needle = filter_needle(text);
    for (size_t i = 0; i < labels_.size(); ++i)
      if (needle.empty() || haystacks_[i].find(needle) != std::string::npos) shown_.push_back(i);
    endResetModel();
  }
  // Maps a visible row to its house; a row outside the filtered list gives 0, the same value that
  // stands for an item without an id.
  long long id_at(int row) const { return row >= 0 && row < static_cast<int>(shown_.size()) ? ids_[shown_[row]] : 0; }
  // The row showing a house, -1 when the filter hides it.
  int row_of(long long id) const {
    for (size_t r = 0; r < shown_.size(); ++r)
      if (ids_[shown_[r]] == id) return static_cast<int>(r);
    return -1;
  }
  // Unlike id_at this has no range check: row must be below the number of shown rows.
  QString label_at(int row) const { return labels_[shown_[row]]; }

  // A flat list: only the invisible root has rows, so a valid parent answers 0.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(shown_.size())) return {};
    switch (role) {
      case Qt::DisplayRole:
        return labels_[shown_[index.row()]];
      case Qt::SizeHintRole:
        // The same size for each row, which the uniform item sizes set on the list view rely on.
        return QSize(240, 32);
      default:
        return {};
    }
  }

 private:
  // labels_, haystacks_ and ids_ run parallel: position i is the same house in each, in the order
  // of the items given.
  std::vector<QString> labels_;
  std::vector<std::string> haystacks_;
  std::vector<long long> ids_;
  // Positions in the three lists above, one for each visible row. With five houses of which the
  // second and fifth match, it holds 1 and 4, so row 1 is the house at position 4.
  std::vector<size_t> shown_;
};

namespace {

// fill, ink and border are style sheet colours, so "transparent" works as well as a hex value. On
// hover only the border changes, to the accent colour.
QPushButton* map_button(const QString& text, QWidget* parent, const QString& fill, const QString& ink,
                        const QString& border) {
  auto* b = new QPushButton(text, parent);
  b->setFixedHeight(34);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(client::_font(13));
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; }"
                                  "QPushButton:hover { border-color: %4; }")
                       .arg(fill, ink, border, css(C.accent)));
  return b;
}

// The host comes from the environment setting named for the source; when unset, tile_host receives
// "" and decides what to use.
std::string host_of(const TileSource& s) {
  return tile_host(s, platform::get_env(host_setting_name(s)).value_or(""));
}

// Builds the full profile body for PUT /api/org, so that a change of the office point carries the
// village texts along. A text that is missing or not a string is sent as "". lat and lng are
// passed as JSON so that the clearing call can send null.
json org_body(const json& org, const std::string& village_name, const json& lat, const json& lng) {
  auto text = [&](const char* key) -> json {
    auto it = org.find(key);
    return it != org.end() && it->is_string() ? *it : json("");
  };
  return json{{"village_name", village_name}, {"village_code", text("village_code")}, {"village_intro", text("village_intro")},
              {"office_lat", lat}, {"office_lng", lng}};
}

// The trimmed village name, or "" when it is missing or not a string. Both office writes stop on
// "".
std::string village_of(const json& org) {
  auto it = org.find("village_name");
  return it != org.end() && it->is_string() ? text::strip(it->get<std::string>()) : std::string();
}

}  // namespace

// One cache for all map windows, built at the first call. Being static it outlives each window, so
// the plain pointer handed to MapView stays valid when a window closes.
TileCache& HouseMapWindow::shared_cache() {
  static TileCache cache(TileCache::default_path());
  return cache;
}

// A profile that is not an object is replaced by {}, since later code looks up and assigns keys on
// org_.
HouseMapWindow::HouseMapWindow(const client::settings::HouseMapArgs& args)
    : QWidget(args.parent, Qt::Window), api_(args.api), can_write_(args.can_write), is_admin_(args.is_admin),
      org_(args.org.is_object() ? args.org : json::object()) {
  // The window deletes itself when closed, so code outside must not keep a plain pointer to it.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("房屋卫星地图"));
  resize(1100, 720);
  setMinimumSize(900, 560);
  build(args);
}

HouseMapWindow::~HouseMapWindow() = default;

// Prefers the services of the main page that owns this window; with no parent, or one of another
// kind, the shared ones answer.
client::UiServices& HouseMapWindow::services() const {
  if (auto* mp = qobject_cast<client::MainPage*>(parentWidget())) return mp->services();
  return client::ui();
}

void HouseMapWindow::build(const client::settings::HouseMapArgs&) {
  setStyleSheet(QStringLiteral("HouseMapWindow, QWidget#houseMapRoot { background: %1; }").arg(css(C.bg)));
  setObjectName(QStringLiteral("houseMapRoot"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(14, 10, 14, 14);
  outer->setSpacing(8);
  outer->addWidget(client::plain_label(
      QStringLiteral("默认使用高德卫星（国内更快）。左侧选房屋 → 点地图 → 保存。管理员可「设为村委会」。"), this,
      client::_font(12), C.muted));
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  outer->addLayout(row, 1);

  auto* panel = new QFrame(this);
  panel->setFixedWidth(280);
  client::style_panel(panel, C.panel, 12, C.line);
  auto* col = new QVBoxLayout(panel);
  col->setContentsMargins(12, 12, 12, 12);
  col->setSpacing(8);
  filter_ = new QLineEdit(panel);
  filter_->setPlaceholderText(QStringLiteral("筛选楼栋/门牌"));
  filter_->setFixedHeight(34);
  col->addWidget(filter_);
  model_ = new HouseListModel(this);
  list_ = new QListView(panel);
  list_->setModel(model_);
  list_->setUniformItemSizes(true);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The view still reports clicks in this mode; select_house then records the house and
  // apply_filter marks its row.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFont(client::_font(13));
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; color: %2; }"
                                      "QListView::item { border-radius: 8px; padding-left: 8px; }"
                                      "QListView::item:hover { background: %1; }"
                                      "QListView::item:selected { background: %3; color: #FFFFFF; }")
                           .arg(css(C.accent_soft), css(C.ink), css(C.accent)));
  col->addWidget(list_, 1);
  status_ = client::plain_label(QStringLiteral("加载中…"), panel, client::_font(11), C.muted);
  status_->setWordWrap(true);
  col->addWidget(status_);

  const QString white = QStringLiteral("#FFFFFF");
  auto* office = map_button(QStringLiteral("回到村委会"), panel, css(C.accent), white, css(C.accent));
  col->addWidget(office);
  connect(office, &QPushButton::clicked, this, [this] { center_on_office(17); });
  // Without write permission these buttons are not created at all, and on_map_click then only
  // reports the coordinates.
  if (can_write_) {
    auto* save = map_button(QStringLiteral("保存房屋标注"), panel, css(C.accent), white, css(C.accent));
    save->setObjectName(QStringLiteral("saveHousePoint"));
    auto* clear = map_button(QStringLiteral("清除房屋标注"), panel, QStringLiteral("#8B1E1E"), white, QStringLiteral("#8B1E1E"));
    clear->setObjectName(QStringLiteral("clearHousePoint"));
    col->addWidget(save);
    col->addWidget(clear);
    connect(save, &QPushButton::clicked, this, [this] { save_house_point(); });
    connect(clear, &QPushButton::clicked, this, [this] { clear_house_point(); });
  }
  // The office point is part of the village profile, so its buttons depend on the administrator
  // flag and not on can_write_.
  if (is_admin_) {
    auto* set = map_button(QStringLiteral("设为村委会"), panel, QStringLiteral("#C8961E"), white, QStringLiteral("#C8961E"));
    set->setObjectName(QStringLiteral("setOffice"));
    auto* clear = map_button(QStringLiteral("清除村委会点"), panel, QStringLiteral("transparent"), css(C.ink), css(C.line));
    clear->setObjectName(QStringLiteral("clearOffice"));
    col->addWidget(set);
    col->addWidget(clear);
    connect(set, &QPushButton::clicked, this, [this] { set_office_point(); });
    connect(clear, &QPushButton::clicked, this, [this] { clear_office_point(); });
  }
  auto* swap = map_button(QStringLiteral("切换底图"), panel, QStringLiteral("transparent"), css(C.ink), css(C.line));
  auto* reload = map_button(QStringLiteral("刷新"), panel, QStringLiteral("transparent"), css(C.ink), css(C.line));
  col->addWidget(swap);
  col->addWidget(reload);
  connect(swap, &QPushButton::clicked, this, [this] { switch_source(); });
  connect(reload, &QPushButton::clicked, this, [this] { load(); });
  row->addWidget(panel);

  auto* frame = new QFrame(this);
  client::style_panel(frame, "#1E2A28", 12, "#1E2A28");
  auto* fl = new QVBoxLayout(frame);
  fl->setContentsMargins(6, 6, 6, 6);
  // Created before the map, which is given the pointer, and owned by the window.
  net_ = new QNetworkAccessManager(this);
  map_ = new MapView(&shared_cache(), net_, frame);
  const TileSource& src = source_of(source_key_);
  // The source is set before the first view, because stored_to_layer converts for the layer named
  // by source_key_ and the map must be showing that same layer.
  map_->set_source(src, host_of(src));
  fl->addWidget(map_);
  row->addWidget(frame, 1);

  // The first view: the office at 15, else the default centre at 12.
  if (auto office_pt = point_of(org_, "office_lat", "office_lng"))
    map_->set_view(stored_to_layer(*office_pt), 15);
  else
    map_->set_view(stored_to_layer({DEFAULT_CENTER_LAT, DEFAULT_CENTER_LNG}), 12);

  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
  connect(filter_, &QLineEdit::textChanged, this, [this](const QString& t) { apply_filter(t); });
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& i) { select_house(model_->id_at(i.row())); });
  connect(map_, &MapView::clicked, this, [this](double lat, double lng) { on_map_click(lat, lng); });
  // Comes last: the reply handlers use the list, the status line, the filter and the map created
  // above.
  load();
}

// Stored points are kept in one system whatever layer is shown. Each point handed to the map goes
// through this conversion for the current source, and clicks come back through from_layer.
geo::LatLng HouseMapWindow::stored_to_layer(geo::LatLng p) const { return to_layer(source_of(source_key_), p); }

void HouseMapWindow::set_status(const std::string& text) { status_->setText(q(text)); }
void HouseMapWindow::set_status(const QString& text) { status_->setText(text); }

// Finds the chosen house by id, since its position can change with each load. The pointer points
// into items_ and is invalid once that list is refilled, so the write methods copy the id and do
// not carry the pointer into their callbacks. Null when nothing is chosen or the house is no
// longer listed.
json* HouseMapWindow::selected_item() {
  if (!selected_) return nullptr;
  for (auto& h : items_)
    if (h.value("id", 0LL) == *selected_) return &h;
  return nullptr;
}

void HouseMapWindow::apply_filter(const QString& text) {
  model_->filter(text.toStdString());
  // Clicks select nothing themselves (the list's selection mode): the chosen house is selected here.
  const int row = selected_ ? model_->row_of(*selected_) : -1;
  if (row >= 0)
    list_->selectionModel()->select(model_->index(row, 0), QItemSelectionModel::ClearAndSelect);
  else
    list_->selectionModel()->clearSelection();
}

void HouseMapWindow::select_house(long long id) {
  selected_ = id;
  // A clicked but unsaved point belongs to the house chosen at that time; keeping it would let the
  // next save store it for another house.
  pending_.reset();
  apply_filter(filter_->text());
  json* h = selected_item();
  if (!h) return;
  // A house without a point leaves the view where it is, so the user can go on looking for the
  // place.
  if (auto p = point_of(*h)) map_->set_view(stored_to_layer(*p), 18);
  set_status("已选：" + house_title(*h) + "  — 点击地图放置标注");
}

// The click arrives in the coordinates of the shown layer and is converted at once; last_click_,
// pending_ and the status text hold the stored system, while the marker is placed with the layer
// values.
void HouseMapWindow::on_map_click(double layer_lat, double layer_lng) {
  const geo::LatLng p = from_layer(source_of(source_key_), {layer_lat, layer_lng});
  // Kept even when no house is chosen, because set_office_point needs only a place, not a house.
  last_click_ = p;
  const std::string at = fmt6(p.lat) + ", " + fmt6(p.lng);
  if (!can_write_) return set_status("点击：" + at + "（只读）");
  json* h = selected_item();
  if (!h) return set_status("已点选：" + at + " — 可「设为村委会」或先选房屋");
  pending_ = p;
  const long long id = h->value("id", 0LL);
  // A house has at most one marker, so the earlier one is taken off the map before the new one
  // replaces its entry. This only previews the place; nothing is sent until save_house_point.
  if (auto m = markers_.find(id); m != markers_.end()) {
    map_->remove_marker(m->second);
    markers_.erase(m);
  }
  markers_[id] = map_->add_marker({layer_lat, layer_lng}, q(cut_chars(house_title(*h), 18)), false);
  set_status("待保存房屋标注：" + at);
}

void HouseMapWindow::save_house_point() {
  json* h = selected_item();
  if (!h) return services().show_info(this, QStringLiteral("提示"), QStringLiteral("请先选择房屋"));
  // The new click wins; without one the house's present point is sent again. Only a house with
  // neither gets the hint to click first.
  std::optional<geo::LatLng> p = pending_ ? pending_ : point_of(*h);
  if (!p) return services().show_info(this, QStringLiteral("提示"), QStringLiteral("请先在地图上点击位置"));
  const long long id = h->value("id", 0LL);
  // The request captures copies of the pointer, id and point instead of this, so it does not read
  // window members while it runs in the worker.
  client::Api* api = api_;
  const geo::LatLng at = *p;
  client::run_in_worker(
      this, [api, id, at] { return api->put("/api/houses/" + std::to_string(id) + "/location", json{{"lat", at.lat}, {"lng", at.lng}}); },
      [this, id, at](client::Outcome<json> out) {
        // Counts finished requests, failed ones included, so it must come before the error return.
        ++writes_done_;
        if (!out.ok()) return services().show_error(this, QStringLiteral("保存失败"), q(client::Api::_zh_err(out.error)));
        // The local list is updated only after the server accepted the point, and by id, as items_
        // may have been refilled meanwhile. That saves a new load; the list and markers are then
        // rebuilt from items_.
        for (auto& h : items_)
          if (h.value("id", 0LL) == id) {
            h["lat"] = at.lat;
            h["lng"] = at.lng;
          }
        pending_.reset();
        // The text is set before draw_markers, which may append its note about the marker limit to
        // whatever the status line shows.
        set_status(QStringLiteral("已保存标注"));
        model_->set_items(items_);
        apply_filter(filter_->text());
        // true keeps the present view, so saving does not move the map away from the house.
        draw_markers(true);
      });
}

void HouseMapWindow::clear_house_point() {
  json* h = selected_item();
  if (!h) return;
  // Asks before anything is sent; the house pointer is used for its title and id and not needed
  // after that.
  if (!services().ask_no_default(this, QStringLiteral("清除标注"), q("清除「" + house_title(*h) + "」的地图标注？"))) return;
  const long long id = h->value("id", 0LL);
  client::Api* api = api_;
  // Clearing uses the same address as saving, with null for both coordinates.
  client::run_in_worker(
      this, [api, id] { return api->put("/api/houses/" + std::to_string(id) + "/location", json{{"lat", nullptr}, {"lng", nullptr}}); },
      [this, id](client::Outcome<json> out) {
        ++writes_done_;
        if (!out.ok()) return services().show_error(this, QStringLiteral("失败"), q(client::Api::_zh_err(out.error)));
        for (auto& h : items_)
          if (h.value("id", 0LL) == id) {
            h["lat"] = nullptr;
            h["lng"] = nullptr;
          }
        pending_.reset();
        set_status(QStringLiteral("已清除"));
        model_->set_items(items_);
        apply_filter(filter_->text());
        draw_markers(true);
      });
}

// Merges a reply into org_ key by key, so fields the reply leaves out keep their values. A reply
// that is no object changes nothing. The nulls for a cleared office are written last and so win
// over coordinates that the reply may still carry.
void HouseMapWindow::after_org_write(const json& reply, bool cleared) {
  if (reply.is_object())
    for (auto it = reply.begin(); it != reply.end(); ++it) org_[it.key()] = it.value();
  if (cleared) {
    org_["office_lat"] = nullptr;
    org_["office_lng"] = nullptr;
  }
}

void HouseMapWindow::set_office_point() {
  // The latest click comes first, whether or not it was meant for a house; pending_ is only the
  // fallback.
  std::optional<geo::LatLng> p = last_click_ ? last_click_ : pending_;
  if (!p) return services().show_info(this, QStringLiteral("提示"), QStringLiteral("请先在地图上点击村委会位置"));
  // An empty name would overwrite the profile's: it is asked for first.
  const std::string village = village_of(org_);
  if (village.empty()) return services().show_info(this, QStringLiteral("提示"), QStringLiteral("请先在「村名设置」填写村名"));
  if (!services().ask_yes_no(this, QStringLiteral("设为村委会"),
                             q("将此处设为村委会？\n" + fmt6(p->lat) + ", " + fmt6(p->lng))))
    return;
  // The body is built once and captured by both lambdas, so what is merged after success is
  // exactly what was sent, even if org_ changed while the request ran.
  const json body = org_body(org_, village, p->lat, p->lng);
  client::Api* api = api_;
  client::run_in_worker(this, [api, body] { return api->put("/api/org", body); },
                        [this, body](client::Outcome<json> out) {
                          ++writes_done_;
                          if (!out.ok()) return services().show_error(this, QStringLiteral("失败"), q(client::Api::_zh_err(out.error)));
                          // First the values sent, then the reply on top: the new point is known
                          // even when the reply does not repeat it, and the server's version wins
                          // where both have a key.
                          after_org_write(body, false);
                          after_org_write(*out.value, false);
                          draw_markers(true);
                          // Must follow the merge, as it reads the office point from org_. It also
                          // writes its own status, so the success text is set after it.
                          center_on_office(17);
                          set_status(QStringLiteral("村委会位置已保存，下次打开地图将定位到此"));
                        });
}

void HouseMapWindow::clear_office_point() {
  // The name is needed here too, because clearing sends the whole profile body.
  const std::string village = village_of(org_);
  if (village.empty()) return services().show_info(this, QStringLiteral("提示"), QStringLiteral("请先在「村名设置」填写村名"));
  if (!services().ask_no_default(this, QStringLiteral("清除村委会点"), QStringLiteral("清除预设的村委会地图位置？"))) return;
  const json body = org_body(org_, village, nullptr, nullptr);
  client::Api* api = api_;
  client::run_in_worker(this, [api, body] { return api->put("/api/org", body); },
                        [this](client::Outcome<json> out) {
                          ++writes_done_;
                          if (!out.ok()) return services().show_error(this, QStringLiteral("失败"), q(client::Api::_zh_err(out.error)));
                          // The reply alone is merged here; the cleared flag sets both coordinates
                          // to null afterwards.
                          after_org_write(*out.value, true);
                          map_->remove_marker(office_marker_);
                          // Reset together with the removal, since draw_markers passes this
                          // pointer to remove_marker again.
                          office_marker_ = nullptr;
                          set_status(QStringLiteral("已清除村委会坐标"));
                        });
}

// Returns whether an office point exists. The status line is overwritten in both cases, so load()
// saves and restores its own text around the call.
bool HouseMapWindow::center_on_office(int zoom) {
  auto p = point_of(org_, "office_lat", "office_lng");
  if (!p) {
    set_status(QStringLiteral("尚未设置村委会坐标（管理员可在地图点击后「设为村委会」）"));
    return false;
  }
  map_->set_view(stored_to_layer(*p), zoom);
  set_status("已定位到村委会：" + fmt6(p->lat) + ", " + fmt6(p->lng));
  return true;
}

void HouseMapWindow::switch_source() {
  // From here on stored_to_layer converts for the new source while the map still shows the old
  // one. The centre is therefore converted back with map_->source(), and that has to happen before
  // set_source.
  source_key_ = next_source_key(source_key_);
  const TileSource& s = source_of(source_key_);
  // The view stays on the same stored point across layers of either system.
  const geo::LatLng stored = from_layer(map_->source(), map_->center());
  map_->set_source(s, host_of(s));
  map_->set_view(to_layer(s, stored), map_->zoom());
  // Marker positions were converted for the former layer, so they are all drawn again, with the
  // view kept.
  draw_markers(true);
  set_status(std::string("已切换：") + s.label);
}

// Takes all markers off and draws them anew from org_ and items_: the office at once, the houses
// in batches. With keep_view false and no first view set yet, it also moves the map to the office,
// or failing that to the first picked house.
void HouseMapWindow::draw_markers(bool keep_view) {
  for (auto& [id, m] : markers_) map_->remove_marker(m);
  markers_.clear();
  map_->remove_marker(office_marker_);
  office_marker_ = nullptr;
  const auto office = point_of(org_, "office_lat", "office_lng");
  if (office) office_marker_ = map_->add_marker(stored_to_layer(*office), q(office_marker_text(org_)), true);
  // Choosing happens once per drawing; the batches then work through the chosen positions in
  // items_.
  MarkerPick pick = pick_markers(items_, office);
  if (pick.capped) status_->setText(status_->text() + QStringLiteral(" · 地图仅显示附近200个标点"));
  if (!keep_view && !first_view_set_) {
    if (office) {
      map_->set_view(stored_to_layer(*office), 16);
      first_view_set_ = true;
    } else if (!pick.indices.empty()) {
      // The dereference relies on pick_markers returning only houses that have a point; the same
      // holds in add_marker_batch.
      map_->set_view(stored_to_layer(*point_of(items_[pick.indices.front()])), 16);
      first_view_set_ = true;
    }
  }
  // A new number for each drawing. Batches still waiting on a timer carry an older one and stop at
  // their first check, so two drawings never mix.
  const unsigned round = ++marker_round_;
  add_marker_batch(std::move(pick.indices), 0, round);
}

// Adds one slice of the markers and schedules the next, so a long list does not block the window.
// With 120 picks and a batch of, say, 50, the calls cover 0 to 49, 50 to 99 and 100 to 119.
void HouseMapWindow::add_marker_batch(std::vector<size_t> picked, size_t from, unsigned round) {
  if (round != marker_round_) return;  // a newer drawing took over
  const size_t to = std::min(picked.size(), from + MARKER_BATCH);
  for (size_t i = from; i < to; ++i) {
    const json& h = items_[picked[i]];
    const long long id = h.value("id", 0LL);
    // A house clicked between two batches already has a marker at the new place; that one is kept.
    // It also covers an id that appears twice.
    if (markers_.count(id)) continue;
    markers_[id] = map_->add_marker(stored_to_layer(*point_of(h)), q(cut_chars(house_title(h), 18)), false);
  }
  if (to >= picked.size()) {
    // Also reached when nothing was picked, as 0 >= 0 ends the first call.
    finished_round_ = round;
    return;
  }
  // The short timer returns to the event loop between batches. The position list moves along from
  // call to call instead of being copied, which is why the lambda is mutable.
  QPointer<HouseMapWindow> self(this);
  QTimer::singleShot(1, this, [self, picked = std::move(picked), to, round]() mutable {
    if (self) self->add_marker_batch(std::move(picked), to, round);
  });
}

// Loads in two steps: the marked houses and the profile first, so the map fills early, then the
// complete house list. loads_done_ rises once per call, either when the first step fails or when
// the second has ended.
void HouseMapWindow::load() {
  client::Api* api = api_;
  struct First {
    json houses;
    std::optional<json> org;
  };
  client::run_in_worker(
      this,
      [api] {
        // The marked houses and the profile side by side.
        auto houses = std::async(std::launch::async, [api] {
          try {
            return api->timed_get("/api/houses/map", {{"marked_only", "1"}}, std::chrono::seconds(20));
          } catch (const std::exception&) {
            // When the limited request fails, the plain one without the marked_only filter is
            // tried; if that throws too, the exception leaves through houses.get() and the load
            // counts as failed.
            return api->get("/api/houses/map");
          }
        });
        auto org = std::async(std::launch::async, [api]() -> std::optional<json> {
          try {
            return api->timed_get("/api/org", {}, std::chrono::seconds(10));
          } catch (const std::exception&) {
            // The profile is optional: on failure the window goes on with the org_ it has.
            return std::nullopt;
          }
        });
        First f;
        std::optional<json> o = org.get();
        f.houses = houses.get();
        f.org = std::move(o);
        return f;
      },
      [this, api](client::Outcome<First> out) {
        if (!out.ok()) {
          ++loads_done_;
          return set_status("加载失败：" + client::Api::_zh_err(out.error));
        }
        const json& reply = out.value->houses;
        items_.clear();
        if (reply.contains("items") && reply["items"].is_array())
          for (const auto& h : reply["items"]) items_.push_back(h);
        // A full replacement, unlike the merge in after_org_write, and done before
        // center_on_office, which reads the office point from it.
        if (out.value->org && out.value->org->is_object()) org_ = *out.value->org;
        set_status("已标注 " + std::to_string(reply.value("marked", 0LL)) + "/" + std::to_string(reply.value("total", 0LL)) +
                   " · 高德快瓦片+本地缓存");
        model_->set_items(items_);
        apply_filter(filter_->text());
        // Becomes false only on the first load without an office point, so a later refresh leaves
        // the map where the user moved it.
        bool keep_view = true;
        if (!centred_once_) {
          centred_once_ = true;
          // center_on_office writes its own message; the load summary is put back after it and
          // before draw_markers may add to it.
          const QString keep = status_->text();
          if (center_on_office(16))
            first_view_set_ = true;
          else
            keep_view = false;  // the first marked house sets the first view
          status_->setText(keep);
        }
        draw_markers(keep_view);
        // Then every house, for the list.
        client::run_in_worker(
            this, [api] { return api->get("/api/houses/map"); },
            [this](client::Outcome<json> all) {
              // Counted before the checks, so a failed second request also ends the load. The
              // marked houses from the first step then stay in the list.
              ++loads_done_;
              if (!all.ok() || !all.value->contains("items") || !(*all.value)["items"].is_array()) return;
              const json& items = (*all.value)["items"];
              // An empty reply does not wipe the houses already shown.
              if (items.empty()) return;
              items_.assign(items.begin(), items.end());
              set_status("共 " + std::to_string(all.value->value("total", 0LL)) + " 套 · 已标注 " +
                         std::to_string(all.value->value("marked", 0LL)) + " · 高德快瓦片");
              model_->set_items(items_);
              // Refills the visible rows after set_items and marks the chosen house again, using
              // whatever filter text stands in the box by now.
              apply_filter(filter_->text());
            });
      });
}

// The returned window deletes itself on closing, so a caller that keeps the pointer needs a
// guarded one such as QPointer.
HouseMapWindow* open_house_map_window(const client::settings::HouseMapArgs& args) {
  auto* w = new HouseMapWindow(args);
  w->show();
  w->raise();
  return w;
}

Module house_map_win_module(Loaders&) {
  Module m;
  m.name = "house_map_win";
  m.ops["install"] = [] {
    auto& hook = client::settings::open_house_map();
    // Makes install repeatable: once the hook carries this tag, a further call changes nothing and
    // answers false.
    if (hook.carries(MAP_TAG)) return false;
    hook.replace(MAP_TAG, [](const client::settings::HouseMapArgs& a) { open_house_map_window(a); });
    return true;
  };
  return m;
}

}  // namespace velso::ext::house_map
