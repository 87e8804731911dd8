// The "adapter_config.json" of an adapter saved in the PEFT layout.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

struct PEFTAdapterConfiguration {
  std::string peftType = "LORA";           // "peft_type"; absent or null: "LORA"
  std::int64_t r = 0;                      // "r", required
  float loraAlpha = 0.0f;                  // "lora_alpha", required
  float loraDropout = 0.0f;                // "lora_dropout"; absent or null: 0; must be in [0, 1)
  std::vector<std::string> targetModules;  // "target_modules", required list
  bool useDora = false;                    // "use_dora"; absent or null: false

  // Reads the keys in the order above; other keys are ignored. Throws
  // DecodingError.
  static PEFTAdapterConfiguration decode(const PlainValue& json);
  // Plain JSON text (no JSON5).
  static PEFTAdapterConfiguration fromJSON(std::string_view json);
  // All six keys in the order above.
  PlainValue encode() const;
};

}  // namespace LMCommon
