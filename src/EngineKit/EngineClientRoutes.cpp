// The engine client's smaller routes (slots, tokenize, token counting,
// template application, embeddings) and the raw relay used by the local API
// server.
#include "EngineKit/EngineClient.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/Continuation.hpp>
#include <conc/ProducerStream.hpp>

#include <algorithm>
#include <memory>
#include <numeric>

namespace EngineKit {

using namespace std::chrono_literals;
using OrvaneCore::JSON;

namespace {

// Decoders of the replies: explicit keys, no conversion.
const OrvaneCore::JSONDecoder plain{};

JSON parseObject(std::string_view body) {
  JSON j = OrvaneCore::JSONDecoder::parse(body);
  if (!j.is_object()) throw OrvaneCore::DecodingError::typeMismatch("Expected an object.");
  return j;
}

// Scheme and authority of `base` with the path and query of `url`; `url`
// unchanged when `base` has no scheme.
std::string rebase(const std::string& base, const std::string& url) {
  auto schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return url;
  // The search starts past "://" so that its slashes do not end the authority. A path in the base
  // is dropped: with base path "/x" and url path "/v1/models?a=1#b", the result keeps only
  // "/v1/models?a=1" after the base's authority.
  auto authorityEnd = base.find_first_of("/?#", schemeEnd + 3);
  std::string origin = base.substr(0, authorityEnd);
  std::string_view rest(url);
  if (auto s = rest.find("://"); s != std::string_view::npos) {
    auto pathStart = rest.find_first_of("/?#", s + 3);
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  if (auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  // A url with no path may leave only "?a=1", which becomes "/?a=1"; an empty rest becomes "/".
  if (rest.empty() || rest.front() != '/') origin += '/';
  origin.append(rest);
  return origin;
}

}  // namespace

http::ClientRequest EngineClient::makeRequest(std::string_view path, std::chrono::milliseconds timeout) const {
  http::ClientRequest req;
  // The path comes without a leading slash, since the separator is added here and the constructor
  // has stripped the base URL's own.
  req.url = baseURL_ + "/" + std::string(path);
  for (const auto& [k, v] : headers_) req.headers.set(k, v);
  req.timeout = timeout;
  return req;
}

conc::Task<http::ClientResponse> EngineClient::sendWhole(http::ClientRequest request) const {
  // The callback refers to this local, so it must be declared before the registration, which is
  // then destroyed first.
  http::CancelToken cancel;
  auto token = co_await conc::currentToken();
  auto reg = token.onCancel([&cancel] { cancel.cancel(); });
  // The slot stays held until the whole reply is in; send is not awaited, so the calling thread is
  // occupied for that time.
  auto slot = session_->acquire(request.url, &cancel);
  http::Client client;
  try {
    co_return client.send(request, &cancel);
  } catch (const std::exception&) {
    // A request cut off because its task was cancelled fails as the
    // cancellation, not as an error of the request.
    if (token.isCancelled()) throw conc::CancellationError{};
    throw;
  }
}

conc::Task<std::string> EngineClient::postJSON(std::string path, std::string body, std::chrono::seconds timeout) const {
  auto req = makeRequest(path, timeout);
  req.method = "POST";
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  auto reply = co_await sendWhole(std::move(req));
  // Anything but 200 throws here, so the routes built on this call parse only successful replies.
  checkStatus(reply.status, reply.body);
  co_return std::move(reply.body);
}

conc::Task<std::vector<EngineClient::Slot>> EngineClient::slots() const {
  auto reply = co_await sendWhole(makeRequest("slots", 60s));
  checkStatus(reply.status, reply.body);
  // This decoder maps snake case, so "nCtx" below reads the key "n_ctx"; the other routes use
  // plain and spell keys as sent.
  auto decoder = OrvaneCore::makeSnakeCaseJSONDecoder();
  JSON list = OrvaneCore::JSONDecoder::parse(reply.body);
  if (!list.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
  std::vector<Slot> slots;
  for (const auto& item : list) {
    Slot slot;
    // A slot without an id fails the whole call, while the two other fields may be absent.
    slot.id = decoder.field<std::int64_t>(item, "id");
    slot.nCtx = decoder.optionalField<std::int64_t>(item, "nCtx");
    slot.isProcessing = decoder.optionalField<bool>(item, "isProcessing");
    slots.push_back(slot);
  }
  co_return slots;
}

conc::Task<std::vector<std::int64_t>> EngineClient::tokenize(std::string text, bool addSpecial) const {
  JSON request = JSON::object();
  request["content"] = std::move(text);
  request["add_special"] = addSpecial;
  auto body = co_await postJSON("tokenize", OrvaneCore::JSONEncoder{}.text(request), 60s);
  JSON reply = parseObject(body);
  auto tokens = plain.field<JSON>(reply, "tokens");
  if (!tokens.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
  std::vector<std::int64_t> ids;
  auto integer = [](const JSON& j) -> std::optional<std::int64_t> {
    // An unsigned value above INT64_MAX would not fit the result: 9223372036854775808 gives none
    // instead of turning negative.
    if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<std::uint64_t>() > INT64_MAX))
      return j.get<std::int64_t>();
    return std::nullopt;
  };
  // A token is either a bare number or an object with an id; other entries are skipped, so [5,
  // {"id": 7}, "x"] gives 5 and 7.
  for (const auto& t : tokens) {
    if (auto id = integer(t)) {
      ids.push_back(*id);
    } else if (t.is_object() && t.contains("id")) {
      if (auto inner = integer(t["id"])) ids.push_back(*inner);
    }
  }
  co_return ids;
}

conc::Task<std::int64_t> EngineClient::countTokens(std::string body) const {
  auto reply = co_await postJSON("v1/messages/count_tokens", std::move(body), 60s);
  co_return plain.field<std::int64_t>(parseObject(reply), "input_tokens");
}

conc::Task<std::string> EngineClient::applyTemplate(std::string body) const {
  auto reply = co_await postJSON("apply-template", std::move(body), 60s);
  co_return plain.field<std::string>(parseObject(reply), "prompt");
}

conc::Task<EngineClient::Embeddings> EngineClient::embeddings(std::vector<std::string> texts) const {
  JSON request = JSON::object();
  request["input"] = texts;
  auto body = co_await postJSON("v1/embeddings", request.dump(), 300s);
  JSON reply = parseObject(body);
  auto data = plain.field<JSON>(reply, "data");
  if (!data.is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array.");
  struct Item {
    std::int64_t key;
    std::vector<double> embedding;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const JSON& item = data[i];
    // An entry without an index takes its place in the reply as its key.
    auto index = plain.optionalField<std::int64_t>(item, "index");
    items.push_back(
        {index.value_or(static_cast<std::int64_t>(i)), plain.field<std::vector<double>>(item, "embedding")});
  }
  // Position is what ties a vector to its text, so entries are put in index order: a reply with
  // indexes 1, 0 comes out as 0, 1. The stable sort leaves entries with equal keys in reply order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  Embeddings result;
  for (auto& item : items) result.vectors.push_back(std::move(item.embedding));
  if (auto usage = plain.optionalField<JSON>(reply, "usage"); usage && usage->is_object())
    result.promptTokens = plain.optionalField<std::int64_t>(*usage, "prompt_tokens");
  co_return result;
}

conc::Task<EngineClient::ProxyReply> EngineClient::proxyStream(http::ClientRequest request) const {
  for (const auto& [k, v] : headers_) request.headers.set(k, v);
  if (!request.url.empty()) request.url = rebase(baseURL_, request.url);
  // The request's own time-out between bytes: left at the default (none, or
  // the usual 60 s) it becomes 600 s, since a long generation can stay
  // silent for a while.
  if (request.idleTimeout == 0s || request.idleTimeout == 60s) request.idleTimeout = 600s;

  // Shared because two tasks may cancel the transfer: the caller while it waits for the head, and
  // the producer while the body is read. The producer can outlive this call, so a local would not
  // do.
  auto cancel = std::make_shared<http::CancelToken>();
  auto token = co_await conc::currentToken();
  auto reg = token.onCancel([cancel] { cancel->cancel(); });
  std::optional<conc::AsyncStream<std::string>> body;
  // Suspends the caller until the producer hands the reply head to the resumer. The body stream is
  // made inside because its producer needs that resumer, and it can go on reading after this call
  // returns.
  auto head = co_await conc::withContinuation<http::ClientResponse>([&](conc::Resumer<http::ClientResponse> resumer) {
    body.emplace(conc::producerStream<std::string>(
        *streamExecutor_,
        [req = std::move(request), resumer, cancel,
         session = session_](conc::AsyncStream<std::string>::Continuation out) mutable -> conc::Task<void> {
          auto token = co_await conc::currentToken();
          auto reg = token.onCancel([cancel] { cancel->cancel(); });
          constexpr std::size_t chunkLimit = 16384;
          std::string chunk;
          chunk.reserve(4096);
          http::Client client;
          try {
            // Acquired inside the try, so that a failure here also wakes the waiting caller.
            auto slot = session->acquire(req.url, cancel.get());
            client.streamBytes(
                req, [&](const http::ClientResponse& h) { resumer.resume(h); },
                [&](std::string_view bytes) {
                  for (char c : bytes) {
                    chunk.push_back(c);
                    // A line feed sends the chunk at once, so event lines are relayed without
                    // delay; the limit bounds data that has none. 40000 bytes without a line feed
                    // leave as 16384, 16384 and, after the read, 7232.
                    if (c == '\n' || chunk.size() >= chunkLimit) {
                      out.yield(std::move(chunk));
                      // A moved-from string has no specified content, so a fresh one is started.
                      chunk = std::string();
                      chunk.reserve(4096);
                    }
                  }
                  return true;
                },
                cancel.get());
          } catch (...) {
            // A failure before the head would leave the caller suspended, so it goes to the
            // resumer; the rethrow ends the body stream with the same error.
            resumer.fail(std::current_exception());
            throw;
          }
          if (!chunk.empty()) out.yield(std::move(chunk));
        }));
  });
  co_return ProxyReply{std::move(head), std::move(*body)};
}

}  // namespace EngineKit
