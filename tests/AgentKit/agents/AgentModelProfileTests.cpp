/*
 * Checks the choice of tool-call style, prompt length and grammar for a model, and the note shown
 * for models too small for coding. Both are decided from what is known about the model, with
 * unknown values passed as nullopt. The tables sit close to the limits on either side, so moving a
 * threshold makes a row fail.
 */
#include <AgentKit/agents/AgentModelProfile.hpp>

#include <gtest/gtest.h>

namespace {

using AgentKit::AgentModelProfile;
using AgentKit::ToolCallStyle;
using ProfileChoice = AgentModelProfile::Choice;

TEST(AgentModelProfile, ChoosesStylePromptAndGrammar) {
  // The fields follow the argument order of choose; expected holds style, short prompt and
  // grammar.
  struct ProfileCase {
    std::optional<bool> toolCalling;
    std::optional<std::int64_t> weightBytes;
    std::int64_t context;
    ProfileChoice text, shortPrompt;
    bool engineGrammar, wanted;
    AgentModelProfile expected;
  };
  const auto A = ProfileChoice::automatic;
  const auto native = ToolCallStyle::native;
  const auto text = ToolCallStyle::text;
  // Only a definite "no tool calling" selects text style; unknown stays native. Automatic shortens
  // the prompt for text style, for a context of 8192 or for 2.5 GB of weights, but not for 3 GB,
  // and 0 bytes counts as unknown. Explicit choices win over all of this. Grammar needs text
  // style, engine support and the wish for it together.
  const std::vector<ProfileCase> cases{
      {false, std::nullopt, 32768, A, A, true, true, {text, true, true}},
      {false, std::nullopt, 32768, A, A, false, true, {text, true, false}},
      {false, std::nullopt, 32768, A, A, true, false, {text, true, false}},
      {true, std::nullopt, 8192, A, A, true, true, {native, true, false}},
      {true, 2'500'000'000, 32768, A, A, true, true, {native, true, false}},
      {true, 3'000'000'000, 32768, A, A, true, true, {native, false, false}},
      {std::nullopt, std::nullopt, 32768, A, A, true, true, {native, false, false}},
      {true, 0, 32768, A, A, true, true, {native, false, false}},
      {true, std::nullopt, 32768, ProfileChoice::on, A, false, true, {text, true, false}},
      {false, std::nullopt, 32768, A, ProfileChoice::off, true, true, {text, false, true}},
      {false, std::nullopt, 8192, ProfileChoice::off, ProfileChoice::on, true, true, {native, true, false}},
  };
  // The index goes into the failure message, as the rows have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(AgentModelProfile::choose(c.toolCalling, c.weightBytes, c.context, c.text, c.shortPrompt, c.engineGrammar,
                                        c.wanted),
              c.expected)
        << "case " << i;
  }
}

TEST(AgentModelProfile, SmallModelNote) {
  const std::optional<std::string_view> note = AgentModelProfile::smallNote;
  struct SmallCase {
    std::optional<std::int64_t> bytes;
    std::optional<double> billions;
    bool forCoding;
    std::optional<std::string_view> expected;
  };
  // The note stops between 3.4 and 3.5 billion parameters, or between 2.0 and 2.1 GB when the
  // count is missing. A count of 0.0 is treated as missing, so the bytes decide. Sizes of zero or
  // below say nothing and give no note.
  for (const SmallCase& c : std::vector<SmallCase>{
           {std::nullopt, 3.4, true, note},
           {std::nullopt, 3.5, true, std::nullopt},
           {2'000'000'000, std::nullopt, true, note},
           {2'100'000'000, std::nullopt, true, std::nullopt},
           {2'000'000'000, 0.0, true, note},
           {-5, std::nullopt, true, std::nullopt},
           {0, std::nullopt, true, std::nullopt},
           {std::nullopt, 1.0, false, std::nullopt},
       }) {
    EXPECT_EQ(AgentModelProfile::smallModelNote(c.bytes, c.billions, c.forCoding), c.expected);
  }
  OrvaneCore::ModelCapabilities embedding;
  // An embedding model gets no note, even though it is small, marked for coding and used for
  // coding.
  embedding.embeddings = true;
  embedding.coding = true;
  EXPECT_EQ(AgentModelProfile::smallModelNote(std::nullopt, 1.0, embedding, true), std::nullopt);
  OrvaneCore::ModelCapabilities chatOnly;
  EXPECT_EQ(AgentModelProfile::smallModelNote(std::nullopt, 1.0, chatOnly, false), std::nullopt);
  EXPECT_EQ(AgentModelProfile::smallModelNote(std::nullopt, 1.0, chatOnly, true), note);
  OrvaneCore::ModelCapabilities coder;
  // Either the model's coding mark or the coding use is enough, so the note appears although the
  // last argument is false.
  coder.coding = true;
  EXPECT_EQ(AgentModelProfile::smallModelNote(std::nullopt, 1.0, coder, false), note);
  // The search compares bytes, so the text must use the curly apostrophe U+2019, not a straight
  // one.
  EXPECT_NE(AgentModelProfile::smallWarning.find("Orvane\u2019s own"), std::string_view::npos);
}

}  // namespace
