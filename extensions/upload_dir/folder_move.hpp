// Moving the stored attachments from one attachment folder into another:
// every regular file below the old folder keeps its place relative to it
// (the seal's sub-folder included); nothing is moved over a file that the
// new folder already has. Widget-free.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace velso::ext::upload_dir {

// The stored files below folder (links are not followed), relative to it;
// files below skip (the new folder, when it lies inside the old) are left out.
std::vector<std::filesystem::path> stored_files(const std::filesystem::path& folder,
                                                const std::filesystem::path& skip = {});

struct MoveOutcome {
  std::vector<std::filesystem::path> moved;  // relative paths, now in the new folder
  std::vector<std::filesystem::path> kept;   // the new folder has a file of that name: left in the old one
  std::vector<std::filesystem::path> failed;  // could not be moved (left in the old folder)
  std::string error;                          // the first failure's reason
};

// Moves the files (relative to from) into to, renaming where both lie on
// one volume, else copying and then deleting the original.
MoveOutcome move_files(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::vector<std::filesystem::path>& files);

}  // namespace velso::ext::upload_dir
