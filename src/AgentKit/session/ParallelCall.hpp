// A call chosen to run in a batch of read-only lookups: a parsed built-in
// lookup, or a read-only tool the application lends with the provider that
// serves it.
#pragma once

#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <memory>
#include <variant>

namespace AgentKit {

struct ParallelCall {
  struct BuiltIn {
    ToolInvocation invocation;
    bool operator==(const BuiltIn&) const = default;
  };
  struct External {
    ExternalToolDescriptor descriptor;
    std::shared_ptr<ExternalToolProvider> provider;
    bool operator==(const External&) const = default;
  };

  std::variant<BuiltIn, External> kind;

  static ParallelCall builtIn(ToolInvocation invocation) { return {BuiltIn{std::move(invocation)}}; }
  static ParallelCall external(ExternalToolDescriptor descriptor, std::shared_ptr<ExternalToolProvider> provider) {
    return {External{std::move(descriptor), std::move(provider)}};
  }
  bool operator==(const ParallelCall&) const = default;
};

}  // namespace AgentKit
