// The house map's map widget (see map_view.hpp).
#include "extensions/house_map/map_view.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPixmap>
#include <QUrl>
#include <QWheelEvent>

#include "client/ui/style.hpp"
#include "extensions/house_map/tile_cache.hpp"

namespace velso::ext::house_map {

namespace {

constexpr int kMinZoom = 3;
// Measured as horizontal plus vertical movement: 4 px is still a click, 5 px starts a drag.
constexpr int kDragSlop = 4;  // px a press may move and still be a click

// A pin: a dot and its text on a pale label.
class MarkerItem : public QGraphicsItem {
 public:
  MarkerItem(const QString& text, bool office) : text_(text), office_(office) {
    // The office pin lies above house pins, and both lie above the tiles, which are at 0.
    setZValue(office ? 20 : 10);
    // Measured with the font that paint uses, so the two must change together. The extra 10 px
    // leave 5 px on each side of the centred text.
    const QFontMetrics fm(client::_font(11));
    text_w_ = fm.horizontalAdvance(text_) + 10;
  }
  QRectF boundingRect() const override { return QRectF(-7, -24, text_w_ + 14, 32); }
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
    p->setRenderHint(QPainter::Antialiasing);
    const QColor dot = office_ ? QColor("#C8961E") : QColor("#D23C3C");
    p->setPen(QPen(Qt::white, 2));
    p->setBrush(dot);
    // The dot is centred on the item's origin, so setPos with a world pixel puts the dot itself,
    // not the label, on the map point.
    p->drawEllipse(QPointF(0, 0), 6, 6);
    if (text_.isEmpty()) return;
    const QRectF box(8, -22, text_w_, 18);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(255, 255, 255, 225));
    p->drawRoundedRect(box, 4, 4);
    p->setPen(QColor("#1F2D2A"));
    p->setFont(client::_font(11));
    p->drawText(box, Qt::AlignCenter, text_);
  }

 private:
  QString text_;
  bool office_;
  int text_w_ = 0;
};

int wrap_x(int x, int z) {
  const int n = 1 << z;
  // The remainder of a negative number is negative in C++, hence the second step. At zoom 3 there
  // are 8 columns: -1 becomes 7 and 9 becomes 1.
  return ((x % n) + n) % n;
}

}  // namespace

// The cache and the network manager are used but not owned. host_ starts empty, so tiles can be
// downloaded only after set_source has supplied a host.
MapView::MapView(TileCache* cache, QNetworkAccessManager* net, QWidget* parent)
    : QGraphicsView(parent), cache_(cache), net_(net), scene_(new QGraphicsScene(this)),
      source_(&tile_sources().front()) {
  setScene(scene_);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setBackgroundBrush(QColor("#1E2A28"));
  setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
  setOptimizationFlags(QGraphicsView::DontSavePainterState);
  setCacheMode(QGraphicsView::CacheNone);
  // The position comes from center_ alone, through the scene rectangle. Qt's own anchoring would
  // move the view a second time.
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  setMouseTracking(false);
  center_ = to_world({DEFAULT_CENTER_LAT, DEFAULT_CENTER_LNG}, zoom_);
  offline_note_ = new QLabel(QStringLiteral("卫星底图无法加载：本机未联网，或图源暂时不可用。\n"
                                            "选房屋、点地图标注和保存仍可照常使用；也可点「切换底图」换用其他图源。"),
                             this);
  offline_note_->setObjectName(QStringLiteral("mapOfflineNote"));
  offline_note_->setAlignment(Qt::AlignCenter);
  offline_note_->setWordWrap(true);
  offline_note_->setFont(client::_font(13));
  offline_note_->setStyleSheet(QStringLiteral("QLabel { color: #E8F1EE; background: rgba(20, 30, 28, 200);"
                                              " border-radius: 10px; padding: 14px 18px; }"));
  // Presses on the note reach the map below, so points can still be picked and the map dragged
  // while it shows.
  offline_note_->setAttribute(Qt::WA_TransparentForMouseEvents);
  offline_note_->hide();
}

