/*
 * Feeds streamed fragments of tool calls to the assembler and compares the calls it joins from
 * them. Fragments of one index share a slot, in which names and arguments are appended and ids
 * replaced, and the calls come out in the order their slots first appeared.
 */
#include <AgentKit/session/ToolCallAssembler.hpp>

#include <gtest/gtest.h>

namespace {

using AgentKit::ToolCallAssembler;
using EngineKit::ChatToolCall;
using Delta = EngineKit::ChatToolCallDelta;

// Without withFunction the function part is absent, which differs from one whose fields are empty.
Delta assemblerDelta(std::optional<std::int64_t> index, std::optional<std::string> id, std::optional<std::string> name,
                     std::optional<std::string> arguments, bool withFunction = true) {
  Delta d;
  d.index = index;
  d.id = std::move(id);
  if (withFunction) d.function = Delta::Function{std::move(name), std::move(arguments)};
  return d;
}

TEST(ToolCallAssembler, JoinsFragmentsBySlot) {
  ToolCallAssembler assembler;
  EXPECT_TRUE(assembler.calls().empty());

  assembler.add({assemblerDelta(0, "a", "read_", std::nullopt)});
  assembler.add({assemblerDelta(0, std::nullopt, "file", "{\"path\":")});
  // An empty id leaves the earlier "a" in place.
  assembler.add({assemblerDelta(0, "", std::nullopt, "\"x\"}")});
  EXPECT_EQ(assembler.calls(), (std::vector<ChatToolCall>{ChatToolCall("a", {"read_file", "{\"path\":\"x\"}"})}));

  ToolCallAssembler unindexed;
  // Fragments without an index fall into one common slot.
  unindexed.add(
      {assemblerDelta(std::nullopt, "z", "se", ""), assemblerDelta(std::nullopt, std::nullopt, "arch", "{}")});
  EXPECT_EQ(unindexed.calls(), (std::vector<ChatToolCall>{ChatToolCall("z", {"search", "{}"})}));
}

TEST(ToolCallAssembler, SlotsInOrderOfFirstAppearanceWithFallbackIds) {
  ToolCallAssembler assembler;
  assembler.add(
      {assemblerDelta(2, std::nullopt, "glob", "{}"), assemblerDelta(0, "first", std::nullopt, std::nullopt, false)});
  assembler.add({assemblerDelta(0, "second", "git_status", std::nullopt), assemblerDelta(2, "", " ", std::nullopt)});
  auto calls = assembler.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Slot 2 was seen first, so it leads. It never got a real id and takes one from its index; its
  // name keeps the appended space.
  EXPECT_EQ(calls[0], ChatToolCall("call_2", {"glob ", "{}"}));
  EXPECT_EQ(calls[0].type, "function");
  // The later id replaces "first".
  EXPECT_EQ(calls[1], ChatToolCall("second", {"git_status", ""}));

  ToolCallAssembler idOnly;
  idOnly.add({assemblerDelta(1, "only", std::nullopt, std::nullopt, false)});
  EXPECT_EQ(idOnly.calls(), (std::vector<ChatToolCall>{ChatToolCall("only", {"", ""})}));
}

}  // namespace
