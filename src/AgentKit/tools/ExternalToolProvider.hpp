// Tools the application lends the agent besides its built-in ones (documents,
// web, memory, optional tools): the interface every provider implements, the
// descriptor that says how the session treats a tool, a provider that merges
// several in priority order, and the schema builder and argument reader that
// providers share.
#pragma once

#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/ToolCallError.hpp>
#include <EngineKit/JSONValue.hpp>
#include <conc/Task.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct ExternalToolDescriptor {
  std::string name;
  std::string displayName;
  bool requiresApproval = false;
  std::optional<ToolClass> toolClass;
  bool readOnly = false;
  bool runsAlone = false;

  // Without a display name the wire name is shown.
  ExternalToolDescriptor(std::string name, std::optional<std::string> displayName, bool requiresApproval,
                         std::optional<ToolClass> toolClass, bool readOnly, bool runsAlone);

  bool operator==(const ExternalToolDescriptor&) const = default;
};

class ExternalToolProvider {
 public:
  virtual ~ExternalToolProvider() = default;
  // The function schemas of the tools offered now.
  virtual conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() = 0;
  // Answers every name that toolSchemas lists; calls are routed by it.
  virtual conc::Task<std::optional<ExternalToolDescriptor>> descriptor(std::string name) = 0;
  // The argument text exactly as the model sent it; the result text for the
  // model. Usually throws ToolCallError.
  virtual conc::Task<std::string> call(std::string name, std::string arguments) = 0;
};

// Asks its providers one after another, in priority order.
class CompositeToolProvider final : public ExternalToolProvider {
 public:
  explicit CompositeToolProvider(std::vector<std::shared_ptr<ExternalToolProvider>> providers)
      : providers_(std::move(providers)) {}

  const std::vector<std::shared_ptr<ExternalToolProvider>>& providers() const { return providers_; }

  // Every provider's schemas in provider order; duplicates are kept.
  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override;
  // The first provider's descriptor for the name.
  conc::Task<std::optional<ExternalToolDescriptor>> descriptor(std::string name) override;
  // Runs in the first provider that has the name; "Unknown tool '…'." when
  // none has.
  conc::Task<std::string> call(std::string name, std::string arguments) override;

 private:
  std::vector<std::shared_ptr<ExternalToolProvider>> providers_;
};

namespace ExternalToolSchema {
// The shape of the built-in schemas, without `risk`.
EngineKit::JSONValue function(std::string_view name, std::string_view description,
                              EngineKit::JSONValue::Object properties, const std::vector<std::string>& required);
// The "function"."name" of a schema, when there is one.
std::optional<std::string> name(const EngineKit::JSONValue& schema);
// Blank text gives no arguments; anything but a JSON object throws
// ToolCallError "Arguments must be a JSON object.".
EngineKit::JSONValue::Object parseArguments(std::string_view text);
}  // namespace ExternalToolSchema

}  // namespace AgentKit
