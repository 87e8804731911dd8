#include <http/Client.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <exception>

namespace http {

namespace {

// Loopback traffic must never reach a proxy from the environment.
constexpr const char* noProxyHosts = "localhost,127.0.0.1,::1";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void CancelToken::cancel() {
  cancelled_ = true;
  std::lock_guard lock(mutex_);
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void CancelToken::attach(void* multi) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(multi);
}

void CancelToken::detach(void* multi) {
  std::lock_guard lock(mutex_);
  std::erase(waiting_, multi);
}

struct Client::Transfer {
  ClientResponse response;
  CURL* easy = nullptr;
  const LineHandler* onLine = nullptr;  // streaming lines when set
  const HeadHandler* onHead = nullptr;  // streaming bytes when set
  const ByteHandler* onBytes = nullptr;
  bool headDelivered = false;
  std::size_t maxLineBytes = 0;
  std::string pending;
  bool headKnown = false;
  bool stoppedByHandler = false;
  bool lineTooLong = false;
  std::exception_ptr handlerError;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  void learnStatus() {
    if (headKnown) return;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    headKnown = true;
  }

  void deliverHead() {
    if (headDelivered || !onHead) return;
    headDelivered = true;
    (*onHead)(response);
  }

  // Returns false to stop the transfer.
  bool deliverLines(bool final) {
    std::size_t start = 0;
    while (true) {
      auto end = pending.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      if (!(*onLine)(response, line)) {
        stoppedByHandler = true;
        return false;
      }
    }
    pending.erase(0, start);
    if (final && !pending.empty()) {
      std::string_view line(pending);
      if (line.back() == '\r') line.remove_suffix(1);
      bool more = (*onLine)(response, line);
      pending.clear();
      if (!more) stoppedByHandler = true;
      return more;
    }
    if (pending.size() > maxLineBytes) {
      lineTooLong = true;
      return false;
    }
    return true;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->lastActivity = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      // A new head (after "100 Continue", say) replaces the earlier one.
      t->response.headers = Headers();
      t->headKnown = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->lastActivity = std::chrono::steady_clock::now();
    t->learnStatus();
    if (!t->onLine && !t->onBytes) {
      t->response.body.append(data, n);
      return n;
    }
    try {
      if (t->onBytes) {
        t->deliverHead();
        if (!(*t->onBytes)(std::string_view(data, n))) {
          t->stoppedByHandler = true;
          return 0;
        }
        return n;
      }
      t->pending.append(data, n);
      if (!t->deliverLines(false)) return 0;
    } catch (...) {
      t->handlerError = std::current_exception();
      return 0;
    }
    return n;
  }
};

Client::Client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) throw ClientError(ClientError::Kind::Transport, "cannot create a curl handle");
}

Client::~Client() {
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

ClientResponse Client::send(const ClientRequest& request, CancelToken* cancel) {
  Transfer transfer;
  return perform(request, transfer, cancel);
}

ClientResponse Client::streamLines(const ClientRequest& request, const LineHandler& onLine, CancelToken* cancel,
                                   std::size_t maxLineBytes) {
  Transfer transfer;
  transfer.onLine = &onLine;
  transfer.maxLineBytes = maxLineBytes;
  return perform(request, transfer, cancel);
}

ClientResponse Client::streamBytes(const ClientRequest& request, const HeadHandler& onHead, const ByteHandler& onBytes,
                                   CancelToken* cancel) {
  Transfer transfer;
  transfer.onHead = &onHead;
  transfer.onBytes = &onBytes;
  return perform(request, transfer, cancel);
}

ClientResponse Client::perform(const ClientRequest& request, Transfer& t, CancelToken* cancel) {
  auto* easy = static_cast<CURL*>(easy_);
  auto* multi = static_cast<CURLM*>(multi_);
  t.easy = easy;

  // Reset keeps the connection cache (held by the multi handle), so
  // connections stay alive from one request to the next.
  curl_easy_reset(easy);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyHosts);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  const bool hasBody =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (hasBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* headerList = nullptr;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  // Waiting for "100 Continue" costs a second with servers that never send it.
  if (!request.headers.contains("Expect")) lines.push_back("Expect:");
  for (const auto& line : lines) headerList = curl_slist_append(headerList, line.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  curl_multi_add_handle(multi, easy);
  if (cancel) cancel->attach(multi);

  bool cancelled = false, idleExpired = false;
  while (true) {
    if (cancel && cancel->cancelled()) {
      cancelled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
    int waitMs = 1000;
    if (request.idleTimeout.count() > 0) {
      auto idle = std::chrono::steady_clock::now() - t.lastActivity;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.idleTimeout - idle);
      if (left.count() <= 0) {
        idleExpired = true;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(waitMs, left.count()));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  if (cancel) cancel->detach(multi);

  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  // The handle must not keep pointers into this frame.
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headerList);

  if (cancelled) throw ClientError(ClientError::Kind::Cancelled, "request cancelled");
  if (idleExpired) throw ClientError(ClientError::Kind::Timeout, "no data from the server within the idle time-out");
  if (!finished) throw ClientError(ClientError::Kind::Transport, "transfer ended unexpectedly");
  if (t.handlerError) std::rethrow_exception(t.handlerError);
  if (t.lineTooLong) throw ClientError(ClientError::Kind::Transport, "line longer than the limit");
  if (result == CURLE_WRITE_ERROR && t.stoppedByHandler) return std::move(t.response);
  if (result == CURLE_OPERATION_TIMEDOUT) throw ClientError(ClientError::Kind::Timeout, detail);
  if (result != CURLE_OK) throw ClientError(ClientError::Kind::Transport, detail);

  t.learnStatus();
  if (t.onLine && !t.stoppedByHandler) t.deliverLines(true);
  t.deliverHead();
  return std::move(t.response);
}

}  // namespace http
