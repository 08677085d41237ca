#include "client/pages/yibao/bridge_rules.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "api/yibao/page_specs.hpp"

namespace velso::client::yibao_check {

namespace {

constexpr qsizetype kMaxCell = 4096;     // characters of one captured cell
constexpr qsizetype kMaxIdCard = 32;
constexpr qsizetype kMaxText = 200;      // a status message

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

bool known_phase(const QString& p) {
  static const QSet<QString> phases = {"waiting", "insure", "resident_fee", "national_insure", "done"};
  return phases.contains(p);
}

// The rows of one page: objects of the page's captions with text values.
std::optional<QJsonArray> checked_rows(const yibao::PageDef& page, const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  const QJsonArray rows = v.toArray();
  QJsonArray out;
  for (const auto& r : rows) {
    if (!r.isObject()) return std::nullopt;
    const QJsonObject in = r.toObject();
    QJsonObject kept;
    for (const auto& cap : page.captions) {
      const QString name = qs(cap.name);
      const QJsonValue cell = in.value(name);
      if (cell.isUndefined() || cell.isNull()) continue;
      if (!cell.isString()) return std::nullopt;
      kept.insert(name, cell.toString().left(kMaxCell));
    }
    out.append(kept);
  }
  return out;
}

}  // namespace

Checked check_bridge_message(const QByteArray& utf8) {
  Checked out;
  if (size_t(utf8.size()) > yibao::kMaxCaptureBytes) {
    out.too_large = true;
    return out;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(utf8, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return out;
  const QJsonObject in = doc.object();
  const QString type = in.value("type").toString();
  QJsonObject msg{{"type", type}};
  if (type == "yibao_capture_ready") {
    out.message = msg;
  } else if (type == "yibao_auto_status") {
    const QString phase = in.value("phase").toString();
    if (!known_phase(phase)) return out;
    msg.insert("phase", phase);
    if (phase == "done") {
      const int tabs = in.value("tabs").toInt(-1);
      if (tabs < 0 || tabs > int(yibao::PAGE_SPECS.size())) return out;
      msg.insert("tabs", tabs);
    }
    out.message = msg;
  } else if (type == "yibao_capture_bundle") {
    const QString id_card = in.value("id_card").toString().trimmed();
    if (id_card.size() > kMaxIdCard || !in.value("pages").isObject()) return out;
    const QJsonObject pages = in.value("pages").toObject();
    QJsonObject kept;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      const yibao::PageDef* page = yibao::find_page(it.key().toStdString());
      if (!page) return out;
      if (it.value().isArray() && size_t(it.value().toArray().size()) > yibao::kMaxPageRows) {
        out.too_large = true;
        return out;
      }
      auto rows = checked_rows(*page, it.value());
      if (!rows) return out;
      kept.insert(it.key(), *rows);
    }
    msg.insert("id_card", id_card);
    msg.insert("pages", kept);
    out.message = msg;
  } else if (type == "yibao_query_failed") {
    msg.insert("message", in.value("message").toString().left(kMaxText));
    out.message = msg;
  }
  return out;
}

QByteArray script_config(int poll_ms, int settle_ms, int change_ms, int wait_ms, bool auto_capture) {
  QJsonArray pages;
  for (const auto& p : yibao::PAGE_SPECS) {
    QJsonArray cols;
    for (const auto& c : p.captions) cols.append(qs(c.name));
    pages.append(QJsonObject{{"key", qs(p.key)}, {"label", qs(p.label)}, {"columns", cols}, {"status", qs(p.status_caption)}});
  }
  QJsonObject cfg{{"poll_ms", poll_ms},     {"settle_ms", settle_ms}, {"change_ms", change_ms},
                  {"wait_ms", wait_ms},     {"auto", auto_capture},   {"pages", pages}};
  return QJsonDocument(cfg).toJson(QJsonDocument::Compact);
}

}  // namespace velso::client::yibao_check
