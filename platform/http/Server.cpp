/*
 * Runs the network side of the server on Boost.Asio and Beast. The acceptor and each connection
 * have a strand of their own, and worker threads reach a connection's changing state by posting to
 * its strand. A request goes round a loop: read the head, read the body, build a context, run the
 * router on a worker, queue the reply, then read the next head or drain and close. Sessions live
 * through the shared pointers held by their pending callbacks, and the server counts them so that
 * stopping can wait for the last one.
 */
#include <http/Server.hpp>

#include <http/HttpError.hpp>
#include <http/RequestTarget.hpp>
#include <http/WorkerPool.hpp>

// Boost 1.74's asio headers miss this include.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A connection closing after its reply waits this long for the client to close
// first, so unread request bytes do not turn our close into a reset that could
// destroy the reply before the client has read it.
constexpr auto lingerTime = std::chrono::seconds(1);
// Bytes of pipelined requests read ahead while a request is being handled.
constexpr std::size_t readAheadLimit = 64 * 1024;

std::string httpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a local struct, so several I/O threads may do this at once. `tm_mon` counts
  // from 0 and `tm_year` from 1900: month 0 of year 124 gives "Jan 2024".
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool hasCloseToken(const Headers& headers) {
  auto value = headers.get("Connection");
  if (!value) return false;
  std::string_view v = *value;
  std::size_t start = 0;
  // For `keep-alive, Close` the first token ends at 10 and the next starts at 11, losing its
  // leading space before the comparison. At the last token `end` is the size, so `start` becomes
  // size + 1 and the loop stops.
  while (start <= v.size()) {
    auto end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    auto token = v.substr(start, end - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (equalsIgnoreCase(token, "close")) return true;
    start = end + 1;
  }
  return false;
}

Response errorResponse(const HttpError& e) {
  Response r = Response::text(e.status, e.body ? *e.body : e.reason);
  for (const auto& [name, value] : e.headers) r.headers.add(name, value);
  return r;
}

// end_of_stream and partial_message mean that the input ended, so no 400 is due for them. The
// limit errors share this category, so a caller that treats a limit differently must test for it
// before this.
bool isParseError(const beast::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class ServerSession;

}  // namespace

// State shared by the server object, its I/O threads and its sessions, each holding a reference to
// it. Member order matters: the acceptor is built on `ioc`, and the timer takes the acceptor's
// strand, so accepting, retrying and closing never overlap. `started` and `stopped` have no lock,
// so start() and stop() must not be called concurrently.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Router r, ServerConfig c)
      : router(std::move(r)),
        config(std::move(c)),
        acceptor(net::make_strand(ioc)),
        retryTimer(acceptor.get_executor()) {}

  void doAccept();
  void sessionStarted(const std::shared_ptr<ServerSession>& session);
  void sessionEnded();
  template <class F>
  void forEachSession(F f);

  Router router;
  ServerConfig config;
  net::io_context ioc;
  // Keeps run() from returning while there is nothing to do, until stop() releases it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  std::vector<std::thread> ioThreads;
  std::unique_ptr<WorkerPool> pool;
  std::atomic<bool> stopping{false};
  std::uint16_t boundPort = 0;
  bool started = false;
  bool stopped = false;

  std::mutex mutex;
  std::condition_variable sessionsChanged;
  std::vector<std::weak_ptr<ServerSession>> sessions;
  // Raised on accept and lowered by the session's destructor. stop() waits on this count rather
  // than on `sessions`, whose weak pointers expire before the destructor has run.
  std::size_t liveSessions = 0;
};

