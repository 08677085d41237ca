// The house satellite map window (module house_map_win): the house list on
// the left, the map on the right; a house's point is placed by a click and
// saved, the village office point set by an administrator.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "client/core/json.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "extensions/house_map/map_rules.hpp"
#include "extensions/loaders.hpp"

class QAbstractListModel;
class QGraphicsItem;
class QLabel;
class QLineEdit;
class QListView;
class QNetworkAccessManager;
class QPushButton;

namespace velso::client {
class UiServices;
}

namespace velso::ext::house_map {

class MapView;
class HouseListModel;
class TileCache;

// On the open_house_map entry the window's module installs.
inline constexpr const char* MAP_TAG = "_velso_house_map_v1";

class HouseMapWindow : public QWidget {
  Q_OBJECT
 public:
  explicit HouseMapWindow(const client::settings::HouseMapArgs& args);
  ~HouseMapWindow() override;

  // The buttons' work, callable by tests.
  void load();
  void select_house(long long id);
  void on_map_click(double layer_lat, double layer_lng);  // a point of the current layer
  void save_house_point();
  void clear_house_point();
  void set_office_point();
  void clear_office_point();
  void switch_source();
  bool center_on_office(int zoom);
  void apply_filter(const QString& text);
  // Removes the house markers, redraws the office marker and adds the
  // picked markers 40 a tick.
  void draw_markers(bool keep_view);

  MapView* map() const { return map_; }
  QLabel* status() const { return status_; }
  QLineEdit* filter() const { return filter_; }
  QListView* list() const { return list_; }
  const std::vector<json>& items() const { return items_; }
  const json& org() const { return org_; }
  const std::string& source_key() const { return source_key_; }
  bool office_marker_shown() const { return office_marker_ != nullptr; }
  int house_markers() const { return static_cast<int>(markers_.size()); }
  bool has_marker(long long house_id) const { return markers_.count(house_id) > 0; }
  bool markers_pending() const { return marker_round_ != finished_round_; }
  int loads_done() const { return loads_done_; }    // both stages of a load
  int writes_done() const { return writes_done_; }  // saves and clears answered

  static TileCache& shared_cache();

 private:
  void build(const client::settings::HouseMapArgs& args);
  client::UiServices& services() const;
  void set_status(const std::string& text);
  void set_status(const QString& text);
  void after_org_write(const json& reply, bool cleared);
  json* selected_item();
  void add_marker_batch(std::vector<size_t> picked, size_t from, unsigned round);
  void update_marker_of(const json& house);
  geo::LatLng stored_to_layer(geo::LatLng p) const;

  client::Api* api_ = nullptr;
  bool can_write_ = false, is_admin_ = false;
  json org_;
  std::vector<json> items_;
  std::optional<long long> selected_;
  std::map<long long, QGraphicsItem*> markers_;
  QGraphicsItem* office_marker_ = nullptr;
  std::optional<geo::LatLng> pending_, last_click_;  // WGS-84
  std::string source_key_ = "amap";
  bool first_view_set_ = false, centred_once_ = false;
  unsigned marker_round_ = 0, finished_round_ = 0;
  int loads_done_ = 0, writes_done_ = 0;

  QNetworkAccessManager* net_ = nullptr;
  MapView* map_ = nullptr;
  QLabel* status_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QListView* list_ = nullptr;
  HouseListModel* model_ = nullptr;
};

// Opens a window (answers it; the window deletes itself when closed).
HouseMapWindow* open_house_map_window(const client::settings::HouseMapArgs& args);

Module house_map_win_module(Loaders& loaders);

}  // namespace velso::ext::house_map
