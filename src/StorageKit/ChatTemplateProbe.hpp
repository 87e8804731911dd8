// Answers two questions about a model's chat template (its Jinja text)
// without rendering it: does it render tool definitions, and does it read an
// `enable_thinking` switch. Only the template's own logic counts, not words
// inside its quoted strings.
#pragma once

#include <optional>
#include <string>

namespace StorageKit::ChatTemplateProbe {

// A statement or expression tag that mentions `tools`, and one of the
// tool-call markers anywhere in the text.
bool supportsTools(const std::optional<std::string>& templateText);

// A statement or expression tag that mentions `enable_thinking`.
bool hasThinkingToggle(const std::optional<std::string>& templateText);

}  // namespace StorageKit::ChatTemplateProbe
