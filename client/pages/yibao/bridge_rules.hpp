// What crosses the bridge between the capture script and the host process:
// the check of every message the script posts (only known types, phases,
// pages and captions, bounded sizes) and the script's configuration. Pure
// Qt Core, so that the client's tests check it without a browser.
#pragma once
#include <optional>
#include <string>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace velso::client::yibao_check {

// A message of the script as it may be handed on, or nothing when it is
// refused; too_large is set for a message over the capture caps (bytes, or
// rows of a page).
struct Checked {
  std::optional<QJsonObject> message;
  bool too_large = false;
};
Checked check_bridge_message(const QByteArray& utf8);

// Why the query page could not be opened, in the clerk's words: a
// certificate error by the browser's code (net error numbers -200 … -220),
// else a load failure by its code.
QString certificate_problem(int code);
QString load_problem(int code);
// The page shown in place of the browser's own error page: the reason, the
// address (both escaped) and what the clerk may do.
QString error_page_html(const QString& url, const QString& reason);

// The configuration the capture script starts with: the host's timings,
// the automatic capture flag and PAGE_SPECS (key, label, columns, status).
QByteArray script_config(int poll_ms, int settle_ms, int change_ms, int wait_ms, bool auto_capture);

}  // namespace velso::client::yibao_check
