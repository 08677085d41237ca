// The add-ons' diagnostic ("proof") files: UTF-8 text appended one line at a
// time, "{local time} {message}", never truncated except the site proof.
// Writing never fails a caller: a file that cannot be opened is skipped.
#pragma once
#include <string>
#include <vector>

namespace velso::ext {

class ProofFiles {
 public:
  // program_dir: the program's folder; data_dir: where lines go while the
  // program's folder cannot be written.
  ProofFiles(std::string program_dir, std::string data_dir);

  const std::string& program_dir() const { return program_dir_; }
  // The program's folder when a file can be opened there, else the data folder.
  std::string home_for(const std::string& file) const;
  // The folders of the each-folder rule: the program's folder (or the data
  // folder), "_internal" beside the executable, the executable's folder and
  // the folder of the module's library (none for a built-in module). A folder
  // named twice receives the line twice.
  std::vector<std::string> each_folder(const std::string& module_file = {}) const;

  // One line in the program's folder (or the data folder).
  void append(const std::string& file, const std::string& message) const;
  // One line in each folder of the list above.
  void append_each(const std::string& file, const std::string& message, const std::string& module_file = {}) const;
  // One line in the program's folder (or the data folder) stamped with the
  // time of day alone (HH:MM:SS).
  void append_clock(const std::string& file, const std::string& message) const;
  // One line in that folder only.
  void append_in(const std::string& dir, const std::string& file, const std::string& message) const;
  // The file replaced by this one line.
  void rewrite(const std::string& file, const std::string& message) const;

 private:
  std::string program_dir_, data_dir_;
};

// The current local time as proof lines carry it: "YYYY-MM-DD HH:MM:SS".
std::string proof_stamp();

}  // namespace velso::ext