// isVisibleTo asks whether the note would show if the view did, so the answer also holds before
// the window is on screen.
bool MapView::offline_note_shown() const { return offline_note_ && offline_note_->isVisibleTo(this); }

void MapView::note_tiles(bool failed) {
  if (!failed) {
    offline_note_->hide();
    return;
  }
  // One failed tile does not raise the note while another tile has an image, and a note already up
  // is left as it is.
  if (tiles_drawn() > 0 || offline_note_->isVisibleTo(this)) return;
  // Leaves 20 px at each side within 200 to 560 px: a view 400 px wide gives 360. The width is
  // fixed before adjustSize because the wrapped text's height depends on it.
  const int w = std::min(560, std::max(200, width() - 40));
  offline_note_->setFixedWidth(w);
  offline_note_->adjustSize();
  place_offline_note();
  offline_note_->show();
  offline_note_->raise();
}

// Along the top edge: the centre is where a view is centred on a marker
// (the village office's, or a house's), which the note must not cover.
void MapView::place_offline_note() { offline_note_->move((width() - offline_note_->width()) / 2, kNoteTop); }

// The downloads end while the members still exist, since their finished handlers read replies_ and
// source_.
MapView::~MapView() { abort_all(); }

void MapView::abort_all() {
  // An abort finishes the reply at once, and its handler looks it up.
  auto pending = std::move(replies_);
  // A moved-from map has no promised content, so it is emptied explicitly. The handlers then find
  // no entry and can't alter the map being looped over.
  replies_.clear();
  for (auto& [key, reply] : pending)
    if (reply && reply->isRunning()) reply->abort();
}

void MapView::set_source(const TileSource& source, const std::string& host) {
  // Read before the zoom can change, because center_ is in pixels of the old zoom. The coordinates
  // are carried over as numbers, without conversion between GCJ-02 and WGS-84.
  const geo::LatLng c = center();
  // Only the address is kept, so the source must outlive the view, as the entries of
  // tile_sources() do.
  source_ = &source;
  host_ = host;
  // Tile keys hold zoom, column and row but no source. Without this, refresh_tiles would take the
  // old imagery for the new one's tiles.
  drop_tiles();
  // Coming from zoom 20 on google, amap's limit gives 18.
  zoom_ = std::min(zoom_, source_->max_zoom);
  center_ = to_world(c, zoom_);
  apply_view();
}

void MapView::set_view(geo::LatLng center, int zoom) {
  const int z = std::clamp(zoom, kMinZoom, source_->max_zoom);
  // refresh_tiles discards tiles by column and row only, so those of another zoom must go here. At
  // an unchanged zoom they stay and are reused.
  if (z != zoom_) drop_tiles();
  zoom_ = z;
  center_ = to_world(center, zoom_);
  place_markers();
  apply_view();
}

geo::LatLng MapView::center() const { return from_world(center_, zoom_); }

geo::LatLng MapView::point_at(QPointF widget_pos) const {
  // Scene coordinates are world pixels at zoom_, so the view's own mapping leaves only the
  // projection to undo.
  const QPointF s = mapToScene(widget_pos.toPoint());
  return from_world({s.x(), s.y()}, zoom_);
}

void MapView::pan_by(QPointF d) {
  // The centre moves against the drag: pulling the map 10 px to the right shifts the centre 10 px
  // to the left.
  center_.x -= d.x();
  center_.y -= d.y();
  const double size = TILE_SIZE * std::ldexp(1.0, zoom_);
  // Only y is held inside the world. x may run past either edge, where refresh_tiles repeats the
  // columns.
  center_.y = std::clamp(center_.y, 0.0, size);
  apply_view();
}

void MapView::apply_view() {
  const QSize vs = viewport()->size();
  // The rectangle has the viewport's size, which leaves nothing to scroll and puts center_ in the
  // middle. With x = 1000 and a width of 800, the left edge is 600.
  setSceneRect(center_.x - vs.width() / 2.0, center_.y - vs.height() / 2.0, vs.width(), vs.height());
  refresh_tiles();
}

void MapView::drop_tiles() {
  // Downloads are stopped before their items are deleted, so none is left waiting for a tile that
  // is gone.
  abort_all();
  for (auto& [key, item] : tiles_) delete item;
  tiles_.clear();
}

