// A temporary folder of this user's own, for files the client writes and
// then hands to another program (printed pages, opened attachments).
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velso::platform {

// The folder of this run: made on first use with mode 0700 and a unique
// name under XDG_RUNTIME_DIR when set, else the system temporary folder;
// the same folder for the rest of the run. Throws std::runtime_error when it
// cannot be made.
const std::filesystem::path& private_temp_dir();

// Makes a new folder with mode 0700 and a unique name inside base.
std::filesystem::path make_private_dir(const std::filesystem::path& base);

// Makes dir (and its parents) when missing, with mode 0700 for dir itself,
// and checks that it is this user's own folder that no other user can
// write (a folder of another mode is narrowed to 0700). Throws
// std::runtime_error otherwise.
void ensure_own_private_dir(const std::filesystem::path& dir);

// The ASCII letters and digits of text, at most max_len of them.
std::string ascii_alnum(std::string_view text, size_t max_len);
// A file suffix cut to ASCII letters and digits (max_len of them) after one
// dot: ".JPG" and "jpg" give ".JPG" and ".jpg"; "" when nothing is left.
std::string safe_suffix(std::string_view suffix, size_t max_len);

// Writes data to name inside private_temp_dir(), replacing an older file,
// and returns its path. name must be a plain file name.
std::filesystem::path write_private_temp(const std::string& name, std::string_view data);

}  // namespace velso::platform
