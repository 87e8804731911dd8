#include <jsontext/Parse.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JSONText, NestingIsBoundedAt512LevelsBeforeATreeIsBuilt) {
  EXPECT_NO_THROW(jsontext::parse(nested(512)));
  EXPECT_TRUE(jsontext::tryParse(nested(512)));
  for (std::size_t depth : {std::size_t{513}, std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    EXPECT_TRUE(jsontext::nestsDeeperThan(nested(depth)));
    EXPECT_THROW(jsontext::parse(nested(depth)), nlohmann::json::parse_error);
    EXPECT_FALSE(jsontext::tryParse(nested(depth)));
    EXPECT_THROW(jsontext::parseOrdered(nested(depth)), nlohmann::json::parse_error);
  }
  // Brackets inside strings, escaped quotes included, are not nesting.
  std::string inString = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  EXPECT_EQ(jsontext::parse(inString)[0].get<std::string>().size(), 2001u);
  // Objects and arrays count alike.
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_FALSE(jsontext::tryParse(objects));
}

TEST(JSONText, MalformedTextFailsAsWithTheLibrarysOwnParse) {
  for (const char* text : {"", "{", "[1,]", "{} {}", "nope"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(jsontext::nestsDeeperThan(text));
    EXPECT_THROW(jsontext::parse(text), nlohmann::json::parse_error);
    EXPECT_FALSE(jsontext::tryParse(text));
  }
  EXPECT_EQ(jsontext::parse(R"({"b": 1, "a": [true, null]})")["a"][0], true);
  EXPECT_EQ(jsontext::parseOrdered(R"({"b": 1, "a": 2})").begin().key(), "b");  // order kept
}

TEST(JSONText, OrderedDocumentsKeepMemberOrderAndAgreeWithTheLibrarysParse) {
  const std::string text =
      R"({"z": {"b": [1, {"y": 2, "x": 3}], "a": null}, "m": "t", "z2": 1.5, "m": "last", "u": 18446744073709551615})";
  auto ordered = jsontext::parseOrdered(text);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "m", "z2", "u"}));  // a repeated key keeps its first place
  EXPECT_EQ(ordered.dump(), R"({"z":{"b":[1,{"y":2,"x":3}],"a":null},"m":"last","z2":1.5,"u":18446744073709551615})");
  EXPECT_EQ(nlohmann::json::parse(ordered.dump()), nlohmann::json::parse(text));
  for (const char* scalar : {"7", "\"s\"", "[]", "{}", "null"})
    EXPECT_EQ(jsontext::parseOrdered(scalar).dump(), scalar);
  for (const char* bad : {"", "{", "[1,]", "{} {}", "{\"a\" 1}"})
    EXPECT_THROW(jsontext::parseOrdered(bad), nlohmann::json::parse_error) << bad;
  EXPECT_THROW(jsontext::parseOrdered(nested(513)), nlohmann::json::parse_error);
}

}  // namespace

// Text from outside the program reaches a JSON tree only through this reader:
// no source file of the program calls the library's parse (under any of the
// names the tree gives its JSON types) anywhere else. The helper's own JSON
// value type has a parse of its own, which reads through this one.
TEST(JSONText, NoProgramSourceParsesJSONPastTheGuardedReader) {
  namespace fs = std::filesystem;
  const fs::path root = ORVANE_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "src")) << root;
  const std::regex direct(
      R"(\b(nlohmann\s*::\s*(ordered_)?json|basic_json\s*<[^>]*>|ordered_json|json|PlainValue|Json|JSON|Tree)\s*::\s*(parse|sax_parse)\s*\()");
  std::vector<std::string> offenders;
  for (const char* top : {"src", "platform", "tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp" && extension != ".h")) continue;
      const std::string relative = entry.path().lexically_relative(root).generic_string();
      if (relative.starts_with("platform/jsontext/")) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const auto code = line.substr(0, line.find("//"));
        if (code.find("parse") == std::string::npos) continue;
        std::smatch found;
        if (!std::regex_search(code, found, direct)) continue;
        // MLXHelperCore's own JSON value reads through the guarded reader.
        if (found[1] == "JSON" && relative.starts_with("src/MLXHelperCore/")) continue;
        offenders.push_back(relative + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  std::string list;
  for (const auto& offender : offenders) list += offender + "\n";
  EXPECT_TRUE(offenders.empty()) << list;
}
