/*
 * Takes reason phrases from Boost.Beast's table and turns its placeholder for unknown codes into
 * an empty string.
 */
#include <http/HttpError.hpp>

#include <ostream>
#include <utility>

#include <boost/beast/http/status.hpp>

namespace http {

std::string reasonPhrase(unsigned status) {
  auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (phrase == "<unknown-status>") return {};
  return std::string(phrase);
}

}  // namespace http
