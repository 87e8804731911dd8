// A web server on 127.0.0.1 for the search and fetch tests: it records every
// request as it arrived and answers through the test's function. Its
// transport sends a client's request there with only the scheme, host and
// port rewritten, so method, path, query, headers and body stay the client's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <http/Server.hpp>

struct RecordedRequest {
  std::string method, path, query, body;
  http::Headers headers;

  // The decoded query items in order.
  std::vector<std::pair<std::string, std::string>> items() const {
    const auto parts = OrvaneCore::URLParts::parse("http://x/?" + query);
    return parts && parts->queryItems() ? *parts->queryItems() : std::vector<std::pair<std::string, std::string>>{};
  }
};

class LocalWeb {
 public:
  using Answer = std::function<http::Response(const RecordedRequest&)>;

  explicit LocalWeb(Answer answer) : answer_(std::make_shared<Answer>(std::move(answer))) {
    http::Router router;
    router.use([this](http::RequestContext& c, const http::Next&) {
      RecordedRequest r{c.method, c.path, c.query, c.body(), c.headers};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      return (*answer_)(r);
    });
    server_ = std::make_unique<http::Server>(std::move(router));
    server_->start();
  }

  std::uint16_t port() const { return server_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Every request sent here; `sent` (when given) keeps the requests as the
  // client made them.
  DocKit::WebSearchClient::Transport transport(std::shared_ptr<std::vector<http::ClientRequest>> sent = nullptr) const {
    const std::string origin = this->origin();
    return [origin, sent](const http::ClientRequest& request, http::CancelToken* cancel) {
      if (sent) sent->push_back(request);
      http::ClientRequest local = request;
      const auto afterScheme = request.url.find("://");
      const auto pathStart = request.url.find_first_of("/?", afterScheme + 3);
      local.url = origin + (pathStart == std::string::npos ? "/" : request.url.substr(pathStart));
      return DocKit::WebSearchClient::sendThroughLibcurl(local, cancel);
    };
  }

 private:
  std::shared_ptr<Answer> answer_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<http::Server> server_;
};

inline http::Response jsonReply(std::string body, unsigned status = 200) {
  return http::Response::text(status, std::move(body), "application/json");
}
