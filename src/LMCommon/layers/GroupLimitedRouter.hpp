// Expert routing by sigmoid (or softmax) scores with a per-expert bias that
// only steers the choice, optionally limited to the best groups of experts:
//   1. scores from the router logits in float32, choice = scores + bias;
//   2. with more than one group, each group scored by the sum of its two
//      largest choice values (or by its largest alone, as the family
//      says), and every value of the groups outside the
//      best `keptGroups` set to 0.0 (not -inf: when the kept experts' biased
//      values are negative, a dropped group can still supply an expert);
//   3. the k largest choice values picked by an unordered partition;
//   4. their weights from the unbiased scores, or from the choice values
//      themselves (bias and group mask included), as the family says;
//   5. renormalised over the k weights (k > 1 only) with the family's
//      epsilon added to the sum, then scaled.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace LMCommon {

enum class RouterScores { sigmoid, softmax };

// Where the weights of the chosen experts come from.
enum class RouterWeightSource { scores, choice };

// How a group of experts is scored for the group limit.
enum class RouterGroupScore { twoLargestSum, largest };

struct GroupLimitedRouting {
  RouterScores scores = RouterScores::sigmoid;
  std::int64_t experts = 0;
  std::int64_t topK = 1;
  std::int64_t groups = 1;
  std::int64_t keptGroups = 1;
  RouterGroupScore groupScore = RouterGroupScore::twoLargestSum;
  RouterWeightSource weights = RouterWeightSource::scores;
  bool renormalize = false;
  // Renormalise a single chosen expert too (its weight becomes 1).
  bool renormalizeSingle = false;
  // Added to the weights' sum when renormalising.
  float epsilon = 0.0f;
  float scale = 1.0f;
};

// logits [..., experts] in any float type and the bias [experts] (an empty
// handle for none) -> expert ids [..., k] in no defined order and their
// float32 weights [..., k].
std::pair<arrays::Array, arrays::Array> routeGroupLimited(const arrays::Array& logits, const arrays::Array& bias,
                                                          const GroupLimitedRouting& routing);

// The configuration keys a family reads the routing from, for its refusals.
struct GroupLimitedRoutingKeys {
  std::string experts = "n_routed_experts";
  std::string topK = "num_experts_per_tok";
  std::string groups = "n_group";
  std::string keptGroups = "topk_group";
};

// Refuses routings no model can run, with
// ModelFactoryError::invalidConfiguration led by `family` and naming the
// key: experts below 1, k outside 1...experts, groups below 1, experts not
// divisible by the groups, fewer than two experts per group (with more
// than one group scored by its two largest), kept groups
// outside 1...groups.
void validateGroupLimitedRouting(const GroupLimitedRouting& routing, const std::string& family,
                                 const GroupLimitedRoutingKeys& keys = {});

}  // namespace LMCommon
