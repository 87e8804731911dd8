// The web search a chat session may offer its model as a tool: the function
// that runs one search, how many search rounds one turn may make, and the
// framing in which the hits reach the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/Task.hpp>

namespace ChatKit {

struct ChatWebSearch {
  struct Hit {
    std::string title;
    std::string url;
    std::string snippet;
    bool operator==(const Hit&) const = default;
  };
  struct Result {
    std::string text;  // what the model reads as the tool's answer
    std::vector<Hit> hits;
    bool operator==(const Result&) const = default;
  };

  std::function<conc::Task<Result>(std::string query)> search;
  std::int64_t maxRounds = 3;

  // The date as "Saturday, December 19, 2026": the full date style of the
  // "en_US_POSIX" locale, in the local time zone, without a time.
  static std::string dateText(std::chrono::system_clock::time_point date);
  // The hits framed for the model: a line naming the query and the date,
  // then one numbered block per hit (title; URL and snippet indented by
  // three spaces), nothing escaped or shortened.
  static std::string resultText(std::string_view query, const std::vector<Hit>& hits,
                                std::chrono::system_clock::time_point date);
};

}  // namespace ChatKit