void MapView::refresh_tiles() {
  const QRectF r = sceneRect();
  const int n = 1 << zoom_;
  // floor rather than a plain cast: a left edge of -10 must give column -1, and a cast would give
  // 0. Edges at 600 and 1400 give columns 2 to 5. Rows are cut to the world, columns are not.
  const int x0 = static_cast<int>(std::floor(r.left() / TILE_SIZE)), x1 = static_cast<int>(std::floor(r.right() / TILE_SIZE));
  const int y0 = std::max(0, static_cast<int>(std::floor(r.top() / TILE_SIZE)));
  const int y1 = std::min(n - 1, static_cast<int>(std::floor(r.bottom() / TILE_SIZE)));
  // Tiles more than one tile off screen go.
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    const auto& [z, x, y] = it->first;
    if (x < x0 - 1 || x > x1 + 1 || y < y0 - 1 || y > y1 + 1) {
      if (auto rep = replies_.find(it->first); rep != replies_.end()) {
        QPointer<QNetworkReply> reply = rep->second;
        // The entry goes before the abort, because abort runs the finished handler at once and
        // that handler searches replies_. The copied pointer keeps the reply reachable after the
        // erase.
        replies_.erase(rep);
        if (reply && reply->isRunning()) reply->abort();
      }
      delete it->second;
      it = tiles_.erase(it);
    } else {
      ++it;
    }
  }
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const TileKey key{zoom_, x, y};
      // A tile still loading or left blank by a failure also counts as present, so moving the view
      // does not request it again at every step.
      if (tiles_.count(key)) continue;
      auto* item = new QGraphicsPixmapItem();
      item->setPos(x * TILE_SIZE, y * TILE_SIZE);
      item->setZValue(0);
      scene_->addItem(item);
      tiles_[key] = item;
      // The item sits at the unwrapped column, while cache and URL use the wrapped one, so repeats
      // of the world share one stored image.
      const int wx = wrap_x(x, zoom_);
      if (cache_) {
        if (auto bytes = cache_->get(source_->key, zoom_, wx, y)) {
          QPixmap pm;
          // Cached bytes that don't decode as an image fall through to the download.
          if (pm.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()))) {
            item->setPixmap(pm);
            note_tiles(false);
            continue;
          }
        }
      }
      fetch(key, wx);
    }
  }
}

void MapView::fetch(const TileKey& key, int wrapped_x) {
  const auto& [z, x, y] = key;
  const std::string url = tile_url(host_, *source_, z, wrapped_x, y);
  if (url.empty() || !net_) return note_tiles(true);
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("VelsoClient/1.0"));
  req.setTransferTimeout(15000);
  QNetworkReply* reply = net_->get(req);
  replies_[key] = reply;
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 got, qint64) {
    // Checked while the data arrives, so an oversized answer is cut off early rather than read to
    // its end.
    if (got > static_cast<qint64>(MAX_TILE_BYTES)) reply->abort();
  });
  // Copied because the view may have switched source by the time the answer comes.
  const std::string source_key = source_->key;
  connect(reply, &QNetworkReply::finished, this, [this, reply, key, wrapped_x, source_key] {
    reply->deleteLater();
    auto rep = replies_.find(key);
    // After a source switch the same key can belong to a newer request, so the reply itself is
    // compared too. Only the current reply may remove the entry or change the map and the note.
    const bool current = rep != replies_.end() && rep->second == reply && source_key == source_->key;
    if (current) replies_.erase(rep);
    if (reply->error() == QNetworkReply::OperationCanceledError) return;  // dropped by the view
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status of 0 means the reply carried no HTTP status and is accepted; otherwise only 200
    // counts.
    const QByteArray data = reply->error() == QNetworkReply::NoError && (!status || status == 200) ? reply->readAll()
                                                                                                 : QByteArray();
    QPixmap pm;
    // Not an image: neither kept nor shown.
    if (data.isEmpty() || data.size() > static_cast<qsizetype>(MAX_TILE_BYTES) || !pm.loadFromData(data)) {
      if (current) note_tiles(true);
      return;
    }
    const auto& [z, x, y] = key;
    // An image the view no longer waits for is still stored, under the source it was requested
    // from.
    if (cache_) cache_->put(source_key, z, wrapped_x, y, data.toStdString());
    if (!current) return;
    if (auto t = tiles_.find(key); t != tiles_.end()) t->second->setPixmap(pm);
    note_tiles(false);
  });
}

