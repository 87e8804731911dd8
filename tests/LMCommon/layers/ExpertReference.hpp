// The expert feed-forward block computed token by token and slot by slot,
// for checking SwitchGLU and the layers built on it against the plain
// definition: down_e(hidden(activation(gate_e(input(x))) × up_e(input(x)))).
#pragma once

#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/layers/SwitchLinear.hpp>

#include <arrays/Arrays.hpp>

#include <functional>
#include <vector>

namespace ExpertReference {

// One expert's linear map on one row [1, in], through the plain product the
// layer's kind uses (quantised experts through the quantised product).
inline arrays::Array expertLinear(const LMCommon::SwitchLinear& p, const arrays::Array& row, std::uint32_t e) {
  auto expert = [&](const arrays::Array& a) { return arrays::squeeze(arrays::sliceAxis(a, 0, e, e + 1), 0); };
  arrays::Array y;
  if (auto q = dynamic_cast<const LMCommon::QuantizedSwitchLinear*>(&p))
    y = arrays::quantizedMatmul(row, expert(q->weight()), expert(q->scales()), expert(q->biases()), true,
                                q->groupSize(), q->bits(), q->mode());
  else
    y = arrays::matmul(row, arrays::transpose(expert(p.weight())));
  if (p.hasBias()) y = arrays::add(y, arrays::sliceAxis(p.bias(), 0, e, e + 1));
  return y;
}

// Applied to the float32 input rows [T, D] before the projections and to
// each activated product [1, H] before the down projection; none by default.
using RowTransform = std::function<arrays::Array(const arrays::Array&)>;

// x [T, D] and expert ids [T, k] -> [T, k, D], with the silu activation.
inline arrays::Array naiveSwitchGLU(const LMCommon::SwitchGLU& layer, const arrays::Array& x,
                                    const arrays::Array& indices, const RowTransform& input = {},
                                    const RowTransform& hidden = {}) {
  const std::int64_t tokens = indices.dim(0), k = indices.dim(1);
  const auto ids = arrays::astype(indices, arrays::Dtype::UInt32).toVector<std::uint32_t>();
  arrays::Array xf = arrays::astype(x, arrays::Dtype::Float32);
  if (input) xf = input(xf);
  std::vector<arrays::Array> rows;
  for (std::int64_t t = 0; t < tokens; ++t)
    for (std::int64_t s = 0; s < k; ++s) {
      const std::uint32_t e = ids[static_cast<std::size_t>(t * k + s)];
      const arrays::Array row = arrays::sliceAxis(xf, 0, t, t + 1);
      arrays::Array h = arrays::multiply(arrays::silu(expertLinear(*layer.gateProj(), row, e)),
                                         expertLinear(*layer.upProj(), row, e));
      if (hidden) h = hidden(h);
      rows.push_back(expertLinear(*layer.downProj(), h, e));
    }
  return arrays::concatenate(rows, 0).reshape({tokens, k, layer.inputDims()});
}

}  // namespace ExpertReference
