#pragma once
// The HTTP client on libcurl: whole requests, and streamed bodies handed over
// line by line (server-sent events), with time-outs and cancellation from
// another thread. Loopback addresses never go through a proxy.

#include <http/Headers.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // The whole exchange; 0: no limit (streams usually want idleTimeout).
  std::chrono::milliseconds timeout{0};
  // No bytes from the server for this long; 0: no limit.
  std::chrono::milliseconds idleTimeout{0};
  // Redirects that send() follows (301, 302, 303, 307, 308 with a
  // "Location"); 0: a redirect is returned as the answer. More than this
  // many fail as a transport error. "Authorization" goes along only while
  // the origin (scheme, host, port) is the first request's.
  int maxRedirects = 0;
  // A whole body (send()) larger than this fails as a transport error
  // without being kept; 0: no cap.
  std::size_t maxBodyBytes = 0;
  // Where connections go instead of the URL's host, as libcurl's
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (an empty HOST or PORT
  // matches any): a caller that has checked a name's addresses pins the
  // connection to them, so that no second lookup can answer otherwise.
  std::vector<std::string> connectTo{};
};

struct ClientResponse {
  int status = 0;
  Headers headers{};
  std::string body{};  // empty for streamed requests

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

class ClientError : public std::runtime_error {
 public:
  // `curlCode` of a whole body over `maxBodyBytes` (CURLE_FILESIZE_EXCEEDED).
  static constexpr int bodyTooLargeCode = 63;

  enum class Kind { Timeout, Cancelled, Transport };
  ClientError(Kind kind, const std::string& message, int curlCode = 0, int osErrno = 0)
      : std::runtime_error(message), kind(kind), curlCode(curlCode), osErrno(osErrno) {}
  Kind kind;
  // The libcurl code of the failure (0 when the failure is our own) and the
  // socket's errno that libcurl saw (0 when none), for telling a machine
  // without a network from a server that is down (NetworkError.hpp).
  int curlCode;
  int osErrno;
};

// The absolute URL that a reference (a redirect's "Location", say) names
// when read against `base`, of whatever scheme; nothing when either does not
// parse.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference);
bool isRedirectStatus(int status);

// Cancels the requests it is given to, from any thread, promptly. It must
// outlive those requests.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class Client;
  void attach(void* multi);
  void detach(void* multi);

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<void*> waiting_;
};

// One client runs one request at a time and keeps its connections alive
// between requests. Use one per thread.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any status is a response; only transport failures, time-outs,
  // cancellation, a body over `maxBodyBytes` and too many redirects throw
  // ClientError.
  ClientResponse send(const ClientRequest& request, CancelToken* cancel = nullptr);

  // Hands each line of the body to `onLine` (without its "\n" or "\r\n"; a
  // last line without a line break too) as it arrives, with the status and
  // headers. `onLine` returning false ends the transfer early, normally.
  // Lines longer than `maxLineBytes` end it with ClientError.
  using LineHandler = std::function<bool(const ClientResponse& head, std::string_view line)>;
  ClientResponse streamLines(const ClientRequest& request, const LineHandler& onLine, CancelToken* cancel = nullptr,
                             std::size_t maxLineBytes = 16u << 20);

  // Hands the status and headers to `onHead` once, before any body bytes
  // (or at the end when the body is empty), then the body to `onBytes` in
  // the pieces it arrives in. `onBytes` returning false ends the transfer
  // early, normally. Errors before the head throw without calling onHead.
  using HeadHandler = std::function<void(const ClientResponse& head)>;
  using ByteHandler = std::function<bool(std::string_view bytes)>;
  ClientResponse streamBytes(const ClientRequest& request, const HeadHandler& onHead, const ByteHandler& onBytes,
                             CancelToken* cancel = nullptr);

 private:
  struct Transfer;
  ClientResponse perform(const ClientRequest& request, Transfer& transfer, CancelToken* cancel);
  ClientResponse sendOnce(const ClientRequest& request, CancelToken* cancel);
  static int closeSocket(void* client, int socket);

  void* easy_;
  void* multi_;
  const Transfer* current_ = nullptr;  // while perform runs
};

}  // namespace http
