#include <http/NetworkError.hpp>

#include <http/Client.hpp>

#include <curl/curl.h>

#include <cerrno>

namespace http {

std::string_view name(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::notConnectedToInternet: return "notConnectedToInternet";
    case NetworkErrorKind::cannotFindHost: return "cannotFindHost";
    case NetworkErrorKind::dnsLookupFailed: return "dnsLookupFailed";
    case NetworkErrorKind::cannotConnectToHost: return "cannotConnectToHost";
    case NetworkErrorKind::timedOut: return "timedOut";
    case NetworkErrorKind::networkConnectionLost: return "networkConnectionLost";
    case NetworkErrorKind::secureConnectionFailed: return "secureConnectionFailed";
    case NetworkErrorKind::badServerResponse: return "badServerResponse";
    case NetworkErrorKind::cancelled: return "cancelled";
    case NetworkErrorKind::other: return "other";
  }
  return "other";
}

NetworkErrorKind networkErrorKind(int curlCode, int osErrno) {
  using K = NetworkErrorKind;
  switch (static_cast<CURLcode>(curlCode)) {
    // The connect() failed. With no route or no interface up the machine
    // itself is off the network; anything else (refused, host unreachable)
    // is the server's side.
    case CURLE_COULDNT_CONNECT:
      return osErrno == ENETUNREACH || osErrno == ENETDOWN ? K::notConnectedToInternet : K::cannotConnectToHost;
    // The server's name did not resolve.
    case CURLE_COULDNT_RESOLVE_HOST: return K::cannotFindHost;
    // The proxy's name did not resolve: the lookup itself failed.
    case CURLE_COULDNT_RESOLVE_PROXY: return K::dnsLookupFailed;
    // The connect or the whole exchange ran past its time-out.
    case CURLE_OPERATION_TIMEDOUT: return K::timedOut;
    // Sending failed: the connection broke under us.
    case CURLE_SEND_ERROR: return K::networkConnectionLost;
    // Receiving failed, typically a reset mid-transfer.
    case CURLE_RECV_ERROR: return K::networkConnectionLost;
    // The server closed the connection without sending a byte.
    case CURLE_GOT_NOTHING: return K::networkConnectionLost;
    // The body ended before its announced length: the connection was lost.
    case CURLE_PARTIAL_FILE: return K::networkConnectionLost;
    // An HTTP/2 framing or stream error ended the exchange.
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return K::networkConnectionLost;
    // The TLS handshake failed.
    case CURLE_SSL_CONNECT_ERROR: return K::secureConnectionFailed;
    // The server's reply was not HTTP as libcurl knows it.
    case CURLE_WEIRD_SERVER_REPLY: return K::badServerResponse;
    // A callback of ours stopped the transfer: our own abort.
    case CURLE_ABORTED_BY_CALLBACK: return K::cancelled;
    // Everything else (bad URL, too many redirects, body over the cap, ...).
    default: return K::other;
  }
}

NetworkErrorKind networkErrorKind(const ClientError& error) {
  if (error.kind == ClientError::Kind::Cancelled) return NetworkErrorKind::cancelled;
  if (error.kind == ClientError::Kind::Timeout) return NetworkErrorKind::timedOut;
  return networkErrorKind(error.curlCode, error.osErrno);
}

bool meansOffline(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::notConnectedToInternet:
    case NetworkErrorKind::networkConnectionLost:
    case NetworkErrorKind::cannotFindHost:
    case NetworkErrorKind::cannotConnectToHost:
    case NetworkErrorKind::timedOut:
    case NetworkErrorKind::dnsLookupFailed: return true;
    default: return false;
  }
}

}  // namespace http
