// What text recognition tells the person about an attachment: the note shown
// with it afterwards and the progress line while scanned pages are read.
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

std::optional<std::string> ChatFlow::recognitionNote(int recognized, int skipped, bool picture) {
  if (picture) return recognized >= 1 ? std::optional<std::string>("Text read from the picture") : std::nullopt;
  if (recognized < 1 && skipped < 1) return std::nullopt;
  std::string note = "Text read from ";
  note += recognized == 1 ? std::string("1 scanned page") : std::to_string(recognized) + " scanned pages";
  if (skipped >= 1) note += "; " + std::to_string(skipped) + " more not read";
  return note;
}

std::string ChatFlow::scanProgressText(int page, int total, const std::string& file) {
  return "Reading scanned page " + std::to_string(page) + " of " + std::to_string(total) + " in " + file + "\u2026";
}

std::function<void(int, int)> ChatFlow::reportScanProgress(std::string file) {
  // Called on the store's reading task: it only schedules the main-executor
  // work, which drops a line that arrives after every attach task has ended.
  return [weak = state_.weak_from_this(), executor = &state_.services().mainExecutor, file = std::move(file)](
             int page, int total) {
    executor->post([weak, page, total, file] {
      const auto self = weak.lock();
      if (!self || self->composer.attachmentsBeingRead() <= 0) return;
      self->composer.attachmentProgress.set(scanProgressText(page, total, file));
    });
  };
}

}  // namespace Orvane
