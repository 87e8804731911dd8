/*
 * Runs a local HTTP server that plays a model hub, with replies and failures chosen by the test.
 * One handler passes every request to State::answer, which records it, applies the configured
 * disturbances and then looks up the catalogue, search, repository or file reply. The setters
 * change the same State under its mutex, so a test can alter behaviour while the server runs. The
 * condition variable `stopping` ends waits early, so shutdown need not sit through a long delay.
 * HubFixtures supplies ready JSON bodies for the setters.
 */
#include "TestHub.hpp"

#include <http/Response.hpp>
#include <http/Router.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

namespace testsupport {

namespace {

// Undoes URL encoding: "%2F" gives 2 * 16 + 15 = 47, a slash, and '+' gives a space. A '%' without
// two hex digits after it is kept as it stands, so "%2" at the end stays "%2".
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Setting bit 32 turns an upper-case letter into lower case, so 'F' and 'f' both give 15.
      // The caller has already checked that the character is a hex digit.
      auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value. Order and repeated
// names are kept; "a=1&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> queryItems(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto item = query.substr(0, amp);
    auto eq = item.find('=');
    items.emplace_back(decoded(item.substr(0, eq)), eq == std::string_view::npos ? "" : decoded(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

http::Response json(unsigned status, std::string body) {
  return http::Response::text(status, std::move(body), "application/json");
}

}  // namespace

// Shared by the TestHub and the server's handler. The mutex guards every field below it, and
// `stopping` is used with that same mutex.
struct TestHub::State {
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::optional<std::string> catalogue;
  std::optional<std::string> catalogueTag;
  std::string searchReply = "[]";
  std::map<std::string, std::string> repos;
  std::map<std::string, std::string> files;  // by decoded path
  std::vector<std::pair<std::string, Fault>> faults;
  bool silent = false;
  bool cutShort = false;
  bool honourRanges = true;
  std::optional<std::size_t> rangeStart;
  std::optional<std::size_t> cutAfter;
  std::optional<std::string> redirect;
  std::chrono::milliseconds delay{0};
  std::optional<std::pair<std::size_t, std::chrono::milliseconds>> pace;
  std::vector<Seen> seen;

  // Holds the mutex throughout, except while waiting on `stopping`. The order of the checks is the
  // precedence: delay, silence, redirect, faults, then the normal replies.
  http::Response answer(http::RequestContext& c) {
    const std::string path = decoded(c.path);
    std::unique_lock lock(mutex);
    // Recorded before any wait or fault, so a test can see that a request arrived even when it
    // gets no useful answer.
    seen.push_back(Seen{c.method, path, queryItems(c.query), c.headers});
    // The wait releases the mutex, so other requests and the setters go on meanwhile. Everything
    // below is read afterwards, so a setting changed during the delay affects this request too.
    if (delay.count() > 0) stopping.wait_for(lock, delay, [&] { return stopped; });
    if (silent) {
      // Held by shared pointer because the cancel callback may outlive this call's local
      // variables.
      auto cancelled = std::make_shared<bool>(false);
      c.onCancel([this, cancelled] {
        std::lock_guard inner(mutex);
        *cancelled = true;
        stopping.notify_all();
      });
      // Ends on shutdown, on cancellation or after ten seconds, whichever comes first; only then
      // is a reply returned.
      stopping.wait_for(lock, std::chrono::seconds(10), [&] { return stopped || *cancelled; });
      return http::Response::text(200, "late");
    }
    if (redirect) {
      http::Response r = http::Response::text(302, "");
      r.headers.set("Location", *redirect + c.target);
      return r;
    }
    // The first matching prefix in the order of the setFault calls wins, so a later fault for the
    // same prefix has no effect. An empty prefix matches every path.
    for (const auto& [prefix, fault] : faults)
      if (path.starts_with(prefix)) return http::Response::text(fault.status, fault.body, fault.contentType);

    std::optional<http::Response> r;
    if (path == cataloguePath) {
      if (!catalogue) return json(404, R"({"error":"no catalogue"})");
      // A matching tag gets a 304 with no body. It returns at once, so `cutShort` does not apply
      // to it, nor to the 404 and 416 replies.
      if (catalogueTag && c.header("If-None-Match") == catalogueTag) {
        r = http::Response::text(304, "");
        r->headers.set("ETag", *catalogueTag);
        return *r;
      }
      r = json(200, *catalogue);
      if (catalogueTag) r->headers.set("ETag", *catalogueTag);
    } else if (path == "/api/models") {
      r = json(200, searchReply);
    } else if (path.starts_with("/api/models/")) {
      // 12 is the length of "/api/models/"; what remains, such as "owner/name", is the key given
      // to setRepoDetail.
      auto it = repos.find(path.substr(12));
      if (it == repos.end()) return json(404, R"({"error":"Repository not found"})");
      r = json(200, it->second);
    } else if (auto it = files.find(path); it != files.end()) {
      const std::string& bytes = it->second;
      std::size_t from = 0;
      auto range = c.header("Range");
      if (honourRanges && range && range->starts_with("bytes=") && range->ends_with("-")) {
        try {
          // Drops the 6 characters of "bytes=" and the closing '-': for "bytes=100-" the length is
          // 10, so 3 characters, "100", are read.
          from = std::stoull(range->substr(6, range->size() - 7));
        } catch (const std::exception&) {
          return http::Response::text(416, "");
        }
        // An empty file also ends here, since 0 >= 0. That is why the subtraction of 1 for
        // `rangeStart` below cannot wrap around.
        if (from >= bytes.size()) {
          auto refused = http::Response::text(416, "");
          refused.headers.set("Content-Range", "bytes */" + std::to_string(bytes.size()));
          return refused;
        }
        // Deliberately answers from another offset than the one asked for. Content-Range then
        // names the offset really used, so a client can notice the difference.
        if (rangeStart) from = std::min(*rangeStart, bytes.size() - 1);
      }
      r = http::Response::text(range && honourRanges ? 206 : 200, bytes.substr(from), "application/octet-stream");
      // Content-Range gives the last byte inclusively: a 10-byte file sent from offset 4 gets
      // "bytes 4-9/10".
      if (r->status == 206)
        r->headers.set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                            std::to_string(bytes.size()));
      if (cutAfter) {
        std::string body = r->body;
        // Counts bytes of this reply, not of the file: with a range from 100 and a limit of 50,
        // bytes 100 to 149 are sent before the throw.
        std::size_t keep = std::min(*cutAfter, body.size());
        auto cut = http::Response::streamed(r->status, "application/octet-stream", [body, keep](http::BodyWriter& w) {
          w.write(body.substr(0, keep));
          throw std::runtime_error("cut short on purpose");
        });
        if (auto named = r->headers.get("Content-Range")) cut.headers.set("Content-Range", *named);
        return cut;
      }
      // Reached only without `cutAfter`, which has returned already, so a cut takes precedence
      // over a pace.
      if (pace) {
        std::string body = r->body;
        http::Response paced = http::Response::streamed(
            r->status, "application/octet-stream", [this, body, pace = *pace](http::BodyWriter& w) {
              // A step of 4 sends 10 bytes as 4, 4 and 2, with a pause after each. The step must
              // be above zero or `at` would not advance.
              for (std::size_t at = 0; at < body.size(); at += pace.first) {
                if (!w.write(std::string_view(body).substr(at, pace.first))) return;
                // Locked only for the pause, not for the write, so a slow client does not block
                // the setters. As the writer takes the mutex itself, it must not run while
                // `answer` still holds it.
                std::unique_lock inner(mutex);
                if (stopping.wait_for(inner, pace.second, [&] { return stopped; })) return;
              }
            });
        paced.headers = r->headers;
        return paced;
      }
    } else {
      return json(404, R"({"error":"Entry not found"})");
    }
    if (cutShort) {
      std::string body = r->body;
      auto cut = http::Response::streamed(200, "application/json", [body](http::BodyWriter& w) {
        // Integer division rounds the half down: of 9 bytes, 4 are sent.
        w.write(body.substr(0, body.size() / 2));
        throw std::runtime_error("cut short on purpose");
      });
      return cut;
    }
    return *r;
  }
};

TestHub::TestHub() : state_(std::make_shared<State>()) {
  http::Router router;
  auto state = state_;
  // The handler keeps its own reference to the State, and never calls the next one, so the router
  // needs no routes.
  router.use([state](http::RequestContext& c, const http::Next&) { return state->answer(c); });
  http::ServerConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so several hubs can run side by side; port() asks the
  // server for the number.
  config.port = 0;
  config.serverName = "test-hub";
  server_ = std::make_unique<http::Server>(std::move(router), config);
  server_->start();
}

TestHub::~TestHub() {
  {
    // Setting the flag under the mutex ensures that a handler about to wait cannot miss it.
    // Waiting handlers are woken before the server is stopped, so they can finish first.
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->stopping.notify_all();
  server_->stop(std::chrono::milliseconds(200));
}

std::uint16_t TestHub::port() const { return server_->port(); }
std::string TestHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Leaving out the tag also removes an earlier one; replies then carry no ETag and no request is
// answered with 304.
void TestHub::setCatalogue(std::string body, std::optional<std::string> etag) {
  std::lock_guard lock(state_->mutex);
  state_->catalogue = std::move(body);
  state_->catalogueTag = std::move(etag);
}
void TestHub::setSearchReply(std::string json) {
  std::lock_guard lock(state_->mutex);
  state_->searchReply = std::move(json);
}
void TestHub::setRepoDetail(const std::string& repo, std::string json) {
  std::lock_guard lock(state_->mutex);
  state_->repos[repo] = std::move(json);
}
void TestHub::setFile(const std::string& repo, const std::string& revision, const std::string& path,
                      std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // The key is the plain, unencoded path, because `answer` decodes the request path before the
  // lookup: "a b.bin" is found when "a%20b.bin" is requested.
  state_->files["/" + repo + "/resolve/" + revision + "/" + path] = std::move(bytes);
}
// Faults add up, and only reset() removes them.
void TestHub::setFault(std::string pathPrefix, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.emplace_back(std::move(pathPrefix), std::move(fault));
}
void TestHub::setSilent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}
void TestHub::setCutShort(bool cut) {
  std::lock_guard lock(state_->mutex);
  state_->cutShort = cut;
}
void TestHub::setRangesHonoured(bool honoured) {
  std::lock_guard lock(state_->mutex);
  state_->honourRanges = honoured;
}
void TestHub::setRangeStart(std::optional<std::size_t> start) {
  std::lock_guard lock(state_->mutex);
  state_->rangeStart = start;
}
void TestHub::setCutAfter(std::optional<std::size_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->cutAfter = bytes;
}
// The request's target is appended directly, so the base should end without a slash, as the result
// of baseURL() does.
void TestHub::setRedirect(std::optional<std::string> otherBaseURL) {
  std::lock_guard lock(state_->mutex);
  state_->redirect = std::move(otherBaseURL);
}
void TestHub::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}
void TestHub::setPace(std::optional<std::pair<std::size_t, std::chrono::milliseconds>> pace) {
  std::lock_guard lock(state_->mutex);
  state_->pace = pace;
}
// Restores the initial replies and behaviour but keeps the recorded requests, which
// clearRequests() drops. It does not wake requests that are already waiting.
void TestHub::reset() {
  std::lock_guard lock(state_->mutex);
  state_->catalogue.reset();
  state_->catalogueTag.reset();
  state_->searchReply = "[]";
  state_->repos.clear();
  state_->files.clear();
  state_->faults.clear();
  state_->silent = false;
  state_->cutShort = false;
  state_->honourRanges = true;
  state_->rangeStart.reset();
  state_->cutAfter.reset();
  state_->redirect.reset();
  state_->delay = std::chrono::milliseconds(0);
  state_->pace.reset();
}

// Returns a copy made under the mutex, so the caller can walk through it while new requests are
// being recorded.
std::vector<TestHub::Seen> TestHub::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}
std::size_t TestHub::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen.size();
}
void TestHub::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

