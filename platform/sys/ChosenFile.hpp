// Reading a file that the user chose (an attachment, an export to import, a
// file to preview): a regular file only, so that a FIFO, a socket or a
// device can neither block the reader nor feed it without end; bounded in
// size, both by what the file system reports and by what is read; and read
// into memory rather than mapped, so that a file cut short while it is read
// ends the read instead of killing the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sys {

class ChosenFileError : public std::runtime_error {
 public:
  enum class Kind { notAFile, tooLarge };
  explicit ChosenFileError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The whole file. Throws ChosenFileError (notAFile for anything but a
// regular file, symbolic links followed; tooLarge for more than `maxBytes`,
// reported or read) and std::system_error when it cannot be opened or read.
std::string readChosenFile(const std::filesystem::path& file, std::uintmax_t maxBytes);

}  // namespace sys
