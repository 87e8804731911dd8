/*
 * Keeps one verified manifest in memory and on disk and renews it over HTTP. refresh loads the
 * cache if that has not happened yet, answers at once while the state is fresh, and otherwise
 * starts performFetch or joins the one running. Cached and downloaded bytes alike must pass
 * checked before they reach state_. A failed fetch only sets lastError: the manifest and its fetch
 * time stay, so a stale state remains stale and a later refresh tries again.
 */
#include "UpdaterKit/ManifestStore.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>

#include <EngineKit/EngineRegistry.hpp>
#include <http/NetworkError.hpp>
#include <sys/FileUtil.hpp>
#include <sys/StoreFile.hpp>

#ifndef ORVANE_ENGINE_MANIFEST_HOST
#define ORVANE_ENGINE_MANIFEST_HOST "updates.orvane.app"
#endif

namespace UpdaterKit {

namespace fs = std::filesystem;
using OrvaneCore::Date;
using OrvaneCore::JSON;

namespace {

// At most `limit` + 1 bytes of the file, so that an oversized file shows.
std::optional<std::string> readCapped(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  // Reaching the end early sets the fail bit but not the bad bit, so gcount gives the true length.
  // An empty file gives an empty string, not nothing.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool startsWithHTTPS(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// 304 is left out on purpose: it answers If-None-Match and has to reach performFetch.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads when it may be followed: only to https. Nothing
// for any other target, whose answer then stands as it is.
std::optional<std::string> httpsTarget(const std::string& current, const std::string& location) {
  if (startsWithHTTPS(location)) return location;
  // Only an absolute path is joined to the current host. "//other/x" would name a different host,
  // and a relative path such as "x.json" is not resolved.
  if (!location.starts_with("/") || location.starts_with("//") || !startsWithHTTPS(current)) return std::nullopt;
  const auto hostEnd = current.find('/', std::string_view("https://").size());
  return current.substr(0, hostEnd) + location;
}

// Sends a GET, following redirects to https only. Throws what the session
// throws; an oversized body becomes `tooLarge`.
http::ClientResponse fetch(const http::Session& session, http::ClientRequest request, std::string_view tooLarge) {
  // The session must not follow redirects by itself, since each target has to pass httpsTarget
  // first.
  request.maxRedirects = 0;
  for (int followed = 0;; ++followed) {
    http::ClientResponse response;
    try {
      response = session.send(request);
    } catch (const http::ClientError& e) {
      // Only the message changes, to say which of the two bodies was too large; the curl code is
      // kept.
      if (e.curlCode == CURLE_FILESIZE_EXCEEDED)
        throw http::ClientError(http::ClientError::Kind::Transport, std::string(tooLarge), e.curlCode);
      throw;
    }
    const auto location = response.header("Location");
    if (!isRedirect(response.status) || !location) return response;
    auto next = httpsTarget(request.url, *location);
    if (!next) return response;
    // `followed` counts the redirects already taken: with a limit of 10 the tenth is still
    // followed and the eleventh throws.
    if (followed >= ManifestStore::maxRedirects)
      throw http::ClientError(http::ClientError::Kind::Transport, "too many redirects", CURLE_TOO_MANY_REDIRECTS);
    request.url = std::move(*next);
  }
}

// Other exception types than ClientError end as transport with their message, so the caller needs
// only one handler.
ManifestError requestFailure(const std::exception& e) {
  if (const auto* client = dynamic_cast<const http::ClientError*>(&e))
    if (http::meansOffline(http::networkErrorKind(*client))) return ManifestError::offline();
  return ManifestError::transport(e.what());
}

}  // namespace

const std::string& ManifestStore::Configuration::defaultRemoteURL() {
  // ORVANE_ENGINE_MANIFEST_URL, when it holds an https address, stands in for
  // the maker's server for this run (the test programs point it at a closed
  // loopback port). The manifest is verified against the built-in key either way.
  static const std::string url = [] {
    // Read once, at the first call; a later change of the environment has no effect on this
    // process.
    const char* configured = std::getenv("ORVANE_ENGINE_MANIFEST_URL");
    if (configured && startsWithHTTPS(configured)) return std::string(configured);
    return std::string("https://") + ORVANE_ENGINE_MANIFEST_HOST + std::string(remotePath);
  }();
  return url;
}

ManifestStore::Configuration ManifestStore::Configuration::forApplication(const sys::Folders& folders) {
  auto installs = EngineKit::EngineRegistry::forApplication(folders).installsDirectory;
  return {defaultRemoteURL(), installs.value_or(folders.data / "engines"), ManifestVerifier(), 86400};
}

std::string ManifestStore::signatureURL(const std::string& remoteURL) {
  // The last path component gains ".sig"; a query or fragment stays after it.
  const auto end = remoteURL.find_first_of("?#");
  if (end == std::string::npos) return remoteURL + ".sig";
  // "engines.json?a=1" becomes "engines.json.sig?a=1".
  return remoteURL.substr(0, end) + ".sig" + remoteURL.substr(end);
}

ManifestStore::ManifestStore(Configuration configuration, http::Session session, Clock now, sys::Logger log,
                             conc::Executor& target)
    : configuration_(std::move(configuration)),
      session_(std::move(session)),
      now_(std::move(now)),
      log_(std::move(log)),
      executor_(target) {}

// The verifier runs first, so the date compared is a signed one. An equal date passes, which lets
// the same manifest be fetched again or reloaded from the cache. Without a recorded date there is
// no lower bound. The bound comes from meta_, which must therefore be filled before this is
// called.
EngineManifest ManifestStore::checked(std::string_view manifest, std::optional<std::string_view> signature) const {
  auto verified = configuration_.verifier.verifiedManifest(manifest, signature);
  if (meta_.acceptedGeneratedAt && verified.generatedAt < *meta_.acceptedGeneratedAt)
    throw ManifestError::olderThanAccepted();
  return verified;
}

ManifestState ManifestStore::loadNow() {
  // Set before anything is read: a load that finds nothing usable still counts, and refresh does
  // not repeat it.
  loaded_ = true;
  meta_ = Meta{};
  try {
    // The metadata comes before the manifest because checked needs its acceptedGeneratedAt. A file
    // that is not there leaves all fields empty.
    if (auto bytes = readCapped(cacheFile(metaFileName), 64 * 1024)) {
      const JSON json = OrvaneCore::JSONDecoder::parse(*bytes);
      const auto decoder = OrvaneCore::makeSnakeCaseJSONDecoder();
      Meta meta;
      meta.etag = decoder.optionalField<std::string>(json, "etag");
      meta.fetchedAt = decoder.optionalField<Date>(json, "fetchedAt");
      meta.acceptedGeneratedAt = decoder.optionalField<Date>(json, "acceptedGeneratedAt");
      meta_ = std::move(meta);
    }
  } catch (const std::exception& e) {
    // Kept aside (it holds the newest manifest date accepted) and logged,
    // rather than overwritten unseen by the next check.
    meta_ = Meta{};
    sys::setAsideDamagedFile(cacheFile(metaFileName), e.what(), {log_});
  }

  const auto manifest = readCapped(cacheFile(manifestFileName), maxManifestBytes);
  if (!manifest) {
    meta_.etag.reset();
    // The fetch time is kept, so a 404 recorded in an earlier run still counts as fresh for the
    // rest of its time-to-live.
    state_ = ManifestState{std::nullopt, meta_.fetchedAt, std::nullopt};
    return state_;
  }
  const auto signature = readCapped(cacheFile(signatureFileName), maxSignatureBytes);
  try {
    auto verified = checked(*manifest, signature ? std::optional<std::string_view>(*signature) : std::nullopt);
    // Taken from the manifest itself, which restores the date when the metadata file was lost,
    // damaged or written before this manifest.
    meta_.acceptedGeneratedAt = verified.generatedAt;
    state_ = ManifestState{std::move(verified), meta_.fetchedAt, std::nullopt};
  } catch (const ManifestError& error) {
    log_.error("cached engine manifest rejected: " + error.logText());
    meta_.etag.reset();
    // Without a fetch time the state is stale and the next refresh fetches in full.
    // acceptedGeneratedAt stays, so older manifests are still refused.
    meta_.fetchedAt.reset();
    state_ = ManifestState{std::nullopt, std::nullopt, error};
  }
  return state_;
}

bool ManifestStore::staleNow() const {
  if (!state_.fetchedAt) return true;
  // The limit itself is stale: with a ttl of 86400 an age of 86399 seconds is fresh and 86400 is
  // not.
  return std::chrono::duration<double>(now_() - *state_.fetchedAt).count() >= configuration_.ttl;
}

conc::Task<ManifestState> ManifestStore::state() {
  co_await conc::hopTo(executor_);
  co_return state_;
}

conc::Task<ManifestState> ManifestStore::loadCache() {
  co_await conc::hopTo(executor_);
  co_return loadNow();
}

conc::Task<bool> ManifestStore::isStale() {
  co_await conc::hopTo(executor_);
  co_return staleNow();
}

conc::Task<ManifestState> ManifestStore::refresh(bool force) {
  co_await conc::hopTo(executor_);
  if (!loaded_) loadNow();
  if (!force && !staleNow()) co_return state_;
  if (inFlight_) {
    // A copy of the handle, because the caller that started the fetch resets inFlight_ while
    // others may still be waiting.
    auto running = *inFlight_;
    co_return co_await running;
  }
  // Nothing suspends between the test of inFlight_ and its assignment, so on the serial executor
  // two callers cannot both start a fetch.
  auto running = conc::spawn(executor_, performFetch());
  inFlight_ = running;
  ManifestState result = co_await running;
  inFlight_.reset();
  co_return result;
}

conc::Task<ManifestState> ManifestStore::performFetch() {
  co_await conc::hopTo(executor_);
  http::ClientRequest request;
  request.url = configuration_.remoteURL;
  request.headers.set("Accept", "application/json");
  // Without a manifest in hand a stored tag would only earn a useless 304.
  if (state_.manifest && meta_.etag) request.headers.set("If-None-Match", *meta_.etag);
  request.timeout = requestTimeout;
  request.maxBodyBytes = maxManifestBytes;

  http::ClientRequest signatureRequest;
  signatureRequest.url = signatureURL(configuration_.remoteURL);
  signatureRequest.timeout = requestTimeout;
  signatureRequest.maxBodyBytes = maxSignatureBytes;

  // Both requests wait on the shared pool, so the store stays readable.
  co_await conc::hopTo(conc::globalExecutor());
  std::optional<http::ClientResponse> answer;
  std::optional<std::string> signature;
  std::optional<ManifestError> failure;
  try {
    answer = fetch(session_, request, "the manifest is too large");
    // Only a new manifest needs a signature. Any signature answer but 200 leaves `signature`
    // empty, which checked reports as signatureMissing, while a signature request that throws
    // fails the whole fetch.
    if (answer->status == 200) {
      auto signed_ = fetch(session_, signatureRequest, "the signature is too large");
      if (signed_.status == 200) signature = std::move(signed_.body);
    }
  } catch (const std::exception& e) {
    failure = requestFailure(e);
  }
  // state_ and meta_ may be touched again only from here on.
  co_await conc::hopTo(executor_);

  if (failure) {
    state_.lastError = std::move(failure);
    co_return state_;
  }
  if (answer->status == 304) {
    // The manifest in hand is confirmed: its tag stays and the time-to-live starts anew.
    markFetched(meta_.etag);
    co_return state_;
  }
  if (answer->status == 404) {
    // A 404 counts as an answer, not as an error. A manifest in hand stays, lastError is cleared
    // and the time-to-live starts anew; with the tag dropped, the next request is unconditional.
    markFetched(std::nullopt);
    co_return state_;
  }
  if (answer->status != 200) {
    state_.lastError = ManifestError::http(answer->status);
    co_return state_;
  }

  std::optional<EngineManifest> verified;
  try {
    verified = checked(answer->body, signature ? std::optional<std::string_view>(*signature) : std::nullopt);
  } catch (const ManifestError& error) {
    log_.error("engine manifest rejected: " + error.logText());
    state_.lastError = error;
    co_return state_;
  }
  // The bytes are stored as they arrived, since the signature covers exactly these and loadNow
  // verifies them again. An absent signature never gets this far, as checked has thrown by then.
  writeCache(answer->body, signature.value_or(""));
  // Must precede markFetched, which writes this date to the metadata file.
  meta_.acceptedGeneratedAt = verified->generatedAt;
  state_.manifest = std::move(verified);
  markFetched(answer->header("ETag"));
  co_return state_;
}

void ManifestStore::markFetched(std::optional<std::string> etag) {
  // One reading of the clock serves the memory and the file, so both expire together.
  const Date now = now_();
  meta_.etag = std::move(etag);
  meta_.fetchedAt = now;
  state_.fetchedAt = now;
  state_.lastError.reset();
  // Housekeeping: a metadata file that cannot be written only makes the next
  // start fetch sooner.
  try {
    JSON json = JSON::object();  // keys in sorted order
    if (meta_.acceptedGeneratedAt) json["accepted_generated_at"] = OrvaneCore::iso8601Text(*meta_.acceptedGeneratedAt);
    if (meta_.etag) json["etag"] = *meta_.etag;
    json["fetched_at"] = OrvaneCore::iso8601Text(now);
    const std::string text = json.dump();
    std::error_code ec;
    fs::create_directories(configuration_.cacheDirectory, ec);
    sys::writeFileAtomically(cacheFile(metaFileName), text);
  } catch (const std::exception&) {}
}

// A stop between the two writes leaves a signature that does not match the manifest; loadNow then
// rejects the pair and the next refresh fetches in full. A failed write is only logged, and the
// new manifest still serves from memory.
void ManifestStore::writeCache(std::string_view manifest, std::string_view signature) {
  try {
    fs::create_directories(configuration_.cacheDirectory);
    sys::writeFileAtomically(cacheFile(signatureFileName), signature);
    sys::writeFileAtomically(cacheFile(manifestFileName), manifest);
  } catch (const std::exception& e) {
    log_.error(std::string("engine manifest cache write failed: ") + e.what());
  }
}

}  // namespace UpdaterKit
