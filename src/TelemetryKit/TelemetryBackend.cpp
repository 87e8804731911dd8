/*
 * Turns each backend call into log text or a stored record. The log backend flattens maps through
 * one shared template and writes debug lines at once, while the recording backend wraps each call
 * in a variant value and appends it in arrival order. A mutex guards the recorded list, so one
 * thread may read it while another still adds calls.
 */
#include "TelemetryKit/TelemetryBackend.hpp"

namespace TelemetryKit {

namespace {

template <class Map, class Text>
std::string pairsText(const Map& map, Text valueText) {
  // std::map keeps its keys in ascending order.
  std::string out;
  for (const auto& [key, value] : map) {
    // After the first pair the text holds at least its '=', so this test puts spaces between pairs
    // and none in front. Keys a and b with values 1 and 2 give "a=1 b=2"; an empty map gives an
    // empty string.
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += valueText(value);
  }
  return out;
}

}  // namespace

std::string LogBackend::text(const TelemetryParameters& parameters) {
  return pairsText(parameters, [](const TelemetryValue& v) { return v.text(); });
}

std::string LogBackend::text(const TextMap& map) {
  return pairsText(map, [](const std::string& v) { return v; });
}

void LogBackend::start() { logger_.debug("telemetry start"); }

void LogBackend::stop() { logger_.debug("telemetry stop"); }

void LogBackend::log(const std::string& name, const TelemetryParameters& parameters) {
  logger_.debug("event " + name + " " + text(parameters));
}

void LogBackend::setCustomKeys(const TextMap& keys) { logger_.debug("keys " + text(keys)); }

void LogBackend::recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                                const std::vector<std::string>& logTail) {
  logger_.debug("non-fatal " + domain + " " + std::to_string(code) + " " + text(context) + " (" +
                std::to_string(logTail.size()) + " lines)");
  for (const auto& line : logTail) logger_.debug("  " + line);
}

// Takes the lock itself, and the mutex is not recursive, so a caller must not already hold it.
void RecordingBackend::append(Call call) {
  std::lock_guard guard(mutex_);
  calls_.push_back(std::move(call));
}

void RecordingBackend::start() { append(Start{}); }

void RecordingBackend::stop() { append(Stop{}); }

void RecordingBackend::log(const std::string& name, const TelemetryParameters& parameters) {
  append(Log{name, parameters});
}

void RecordingBackend::setCustomKeys(const TextMap& keys) { append(CustomKeys{keys}); }

void RecordingBackend::recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                                      const std::vector<std::string>& logTail) {
  append(NonFatal{domain, code, context, logTail});
}

// The copy is made under the lock, so the caller can walk it freely but will not see later calls.
std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<std::pair<std::string, TelemetryParameters>> RecordingBackend::events() const {
  std::lock_guard guard(mutex_);
  std::vector<std::pair<std::string, TelemetryParameters>> out;
  // get_if yields null for the other kinds of call, which skips them and keeps the events in call
  // order.
  for (const auto& call : calls_)
    if (auto* l = std::get_if<Log>(&call)) out.emplace_back(l->name, l->parameters);
  return out;
}

}  // namespace TelemetryKit
