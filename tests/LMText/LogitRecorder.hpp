// A logit processor that keeps every logit row the token iterator samples
// from, as float32, and changes nothing.
#pragma once

#include <LMCommon/generation/LogitProcessor.hpp>

#include <arrays/Arrays.hpp>

#include <memory>
#include <vector>

namespace LMTextTesting {

struct LogitRecorder : LMCommon::ValueLogitProcessor<LogitRecorder> {
  std::shared_ptr<std::vector<std::vector<float>>> rows;
  explicit LogitRecorder(std::shared_ptr<std::vector<std::vector<float>>> rows) : rows(std::move(rows)) {}
  void prompt(const arrays::Array&) override {}
  arrays::Array process(const arrays::Array& logits) const override {
    rows->push_back(arrays::astype(logits, arrays::Dtype::Float32).toVector<float>());
    return logits;
  }
  void didSample(const arrays::Array&) override {}
};

}  // namespace LMTextTesting
