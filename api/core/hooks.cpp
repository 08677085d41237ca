/*
 * Shares two change-history callbacks through the application state and prepares rows for serving.
 * Publishing stores each callback under its own key, and the lookups return pointers into that
 * state, which stay valid only while the entry is not replaced.
 */
#include "api/core/hooks.hpp"

#include "api/core/services.hpp"

namespace velso::api {

void publish_change_hooks(http::App& app, WriteChange write_change, DiffAndLog diff_and_log) {
  app.state[kWriteChangeHook] = std::make_shared<WriteChange>(std::move(write_change));
  app.state[kDiffAndLogHook] = std::make_shared<DiffAndLog>(std::move(diff_and_log));
}

const WriteChange* write_change_hook(const http::App& app) {
  auto it = app.state.find(kWriteChangeHook);
  // The cast relies on publish_change_hooks() having stored this very type under the key.
  return it == app.state.end() ? nullptr : static_cast<const WriteChange*>(it->second.get());
}

const DiffAndLog* diff_and_log_hook(const http::App& app) {
  auto it = app.state.find(kDiffAndLogHook);
  return it == app.state.end() ? nullptr : static_cast<const DiffAndLog*>(it->second.get());
}

json stamp_text(const json& v) {
  if (!v.is_string()) return v;
  std::string s = v.get<std::string>();
  // "2024-05-01T08:30:00" gets a space at index 10; anything after the seconds stays. Shorter
  // strings and other types, null included, pass unchanged.
  if (s.size() >= 19 && s[10] == 'T') s[10] = ' ';
  return s;
}

json with_stamp_texts(json row) {
  for (const char* k : {"created_at", "updated_at", "deleted_at"}) {
    auto it = row.find(k);
    if (it != row.end()) *it = stamp_text(*it);
  }
  return row;
}

// Changes the row in place; field_name alone decides the mask.
void serve_change_row(json& row, bool plain) {
  if (row.contains("created_at")) row["created_at"] = stamp_text(row["created_at"]);
  const std::string field = db::text_of(row, "field_name");
  if (field == "id_card") {
    row["old_value"] = Services::mask_id_card(row["old_value"], plain);
    row["new_value"] = Services::mask_id_card(row["new_value"], plain);
  } else if (field == "phone") {
    row["old_value"] = Services::mask_phone(row["old_value"], plain);
    row["new_value"] = Services::mask_phone(row["new_value"], plain);
  }
}

}  // namespace velso::api
