// Moving the stored attachments from one attachment folder into another:
// every regular file below the old folder keeps its place relative to it
// (the seal's sub-folder included). The move is all or nothing: nothing is
// moved when the new folder already has a file of a stored name, and what
// was moved is put back when one file cannot be moved. Widget-free.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace velso::ext::upload_dir {

// The stored files below folder (links are not followed), relative to it;
// files below skip (the new folder, when it lies inside the old) are left out.
std::vector<std::filesystem::path> stored_files(const std::filesystem::path& folder,
                                                const std::filesystem::path& skip = {});

// The files (relative paths) that the folder to already holds an entry of.
std::vector<std::filesystem::path> clashing_files(const std::filesystem::path& to,
                                                  const std::vector<std::filesystem::path>& files);

// Moves the files that move_files moved back from to into from, each one
// that can go; returns those left in to.
std::vector<std::filesystem::path> put_back(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const std::vector<std::filesystem::path>& moved);

struct MoveOutcome {
  std::vector<std::filesystem::path> moved;     // now in the new folder (all of them, or none)
  std::vector<std::filesystem::path> clashing;  // the new folder has an entry of that name: nothing moved
  std::vector<std::filesystem::path> failed;    // could not be moved: the others were put back
  std::vector<std::filesystem::path> stranded;  // moved, then could not be put back after a failure
  std::string error;                            // the first failure's reason
  bool done() const { return clashing.empty() && failed.empty(); }
};

// Moves the files (relative to from) into to, renaming where both lie on
// one volume, else copying and then deleting the original; checks for
// clashes first and undoes a move that fails half-way.
MoveOutcome move_files(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::vector<std::filesystem::path>& files);

// Moves the files that move_files moved back from to into from, each one
// that can go; returns those left in to.
std::vector<std::filesystem::path> put_back(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const std::vector<std::filesystem::path>& moved);

}  // namespace velso::ext::upload_dir
