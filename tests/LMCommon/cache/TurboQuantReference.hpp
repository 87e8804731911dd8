// Plain decoding of TurboQuant-coded arrays, for comparing the coded paths
// with attention over what the codes stand for.
#pragma once

#include <LMCommon/cache/TurboQuantCodec.hpp>
#include <LMCommon/cache/TurboQuantEncode.hpp>

#include <arrays/Array.hpp>
#include <arrays/Layout.hpp>

#include <optional>
#include <vector>

namespace turbo_reference {

// packed [..., T, W] and norms [..., T] → x̂ [..., T, dim]:
// norm × (codebook[i_d] × scale[d])_d · Π.
inline arrays::Array decode(const arrays::Array& packed, const arrays::Array& norms, const LMCommon::MSECodec& codec,
                            const std::optional<arrays::Array>& scale = std::nullopt) {
  const std::int64_t dim = codec.dim(), width = packed.dim(-1);
  const auto words = arrays::contiguous(packed).toVector<std::uint32_t>();
  const auto n = norms.toVector<float>();
  const auto& cb = codec.codebookValues();
  const auto& pi = codec.rotationValues();
  std::vector<float> s = scale ? scale->toVector<float>() : std::vector<float>(dim, 1.0f);
  std::vector<float> out(n.size() * dim, 0.0f), y(dim);
  for (std::size_t r = 0; r < n.size(); ++r) {
    for (std::int64_t d = 0; d < dim; ++d)
      y[d] = cb[LMCommon::unpackTurboCode(words.data() + r * width, d, codec.bits())] * s[d];
    for (std::int64_t d = 0; d < dim; ++d)
      for (std::int64_t j = 0; j < dim; ++j) out[r * dim + j] += n[r] * y[d] * pi[d * dim + j];
  }
  arrays::Shape shape = norms.shape();
  shape.push_back(dim);
  return arrays::Array(out, shape);
}

}  // namespace turbo_reference
