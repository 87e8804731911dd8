// What went wrong in an exchange with the Hugging Face hub, and how it is
// shown to the user.
#pragma once

#include <OrvaneCore/UserFacingError.hpp>

#include <exception>
#include <string>

namespace CatalogKit {

// Equal when the case and its values are equal.
class HFError : public std::exception {
 public:
  enum class Case { accessRequired, notFound, server, undecodable, transport, offline };

  // The hub answered 401 or 403 for a named repository.
  static HFError accessRequired(std::string repo);
  // 404: the repository, or for a search the path of the request.
  static HFError notFound(std::string repo);
  // Any other failing status (0: not an HTTP answer) with its message.
  static HFError server(int status, std::string message);
  // A successful answer whose body does not decode.
  static HFError undecodable(std::string description);
  // The request failed for a reason other than a missing network.
  static HFError transport(std::string description);
  // The machine has no usable network.
  static HFError offline();

  Case kind() const { return case_; }
  int status() const { return status_; }
  // The repository, the server's message or the failure's description.
  const std::string& text() const { return text_; }

  OrvaneCore::UserFacingError userFacingError() const;

  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const HFError& other) const {
    return case_ == other.case_ && status_ == other.status_ && text_ == other.text_;
  }

 private:
  HFError(Case c, int status, std::string text);
  Case case_;
  int status_ = 0;
  std::string text_;
  std::string description_;
};

}  // namespace CatalogKit

template <>
struct std::hash<CatalogKit::HFError> {
  std::size_t operator()(const CatalogKit::HFError& e) const noexcept {
    std::size_t h = static_cast<std::size_t>(e.kind());
    h = h * 1000003u ^ std::hash<int>{}(e.status());
    return h * 1000003u ^ std::hash<std::string>{}(e.text());
  }
};
