// Chat presets: normalising, saving under unique names, the 50-preset limit,
// model defaults, the summary line and the stored document.
#include <gtest/gtest.h>

#include <ChatKit/settings/ChatPreset.hpp>

#include <clocale>

namespace {

using ChatKit::ChatPreset;
using ChatKit::ChatPresetLibrary;
using ChatKit::ThreadSampling;
using ChatKit::UUID;

// Gives each preset a new random id, so two presets made with the same name can meet through the
// name alone.
ChatPreset presetNamed(std::string name, std::optional<std::string> prompt = std::nullopt,
                       ThreadSampling sampling = {}) {
  return ChatPreset{UUID::random(), std::move(name), std::move(prompt), sampling};
}

TEST(ChatPreset, SavingNormalisesAndRefusesWhatWouldBreakTheLibrary) {
  ChatPresetLibrary library;
  // The name is empty once trimmed, so the preset is refused and the library stays empty.
  EXPECT_EQ(library.save(presetNamed(" \n\t ")), std::nullopt);

  // Normalising trims the name, turns its inner line break into a space, drops a blank prompt and
  // moves each sampling number to its nearest limit: 3.0 to 2.0, 0.01 to 0.05 and 200000 to
  // 131072.
  auto stored = library.save(presetNamed("  Two\nlines ", std::string("   "), ThreadSampling{3.0, 0.01, 200000}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Two lines");
  EXPECT_EQ(stored->systemPrompt, std::nullopt);
  EXPECT_EQ(stored->sampling, (ThreadSampling{2.0, 0.05, 131072}));

  // 70 characters, each of them two bytes: the first 60 characters stay.
  std::string longName;
  for (int i = 0; i < 70; ++i) longName += "\xC3\xA9";
  // The limit counts characters, not bytes: 60 characters of two bytes are 120 bytes. Cutting by
  // bytes could split a character.
  EXPECT_EQ(library.save(presetNamed(longName))->name, longName.substr(0, 120));

  // A name in other letter case and with other diacritics (composed or
  // decomposed) is the same name: saving overwrites and takes the id.
  auto cafe = *library.save(presetNamed("Caf\xC3\xA9 notes"));
  // Here the accent is a separate combining mark after a capital E, while the saved name has one
  // composed letter.
  auto again = library.save(presetNamed("CAFE\xCC\x81 NOTES", std::string("Prompt")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, cafe.id);
  // The three are "Two lines", the long name and the one café entry.
  EXPECT_EQ(library.presets.size(), 3u);
  EXPECT_EQ(library.preset(cafe.id)->systemPrompt, "Prompt");

  // Renaming a preset onto another preset's name is refused.
  ChatPreset renamed = *stored;
  // The copy keeps the id of "Two lines". An id already in the library may not take over another
  // entry's name, whereas a preset with a new id overwrites the entry of that name, as above.
  renamed.name = "cafe notes";
  EXPECT_EQ(library.save(renamed), std::nullopt);
  EXPECT_EQ(library.preset(stored->id)->name, "Two lines");

  // Three presets exist already, so the first name made here is "P3". The number is the current
  // size and grows with each save, which keeps the names distinct.
  while (library.presets.size() < ChatPresetLibrary::maxPresets)
    ASSERT_TRUE(library.save(presetNamed("P" + std::to_string(library.presets.size()))));
  EXPECT_EQ(library.save(presetNamed("One too many")), std::nullopt);
  EXPECT_TRUE(library.save(presetNamed("p3", std::string("new"))));  // a known name still saves
  // Saved under its own id and name, which replaces the entry in place and is therefore possible
  // in a full library too.
  ChatPreset known = library.presets.back();
  known.systemPrompt = "changed";
  EXPECT_TRUE(library.save(known));
  EXPECT_EQ(library.presets.size(), ChatPresetLibrary::maxPresets);
}

TEST(ChatPreset, ModelDefaultsFollowThePresets) {
  ChatPresetLibrary library;
  auto a = *library.save(presetNamed("A"));
  library.setDefault(a.id, "qwen");
  library.setDefault(a.id, "llama");
  // Neither an unknown preset id nor an empty model name is recorded, so two defaults remain, for
  // "qwen" and "llama".
  library.setDefault(UUID::random(), "gemma");  // no such preset
  library.setDefault(a.id, "");
  EXPECT_EQ(library.modelDefaults.size(), 2u);
  EXPECT_EQ(library.presetForModel(std::string("qwen")), a);
  EXPECT_EQ(library.presetForModel(std::nullopt), std::nullopt);
  // Passing no preset clears the default of that model.
  library.setDefault(std::nullopt, "llama");
  EXPECT_EQ(library.presetForModel(std::string("llama")), std::nullopt);
  library.setDefault(a.id, "llama");
  // Removing a preset also removes the defaults that point to it, here those of both models, so
  // none is left with a dangling id.
  library.remove(a.id);
  EXPECT_TRUE(library.modelDefaults.empty());
  EXPECT_TRUE(library.presets.empty());
}

TEST(ChatPreset, MatchingAndSummaries) {
  const auto& builtIn = ChatPresetLibrary::builtIn();
  ASSERT_EQ(builtIn.presets.size(), 3u);
  auto creative = builtIn.presets[1];
  // White space round the prompt is ignored in matching.
  EXPECT_EQ(builtIn.matching(std::string("  ") + *creative.systemPrompt + "\n", ThreadSampling{1.0, 0.95, {}}),
            creative);
  // The sampling must agree in full: with top P unset, the same prompt matches nothing.
  EXPECT_EQ(builtIn.matching(creative.systemPrompt, ThreadSampling{1.0, {}, {}}), std::nullopt);

  // The numbers keep a point whatever the process locale says.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  std::string saved = previous ? previous : "C";
  // German writes a decimal comma, so formatting that followed the locale would give "1,00". If
  // the system lacks this locale, the call changes nothing and the earlier one stays in force.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  struct Case {
    ChatPreset preset;
    std::string summary;
  };
  // Unset values are left out of the line. A top P of 1.0 reads as off, a token limit of 0 as no
  // limit, and a preset that sets nothing as the app settings.
  for (const Case& c : {
           Case{creative, "System prompt \u00B7 Temperature 1.00 \u00B7 Top P 0.95"},
           Case{presetNamed("x", std::nullopt, ThreadSampling{{}, 1.0, 0}), "Top P off \u00B7 No reply limit"},
           Case{presetNamed("x", std::nullopt, ThreadSampling{{}, {}, 512}), "Up to 512 tokens"},
           Case{presetNamed("x"), "App settings"},
       })
    EXPECT_EQ(c.preset.summary(), c.summary);
  // The locale belongs to the whole process, so later tests would otherwise inherit it.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ChatPreset, TheStoredDocument) {
  // Compared byte for byte: keys are in alphabetical order, there is no white space between them,
  // and unset values have no key. The adjacent literals join into one line.
  EXPECT_EQ(ChatPresetLibrary::builtIn().encoded(),
            R"({"modelDefaults":{},"presets":[)"
            R"({"id":"00000000-0000-4000-8000-000000000001","name":"Precise","sampling":{"temperature":0.2},)"
            R"("systemPrompt":"Answer accurately and briefly. If you are not sure, say so instead of guessing."},)"
            R"({"id":"00000000-0000-4000-8000-000000000002","name":"Creative writer",)"
            R"("sampling":{"temperature":1.0,"topP":0.95},"systemPrompt":"You are a creative writing partner. )"
            R"(Offer vivid, original ideas and prose, and vary your style."},)"
            R"({"id":"00000000-0000-4000-8000-000000000003","name":"Code reviewer","sampling":{"temperature":0.3},)"
            R"("systemPrompt":"You are a careful code reviewer. Point out bugs, risks and simpler alternatives, most )"
            R"(important first, with short code examples."}]})");

  // Three inputs fall back to the built-in presets: no document, one that is not JSON, and one
  // whose preset lacks "sampling". The prompt may be missing, as the first preset of the longer
  // document below shows.
  for (const std::optional<std::string>& bytes :
       {std::optional<std::string>{}, std::optional<std::string>{"not json"},
        std::optional<std::string>{R"({"presets":[{"id":"00000000-0000-4000-8000-000000000009","name":"x"}]})"}})
    EXPECT_EQ(ChatPresetLibrary::decoded(bytes), ChatPresetLibrary::builtIn());
  // An empty object is a valid document and gives an empty library, not the built-in one.
  EXPECT_EQ(ChatPresetLibrary::decoded(std::string("{}")), ChatPresetLibrary{});

  // Two alike names: the second overwrites the first and takes its id; ids
  // are read in either case; unknown keys are ignored.
  auto library = ChatPresetLibrary::decoded(std::string(R"({"extra":1,"presets":[
      {"id":"0000000a-0000-4000-8000-000000000001","name":"Notes","sampling":{}},
      {"id":"0000000B-0000-4000-8000-000000000002","name":"notes ","sampling":{"maxTokens":5},"systemPrompt":"Hi"}],
      "modelDefaults":{"qwen":"0000000B-0000-4000-8000-000000000002","gone":"0000000a-0000-4000-8000-000000000001"}})"));
  ASSERT_EQ(library.presets.size(), 1u);
  // The id is that of the first entry, printed in upper case, while name, prompt and sampling come
  // from the second.
  EXPECT_EQ(library.presets[0].id.uuidString(), "0000000A-0000-4000-8000-000000000001");
  EXPECT_EQ(library.presets[0].name, "notes");
  EXPECT_EQ(library.presets[0].systemPrompt, "Hi");
  // The default of "qwen" named the second entry's id, which vanished in the merge, so it is
  // dropped. The one called "gone" named the first entry's id and stays.
  EXPECT_EQ(library.modelDefaults, (std::map<std::string, UUID>{{"gone", library.presets[0].id}}));
  EXPECT_EQ(ChatPresetLibrary::decoded(library.encoded()), library);
}

}  // namespace