int MapView::tiles_drawn() const {
  return static_cast<int>(std::count_if(tiles_.begin(), tiles_.end(), [](const auto& t) { return !t.second->pixmap().isNull(); }));
}

QGraphicsItem* MapView::add_marker(geo::LatLng at, const QString& text, bool office) {
  auto* item = new MarkerItem(text, office);
  const WorldPx px = to_world(at, zoom_);
  item->setPos(px.x, px.y);
  scene_->addItem(item);
  // The coordinates are kept because the pixel position holds for one zoom only; place_markers
  // works it out again from them.
  markers_[item] = at;
  return item;
}

void MapView::remove_marker(QGraphicsItem* marker) {
  // The pointer is looked up by value before it is used, so null or a marker already removed does
  // nothing.
  if (!marker || !markers_.erase(marker)) return;
  delete marker;
}

void MapView::place_markers() {
  for (auto& [item, at] : markers_) {
    const WorldPx px = to_world(at, zoom_);
    item->setPos(px.x, px.y);
  }
}

void MapView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QGraphicsView::mousePressEvent(e);
  pressed_ = true;
  dragging_ = false;
  press_pos_ = last_pos_ = e->position().toPoint();
}

void MapView::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) return QGraphicsView::mouseMoveEvent(e);
  const QPoint pos = e->position().toPoint();
  // Once begun, a drag stays one until release, even if the pointer returns to where it started.
  if (!dragging_ && (pos - press_pos_).manhattanLength() > kDragSlop) {
    dragging_ = true;
    viewport()->setCursor(Qt::ClosedHandCursor);
  }
  // Only the step since the last move is applied. With a press at 100 and moves to 103 and 106,
  // the drag starts at 106 and pans by 3.
  if (dragging_) pan_by(pos - last_pos_);
  last_pos_ = pos;
}

void MapView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !pressed_) return QGraphicsView::mouseReleaseEvent(e);
  pressed_ = false;
  if (dragging_) {
    dragging_ = false;
    viewport()->unsetCursor();
    return;
  }
  const geo::LatLng p = point_at(e->position());
  // Sent last, when the press state is already reset, so a receiver may move the view from its
  // handler.
  emit clicked(p.lat, p.lng);
}

void MapView::wheelEvent(QWheelEvent* e) {
  // Only the sign counts: each wheel event changes the zoom by one level, and a purely horizontal
  // one by none.
  const int step = e->angleDelta().y() > 0 ? 1 : e->angleDelta().y() < 0 ? -1 : 0;
  const int z = std::clamp(zoom_ + step, kMinZoom, source_->max_zoom);
  if (!step || z == zoom_) return;
  // The point under the cursor stays where it is.
  const QPointF at = e->position();
  // Must be read before zoom_ changes, because point_at converts with the current zoom.
  const geo::LatLng under = point_at(at);
  const QSize vs = viewport()->size();
  drop_tiles();
  zoom_ = z;
  const WorldPx upx = to_world(under, zoom_);
  // Puts the centre as far from the point as the viewport's middle is from the cursor. With a
  // width of 800 and the cursor at 600, the centre lies 200 px left of the point.
  center_ = {upx.x - (at.x() - vs.width() / 2.0), upx.y - (at.y() - vs.height() / 2.0)};
  place_markers();
  apply_view();
}

void MapView::resizeEvent(QResizeEvent* e) {
  QGraphicsView::resizeEvent(e);
  if (offline_note_->isVisibleTo(this)) place_offline_note();
  // The scene rectangle must follow the new size to keep the same centre, and newly uncovered
  // areas need tiles.
  apply_view();
}

}  // namespace velso::ext::house_map
