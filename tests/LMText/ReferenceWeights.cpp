#include "ReferenceWeights.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace LMTextTesting {

namespace {

std::map<std::string, ReferenceTensor> readReferenceTensors(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::uint64_t headerLength = 0;
  std::memcpy(&headerLength, data.data(), 8);
  const auto header = nlohmann::json::parse(data.substr(8, headerLength));
  const char* base = data.data() + 8 + headerLength;
  std::map<std::string, ReferenceTensor> tensors;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    ReferenceTensor t;
    t.shape = info.at("shape").get<std::vector<std::int64_t>>();
    t.dtype = info.at("dtype").get<std::string>();
    const auto begin = info.at("data_offsets")[0].get<std::size_t>(),
               end = info.at("data_offsets")[1].get<std::size_t>();
    if (t.dtype == "F32") {
      for (std::size_t i = begin; i < end; i += 4) {
        float v;
        std::memcpy(&v, base + i, 4);
        t.values.push_back(v);
      }
    } else if (t.dtype == "BF16") {
      for (std::size_t i = begin; i < end; i += 2) {
        std::uint16_t bits;
        std::memcpy(&bits, base + i, 2);
        const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
        float v;
        std::memcpy(&v, &wide, 4);
        t.values.push_back(v);
      }
    } else if (t.dtype == "U32") {
      t.words.resize((end - begin) / 4);
      std::memcpy(t.words.data(), base + begin, end - begin);
    } else {
      throw std::runtime_error(name + ": unexpected dtype " + t.dtype);
    }
    tensors.emplace(name, std::move(t));
  }
  return tensors;
}

}  // namespace

ReferenceWeights::ReferenceWeights(const std::filesystem::path& folder, const nlohmann::json& config)
    : tensors_(readReferenceTensors(folder / "model.safetensors")) {
  if (config.contains("quantization")) {
    groupSize_ = config["quantization"]["group_size"].get<int>();
    bits_ = config["quantization"]["bits"].get<int>();
  }
}

std::vector<std::string> ReferenceWeights::names() const {
  std::vector<std::string> out;
  for (const auto& [name, tensor] : tensors_) out.push_back(name);
  return out;
}

void ReferenceWeights::scale(const std::string& name, double factor, const std::vector<double>* rowFactors) {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return;
  ReferenceTensor& t = it->second;
  const std::size_t row = t.shape.size() >= 2 ? static_cast<std::size_t>(t.shape.back()) : 1;
  for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] *= factor * (rowFactors ? (*rowFactors)[i / row] : 1.0);
}

ReferenceWeights::Matrix ReferenceWeights::matrix(const std::string& prefix, std::int64_t slice, std::int64_t rowBegin,
                                                  std::int64_t rowCount) const {
  const ReferenceTensor& w = tensors_.count(prefix + ".weight") ? tensors_.at(prefix + ".weight") : tensors_.at(prefix);
  const std::size_t lead = slice >= 0 ? 1 : 0;
  const std::int64_t rows = w.shape[lead], stored = w.shape[lead + 1];
  const std::int64_t count = rowCount < 0 ? rows - rowBegin : rowCount;
  const std::int64_t first = slice >= 0 ? slice * rows * stored : 0;
  Matrix out(static_cast<std::size_t>(count));
  if (w.dtype != "U32") {
    for (std::int64_t r = 0; r < count; ++r)
      out[r].assign(w.values.begin() + first + (rowBegin + r) * stored,
                    w.values.begin() + first + (rowBegin + r + 1) * stored);
    return out;
  }
  const std::vector<double>& scales = tensors_.at(prefix + ".scales").values;
  const std::vector<double>& biases = tensors_.at(prefix + ".biases").values;
  const std::int64_t perWord = 32 / bits_, columns = stored * perWord, groups = columns / groupSize_;
  const std::int64_t groupStart = slice >= 0 ? slice * rows * groups : 0;
  for (std::int64_t r = 0; r < count; ++r) {
    const std::int64_t row = rowBegin + r;
    out[r].resize(static_cast<std::size_t>(columns));
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::uint32_t word = w.words[static_cast<std::size_t>(first + row * stored + c / perWord)];
      const std::uint32_t code = (word >> (bits_ * (c % perWord))) & ((1u << bits_) - 1);
      const auto g = static_cast<std::size_t>(groupStart + row * groups + c / groupSize_);
      out[r][c] = code * scales[g] + biases[g];
    }
  }
  return out;
}

}  // namespace LMTextTesting
