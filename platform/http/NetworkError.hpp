#pragma once
// What kind of network failure a failed request met, in the terms the
// application's error handling uses: one table from libcurl's code (and the
// socket's errno) to the kinds of URL error. The catalogue, the Hugging Face
// client, chat retries and downloads all read failures through it.

#include <string_view>

namespace http {

class ClientError;

enum class NetworkErrorKind {
  notConnectedToInternet,
  cannotFindHost,
  dnsLookupFailed,
  cannotConnectToHost,
  timedOut,
  networkConnectionLost,
  secureConnectionFailed,
  badServerResponse,
  cancelled,
  other,
};

std::string_view name(NetworkErrorKind kind);

// The kind for a libcurl code and the errno libcurl saw with it.
NetworkErrorKind networkErrorKind(int curlCode, int osErrno);
// The kind of a client failure; our own cancellation and time-outs count
// whatever code they carry.
NetworkErrorKind networkErrorKind(const ClientError& error);

// The kinds that mean the machine has no usable network: not connected,
// host or name not found, host not reachable, timed out, connection lost.
bool meansOffline(NetworkErrorKind kind);

}  // namespace http
