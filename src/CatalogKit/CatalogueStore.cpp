/*
 * Turns catalogue bytes from the cache file, the shipped file and the server into one
 * CatalogueState held in state_. Bytes from each source pass through decodeAndValidate before they
 * are held; those that fail become a CatalogueError instead. The public coroutines hop to
 * executor_ before they touch state_, meta_ or inFlight_, while loadNow, staleNow and recordFetch
 * do not hop and must be called there. refresh loads from disk when nothing is held, then starts
 * or joins a fetchRemote, whose result reaches the next start through writeCache and recordFetch.
 */
#include "CatalogKit/CatalogueStore.hpp"

#include "CatalogKit/CatalogueValidator.hpp"

#include <OrvaneCore/net/URLParts.hpp>
#include <sys/StoreFile.hpp>
#include <http/NetworkError.hpp>
#include <sys/FileUtil.hpp>

#include <cstdlib>
#include <fstream>

namespace CatalogKit {

namespace fs = std::filesystem;
using OrvaneCore::Date;
using OrvaneCore::JSON;
using OrvaneCore::UserFacingError;

// Each factory fills only the fields of its own case and leaves the others at their defaults, so
// the defaulted operator== compares just what matters for that case.
CatalogueError CatalogueError::offline() { return CatalogueError(Case::offline); }
CatalogueError CatalogueError::http(int status) {
  CatalogueError e(Case::http);
  e.status_ = status;
  return e;
}
CatalogueError CatalogueError::invalid(std::vector<std::string> messages) {
  CatalogueError e(Case::invalid);
  e.messages_ = std::move(messages);
  return e;
}
CatalogueError CatalogueError::undecodable(std::string description) {
  CatalogueError e(Case::undecodable);
  e.text_ = std::move(description);
  return e;
}
CatalogueError CatalogueError::transport(std::string reason) {
  CatalogueError e(Case::transport);
  e.text_ = std::move(reason);
  return e;
}

std::string CatalogueError::description() const {
  switch (case_) {
    case Case::offline: return "offline";
    case Case::http: return "http(status: " + std::to_string(status_) + ")";
    case Case::invalid: {
      std::string out = "invalid([";
      // The separator precedes every message but the first: messages a and b give invalid(["a",
      // "b"]).
      for (std::size_t i = 0; i < messages_.size(); ++i) out += (i ? ", \"" : "\"") + messages_[i] + "\"";
      return out + "])";
    }
    case Case::undecodable: return "undecodable(\"" + text_ + "\")";
    case Case::transport: return "transport(\"" + text_ + "\")";
  }
  return {};
}

UserFacingError CatalogueError::message() const {
  switch (case_) {
    case Case::transport: return UserFacingError::unknown("The model catalogue couldn't be updated: " + text_);
    case Case::http:
      return UserFacingError::unknown("The model catalogue couldn't be updated (HTTP " + std::to_string(status_) +
                                      ").");
    case Case::offline: return UserFacingError(UserFacingError::Case::offline);
    // Both cases show the same general text; the validator's messages and the decoder's reason
    // appear only in description(), which goes to the log.
    case Case::invalid:
    case Case::undecodable: return UserFacingError(UserFacingError::Case::catalogueInvalid);
  }
  return UserFacingError(UserFacingError::Case::catalogueInvalid);
}

namespace {

bool isHTTPURL(std::string_view text) {
  auto parts = OrvaneCore::URLParts::parse(text);
  return parts && (parts->scheme == "https" || parts->scheme == "http") && parts->host && !parts->host->empty();
}

// At most `limit` + 1 bytes, so that a larger file still fails the
// decoder's size check without being read whole; nothing when unreadable.
std::optional<std::string> readCapped(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte over the limit is enough to show that a file is too large: for the meta file's 65536
  // the buffer is 65537 bytes.
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the fail and end-of-file bits, which is the normal case
  // here, so only bad() counts as a read error; gcount() then gives the true length.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The meta file's date: an internet date-time to the second, with a zone.
std::optional<Date> strictDate(const JSON& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // A '.' means fractional seconds, as in 10:00:00.5Z, and is refused before the parser sees it.
  if (text.find('.') != std::string::npos) return std::nullopt;
  return OrvaneCore::parseISO8601(text);
}

}  // namespace

std::optional<std::string> CatalogueStore::Configuration::defaultRemoteURL() {
  const char* configured = std::getenv("ORVANE_CATALOGUE_URL");
  if (configured && isHTTPURL(configured)) return std::string(configured);
  return std::nullopt;
}

std::optional<fs::path> CatalogueStore::Configuration::bundledBeside(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  // For /opt/x/bin/app this tries /opt/x/share/orvane/catalogue.json, then
  // /opt/x/bin/share/orvane/catalogue.json. The error_code overload makes a path that can't be
  // examined count as absent instead of throwing.
  for (const fs::path& candidate :
       {bin.parent_path() / "share" / "orvane" / "catalogue.json", bin / "share" / "orvane" / "catalogue.json"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

CatalogueStore::Configuration CatalogueStore::Configuration::forApplication(const sys::Folders& folders) {
  std::error_code ec;
  // Linux's link to the running program. When it can't be read, the store is configured without a
  // shipped copy.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return Configuration{defaultRemoteURL(), folders.cache / "catalogue", ec ? std::nullopt : bundledBeside(self), 21600};
}

// Reads nothing from disk: state_ stays empty until loadFromDisk or the first refresh.
CatalogueStore::CatalogueStore(Configuration configuration, http::Session session, Clock now, sys::Logger log,
                               conc::Executor& target)
    : configuration_(std::move(configuration)),
      session_(std::move(session)),
      now_(std::move(now)),
      log_(std::move(log)),
      executor_(target) {}

std::variant<Catalogue, CatalogueError> CatalogueStore::decodeAndValidate(std::string_view bytes) const {
  Catalogue catalogue;
  try {
    catalogue = Catalogue::decode(bytes, maxDocumentBytes);
  } catch (const OrvaneCore::DecodingError& e) {
    return CatalogueError::undecodable(e.description());
  } catch (const std::exception& e) {
    return CatalogueError::undecodable(e.what());
  }
  std::vector<std::string> messages;
  // Only issues of error severity arrive here, so a catalogue with mere warnings is accepted.
  for (const auto& issue : CatalogueValidator::errors(catalogue)) messages.push_back(issue.message);
  if (!messages.empty()) return CatalogueError::invalid(std::move(messages));
  return catalogue;
}

CatalogueState CatalogueStore::loadNow() {
  std::optional<std::string> shipped;
  if (configuration_.bundledURL) shipped = readCapped(*configuration_.bundledURL, maxDocumentBytes);

  if (auto cachedBytes = readCapped(cacheFileURL(), maxDocumentBytes)) {
    auto cached = decodeAndValidate(*cachedBytes);
    if (auto* catalogue = std::get_if<Catalogue>(&cached)) {
      // Stays false when there is no shipped copy or it does not decode, so a good cache is kept.
      // Equal dates also keep the cache, because the comparison is strict.
      bool shippedIsNewer = false;
      if (shipped) {
        try {
          shippedIsNewer = Catalogue::decode(*shipped, maxDocumentBytes).generatedAt > catalogue->generatedAt;
        } catch (const std::exception&) {}
      }
      if (!shippedIsNewer) {
        Meta meta;
        try {
          if (auto metaBytes = readCapped(metaFileURL(), 64 * 1024)) {
            JSON json = OrvaneCore::JSONDecoder::parse(*metaBytes);
            if (!json.is_object()) throw std::runtime_error("not an object");
            if (auto it = json.find("etag"); it != json.end() && !it->is_null()) {
              // A key that is missing or null just means no value, but one of the wrong type
              // throws, and the handler below then discards the whole meta data, a good tag
              // included. The catalogue is still used; it merely counts as never fetched.
              if (!it->is_string()) throw std::runtime_error("etag");
              meta.etag = it->get<std::string>();
            }
            if (auto it = json.find("fetched_at"); it != json.end() && !it->is_null()) {
              meta.fetchedAt = strictDate(*it);
              if (!meta.fetchedAt) throw std::runtime_error("fetched_at");
            }
          }
        } catch (const std::exception&) {
          meta = Meta{};
        }
        meta_ = meta;
        state_ = CatalogueState{std::move(*catalogue), CatalogueState::Source::cache, meta.fetchedAt, std::nullopt};
        return state_;
      }
    } else {
      // A cache that no longer reads is set aside (and logged), not left for
      // the next refresh to overwrite unseen; the shipped copy serves.
      const auto& error = std::get<CatalogueError>(cached);
      sys::setAsideDamagedFile(cacheFileURL(), "cached catalogue rejected: " + error.description(), {log_});
    }
  }

  // From here on the cache is not in use, so its tag and fetch time must not be applied to the
  // shipped copy.
  meta_ = Meta{};
  // With no shipped copy the state is returned as it was, so a catalogue already held survives.
  if (!shipped) return state_;
  auto decoded = decodeAndValidate(*shipped);
  if (auto* catalogue = std::get_if<Catalogue>(&decoded)) {
    state_ = CatalogueState{std::move(*catalogue), CatalogueState::Source::bundled, std::nullopt, std::nullopt};
  } else {
    const auto& error = std::get<CatalogueError>(decoded);
    log_.error("bundled catalogue rejected: " + error.description());
    state_ = CatalogueState{std::nullopt, std::nullopt, std::nullopt, error};
  }
  return state_;
}

bool CatalogueStore::staleNow() const {
  // No recorded exchange counts as stale, which makes the first refresh after a start from the
  // shipped copy go to the server. An age of exactly the ttl is stale too: with 21600, 21599
  // seconds is fresh and 21600 is not.
  if (!state_.fetchedAt) return true;
  return std::chrono::duration<double>(now_() - *state_.fetchedAt).count() >= configuration_.ttl;
}

conc::Task<CatalogueState> CatalogueStore::state() {
  co_await conc::hopTo(executor_);
  co_return state_;
}

conc::Task<CatalogueState> CatalogueStore::loadFromDisk() {
  co_await conc::hopTo(executor_);
  co_return loadNow();
}

// modelID is taken by value because the coroutine may suspend at the hop, and a reference could
// outlive the caller's string.
conc::Task<std::vector<CatalogueModel>> CatalogueStore::draftModels(std::string modelID) {
  co_await conc::hopTo(executor_);
  if (!state_.catalogue) co_return std::vector<CatalogueModel>{};
  co_return state_.catalogue->draftModels(modelID);
}

conc::Task<bool> CatalogueStore::isStale() {
  co_await conc::hopTo(executor_);
  co_return staleNow();
}

conc::Task<CatalogueState> CatalogueStore::refresh(bool force) {
  co_await conc::hopTo(executor_);
  // A rejected shipped copy leaves both fields empty, so the next refresh reads the disk again.
  if (!state_.catalogue && !state_.source) loadNow();
  // Without a configured server there is nothing to fetch.
  if (!configuration_.remoteURL) co_return state_;
  if (!force && !staleNow()) co_return state_;
  if (inFlight_) {
    // Forced calls join as well. The handle is copied because the caller that started the fetch
    // resets inFlight_ while others may still be waiting on it.
    auto running = *inFlight_;
    co_return co_await running;
  }
  // Nothing suspends between the test of inFlight_ and its assignment, so on the serial executor
  // no second caller can slip in and start another request.
  auto running = conc::spawn(executor_, fetchRemote());
  inFlight_ = running;
  CatalogueState result = co_await running;
  inFlight_.reset();
  co_return result;
}

// Requires remoteURL to be set, which refresh checks. The request is built on executor_ because it
// reads state_ and meta_.
conc::Task<CatalogueState> CatalogueStore::fetchRemote() {
  co_await conc::hopTo(executor_);
  http::ClientRequest request;
  request.url = *configuration_.remoteURL;
  request.headers.set("Accept", "application/json");
  // A 304 carries no document, so the tag is sent only when the held catalogue is not the shipped
  // one.
  if (state_.source != CatalogueState::Source::bundled && meta_.etag) request.headers.set("If-None-Match", *meta_.etag);
  request.timeout = requestTimeout;
  request.maxRedirects = maxRedirects;
  request.maxBodyBytes = maxDocumentBytes;

  // send() blocks, so it runs off the serial executor and touches only locals and the const
  // session_. The outcome is kept in locals because a catch handler may not co_await; the hop back
  // must come before state_ is written.
  co_await conc::hopTo(conc::globalExecutor());
  std::optional<http::ClientResponse> answer;
  std::optional<CatalogueError> failure;
  try {
    answer = session_.send(request);
  } catch (const http::ClientError& e) {
    failure =
        http::meansOffline(http::networkErrorKind(e)) ? CatalogueError::offline() : CatalogueError::transport(e.what());
  } catch (const std::exception& e) {
    failure = CatalogueError::transport(e.what());
  }
  co_await conc::hopTo(executor_);

  if (failure) {
    // The catalogue and fetchedAt stay as they were, so a stale state remains stale and the next
    // refresh tries again.
    state_.lastError = std::move(failure);
    co_return state_;
  }
  if (answer->status == 200) {
    auto decoded = decodeAndValidate(answer->body);
    if (auto* error = std::get_if<CatalogueError>(&decoded)) {
      log_.error("remote catalogue rejected: " + error->description());
      state_.lastError = *error;
    } else if (auto& catalogue = std::get<Catalogue>(decoded);
               state_.catalogue && state_.catalogue->generatedAt > catalogue.generatedAt) {
      // The server's document is older than the held one and is dropped. The exchange still
      // restarts the ttl, but no tag is stored: it would name the dropped document, and a later
      // 304 would wrongly vouch for the held one.
      recordFetch(std::nullopt);
    } else {
      auto etag = answer->header("ETag");
      // The document is written before its tag. If the program stops in between, an old tag lies
      // beside the new document, which at worst costs one full download.
      writeCache(answer->body);
      state_.catalogue = std::move(catalogue);
      state_.source = CatalogueState::Source::network;
      recordFetch(std::move(etag));
    }
  } else if (answer->status == 304) {
    // The held document is still current: the tag is kept and only the fetch time moves,
    // restarting the ttl.
    recordFetch(meta_.etag);
  } else if (answer->status == 404) {
    // Not reported as an error, but not recorded as a fetch either: fetchedAt is unchanged, so
    // staleness is too.
    state_.lastError.reset();
  } else {
    state_.lastError = CatalogueError::http(answer->status);
  }
  co_return state_;
}

void CatalogueStore::recordFetch(std::optional<std::string> etag) {
  // The clock is read once so that meta_, state_ and the meta file carry the same moment.
  const Date now = now_();
  meta_ = Meta{std::move(etag), now};
  state_.fetchedAt = now;
  state_.lastError.reset();
  try {
    JSON json = JSON::object();
    if (meta_.etag) json["etag"] = *meta_.etag;
    json["fetched_at"] = OrvaneCore::iso8601Text(now);
    sys::writeFileAtomically(metaFileURL(), json.dump());
  } catch (const std::exception&) {
    // The next start reads an older tag or none; the next fetch is then
    // unconditional, which is harmless.
  }
}

// Stores the bytes as received, so the next start puts them through the same decoding and
// validation. A failure is only logged, since the catalogue in memory does not depend on the file.
void CatalogueStore::writeCache(std::string_view bytes) {
  try {
    fs::create_directories(configuration_.cacheDirectory);
    sys::writeFileAtomically(cacheFileURL(), bytes);
  } catch (const std::exception& e) {
    log_.error(std::string("catalogue cache write failed: ") + e.what());
  }
}

}  // namespace CatalogKit
