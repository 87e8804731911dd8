#pragma once
// A stand-in for the model hub and the catalogue server on 127.0.0.1 (port
// 0): the catalogue path with entity tags, model searches, a repository's
// detail and files under "resolve", all from fixtures set in code. Switches
// make it answer with a status, go silent, cut a body short, redirect to
// another hub or wait before answering; every request it saw is recorded.

#include <http/Headers.hpp>
#include <http/Server.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TestHub {
 public:
  static constexpr const char* cataloguePath = "/orvane/catalogue/v1/catalogue.json";

  struct Seen {
    std::string method;
    std::string path;                                        // percent-decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    http::Headers headers;
  };

  struct Fault {
    int status = 500;
    std::string body;
    std::string contentType = "text/plain";
  };

  TestHub();
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  std::string catalogueURL() const { return baseURL() + cataloguePath; }

  // The catalogue document; a request whose "If-None-Match" equals `etag`
  // gets 304. No document: 404.
  void setCatalogue(std::string body, std::optional<std::string> etag = std::nullopt);
  // The answer to every search ("/api/models").
  void setSearchReply(std::string json);
  // The answer to "/api/models/<repo>".
  void setRepoDetail(const std::string& repo, std::string json);
  // A file served at "/<repo>/resolve/<revision>/<path>".
  void setFile(const std::string& repo, const std::string& revision, const std::string& path, std::string bytes);

  // Requests whose path starts with `pathPrefix` get this answer instead.
  void setFault(std::string pathPrefix, Fault fault);
  // Every request waits until the client goes away (at most 10 s).
  void setSilent(bool silent);
  // Bodies announce their length but stop halfway and the connection closes.
  void setCutShort(bool cut);
  // Files answer "Range: bytes=N-" with 206 from N (416 with the file's size
  // from the end on); when not honoured, with 200 and the whole file.
  void setRangesHonoured(bool honoured);
  // A range is answered with 206 from this byte instead, named truly in its
  // Content-Range (a server that resumes from the wrong place).
  void setRangeStart(std::optional<std::size_t> start);
  // File bodies stop after this many bytes and the connection closes.
  void setCutAfter(std::optional<std::size_t> bytes);
  // Every request is answered with 302 to the same target on `other`.
  void setRedirect(std::optional<std::string> otherBaseURL);
  // Every answer waits this long first.
  void setDelay(std::chrono::milliseconds delay);
  // File bodies go out `chunk` bytes at a time with `pause` after each (a
  // slow server); nothing means all at once.
  void setPace(std::optional<std::pair<std::size_t, std::chrono::milliseconds>> pace);

  // Back to no fixtures and no switches; the record of requests stays.
  void reset();

  std::vector<Seen> requests() const;
  std::size_t requestCount() const;
  void clearRequests();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

// Reply bodies in the hub's shape, with a few members the application does
// not read.
namespace HubFixtures {
std::string searchReply();
std::string repoDetailReply(const std::string& repo);
std::string configReply();
}  // namespace HubFixtures

}  // namespace testsupport
