// Attachments (module batch2): files of residents, households, houses and
// visits, stored flat in the upload folder under generated names, listed,
// uploaded, downloaded, previewed and deleted; and the building tree.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/core/services.hpp"

namespace velso::api::attachments {

inline constexpr size_t kMaxFileBytes = 20u << 20;

// "." and the ASCII letters and digits (at most 20) of the last suffix of
// the name's last path segment; "" when none remain. Never a separator or "..".
std::string stored_suffix(std::string_view file_name);
// Local date YYYYMMDD, "_", 32 hex digits of a random UUID, the stored suffix.
std::string new_stored_name(std::string_view file_name);
// The regular file the stored name names directly inside the folder;
// nothing when it is missing or the name (or a link) leads out of the folder.
std::optional<std::filesystem::path> stored_file(const std::string& folder, const std::string& stored_name);

// Route groups of the module.
void declare_attachments(http::App& app, Services& s);
void declare_building_tree(http::App& app, Services& s);

// Creates the upload folder (a failure is ignored) and declares the routes.
void register_routes(http::App& app, Services& s);

}  // namespace velso::api::attachments
