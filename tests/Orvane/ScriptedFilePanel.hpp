// A file panel that records what it was asked and answers with the paths a
// test hands in (none or nothing when no answer is queued).
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include <Orvane/desktop/FilePanel.hpp>

namespace filepaneltest {

struct ScriptedFilePanel : Orvane::FilePanel {
  std::vector<Orvane::SavePanelRequest> saves;
  std::vector<Orvane::OpenPanelRequest> opens;
  std::deque<std::optional<std::filesystem::path>> saveAnswers;
  std::deque<std::vector<std::filesystem::path>> openAnswers;

  void save(const Orvane::SavePanelRequest& request,
            std::function<void(std::optional<std::filesystem::path>)> done) override {
    saves.push_back(request);
    std::optional<std::filesystem::path> answer;
    if (!saveAnswers.empty()) {
      answer = saveAnswers.front();
      saveAnswers.pop_front();
    }
    done(answer);
  }
  void open(const Orvane::OpenPanelRequest& request,
            std::function<void(std::vector<std::filesystem::path>)> done) override {
    opens.push_back(request);
    std::vector<std::filesystem::path> answer;
    if (!openAnswers.empty()) {
      answer = openAnswers.front();
      openAnswers.pop_front();
    }
    done(answer);
  }
};

}  // namespace filepaneltest
