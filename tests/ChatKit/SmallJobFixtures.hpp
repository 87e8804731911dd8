// The check every small model job's request passes: one streamed request at
// the job's temperature and reply limit, thinking off, nothing else set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <EngineKit/ChatRequest.hpp>

namespace ChatKitTests {

inline void expectSmallJobRequest(const EngineKit::ChatRequest& r, const std::string& model, double temperature,
                                  std::optional<std::int64_t> maxTokens) {
  EXPECT_EQ(r.model, model);
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.temperature, temperature);
  EXPECT_EQ(r.maxTokens, maxTokens);
  EXPECT_EQ(r.chatTemplateKwargs,
            (std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", EngineKit::JSONValue(false)}}));
  EXPECT_FALSE(r.topP || r.stop || r.tools || r.responseFormat || r.reasoningEffort || r.grammar);
}

}  // namespace ChatKitTests
