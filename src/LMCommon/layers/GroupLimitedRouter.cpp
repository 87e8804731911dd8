/*
 * Turns router logits into the chosen expert ids and their weights, and checks a routing
 * configuration before it is used. Scores are computed in float32 and the bias is added to a
 * separate choice array, so it steers selection and reaches the weights only when they are taken
 * from the choice. The group step reshapes the choice into rows of experts, zeroes the weakest
 * rows and restores the shape. Routing does no checks of its own, so validateGroupLimitedRouting
 * has to accept the settings first.
 */
#include <LMCommon/layers/GroupLimitedRouter.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

namespace LMCommon {

using arrays::Array;

std::pair<Array, Array> routeGroupLimited(const Array& logits, const Array& bias, const GroupLimitedRouting& routing) {
  const Array wide = arrays::astype(logits, arrays::Dtype::Float32);
  const Array scores = routing.scores == RouterScores::sigmoid ? arrays::sigmoid(wide) : arrays::softmax(wide, -1);
  Array choice = !bias.valid() ? scores : arrays::add(scores, arrays::astype(bias, arrays::Dtype::Float32));
  const std::int64_t dropped = routing.groups - routing.keptGroups;
  if (routing.groups > 1 && dropped > 0) {
    const arrays::Shape shape = choice.shape();
    arrays::Shape grouped(shape.begin(), shape.end() - 1);
    grouped.push_back(routing.groups);
    // This division has to be exact for the reshape to fit, which the validator's divisibility
    // check ensures.
    grouped.push_back(shape.back() / routing.groups);
    Array groups = arrays::reshape(choice, grouped);
    const Array groupScores = routing.groupScore == RouterGroupScore::largest
                                  ? arrays::max(groups, -1)
                                  : arrays::sum(arrays::topk(groups, 2, -1), -1);
    // The partition puts the lowest group scores first, so the leading slice names the groups to
    // drop. With 8 groups and 3 kept, dropped is 5 and the pivot is index 4.
    Array drop =
        arrays::sliceAxis(arrays::argpartition(groupScores, static_cast<int>(dropped - 1), -1), -1, 0, dropped);
    arrays::Shape dropShape = drop.shape();
    // A trailing axis of 1 lets one group index cover that group's whole row of experts.
    dropShape.push_back(1);
    drop = arrays::reshape(drop, dropShape);
    arrays::Shape zerosShape = dropShape;
    zerosShape.back() = grouped.back();
    groups = arrays::putAlongAxis(groups, drop, arrays::zeros(zerosShape, arrays::Dtype::Float32), -2);
    choice = arrays::reshape(groups, shape);
  }
  const auto k = routing.topK;
  // Negation turns the k largest choices into the k smallest, which the partition moves to the
  // front.
  const Array indices =
      arrays::sliceAxis(arrays::argpartition(arrays::negative(choice), static_cast<int>(k - 1), -1), -1, 0, k);
  Array weights = arrays::takeAlongAxis(routing.weights == RouterWeightSource::scores ? scores : choice, indices, -1);
  if (routing.renormalize && (k > 1 || routing.renormalizeSingle)) {
    // Without epsilon, weights 0.6 and 0.2 are divided by 0.8 and become 0.75 and 0.25.
    Array total = arrays::sum(weights, -1, true);
    if (routing.epsilon != 0.0f) total = arrays::add(total, Array(routing.epsilon));
    weights = arrays::divide(weights, total);
  }
  if (routing.scale != 1.0f) weights = arrays::multiply(weights, Array(routing.scale));
  return {indices, weights};
}

void validateGroupLimitedRouting(const GroupLimitedRouting& r, const std::string& family,
                                 const GroupLimitedRoutingKeys& keys) {
  // Throws on the first broken rule, so the modulo below is not reached with groups below 1.
  auto refuse = [&](const std::string& what) { throw ModelFactoryError::invalidConfiguration(family + ": " + what); };
  if (r.experts < 1) refuse(keys.experts + " must be at least 1, got " + std::to_string(r.experts));
  if (r.experts > 65536) refuse(keys.experts + " is too large (" + std::to_string(r.experts) + ")");
  if (r.topK < 1 || r.topK > r.experts)
    refuse(keys.topK + " must lie between 1 and " + keys.experts + " (" + std::to_string(r.experts) + "), got " +
           std::to_string(r.topK));
  if (r.groups < 1) refuse(keys.groups + " must be at least 1, got " + std::to_string(r.groups));
  if (r.experts % r.groups != 0)
    refuse(keys.experts + " (" + std::to_string(r.experts) + ") must be divisible by " + keys.groups + " (" +
           std::to_string(r.groups) + ")");
  if (r.groups > 1 && r.groupScore == RouterGroupScore::twoLargestSum && r.experts / r.groups < 2)
    refuse(keys.groups + " (" + std::to_string(r.groups) + ") leaves fewer than two experts per group");
  if (r.keptGroups < 1 || r.keptGroups > r.groups)
    refuse(keys.keptGroups + " must lie between 1 and " + keys.groups + " (" + std::to_string(r.groups) + "), got " +
           std::to_string(r.keptGroups));
}

}  // namespace LMCommon