namespace {

// One connection, serving its requests one after another. The private methods other than handle()
// must run on the stream's strand, which takes the place of a lock.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remoteAddress_ = remote.address().to_string();
      remotePort_ = remote.port();
    }
  }
  ~ServerSession() { server_->sessionEnded(); }

  void start() {
    // Moves from the acceptor's strand to this connection's own. The constructor could not do it,
    // since shared_from_this() needs an existing shared_ptr.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // From stop(): a connection that waits for a request with nothing of it
  // received closes now; others finish their request first.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waitingForRequest_ && self->buffer_.size() == 0) self->close();
    });
  }

  // From stop() after the grace time.
  void abort() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Used by the body writer from a worker thread; `done` gets the outcome.
  void writeBody(std::string_view data, std::shared_ptr<std::promise<bool>> done);

 private:
  void readHeader();
  void onHeader(beast::error_code ec);
  void readBody();
  void onBody(beast::error_code ec);
  void dispatch();
  void startWatch();
  void onWatch(beast::error_code ec, std::size_t n);
  void handle(std::shared_ptr<RequestContext> context);
  void writeWhole(Response response);
  void writeStreamHead(Response& response, std::shared_ptr<std::promise<bool>> done);
  void finishStream(bool ok);
  void afterReply(beast::error_code ec, bool keepAlive);
  void writeBare(unsigned status);
  void lingerAndClose();
  void drain();
  void close();
  bool keepAliveFor(const Headers& replyHeaders) const;
  template <class Message>
  void stampHeaders(Message& message, const Response& response);
  void enqueueWrite(std::function<void()> start);
  void startNextWrite();
  void writeFinished();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Impl> server_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Cancellation> cancel_;  // of the request in flight
  std::string remoteAddress_;
  std::uint16_t remotePort_ = 0;
  unsigned version_ = 11;
  bool requestKeepAlive_ = false;
  bool bodyTooLarge_ = false;
  bool waitingForRequest_ = false;
  // True while the watch read is pending; no other read may start on the stream until it has
  // ended.
  bool watching_ = false;
  bool resumeAfterWatch_ = false;
  bool draining_ = false;
  bool peerClosed_ = false;
  bool chunked_ = false;
  bool streamKeepAlive_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point drainDeadline_;
  // Writes wait here for the one before them, so that stream pieces, a
  // "100 Continue" and the end of a body never overlap on the socket. Each entry
  // starts one asynchronous write whose handler calls writeFinished().
  std::deque<std::function<void()>> writes_;
  bool writing_ = false;
};

// Hands the stream's pieces to the connection and waits for each write, so the
// writer goes no faster than the client reads.
class SessionWriter : public BodyWriter {
 public:
  SessionWriter(std::shared_ptr<ServerSession> session, std::shared_ptr<Cancellation> cancellation)
      : session_(std::move(session)), cancellation_(std::move(cancellation)) {}

  // Blocks the calling thread until the connection's strand reports the result, so it must not run
  // on an I/O thread. The lock lets several threads share a writer, one piece at a time. A failure
  // sticks: later calls return false without touching the connection.
  bool write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (failed_ || cancellation_->cancelled()) return false;
    // An empty chunk would end a chunked body.
    if (data.empty()) return true;
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    session_->writeBody(data, done);
    if (!outcome.get()) failed_ = true;
    return !failed_;
  }

  bool cancelled() const override { return failed_ || cancellation_->cancelled(); }
  bool failed() const { return failed_; }

 private:
  std::shared_ptr<ServerSession> session_;
  std::shared_ptr<Cancellation> cancellation_;
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
};

