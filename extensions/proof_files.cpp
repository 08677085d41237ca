// Proof files (see proof_files.hpp).
#include "extensions/proof_files.hpp"

#include <fstream>

#include "util/clock.hpp"
#include "util/files.hpp"

namespace velso::ext {

namespace {

// Writes timestamped diagnostic lines, choosing the target folder anew for each write. The public
// writers build the text and hand it to write_line, which opens, writes and closes the file within
// the call, so no handle stays open between lines. Its false result is dropped by the callers
// here, which is how a failed write stays silent. No lock is taken.
std::filesystem::path in_dir(const std::string& dir, const std::string& file) {
  return files::to_path(dir) / files::to_path(file);
}

bool write_line(const std::filesystem::path& path, const std::string& line, bool truncate) {
  std::ofstream out(path, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
  if (!out) return false;
  out << line << '\n';
  return bool(out);
}

}  // namespace

std::string proof_stamp() { return clock::now_local_stamp(); }

ProofFiles::ProofFiles(std::string program_dir, std::string data_dir)
    : program_dir_(std::move(program_dir)), data_dir_(std::move(data_dir)) {}

std::string ProofFiles::home_for(const std::string& file) const {
  // Opening in append mode creates a missing file and leaves existing content alone, so the test
  // itself can leave an empty file behind.
  std::ofstream probe(in_dir(program_dir_, file), std::ios::binary | std::ios::app);
  return probe ? program_dir_ : data_dir_;
}

std::vector<std::string> ProofFiles::each_folder(const std::string& module_file) const {
  std::vector<std::string> out{program_dir_, files::to_utf8(files::to_path(program_dir_) / "_internal"), program_dir_};
  if (!module_file.empty()) out.push_back(files::to_utf8(files::to_path(module_file).parent_path()));
  return out;
}

void ProofFiles::append(const std::string& file, const std::string& message) const {
  append_in(home_for(file), file, message);
}

void ProofFiles::append_each(const std::string& file, const std::string& message,
                             const std::string& module_file) const {
  const std::string line = proof_stamp() + " " + message;
  std::vector<std::string> dirs = each_folder(module_file);
  // The first entry only holds a place for the folder home_for finds; the other entries are tried
  // even when the program's folder cannot be written.
  dirs.front() = home_for(file);
  for (const auto& d : dirs) write_line(in_dir(d, file), line, false);
}

void ProofFiles::append_clock(const std::string& file, const std::string& message) const {
  const std::string stamp = proof_stamp();
  // In "YYYY-MM-DD HH:MM:SS" the space is at index 10, so the text from index 11 on is kept.
  write_line(in_dir(home_for(file), file), stamp.substr(stamp.find(' ') + 1) + " " + message, false);
}

void ProofFiles::append_in(const std::string& dir, const std::string& file, const std::string& message) const {
  write_line(in_dir(dir, file), proof_stamp() + " " + message, false);
}

void ProofFiles::rewrite(const std::string& file, const std::string& message) const {
  write_line(in_dir(home_for(file), file), proof_stamp() + " " + message, true);
}

}  // namespace velso::ext
