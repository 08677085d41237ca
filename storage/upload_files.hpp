// What the program keeps in an upload folder: attachment files directly in
// it under generated names, and the seal images in its sub-folder. Clearing
// the database removes only these, and a folder named by a backup is taken
// only when it holds nothing else.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velso::storage {

// The sub-folder of the upload folder that holds the seal images.
inline constexpr const char* kSealFolder = "docs_seal";

// The form of a generated attachment name (attachments::new_stored_name):
// a date YYYYMMDD, "_", 32 lower-case hex digits, then nothing or "." and
// 1 to 20 ASCII letters and digits.
bool generated_upload_name(std::string_view name);

// Visits what the folder holds, each entry once, stopping when visit
// answers false: a regular file directly in it whose name is generated or
// for which named answers true, and a regular file of the seal folder, as
// the program's (ours true); anything else, links and other folders
// included, as not (ours false; the folders are not entered). A folder that
// cannot be read is visited as one entry that is not the program's.
void visit_upload_folder(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& named,
                         const std::function<bool(const std::filesystem::path&, bool ours)>& visit);

// True when the folder holds nothing but what the program stored there
// under generated names (and the seal images).
bool holds_only_program_files(const std::filesystem::path& folder);

}  // namespace velso::storage
