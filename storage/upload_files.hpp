// What the program keeps in an upload folder: attachment files directly in
// it under generated names, and the seal images in its sub-folder. Clearing
// the database removes only the files its rows name in those forms, and a
// folder named by a backup is taken only when it holds nothing else.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velso::storage {

// The sub-folder of the upload folder that holds the seal images.
inline constexpr const char* kSealFolder = "docs_seal";

// The form of a generated attachment name (attachments::new_stored_name):
// a date YYYYMMDD, "_", 32 lower-case hex digits, then nothing or "." and
// 1 to 20 ASCII letters and digits.
bool generated_upload_name(std::string_view name);
// The form of a stored seal image's name: "seal_", 32 hex digits, "." and
// png, jpg, jpeg, webp or gif.
bool seal_file_name(std::string_view name);

// The files of the folder that the rows name: each stored name of the
// generated form that is a regular file directly in the folder, and the
// seal file (of the seal form) when it is a regular file of the seal
// folder; never a link, nor anything reached through one. Each once.
std::vector<std::filesystem::path> named_program_files(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& stored_names,
                                                       const std::string& seal_name);

// True when the folder holds nothing but what the program stored there
// under generated names (and the seal images).
bool holds_only_program_files(const std::filesystem::path& folder);

}  // namespace velso::storage
