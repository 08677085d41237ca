#include "api/core/hooks.hpp"

namespace velso::api {

void publish_change_hooks(http::App& app, WriteChange write_change, DiffAndLog diff_and_log) {
  app.state[kWriteChangeHook] = std::make_shared<WriteChange>(std::move(write_change));
  app.state[kDiffAndLogHook] = std::make_shared<DiffAndLog>(std::move(diff_and_log));
}

const WriteChange* write_change_hook(const http::App& app) {
  auto it = app.state.find(kWriteChangeHook);
  return it == app.state.end() ? nullptr : static_cast<const WriteChange*>(it->second.get());
}

const DiffAndLog* diff_and_log_hook(const http::App& app) {
  auto it = app.state.find(kDiffAndLogHook);
  return it == app.state.end() ? nullptr : static_cast<const DiffAndLog*>(it->second.get());
}

json stamp_text(const json& v) {
  if (!v.is_string()) return v;
  std::string s = v.get<std::string>();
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

}  // namespace velso::api
