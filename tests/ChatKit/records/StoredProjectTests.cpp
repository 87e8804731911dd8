// Project records: the row of table `project`, the default name of a folder,
// and the settings kept as JSON text in the `settings` column.
#include <ChatKit/settings/ProjectSettings.hpp>
#include <ChatKit/records/StoredProject.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;

namespace {

TEST(StoredProjectRecord, EveryFieldRoundTripsThroughItsTable) {
  RecordDatabase db;
  // The two records take opposite choices for the optional values, so each is stored once set and
  // once unset. This one has no name and takes "app" from its folder before it is saved.
  StoredProject coding(projectP, std::nullopt, "/u/code/app", at(1'700'000'000.5), at(1'700'000'900),
                       R"({"approvedCommands":["make"],"safeRules":[],"webSearchEnabled":true})", true, std::nullopt);
  StoredProject workspace(threadB, "Notes", "/u/notes", at(1'700'000'000), std::nullopt, std::nullopt, false,
                          "/u/notes");
  EXPECT_EQ(db.roundTrip(coding), coding);
  EXPECT_EQ(db.roundTrip(workspace), workspace);

  // Unset settings are stored as SQL NULL, not as empty text or "{}", and the flag as the integer
  // 0.
  sql::Row row = db.row("SELECT settings, allow_coding FROM project WHERE id = ?", threadB);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row.value("settings")));
  EXPECT_EQ(std::get<std::int64_t>(row.value("allow_coding")), 0);

  // A second project for the same folder is refused.
  StoredProject duplicate(threadA, "dup", "/u/code/app", at(1));
  // The id is new and only the folder repeats, so the refusal comes from the path.
  EXPECT_THROW(db.insert(duplicate), sql::ConstraintError);
}

TEST(StoredProjectRecord, ARowWithoutARootPathFailsToDecode) {
  RecordDatabase db;
  // Written with plain SQL because the table accepts a NULL path. Rejecting it is left to the
  // decoding of the record, which throws instead of using an empty path.
  db.exec("INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES (?, 'n', NULL, 1, 1)", projectP);
  EXPECT_THROW(db.fetch<StoredProject>(projectP), sql::DecodeError);
}

TEST(StoredProjectRecord, NamesAndTimesDefaultFromTheFolderAndCreation) {
  struct Case {
    const char* path;
    const char* name;
  };
  // The name is the last path component, and a trailing slash is ignored. The root has no such
  // component and keeps "/", and an empty path gives an empty name.
  const Case cases[] = {
      {"/u/code/app", "app"}, {"/u/code/app/", "app"}, {"/x/y", "y"}, {"app", "app"}, {"/", "/"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredProject::defaultName(c.path), c.name) << c.path;

  // With no name and no update time given, the name comes from the folder, `updatedAt` equals
  // `createdAt`, and coding is allowed.
  StoredProject unnamed(projectP, std::nullopt, "/x/y", at(7));
  EXPECT_EQ(unnamed.name, "y");
  EXPECT_EQ(unnamed.updatedAt, unnamed.createdAt);
  EXPECT_TRUE(unnamed.allowCoding);
  EXPECT_EQ(StoredProject(projectP, "Mine", "/x/y", at(7)).name, "Mine");
}

TEST(ProjectSettingsJSON, WritesSortedCompactTextWithoutUnsetMembers) {
  ProjectSettings full{"auto_review", {"make test", "ls -la"}, {"git status"}, "Check src/ and docs/", R"({"a":1})",
                       true};
  struct Case {
    ProjectSettings settings;
    const char* text;
  };
  // The two lists and the web search flag are written even when empty or false, because reading
  // requires them. Unset optional members leave no key. The `mcpServersJSON` value is text that
  // happens to hold JSON, so its quotes are escaped.
  const Case cases[] = {
      {{}, R"({"approvedCommands":[],"safeRules":[],"webSearchEnabled":false})"},
      {full,
       R"({"approvedCommands":["make test","ls -la"],"defaultShellMode":"auto_review","mcpServersJSON":"{\"a\":1}",)"
       R"("reviewInstructions":"Check src/ and docs/","safeRules":["git status"],"webSearchEnabled":true})"},
      {{std::nullopt, {}, {}, "Look at /usr/local/bin", std::nullopt, false},
       R"({"approvedCommands":[],"reviewInstructions":"Look at /usr/local/bin","safeRules":[],"webSearchEnabled":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.json(), c.text);
    EXPECT_EQ(ProjectSettings::fromJSONText(c.text), c.settings);
  }
}

TEST(ProjectSettingsJSON, TextThatCannotBeReadGivesTheDefaultsAsAWhole) {
  // One fault discards the whole text, including members that could be read: the last row has a
  // valid command list and flag, yet a number in `reviewInstructions` resets them too.
  const std::optional<std::string> defaults[] = {
      std::nullopt,
      "",
      "not json",
      "[]",
      R"({"defaultShellMode":"ask"})",  // required keys missing: the shell mode is lost too
      R"({"approvedCommands":["a"],"safeRules":[],"webSearchEnabled":"yes"})",
      R"({"approvedCommands":[1],"safeRules":[],"webSearchEnabled":true})",
      R"({"approvedCommands":["a"],"safeRules":[],"webSearchEnabled":true,"reviewInstructions":7})",
  };
  for (const auto& text : defaults)
    EXPECT_EQ(ProjectSettings::fromJSONText(text), ProjectSettings{}) << text.value_or("<unset>");

  // A null optional member and an unknown key are not faults, so the other values are kept.
  auto read = ProjectSettings::fromJSONText(
      R"({"approvedCommands":["a"],"safeRules":[],"webSearchEnabled":true,"defaultShellMode":null,"extra":{"x":1}})");
  EXPECT_EQ(read, (ProjectSettings{std::nullopt, {"a"}, {}, std::nullopt, std::nullopt, true}));
}

TEST(ProjectSettingsView, ReadChangeWriteReplacesUnreadableText) {
  StoredProject p(projectP, "p", "/p", at(1), std::nullopt, "garbage");
  // Unreadable text raises no error here; it reads as the defaults.
  ProjectSettings s = p.projectSettings();
  EXPECT_EQ(s, ProjectSettings{});
  s.webSearchEnabled = true;
  p.setProjectSettings(s);
  // Writing replaces the entire text with the settings passed in, so nothing of "garbage" remains
  // and the next read gives the changed settings.
  EXPECT_EQ(p.settings, R"({"approvedCommands":[],"safeRules":[],"webSearchEnabled":true})");
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.projectSettings(), s);
}

}  // namespace
