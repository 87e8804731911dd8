// Why a quick question could not be answered, with the text shown for it in
// the panel and given back by `orvane ask`.
#pragma once

#include <stdexcept>
#include <string>

namespace Orvane {

class QuickAskError : public std::runtime_error {
 public:
  enum class Case { loadFailed, notReady, empty, noModel };

  explicit QuickAskError(Case kind, std::string loadMessage = {})
      : std::runtime_error(text(kind, loadMessage)), kind_(kind) {}

  static QuickAskError loadFailed(std::string message) { return QuickAskError(Case::loadFailed, std::move(message)); }

  Case kind() const { return kind_; }
  std::string message() const { return what(); }

  bool operator==(const QuickAskError& other) const { return kind_ == other.kind_ && message() == other.message(); }

 private:
  static std::string text(Case kind, const std::string& loadMessage) {
    switch (kind) {
      case Case::notReady: return "Finish setting up Orvane first, then ask again.";
      case Case::empty: return "Type a question first.";
      case Case::noModel: return "No chat model is downloaded yet. Open Orvane and download one from Models.";
      case Case::loadFailed: break;
    }
    return loadMessage;
  }

  Case kind_;
};

}  // namespace Orvane