// Starts one turn of the request loop. `buffer_` is not cleared, since it may already hold bytes
// of a pipelined request. `parser_` is built anew because a Beast parser serves a single message.
void ServerSession::readHeader() {
  if (closed_) return;
  // Catches a session that was between requests when stop() looked for idle ones.
  if (server_->stopping) {
    close();
    return;
  }
  waitingForRequest_ = true;
  bodyTooLarge_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_->config.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(server_->config.maxBodyBytes);
  stream_.expires_after(server_->config.headerTimeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

// Tells apart how reading a head can end. The limits are tested before the general parse test,
// which would turn them into a 400.
void ServerSession::onHeader(beast::error_code ec) {
  waitingForRequest_ = false;
  if (ec == bhttp::error::body_limit) {
    // The declared length is over the limit: the handler learns it from
    // the context, and the unread body is discarded on the way out.
    bodyTooLarge_ = true;
    dispatch();
    return;
  }
  if (ec == bhttp::error::header_limit) return writeBare(431);
  if (isParseError(ec)) return writeBare(400);
  if (ec) return close();  // the client closed, reset or timed out

  auto& request = parser_->get();
  if (std::size_t(std::distance(request.begin(), request.end())) > server_->config.maxHeaderFields)
    return writeBare(431);
  if (parser_->is_done()) return dispatch();
  auto expect = request[bhttp::field::expect];
  if (request.version() >= 11 && equalsIgnoreCase({expect.data(), expect.size()}, "100-continue")) {
    static const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    // Goes through the write queue, and the body is read only once the line is out.
    // writeFinished() comes first, so that the queue is free again for the reply. The text is
    // static because the buffer only refers to it.
    enqueueWrite([self = shared_from_this()] {
      net::async_write(self->stream_, net::buffer(continueLine), [self](beast::error_code ec, std::size_t) {
        self->writeFinished();
        if (ec) return self->close();
        self->readBody();
      });
    });
    return;
  }
  readBody();
}

void ServerSession::readBody() {
  stream_.expires_after(server_->config.bodyTimeout);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void ServerSession::onBody(beast::error_code ec) {
  // A chunked body declares no length up front, so its excess over the limit shows only here, part
  // of the way through.
  if (ec == bhttp::error::body_limit) {
    bodyTooLarge_ = true;
    return dispatch();
  }
  if (isParseError(ec)) return writeBare(400);
  if (ec) return close();
  dispatch();
}

// Turns the parsed request into a context and hands it to a worker. Names and values are copied
// and the body moved out, because the parser is dropped before the handler runs. The pool job
// holds the session, which therefore lives at least as long as the handler.
void ServerSession::dispatch() {
  auto& request = parser_->get();
  auto target = parseTarget(std::string_view(request.target().data(), request.target().size()));
  if (!target) return writeBare(400);

  auto context = std::make_shared<RequestContext>();
  context->method = std::string(request.method_string());
  context->target = std::string(request.target());
  context->path = std::move(target->path);
  context->query = std::move(target->query);
  context->version = request.version();
  for (const auto& field : request) context->headers.add(std::string(field.name_string()), std::string(field.value()));
  context->remoteAddress = remoteAddress_;
  context->remotePort = remotePort_;
  if (bodyTooLarge_)
    context->markBodyTooLarge();
  else
    context->setBody(std::move(request.body()));

  version_ = request.version();
  // After an oversized body the unread rest may still be coming and would be taken for the next
  // request, so the connection is not kept. Nor is the watch read started, as it would store those
  // bytes as read-ahead.
  requestKeepAlive_ = !bodyTooLarge_ && request.keep_alive();
  cancel_ = context->cancellation();
  parser_.reset();

  // Lifts the deadline of the head or body read, so a slow handler does not make the watch read
  // time out.
  stream_.expires_never();
  if (!bodyTooLarge_) startWatch();
  server_->pool->post([self = shared_from_this(), context] { self->handle(context); });
}

// While a request is handled, a read stays pending on the connection: it
// returns at once when the client closes or resets, which cancels the request
// long before a write would have found out.
void ServerSession::startWatch() {
  // The last read can pass the limit by up to 4095 bytes. Once watching has stopped there, a
  // client's leaving shows only when a write fails.
  if (closed_ || watching_ || buffer_.size() >= readAheadLimit) return;
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatch(ec, n); });
}

// The order of the tests matters: after a cancel this callback carries on with draining or with
// the next head, and only a watch that failed by itself means the client left.
void ServerSession::onWatch(beast::error_code ec, std::size_t n) {
  watching_ = false;
  if (!ec) buffer_.commit(n);
  if (draining_) return drain();
  if (resumeAfterWatch_) {
    resumeAfterWatch_ = false;
    // The cancelled read ends with operation_aborted, which is expected. If data came in just
    // before the cancel, `ec` is empty and the bytes stay in `buffer_` for the next head.
    if (ec && ec != net::error::operation_aborted) return close();
    return readHeader();
  }
  if (ec) {
    // A reset, a failure or the end of the client's input: HTTP clients that
    // give up on a reply (an abort, a time-out) close their connection, and
    // an orderly close cannot be told from a half-close here. Either way the
    // request is cancelled at once, so its work stops; there is nobody to
    // write an error to.
    peerClosed_ = true;
    return close();
  }
  startWatch();  // pipelined bytes of the next request: keep them and go on watching
}

// Runs on a worker thread. A whole reply is moved to the strand and the worker is free at once; a
// streamed reply keeps the worker until the stream function has returned, with promises carrying
// the results back from the strand.
void ServerSession::handle(std::shared_ptr<RequestContext> context) {
  Response response;
  try {
    response = server_->router.handle(*context);
  } catch (const HttpError& e) {
    response = errorResponse(e);
  } catch (...) {
    response = Response::text(500, "Internal Server Error");
  }

  if (!response.stream) {
    net::post(stream_.get_executor(),
              [self = shared_from_this(), r = std::move(response)]() mutable { self->writeWhole(std::move(r)); });
    return;
  }

  auto headDone = std::make_shared<std::promise<bool>>();
  auto headWritten = headDone->get_future();
  // `response` is captured by reference, which holds because this thread waits below until the
  // head is written or refused. Each path through writeStreamHead() must therefore set the
  // promise, or the worker waits forever.
  net::post(stream_.get_executor(),
            [self = shared_from_this(), &response, headDone] { self->writeStreamHead(response, headDone); });
  bool ok = headWritten.get();
  if (ok) {
    SessionWriter writer(shared_from_this(), context->cancellation());
    try {
      response.stream(writer);
      // Checked even after a normal return, since the stream function may have ignored a failed
      // write.
      ok = !writer.failed() && !context->cancelled();
    } catch (...) {
      ok = false;
    }
  }
  net::post(stream_.get_executor(), [self = shared_from_this(), ok] { self->finishStream(ok); });
}

bool ServerSession::keepAliveFor(const Headers& replyHeaders) const {
  return requestKeepAlive_ && !peerClosed_ && !server_->stopping && !hasCloseToken(replyHeaders);
}

template <class Message>
void ServerSession::stampHeaders(Message& message, const Response& response) {
  message.result(response.status);
  if (!response.reason.empty()) message.reason(response.reason);
  // insert() keeps repeated fields such as several "Set-Cookie" lines, where set() would leave
  // one. The date below goes through set(), so it replaces one the handler gave.
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  if (!response.headers.contains("Server") && !server_->config.serverName.empty())
    message.set(bhttp::field::server, server_->config.serverName);
  message.set(bhttp::field::date, httpDate());
}

void ServerSession::writeWhole(Response response) {
  if (closed_) return;
  auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
  message->version(version_ >= 11 ? 11 : 10);
  stampHeaders(*message, response);
  const bool noBody = response.status < 200 || response.status == 204 || response.status == 304;
  if (!noBody) message->body() = std::move(response.body);
  // Framing fields given by the handler are dropped, and prepare_payload() sets the length from
  // the body: three bytes give "Content-Length: 3". Replies with 1xx, 204 or 304 get neither body
  // nor length.
  message->erase(bhttp::field::transfer_encoding);
  message->erase(bhttp::field::content_length);
  if (!noBody) message->prepare_payload();
  bool keepAlive = keepAliveFor(response.headers);
  // Must follow version(), because Beast spells out "close" for 1.1 but "keep-alive" for 1.0.
  message->keep_alive(keepAlive);
  enqueueWrite([self = shared_from_this(), message, keepAlive] {
    bhttp::async_write(self->stream_, *message, [self, message, keepAlive](beast::error_code ec, std::size_t) {
      self->writeFinished();
      self->afterReply(ec, keepAlive);
    });
  });
}

void ServerSession::writeStreamHead(Response& response, std::shared_ptr<std::promise<bool>> done) {
  if (closed_) return done->set_value(false);
  struct Head {
    bhttp::response<bhttp::empty_body> message;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer;
  };
  // The serializer refers to the message, so both sit in one heap object that the callbacks keep
  // alive.
  auto head = std::make_shared<Head>();
  head->message.version(version_ >= 11 ? 11 : 10);
  stampHeaders(head->message, response);
  head->message.erase(bhttp::field::content_length);
  head->message.erase(bhttp::field::transfer_encoding);
  // HTTP/1.0 has no chunks: the body runs until the connection closes.
  chunked_ = version_ >= 11;
  streamKeepAlive_ = chunked_ && keepAliveFor(response.headers);
  head->message.keep_alive(streamKeepAlive_);
  if (chunked_) head->message.chunked(true);
  head->serializer.emplace(head->message);
  enqueueWrite([self = shared_from_this(), head, done] {
    bhttp::async_write_header(self->stream_, *head->serializer, [self, head, done](beast::error_code ec, std::size_t) {
      self->writeFinished();
      if (ec) {
        if (self->cancel_) self->cancel_->cancel();
        self->close();
      }
      done->set_value(!ec);
    });
  });
}

// `data` is not copied: SessionWriter::write() holds its caller until `done` is set, so the bytes
// outlive the write. On a closed connection `done` gets false at once, or the worker would wait
// for a write that never starts.
void ServerSession::writeBody(std::string_view data, std::shared_ptr<std::promise<bool>> done) {
  net::post(stream_.get_executor(), [self = shared_from_this(), data, done] {
    if (self->closed_) return done->set_value(false);
    self->enqueueWrite([self, data, done] {
      auto onWritten = [self, done](beast::error_code ec, std::size_t) {
        self->writeFinished();
        if (ec) {
          // The client is gone or stopped reading for too long.
          if (self->cancel_) self->cancel_->cancel();
          self->close();
        }
        done->set_value(!ec);
      };
      if (self->chunked_)
        net::async_write(self->stream_, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), onWritten);
      else
        net::async_write(self->stream_, net::const_buffer(data.data(), data.size()), onWritten);
    });
  });
}

