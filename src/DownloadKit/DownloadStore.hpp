// The rows of table `download`: every read and write of a job goes through
// here. Each change reads the row, applies the change, stamps `updatedAt`
// and writes it back in one transaction. A row that cannot be read (a state
// of no known kind, a request that does not decode) is moved to
// `download_set_aside` as it stands and announced, and the reads go on with
// the other rows.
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
  // Hears of each row set aside: its id (as stored) and why.
  using SetAsideListener = std::function<void(const std::string& id, const std::string& reason)>;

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
  void onSetAside(SetAsideListener listener) { setAside_ = std::move(listener); }

 private:
  struct Unreadable {
    std::int64_t rowID;
    std::string id;
    std::string reason;
  };
  // The jobs of the rows selected by `clause`, the unreadable ones set aside.
  template <class... A>
  std::vector<DownloadJob> readable(std::string_view clause, const A&... args) const;
  void setAside(const std::vector<Unreadable>& rows) const;

  sql::Database db_;
  Now now_;
  SetAsideListener setAside_;
};

}  // namespace DownloadKit
