/*
 * Makes a queued job from a request, writes a job out as the values of a table row and reads such
 * a row back. The whole request is stored as JSON, while the address, path and digest of its
 * primary file are also copied into columns of their own. Stored jobs and live progress share one
 * calculation of the finished fraction.
 */
#include <DownloadKit/DownloadJob.hpp>

#include <algorithm>

#include <OrvaneCore/ids/UUID.hpp>
#include <sql/Error.hpp>

namespace DownloadKit {
namespace {

// rawValue indexes this by the enumerator's value and downloadState pairs it with
// allDownloadStates, so all three orders must agree. The texts are also stored in the state
// column; renaming one would make fromRow reject existing rows.
constexpr std::array<std::string_view, 6> stateTexts{"queued", "running", "paused", "verifying", "done", "failed"};

std::optional<double> fractionOf(std::uint64_t received, std::optional<std::uint64_t> expected) {
  // A total of 0 counts as unknown, which also avoids dividing by it. Surplus bytes are capped
  // below: 120 of 100 gives 1.
  if (!expected || *expected == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(received) / static_cast<double>(*expected));
}

// The folder with the "/"-separated non-empty pieces of `relative` appended.
std::string joined(const std::string& folder, std::string_view relative) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  // Empty pieces are skipped, so "a//b/" appends "a" and then "b". No piece contains a slash, so a
  // leading one in relative cannot make the path absolute and replace the folder.
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    auto end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > start) out /= std::string(relative.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out.string();
}

}  // namespace

std::string_view rawValue(DownloadState state) { return stateTexts[static_cast<std::size_t>(state)]; }

std::optional<DownloadState> downloadState(std::string_view text) {
  for (std::size_t i = 0; i < stateTexts.size(); ++i)
    if (stateTexts[i] == text) return allDownloadStates[i];
  return std::nullopt;
}

DownloadJob::DownloadJob(DownloadRequest r, Date now)
    : id(OrvaneCore::UUID::random().uuidString()), createdAt(now), updatedAt(now) {
  const DownloadFile* primary = r.primaryFile();
  if (!primary && !r.files.empty()) primary = &r.files.front();
  localModelID = r.localModelID;
  if (primary) {
    url = primary->url;
    destPath = joined(r.destinationDirectory, primary->relativePath);
    sha256 = primary->sha256;
  }
  auto total = r.totalBytes();
  if (total > 0) expectedBytes = total;
  // Must come last: primary points into r.files, and the total is read from r as well.
  request = std::move(r);
}

std::optional<double> DownloadJob::fraction() const { return fractionOf(receivedBytes, expectedBytes); }

std::vector<sql::Value> DownloadJob::rowValues() const {
  // The values must stay in the order of columns in the header, one for each name.
  return sql::makeArguments(id, localModelID, url, destPath, expectedBytes, receivedBytes, sha256,
                            std::string(rawValue(state)), error, resumeData, createdAt, updatedAt, request.jsonText(),
                            currentFile);
}

DownloadJob DownloadJob::fromRow(const sql::Row& row) {
  DownloadJob job;
  job.id = row.get<std::string>("id");
  job.localModelID = row.get<std::string>("local_model_id");
  job.url = row.get<std::string>("url");
  job.destPath = row.get<std::string>("dest_path");
  job.expectedBytes = row.get<std::optional<std::uint64_t>>("expected_bytes");
  job.receivedBytes = row.get<std::uint64_t>("received_bytes");
  job.sha256 = row.get<std::optional<std::string>>("sha256");
  auto stateText = row.get<std::string>("state");
  auto state = downloadState(stateText);
  if (!state) throw sql::DecodeError("column \"state\": unknown download state \"" + stateText + "\"");
  job.state = *state;
  job.error = row.get<std::optional<std::string>>("error");
  job.resumeData = row.get<std::optional<sql::Blob>>("resume_data");
  job.createdAt = row.get<Date>("created_at");
  job.updatedAt = row.get<Date>("updated_at");
  // A damaged request is rethrown as sql::DecodeError, the same type as for an unknown state, with
  // the column named.
  try {
    job.request = DownloadRequest::fromJSONText(row.get<std::string>("request_json"));
  } catch (const OrvaneCore::DecodingError& e) {
    throw sql::DecodeError("column \"request_json\": " + e.description());
  }
  job.currentFile = row.get<std::int64_t>("current_file");
  return job;
}

std::optional<double> DownloadProgress::fraction() const { return fractionOf(receivedBytes, expectedBytes); }

std::optional<double> DownloadProgress::secondsRemaining() const {
  // The last test guards the unsigned subtraction below, which would wrap to a huge number. With
  // 100 bytes expected, 40 received and 20 per second, 3 seconds remain.
  if (!expectedBytes || !bytesPerSecond || *bytesPerSecond <= 0 || receivedBytes > *expectedBytes) return std::nullopt;
  return static_cast<double>(*expectedBytes - receivedBytes) / *bytesPerSecond;
}

}  // namespace DownloadKit