// An idle queue starts the entry at once; otherwise it waits for writeFinished(). std::function
// needs copyable captures, so entries hold messages and promises through shared pointers.
void ServerSession::enqueueWrite(std::function<void()> start) {
  writes_.push_back(std::move(start));
  if (!writing_) startNextWrite();
}

void ServerSession::startNextWrite() {
  if (writes_.empty()) return;
  // The entry is marked busy and taken off the queue before it starts, since one that writes
  // nothing calls writeFinished() from inside start().
  writing_ = true;
  auto start = std::move(writes_.front());
  writes_.pop_front();
  // After a close the write fails at once, and its handler still runs.
  stream_.expires_after(server_->config.writeTimeout);
  start();
}

void ServerSession::writeFinished() {
  writing_ = false;
  startNextWrite();
}

void ServerSession::finishStream(bool ok) {
  if (closed_) return;
  if (!ok) return close();  // no end of body: the client sees the reply as cut short
  static const auto last = bhttp::make_chunk_last();
  // Queued even when there is nothing to write, so that an HTTP/1.0 connection closes only after
  // the writes before it.
  enqueueWrite([self = shared_from_this()] {
    if (!self->chunked_) {
      self->writeFinished();
      return self->lingerAndClose();
    }
    net::async_write(self->stream_, last, [self](beast::error_code ec, std::size_t) {
      self->writeFinished();
      self->afterReply(ec, self->streamKeepAlive_);
    });
  });
}

