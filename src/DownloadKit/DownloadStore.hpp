// The rows of table `download`: every read and write of a job goes through
// here. Each change reads the row, applies the change, stamps `updatedAt`
// and writes it back in one transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sql/Database.hpp>

#include <DownloadKit/DownloadJob.hpp>

namespace DownloadKit {

class DownloadStore {
 public:
  using Now = std::function<Date()>;

  explicit DownloadStore(
      sql::Database db, Now now = [] { return std::chrono::system_clock::now(); });

  void insert(const DownloadJob& job) const;
  std::optional<DownloadJob> job(const std::string& id) const;
  // The jobs in one state, oldest first.
  std::vector<DownloadJob> jobs(DownloadState state) const;
  std::vector<DownloadJob> all() const;
  // The changed row as written; DownloadFailure::jobGone when no row has the id.
  DownloadJob update(const std::string& id, const std::function<void(DownloadJob&)>& change) const;
  // Bytes received and the time; nothing else is touched. Errors are swallowed.
  void writeProgress(const std::string& id, std::uint64_t receivedBytes) const;
  void remove(const std::string& id) const;
  // The oldest job of the model that is not done.
  std::optional<DownloadJob> unfinishedJob(const std::string& localModelID) const;
  // Rows left running or verifying become queued; updated_at is kept.
  void requeueInterrupted() const;

  Date now() const { return now_(); }

 private:
  sql::Database db_;
  Now now_;
};

}  // namespace DownloadKit
