/*
 * Splits raw engine output into lines, carrying the unfinished tail from one append to the next
 * and dropping the oldest lines.
 */
#include "EngineKit/LogRing.hpp"

#include <textcoding/UTF8.hpp>

#include <algorithm>

namespace EngineKit {

namespace {

void trimToCapacity(std::vector<std::string>& lines, std::int64_t capacity) {
  // A negative capacity counts as 0; cast directly, it would become a huge size and nothing would
  // be dropped.
  auto keep = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0));
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

void LogRing::append(std::string_view data) {
  partial += textcoding::toValidUTF8(data);
  std::size_t from = 0;
  for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', from)) {
    lines.push_back(partial.substr(from, nl - from));
    from = nl + 1;
  }
  partial.erase(0, from);
  trimToCapacity(lines, capacity);
}

std::vector<std::string> LogRing::snapshot() const {
  if (partial.empty()) return lines;
  // Works on a copy, so the tail can still grow.
  std::vector<std::string> all = lines;
  all.push_back(partial);
  trimToCapacity(all, capacity);
  return all;
}

}  // namespace EngineKit