void ServerSession::afterReply(beast::error_code ec, bool keepAlive) {
  // Dropped first, so that closing the connection later does not cancel a request that was already
  // answered.
  cancel_.reset();
  if (ec) return close();
  if (!keepAlive || peerClosed_ || server_->stopping) return lingerAndClose();
  if (watching_) {
    // The pending watch read must end before the next head can be read.
    resumeAfterWatch_ = true;
    stream_.cancel();
    return;
  }
  readHeader();
}

// Answers without going through the router. The connection is not kept, as the input may stand in
// the middle of a request. The version is set because `version_` may still hold that of an earlier
// request.
void ServerSession::writeBare(unsigned status) {
  Response response = Response::text(status, reasonPhrase(status));
  requestKeepAlive_ = false;
  version_ = 11;
  writeWhole(std::move(response));
}

void ServerSession::lingerAndClose() {
  if (closed_) return;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  draining_ = true;
  // One fixed deadline for the whole drain: a client that keeps sending cannot extend it.
  drainDeadline_ = std::chrono::steady_clock::now() + lingerTime;
  if (watching_)
    stream_.cancel();  // onWatch goes on with drain()
  else
    drain();
}

// Throws input away until the client closes, an error occurs or the deadline passes. Clearing the
// buffer each round bounds the memory. An aborted read goes round once more, and the check of
// `closed_` ends the loop when close() caused the abort.
void ServerSession::drain() {
  if (closed_) return;
  if (std::chrono::steady_clock::now() >= drainDeadline_) return close();
  buffer_.clear();
  stream_.expires_at(drainDeadline_);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec && ec != net::error::operation_aborted) return self->close();
    self->drain();
  });
}

