// What a running chat reply or agent turn is doing now, as the status chip
// shows it: loading the model, reading the prompt, writing, running a tool,
// or something else; its label text and symbol, and the memory text shown
// beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Orvane {

class AppState;
class AgentController;

struct RunStatus {
  struct Loading {
    std::string model;
    std::optional<std::int64_t> seconds;  // none before the load proper starts
    std::optional<std::int64_t> usual;    // the usual load time, when one is recorded
    bool operator==(const Loading&) const = default;
  };
  struct Prefill {
    std::int64_t done = 0;
    std::int64_t total = 0;
    bool operator==(const Prefill&) const = default;
  };
  struct Generating {
    std::optional<double> tokensPerSecond;
    bool operator==(const Generating&) const = default;
  };
  struct Tool {
    std::string text;
    bool operator==(const Tool&) const = default;
  };
  struct Working {
    std::string text;
    bool operator==(const Working&) const = default;
  };
  std::variant<Loading, Prefill, Generating, Tool, Working> value;

  // Whole numbers in the user's grouped form ("4,096"); the views pass the
  // locale's own.
  using NumberFormat = std::function<std::string(std::int64_t)>;
  static std::string englishGrouping(std::int64_t number);

  std::string text(const NumberFormat& grouped = englishGrouping) const;
  // The symbol shown before the text.
  std::string_view symbol() const;
  // The prompt's percentage read so far: 0 to 100.
  std::int64_t prefillPercent() const;
  // Whether the chip draws a progress bar (a prefill with a total).
  bool showsProgressBar() const;

  bool operator==(const RunStatus&) const = default;
};

// The status of the running turn: of the chat without an agent, else of the
// agent's turn. Reads observed properties, so a caller inside tracking is
// refreshed when any of them changes.
RunStatus runStatus(const AppState& state, const AgentController* agent);

// "150 / 192 GB", "512 MB / 16 GB".
std::string memoryUsageText(std::uint64_t used, std::uint64_t total);

}  // namespace Orvane

template <>
struct std::hash<Orvane::RunStatus> {
  std::size_t operator()(const Orvane::RunStatus& status) const;
};
