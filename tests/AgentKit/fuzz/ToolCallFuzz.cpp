// Parses arbitrary tool names and argument texts: every input gives an
// invocation or a refusal message; nothing else may happen.
#include <AgentKit/tools/ToolInvocation.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line names the tool; the rest is the argument text.
  auto split = input.find('\n');
  auto name = split == std::string_view::npos ? std::string_view("read_file") : input.substr(0, split);
  auto arguments = split == std::string_view::npos ? input : input.substr(split + 1);
  auto parsed = AgentKit::ToolInvocation::parse(name, arguments);
  if (auto* error = std::get_if<AgentKit::ToolCallError>(&parsed); error && error->message().empty()) std::abort();
  return 0;
}