namespace HubFixtures {

// The two entries differ in shape on purpose of coverage: `gated` is a boolean in one and a string
// in the other, and the second has no author and gives its date without milliseconds.
std::string searchReply() {
  return R"([
  {"_id": "65f0", "id": "owner/Tiny-Chat-1.5B-GGUF", "author": "owner", "downloads": 1200, "likes": 15,
   "trendingScore": 3, "tags": ["gguf", "license:apache-2.0", "conversational"], "gated": false,
   "pipeline_tag": "text-generation", "library_name": "gguf", "createdAt": "2025-01-02T03:04:05.000Z",
   "lastModified": "2025-02-03T04:05:06.000Z", "private": false},
  {"_id": "65f1", "id": "owner/Tiny-Chat-7B-4bit", "downloads": 800, "likes": 4, "tags": ["mlx", "license:mit"],
   "gated": "manual", "pipeline_tag": "text-generation", "library_name": "mlx",
   "safetensors": {"parameters": {"BF16": 1000, "U32": 10}, "total": 1010},
   "createdAt": "2025-01-02T03:04:05Z", "modelId": "owner/Tiny-Chat-7B-4bit"}
])";
}

// `repo` is inserted into the JSON unescaped, so it must not contain quotes or backslashes. The
// sizes agree with each other: 986048768 + 1646572032 = 2632620800, the value of `usedStorage`.
std::string repoDetailReply(const std::string& repo) {
  return R"({"_id": "66aa", "id": ")" + repo + R"(", "modelId": ")" + repo + R"(", "author": "owner",
  "sha": "0123456789abcdef0123456789abcdef01234567", "downloads": 1200, "likes": 15, "private": false,
  "gated": false, "tags": ["gguf", "license:apache-2.0"], "pipeline_tag": "text-generation", "library_name": "gguf",
  "cardData": {"license": "apache-2.0", "language": ["en"]},
  "gguf": {"total": 1543714304, "architecture": "qwen2", "context_length": 32768},
  "config": {"model_type": "qwen2", "architectures": ["Qwen2ForCausalLM"]},
  "lastModified": "2025-02-03T04:05:06.000Z", "createdAt": "2025-01-02T03:04:05.000Z",
  "siblings": [
    {"rfilename": "README.md", "size": 2100, "blobId": "aa"},
    {"rfilename": "tiny-chat-q4_k_m.gguf", "size": 986048768,
     "lfs": {"sha256": "1111111111111111111111111111111111111111111111111111111111111111", "size": 986048768,
             "pointerSize": 135}},
    {"rfilename": "tiny-chat-q8_0.gguf", "size": 1646572032,
     "lfs": {"sha256": "2222222222222222222222222222222222222222222222222222222222222222", "size": 1646572032}}
  ],
  "spaces": [], "usedStorage": 2632620800})";
}

// The numbers fit together: 1536 hidden units over 12 attention heads make 128 for each head.
std::string configReply() {
  return R"({"architectures": ["Qwen2ForCausalLM"], "model_type": "qwen2", "hidden_size": 1536,
  "num_hidden_layers": 28, "num_attention_heads": 12, "num_key_value_heads": 2, "max_position_embeddings": 32768,
  "torch_dtype": "bfloat16", "rope_theta": 1000000.0, "vocab_size": 151936, "use_cache": true})";
}

}  // namespace HubFixtures

}  // namespace testsupport
