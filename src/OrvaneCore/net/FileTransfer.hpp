// One URL downloaded into one file: a partial file is resumed with a range
// request whose reply must start where the file ends, more bytes than
// expected are refused, progress is reported as bytes arrive, and
// credentials never follow a redirect to another origin. The whole
// transfer is one cancellable task; the model downloads and the engine
// installer fetch their files with it.
#pragma once

#include <conc/Task.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace OrvaneCore {

// Why a transfer ended without its bytes. Equal when the case and all its
// values are equal.
class TransferError : public std::exception {
 public:
  enum class Case { http, network, io, oversized, unexpectedRange, rangeNotSatisfiable };

  // The server answered with a status the transfer does not accept.
  static TransferError http(int status);
  // The HTTP library failed: its error code (a libcurl code), its text and
  // the socket's errno (0 when none), which tells "no network" apart from
  // "host refused".
  static TransferError network(int code, std::string description, int osErrno = 0);
  // Reading or writing the destination failed.
  static TransferError io(std::string description);
  // More bytes arrived than the expected size.
  static TransferError oversized();
  // A partial reply (206) that does not start at the byte asked for, or
  // names no range: appending it would corrupt the file.
  static TransferError unexpectedRange(std::uint64_t asked, std::optional<std::uint64_t> served);
  // 416: the server has no bytes from the one asked for on; its size when it
  // said ("Content-Range: bytes */size").
  static TransferError rangeNotSatisfiable(std::uint64_t asked, std::optional<std::uint64_t> total);

  Case kind() const { return case_; }
  int status() const { return status_; }
  int code() const { return code_; }
  int osErrno() const { return osErrno_; }
  const std::string& description() const { return description_; }
  // The ranges of the last two cases.
  std::uint64_t askedStart() const { return asked_; }
  std::optional<std::uint64_t> servedStart() const { return served_; }
  std::optional<std::uint64_t> serverSize() const { return total_; }

  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const TransferError& other) const;

 private:
  TransferError(Case c, int status, int code, std::string description);

  Case case_;
  int status_ = 0;
  int code_ = 0;
  int osErrno_ = 0;
  std::string description_;
  std::string message_;
  std::uint64_t asked_ = 0;
  std::optional<std::uint64_t> served_, total_;
};

// What the HTTP session of one transfer is set up with.
struct TransferConfiguration {
  // Redirects followed before the transfer fails as a network error.
  int maxRedirects = 16;
};

class FileTransfer {
 public:
  using Headers = std::map<std::string, std::string>;
  using Progress = std::function<void(std::uint64_t bytesInFile)>;

  // How long the connection may take to open, and the server may stay silent
  // once it is open, before the transfer fails.
  static constexpr std::chrono::seconds requestTimeout{60};

  // Downloads `url` into `destination` and gives the number of bytes in the
  // file at the end. `expectedSize` 0 means unknown. A destination that
  // already holds `expectedSize` bytes is complete (no request is sent); a
  // shorter one is resumed from its end, a longer one starts again from 0.
  // `onProgress` runs on the transfer's own thread with the bytes now in the
  // file. Throws TransferError, conc::CancellationError when the awaiting
  // task is cancelled, or std::filesystem::filesystem_error when the folder
  // or an oversized file cannot be prepared before the request.
  static conc::Task<std::uint64_t> run(std::string url, std::filesystem::path destination, std::uint64_t expectedSize,
                                       Headers headers = {}, TransferConfiguration configuration = {},
                                       Progress onProgress = {});

  FileTransfer() = delete;

  // The state of one running transfer; defined with the transfer.
  struct Session;
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::TransferError> {
  std::size_t operator()(const OrvaneCore::TransferError& e) const noexcept {
    std::size_t h = static_cast<std::size_t>(e.kind());
    h = h * 1000003u ^ std::hash<int>{}(e.status());
    h = h * 1000003u ^ std::hash<int>{}(e.code());
    return h * 1000003u ^ std::hash<std::string>{}(e.description());
  }
};
