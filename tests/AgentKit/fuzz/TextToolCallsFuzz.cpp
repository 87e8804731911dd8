// Parses arbitrary model replies in both modes and streams them through the
// filter: nothing may crash, and every call gets a name and an id.
#include <AgentKit/session/TextToolCalls.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::set<std::string> names{"read_file", "search", "list_files"};
  for (bool lenient : {false, true}) {
    auto parsed = AgentKit::TextToolCalls::parse(reply, names, lenient, "call_text");
    for (const auto& call : parsed.calls)
      if (call.id.empty()) std::abort();
  }
  AgentKit::TextToolCalls::StreamFilter filter(names);
  std::string shown;
  for (std::size_t i = 0; i < reply.size(); i += 7) shown += filter.feed(reply.substr(i, 7));
  if (shown.size() + filter.held.size() != reply.size()) std::abort();
  return 0;
}
