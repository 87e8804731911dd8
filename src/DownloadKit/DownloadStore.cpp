#include <DownloadKit/DownloadStore.hpp>

#include <sql/Record.hpp>

#include <DownloadKit/DownloadFailure.hpp>

namespace DownloadKit {

DownloadStore::DownloadStore(sql::Database db, Now now) : db_(std::move(db)), now_(std::move(now)) {}

void DownloadStore::insert(const DownloadJob& job) const {
  db_.write([&](sql::Connection& c) { sql::insertRecord(c, job); });
}

std::optional<DownloadJob> DownloadStore::job(const std::string& id) const {
  return db_.read([&](sql::Connection& c) { return sql::fetchRecord<DownloadJob>(c, id); });
}

std::vector<DownloadJob> DownloadStore::jobs(DownloadState state) const {
  return db_.read([&](sql::Connection& c) {
    return sql::fetchRecords<DownloadJob>(c, "WHERE state = ? ORDER BY created_at, rowid",
                                          std::string(rawValue(state)));
  });
}

std::vector<DownloadJob> DownloadStore::all() const {
  return db_.read([&](sql::Connection& c) { return sql::fetchRecords<DownloadJob>(c, "ORDER BY created_at, rowid"); });
}

DownloadJob DownloadStore::update(const std::string& id, const std::function<void(DownloadJob&)>& change) const {
  return db_.write([&](sql::Connection& c) {
    auto stored = sql::fetchRecord<DownloadJob>(c, id);
    if (!stored) throw DownloadFailure::jobGone();
    change(*stored);
    stored->updatedAt = now_();
    sql::updateRecord(c, *stored);
    return *stored;
  });
}

void DownloadStore::writeProgress(const std::string& id, std::uint64_t receivedBytes) const {
  try {
    db_.write([&](sql::Connection& c) {
      c.execute("UPDATE download SET received_bytes = ?, updated_at = ? WHERE id = ?", receivedBytes, now_(), id);
    });
  } catch (const std::exception&) {
    // A lost progress write is made good by the next one or the final update.
  }
}

void DownloadStore::remove(const std::string& id) const {
  db_.write([&](sql::Connection& c) { c.execute("DELETE FROM download WHERE id = ?", id); });
}

std::optional<DownloadJob> DownloadStore::unfinishedJob(const std::string& localModelID) const {
  return db_.read([&](sql::Connection& c) -> std::optional<DownloadJob> {
    auto rows = sql::fetchRecords<DownloadJob>(
        c, "WHERE local_model_id = ? AND state != 'done' ORDER BY created_at, rowid LIMIT 1", localModelID);
    if (rows.empty()) return std::nullopt;
    return rows.front();
  });
}

void DownloadStore::requeueInterrupted() const {
  db_.write([](sql::Connection& c) {
    c.execute("UPDATE download SET state = 'queued' WHERE state IN ('running','verifying')");
  });
}

}  // namespace DownloadKit
