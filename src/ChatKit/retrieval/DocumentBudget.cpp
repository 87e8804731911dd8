#include <ChatKit/retrieval/DocumentBudget.hpp>

#include <exception>
#include <optional>
#include <utility>

#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit::DocumentBudget {

std::int64_t estimatedTokens(std::string_view text) {
  // n / 3.5 rounded up is (2n + 6) / 7 in whole numbers.
  const auto n = static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(text));
  return (2 * n + 6) / 7;
}

bool fits(std::int64_t tokens, std::int64_t contextTokens) {
  return static_cast<double>(contextTokens) * contextShare >= static_cast<double>(tokens);
}

void check(std::int64_t tokens, std::int64_t contextTokens) {
  if (!fits(tokens, contextTokens))
    throw OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::attachmentTooLong);
}

conc::Task<std::int64_t> tokens(std::string text, TokenCounter counter) {
  if (!counter) co_return estimatedTokens(text);
  std::optional<std::int64_t> counted;
  try {
    counted = co_await counter(text);
  } catch (const conc::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // An exact count is a refinement; the estimate serves without it.
  }
  if (!counted || *counted < 0) co_return estimatedTokens(text);
  co_return *counted;
}

conc::Task<std::int64_t> check(std::string text, std::int64_t contextTokens, TokenCounter counter) {
  const std::int64_t count = co_await tokens(std::move(text), std::move(counter));
  check(count, contextTokens);
  co_return count;
}

}  // namespace ChatKit::DocumentBudget
