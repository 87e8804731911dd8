// The download subsystem's own failures, and the one mapping from any error
// that ends a download job to the error the user sees.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <OrvaneCore/UserFacingError.hpp>

namespace DownloadKit {

struct DownloadJob;

class DownloadFailure : public std::exception {
 public:
  enum class Case { endedEarly, unreadable, checksum, noModelFile, jobGone, smallerOnServer, wrongSize };

  // A file's transfer ended with fewer bytes than its size.
  static DownloadFailure endedEarly(std::uint64_t received, std::uint64_t expected);
  // The server's whole file (`received` bytes) is smaller than the size the
  // download expects: it can never be completed from there.
  static DownloadFailure smallerOnServer(std::uint64_t received, std::uint64_t expected);
  // A finished file in place is not of its listed size (`reason` names it).
  static DownloadFailure wrongSize(std::string file, std::uint64_t found, std::uint64_t expected);
  // Registering the finished model failed, for this reason.
  static DownloadFailure unreadable(std::string reason);
  // A finished file's SHA-256 differs from the expected one.
  static DownloadFailure checksum();
  // No model file or model folder was found to register.
  static DownloadFailure noModelFile();
  // The job's row was gone when a change was written.
  static DownloadFailure jobGone();

  Case kind() const { return case_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t expected() const { return expected_; }
  const std::string& reason() const { return reason_; }

  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const DownloadFailure& other) const {
    return case_ == other.case_ && received_ == other.received_ && expected_ == other.expected_ &&
           reason_ == other.reason_;
  }

 private:
  DownloadFailure(Case c, std::uint64_t received, std::uint64_t expected, std::string reason);

  Case case_;
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;
  std::string reason_;
  std::string description_;
};

// The error shown for a failed job, and whose message becomes the row's error
// text. Never throws; an unknown error gives downloadFailed with its text.
OrvaneCore::UserFacingError userFacingError(const std::exception_ptr& error, const DownloadJob& job);

}  // namespace DownloadKit
