/*
 * Filters what passes between the capture script and the host. Incoming bytes are size-checked,
 * parsed and rebuilt as a new object holding just the fields known for their type, so extra fields
 * never travel on. The page table in PAGE_SPECS drives both directions: script_config sends its
 * captions out, and the bundle check accepts rows against the same captions. The remaining
 * functions turn load error codes into Chinese text and build the page that shows it. Nothing here
 * keeps state between calls.
 */
#include "client/pages/yibao/bridge_rules.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "api/yibao/page_specs.hpp"

namespace velso::client::yibao_check {

namespace {

// Longer cells are cut to this length, not refused. The count is in UTF-16 units, as QString
// measures.
constexpr qsizetype kMaxCell = 4096;     // characters of one captured cell
// Unlike a cell or a status message, a longer id card is not cut: the whole bundle is refused.
constexpr qsizetype kMaxIdCard = 32;
constexpr qsizetype kMaxText = 200;      // a status message

// The size is passed on because a string_view need not end in a zero byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

bool known_phase(const QString& p) {
  static const QSet<QString> phases = {"waiting", "insure", "resident_fee", "national_insure", "done"};
  return phases.contains(p);
}

// The rows of one page: objects of the page's captions with text values.
std::optional<QJsonArray> checked_rows(const yibao::PageDef& page, const QJsonValue& v) {
  // Nothing returned means the page is malformed; an empty array is a valid page without rows.
  if (!v.isArray()) return std::nullopt;
  const QJsonArray rows = v.toArray();
  QJsonArray out;
  for (const auto& r : rows) {
    if (!r.isObject()) return std::nullopt;
    const QJsonObject in = r.toObject();
    QJsonObject kept;
    // Walking the captions rather than the row's own keys drops unknown columns silently.
    for (const auto& cap : page.captions) {
      const QString name = qs(cap.name);
      const QJsonValue cell = in.value(name);
      // A missing or null column is left out of the row, while a number or other non-text value
      // refuses the whole page.
      if (cell.isUndefined() || cell.isNull()) continue;
      if (!cell.isString()) return std::nullopt;
      kept.insert(name, cell.toString().left(kMaxCell));
    }
    out.append(kept);
  }
  return out;
}

}  // namespace

// A refused message comes back with message unset. An unknown type matches no branch below and
// ends the same way.
Checked check_bridge_message(const QByteArray& utf8) {
  Checked out;
  // Measured before parsing, so an oversized message costs no JSON work and is reported as too
  // large rather than malformed.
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
      // A missing or fractional count reads as -1 and is refused; with three pages in PAGE_SPECS,
      // 0 to 3 would pass.
      const int tabs = in.value("tabs").toInt(-1);
      if (tabs < 0 || tabs > int(yibao::PAGE_SPECS.size())) return out;
      msg.insert("tabs", tabs);
    }
    out.message = msg;
  } else if (type == "yibao_capture_bundle") {
    const QString id_card = in.value("id_card").toString().trimmed();
    // A missing id card reads as empty text and passes; a missing pages object does not.
    if (id_card.size() > kMaxIdCard || !in.value("pages").isObject()) return out;
    const QJsonObject pages = in.value("pages").toObject();
    QJsonObject kept;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      const yibao::PageDef* page = yibao::find_page(it.key().toStdString());
      // One unknown page key refuses the bundle, including pages already checked.
      if (!page) return out;
      // The row count comes before the row check, so an overlong page is flagged too_large and its
      // rows are never copied.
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

// Columns keep the order of PAGE_SPECS. Compact output puts the configuration on one line.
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

QString certificate_problem(int code) {
  switch (code) {
    case -200:  // common name invalid
      return QStringLiteral("网站的安全证书与网址不符");
    case -201:  // date invalid
      return QStringLiteral("网站的安全证书已过期或尚未生效（也请核对本机的日期和时间）");
    case -202:  // authority invalid
      return QStringLiteral("网站的安全证书不是受信任的机构签发的");
    case -206:  // revoked
    case -212:
      return QStringLiteral("网站的安全证书已被吊销");
    default:
      return QStringLiteral("网站的安全证书无法验证（错误 %1）").arg(code);
  }
}

QString load_problem(int code) {
  switch (code) {
    case -105:  // name not resolved
      return QStringLiteral("找不到该网址的服务器，请检查网址和网络");
    case -102:  // connection refused
    case -118:  // timed out
    case -106:  // internet disconnected
    case -109:  // address unreachable
      return QStringLiteral("无法连接到医保网站，请检查网络");
    default:
      break;
  }
  // Certificate codes take their own wording: -201 gives the date message, while -250 falls to the
  // general one with its number.
  if (code <= -200 && code > -300) return certificate_problem(code);
  // The engine's own text is English: the code alone identifies the failure.
  return QStringLiteral("医保网站打开失败（错误 %1），请检查网址和网络后重试").arg(code);
}

// Both values go into one arg call, so a percent sequence inside the address, such as %20, is not
// taken for a placeholder.
QString error_page_html(const QString& url, const QString& reason) {
  return QStringLiteral(
             "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>无法打开医保网站</title></head>"
             "<body style=\"font-family: sans-serif; color: #1f2d2a; margin: 40px;\">"
             "<h2>无法打开医保网站</h2><p>%1。</p><p>网址：%2</p>"
             "<p>为保护账号安全，本页不会忽略证书问题继续打开。请核对本机日期时间，或在「查询网址」栏改正网址后，"
             "再点「打开医保网站」。</p></body></html>")
      .arg(reason.toHtmlEscaped(), url.toHtmlEscaped());
}

}  // namespace velso::client::yibao_check
