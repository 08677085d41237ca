// Change-history hooks published on the application state by the visits
// and history module; routes look them up on each request and record no
// history while they are absent.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/db/db.hpp"
#include "api/http/app.hpp"

namespace velso::api {

// (connection, user id, entity type, entity id, action, field name, old value, new value, detail)
using WriteChange = std::function<void(db::Connection&, std::optional<long long>, const std::string&, long long,
                                       const std::string&, const std::string&, const json&, const json&,
                                       const std::string&)>;
// (connection, user id, entity type, entity id, old row, new values, fields, action)
using DiffAndLog = std::function<void(db::Connection&, std::optional<long long>, const std::string&, long long,
                                      const json&, const json&, const std::vector<std::string>&, const std::string&)>;

inline constexpr const char* kWriteChangeHook = "batch2_write_change";
inline constexpr const char* kDiffAndLogHook = "batch2_diff_and_log";

void publish_change_hooks(http::App& app, WriteChange write_change, DiffAndLog diff_and_log);
// Null while not published.
const WriteChange* write_change_hook(const http::App& app);
const DiffAndLog* diff_and_log_hook(const http::App& app);

// A stored date-time as 'YYYY-MM-DD HH:MM:SS' (MySQL values come in ISO form).
json stamp_text(const json& v);
// The row with its created_at, updated_at and deleted_at written as stamp_text does.
json with_stamp_texts(json row);

// A served change-history row: its stamp as text, and the old and new values
// of a person's ID-card and phone numbers through the same masks as the numbers.
void serve_change_row(json& row, bool plain);

}  // namespace velso::api