// Only the first call acts. Cancelling tells a running handler to end, and closing the stream
// makes pending reads and writes finish with an error, so that their callbacks release the
// session.
void ServerSession::close() {
  if (closed_) return;
  closed_ = true;
  if (cancel_) cancel_->cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace

// This callback runs on the acceptor's strand, and stop() closes the acceptor there too, so a
// callback either registers its session before the close or sees `stopping` and lets the socket
// go.
void Server::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly, not in a spin.
      self->retryTimer.expires_after(std::chrono::milliseconds(50));
      self->retryTimer.async_wait([self](beast::error_code e) {
        if (!e) self->doAccept();
      });
      return;
    }
    auto session = std::make_shared<ServerSession>(std::move(socket), self);
    // Must come before the session can end: the destructor lowers the count, which is unsigned and
    // has to be raised first.
    self->sessionStarted(session);
    session->start();
    self->doAccept();
  });
}

void Server::Impl::sessionStarted(const std::shared_ptr<ServerSession>& session) {
  std::lock_guard lock(mutex);
  // Sweeping on each accept keeps the list from growing with the number of connections ever
  // served.
  std::erase_if(sessions, [](const std::weak_ptr<ServerSession>& s) { return s.expired(); });
  sessions.push_back(session);
  ++liveSessions;
}

void Server::Impl::sessionEnded() {
  {
    std::lock_guard lock(mutex);
    --liveSessions;
  }
  sessionsChanged.notify_all();
}

// Collects strong pointers under the lock and calls `f` after releasing it. A pointer taken here
// may turn out to be the last, and then the session's destructor runs sessionEnded(), which locks
// the same mutex; dropping it under the lock would deadlock.
template <class F>
void Server::Impl::forEachSession(F f) {
  std::vector<std::shared_ptr<ServerSession>> live;
  {
    std::lock_guard lock(mutex);
    for (auto& weak : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) f(*s);
}

Server::Server(Router router, ServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(config))) {}

Server::~Server() { stop(std::chrono::milliseconds(0)); }

// Binds on the caller's thread, so failures throw from here. `started` is set only after that, so
// stop() does nothing for a server that failed to bind.
void Server::start() {
  auto& impl = *impl_;
  if (impl.started) throw std::logic_error("http::Server::start called twice");

  tcp::endpoint endpoint;
  beast::error_code ec;
  auto address = net::ip::make_address(impl.config.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, impl.config.port);
  } else {
    tcp::resolver resolver(impl.ioc);
    auto results = resolver.resolve(impl.config.host, std::to_string(impl.config.port));
    endpoint = results.begin()->endpoint();
  }
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(net::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen(impl.config.backlog);
  impl.boundPort = impl.acceptor.local_endpoint().port();

  impl.pool = std::make_unique<WorkerPool>(impl.config.maxWorkers);
  impl.work.emplace(impl.ioc.get_executor());
  impl.started = true;
  net::post(impl.acceptor.get_executor(), [self = impl_] { self->doAccept(); });
  for (unsigned i = 0; i < std::max(1u, impl.config.ioThreads); ++i)
    impl.ioThreads.emplace_back([self = impl_] { self->ioc.run(); });
}

std::uint16_t Server::port() const { return impl_->boundPort; }

// Stops in stages: no new connections, idle ones closed, a wait of up to `grace`, the rest
// aborted, then a wait without limit. A handler must not call this, since its own session stays
// alive until it returns and the last wait would not end.
void Server::stop(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  impl.stopping = true;

  std::promise<void> closed;
  net::post(impl.acceptor.get_executor(), [&impl, &closed] {
    beast::error_code ec;
    impl.acceptor.close(ec);
    impl.retryTimer.cancel();
    closed.set_value();
  });
  // The wait makes it valid to capture the locals by reference above. After it no further session
  // can be added, so the loops below see the full list.
  closed.get_future().wait();

  impl.forEachSession([](ServerSession& s) { s.closeIfIdle(); });
  {
    std::unique_lock lock(impl.mutex);
    impl.sessionsChanged.wait_for(lock, grace, [&] { return impl.liveSessions == 0; });
  }
  impl.forEachSession([](ServerSession& s) { s.abort(); });
  {
    std::unique_lock lock(impl.mutex);
    impl.sessionsChanged.wait(lock, [&] { return impl.liveSessions == 0; });
  }

  // run() returns only once the guard is gone, so it must go before the joins. The pool is
  // destroyed last, when no I/O thread is left that could post to it.
  impl.work.reset();
  for (auto& t : impl.ioThreads) t.join();
  impl.ioThreads.clear();
  impl.pool.reset();
}

}  // namespace http
