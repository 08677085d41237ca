// The map widget of the house map: Web-Mercator tiles of one imagery source
// read from the tile cache before the network, markers, wheel zoom, drag
// pan and clicks answered as points of the layer's own system.
#pragma once
#include <map>
#include <string>
#include <tuple>

#include <QGraphicsView>
#include <QPointer>

#include "extensions/house_map/map_rules.hpp"

class QGraphicsPixmapItem;
class QLabel;
class QGraphicsScene;
class QNetworkAccessManager;
class QNetworkReply;

namespace velso::ext::house_map {

class TileCache;

class MapView : public QGraphicsView {
  Q_OBJECT
 public:
  MapView(TileCache* cache, QNetworkAccessManager* net, QWidget* parent);
  ~MapView() override;

  void set_source(const TileSource& source, const std::string& host);
  const TileSource& source() const { return *source_; }

  // Centre (a point of the layer) and zoom, clamped to the source's range.
  void set_view(geo::LatLng center, int zoom);
  geo::LatLng center() const;
  int zoom() const { return zoom_; }
  // Moves the view by a screen distance (as a drag does).
  void pan_by(QPointF screen_delta);
  // The layer point under a point of the widget.
  geo::LatLng point_at(QPointF widget_pos) const;

  // A marker at a layer point (text already cut); the view owns it.
  QGraphicsItem* add_marker(geo::LatLng at, const QString& text, bool office);
  void remove_marker(QGraphicsItem* marker);
  int marker_count() const { return static_cast<int>(markers_.size()); }

  // Tiles shown with an image, and downloads under way.
  int tiles_drawn() const;
  int downloads() const { return static_cast<int>(replies_.size()); }
  // The note over the map while no tile could be shown: the imagery did not come.
  bool offline_note_shown() const;

 signals:
  void clicked(double lat, double lng);  // a point of the layer

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  using TileKey = std::tuple<int, int, int>;  // z, x (unwrapped), y
  void apply_view();
  void refresh_tiles();
  void drop_tiles();
  void abort_all();
  void fetch(const TileKey& key, int wrapped_x);
  void place_markers();
  // After a tile's download failed (true) or a tile was drawn (false).
  void note_tiles(bool failed);
  void place_offline_note();
  static constexpr int kNoteTop = 16;

  TileCache* cache_;
  QNetworkAccessManager* net_;
  QGraphicsScene* scene_;
  const TileSource* source_;
  std::string host_;
  int zoom_ = 12;
  WorldPx center_;  // at zoom_
  std::map<TileKey, QGraphicsPixmapItem*> tiles_;
  std::map<TileKey, QPointer<QNetworkReply>> replies_;
  std::map<QGraphicsItem*, geo::LatLng> markers_;
  QLabel* offline_note_ = nullptr;
  QPoint press_pos_;
  QPoint last_pos_;
  bool pressed_ = false, dragging_ = false;
};

}  // namespace velso::ext::house_map
