/*
 * Finds skill folders on disk, reads the header of each SKILL.md, and turns the results into
 * listings, prompt text and full instructions. Lookups start from allSkills, which scans the roots
 * in precedence order; skills then filters that result, and both readSkill and promptListing build
 * on skills. No scan is cached, so two calls in a row can see different folders. Saving and
 * deleting share one containment test that compares paths after links are resolved, so a link
 * cannot carry a write or a removal out of the application's own folder.
 */
#include <AgentKit/skills/SkillRegistry.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/agents/ShippedResources.hpp>
#include <AgentKit/edits/TextPieces.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/FileUtil.hpp>

#include <algorithm>

namespace AgentKit {

namespace {

namespace fs = std::filesystem;
namespace TU = OrvaneCore::TextUnits;

// Lines split at every newline character (a CR LF pair gives an empty line
// between the two).
std::vector<std::string_view> skillLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. The result holds at least one
  // line: empty text gives one empty line, and "a\n" gives "a" and "".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find_first_of("\n\r\v\f", start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A regular SKILL.md of at most 1 MiB of UTF-8: a FIFO of that name in a
// cloned project is never opened, so it cannot stall a listing.
std::optional<std::string> readSkillText(const fs::path& file) {
  return DefinitionText::readTextFile(file, SkillRegistry::maxSkillFileBytes);
}

// The path with links resolved, a dangling link included (to where it
// points), as far as the path exists.
fs::path resolvedSkillPath(fs::path path) {
  std::error_code ec;
  path = fs::absolute(path, ec).lexically_normal();
  // Only a link in the last component is followed here, because weakly_canonical would keep a
  // dangling link's own name instead of its target. The cap of 40 ends a cycle of links.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    auto target = fs::read_symlink(path, ec);
    if (ec) break;
    // A relative target counts from the folder holding the link: /s/a pointing to ../b becomes /b.
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// True when `folder`, links resolved, lies strictly inside `root`.
bool liesInsideSkillsFolder(const fs::path& folder, const fs::path& root) {
  auto rootText = resolvedSkillPath(root).string();
  // The closing slash keeps /x/skills-old from passing as part of /x/skills, and makes the root
  // itself fail the test.
  if (!rootText.ends_with("/")) rootText += "/";
  return resolvedSkillPath(folder).string().starts_with(rootText);
}

const SkillRegistryError& outsideSkillsFolderError() {
  static const SkillRegistryError error(3, "Refused to delete path outside Orvane skills folder.");
  return error;
}

}  // namespace

// Takes a single line, the first that is neither blank nor starts with "#", and cuts it to 160
// characters.
std::optional<std::string> SkillRegistry::firstParagraph(std::string_view text) {
  for (auto line : skillLines(text)) {
    auto trimmed = TU::trimmed(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    return std::string(TextPieces::leadingCharacters(trimmed, 160));
  }
  return std::nullopt;
}

// Drops the header between two "---" lines and joins the rest with "\n": "---\nname:
// a\n---\nHi\nyou" gives "Hi\nyou". Without an opening line at the very top, or without a closing
// one, the text comes back unchanged.
std::string SkillRegistry::skillBody(std::string_view text) {
  const auto lines = skillLines(text);
  if (lines.empty() || trimmedSpacesAndTabs(lines[0]) != "---") return std::string(text);
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (trimmedSpacesAndTabs(lines[i]) == "---") {
      std::string body;
      for (std::size_t k = i + 1; k < lines.size(); ++k) {
        if (k > i + 1) body += '\n';
        body += lines[k];
      }
      return body;
    }
  return std::string(text);
}

SkillFileHeader SkillRegistry::parseSkillFile(std::string_view text, std::string_view fallbackName) {
  // The folder name stands in until a non-empty "name" value replaces it.
  SkillFileHeader header{std::string(fallbackName), {}, {}};
  const auto lines = skillLines(text);
  if (lines.empty() || trimmedSpacesAndTabs(lines[0]) != "---") {
    header.description = firstParagraph(text).value_or("Skill");
    return header;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = trimmedSpacesAndTabs(lines[i]);
    if (line == "---") break;
    // The first colon splits the line, so a value may hold colons itself: "description: Use: now"
    // gives "Use: now".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = TU::lowercased(trimmedSpacesAndTabs(line.substr(0, colon)));
    auto value = trimmedSpacesAndTabs(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key == "name") {
      if (!value.empty()) header.name = std::string(value);
    } else if (key == "description") {
      header.description = std::string(value);
    } else if (key == "allowed-tools") {
      // A repeated "allowed-tools" line replaces the earlier list instead of adding to it. Empty
      // pieces are dropped, so "glob, , search" gives two tools.
      header.allowedTools.clear();
      std::size_t start = 0;
      while (start <= value.size()) {
        const auto end = std::min(value.find(',', start), value.size());
        auto piece = trimmedSpacesAndTabs(value.substr(start, end - start));
        if (!piece.empty()) header.allowedTools.emplace_back(piece);
        start = end + 1;
      }
    }
  }
  if (header.description.empty()) header.description = firstParagraph(skillBody(text)).value_or("Skill");
  return header;
}

// A root that is missing or cannot be opened gives no skills instead of an error, since most users
// will lack some of these folders.
std::vector<AgentSkill> SkillRegistry::scanSkills(const fs::path& root, AgentSkill::Source source) {
  std::vector<AgentSkill> skills;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return skills;
  for (const auto& entry : entries) {
    const auto folderName = entry.path().filename().string();
    if (folderName.starts_with(".")) continue;
    std::error_code kindError;
    if (!entry.is_directory(kindError) || kindError) continue;
    const auto skillFile = entry.path() / "SKILL.md";
    if (!fs::exists(skillFile, kindError)) continue;
    auto text = readSkillText(skillFile);
    if (!text) continue;
    auto header = parseSkillFile(*text, folderName);
    std::vector<std::string> supporting;
    std::error_code listError;
    for (const auto& item : fs::directory_iterator(entry.path(), listError)) {
      auto name = item.path().filename().string();
      if (name != "SKILL.md" && !name.starts_with(".")) supporting.push_back(std::move(name));
    }
    // Failing to open the folder for this second listing costs only the supporting files; the
    // skill itself is still reported.
    if (listError) supporting.clear();
    // Directory iteration has no defined order, so sorting keeps the output the same from call to
    // call.
    std::sort(supporting.begin(), supporting.end());
    skills.push_back({std::move(header.name), std::move(header.description), std::move(header.allowedTools), source,
                      entry.path(), skillFile, std::move(supporting)});
  }
  return skills;
}

std::vector<AgentSkill> SkillRegistry::allSkills() const {
  using S = AgentSkill::Source;
  // The order of these entries is the precedence: when two enabled roots hold the same name, the
  // earlier entry wins.
  std::vector<std::pair<S, fs::path>> roots;
  const auto& c = configuration;
  if (c.projectRoot) roots.emplace_back(S::projectAgents, *c.projectRoot / ".agents" / "skills");
  roots.emplace_back(S::orvaneGlobal, c.orvaneSkillsURL);
  roots.emplace_back(S::claudeGlobal, c.homeURL / ".claude" / "skills");
  roots.emplace_back(S::codexGlobal, c.homeURL / ".codex" / "skills");
  if (c.projectRoot) roots.emplace_back(S::projectClaude, *c.projectRoot / ".claude" / "skills");
  if (c.bundledSkillsURL) roots.emplace_back(S::bundled, *c.bundledSkillsURL);

  std::vector<AgentSkill> kept;
  std::set<std::string> taken;
  for (const auto& [source, folder] : roots)
    for (auto& skill : scanSkills(folder, source)) {
      // The source test comes first so that a skill from a switched-off source never enters
      // `taken`. It is kept even as a duplicate, and cannot hide an enabled skill of the same name
      // further down. Names are compared with case here, so "Review" and "review" both stay.
      if (c.enabledSources.contains(source) && !taken.insert(skill.name).second) continue;
      kept.push_back(std::move(skill));
    }
  // Stability matters: names differing only in case stay in precedence order, and readSkill takes
  // the first of them.
  std::stable_sort(kept.begin(), kept.end(), [](const AgentSkill& a, const AgentSkill& b) {
    return TU::lowercased(a.name) < TU::lowercased(b.name);
  });
  return kept;
}

// Filtering happens after duplicates are settled, so switching off a name does not bring up a
// same-named skill from a lower root. Disabled names must match in case.
std::vector<AgentSkill> SkillRegistry::skills() const {
  auto all = allSkills();
  std::erase_if(all, [this](const AgentSkill& skill) {
    return !configuration.enabledSources.contains(skill.source) ||
           configuration.disabledSkillNames.contains(skill.name);
  });
  return all;
}

std::optional<std::string> SkillRegistry::readSkill(std::string_view name) const {
  const auto wanted = TU::lowercased(name);
  for (const auto& skill : skills()) {
    if (TU::lowercased(skill.name) != wanted) continue;
    // The file is read again for its body, as AgentSkill is built without it. If that read now
    // fails, the answer is nothing; no later match is tried.
    auto text = readSkillText(skill.skillFileURL);
    if (!text) return std::nullopt;
    std::string out = "# Skill: " + skill.name + "\nSource: " + std::string(OrvaneCore::rawValue(skill.source)) +
                      "\nFolder: " + skill.directoryURL.string() + "\n\n" + std::string(TU::trimmed(skillBody(*text)));
    if (!skill.supportingFiles.empty()) {
      out += "\n\nSupporting files:";
      for (const auto& file : skill.supportingFiles) out += "\n- " + file;
    }
    return out;
  }
  return std::nullopt;
}

// Wraps the set in a predicate for the overload below, trimming spaces and tabs from each tool
// name before the lookup.
std::optional<std::string> SkillRegistry::readSkill(std::string_view name, const std::set<std::string>& lacking) const {
  return readSkill(name, [&](std::string_view tool) {
    return lacking.contains(std::string(DefinitionText::trimSpacesAndTabs(tool)));
  });
}

std::optional<std::string> SkillRegistry::readSkill(
    std::string_view name, const std::function<bool(std::string_view)>& isToolUnavailable) const {
  auto text = readSkill(name);
  if (!text) return text;
  const auto wanted = TU::lowercased(name);
  const auto all = skills();
  auto skill =
      std::find_if(all.begin(), all.end(), [&](const AgentSkill& s) { return TU::lowercased(s.name) == wanted; });
  // This second scan may no longer find the skill if the folders changed after the text was read;
  // the text is then returned without a note.
  if (skill == all.end()) return text;
  std::vector<std::string> missing;
  for (const auto& tool : skill->allowedTools)
    if (isToolUnavailable(tool)) missing.push_back(tool);
  if (missing.empty()) return text;
  *text += "\n\nNote: this skill uses " + DefinitionText::join(missing, ", ") +
           ", which this session does not have. Do the parts you can, and tell the user what would need turning on "
           "(for example the agent's \"Run commands\" ability) instead of trying those steps.";
  return text;
}

// Makes a folder name. Each character is judged by its first code point and, if kept, copied whole
// with its combining marks. "My Skill!" becomes "my-skill-" and then "my-skill"; runs inside are
// not merged, so "a / b" gives "a---b". A name such as ".." turns into dashes only and gives
// nothing.
std::optional<std::string> SkillRegistry::sanitizedSkillName(std::string_view name) {
  std::string out;
  const auto lowered = TU::lowercased(name);
  for (auto character : TU::characters(lowered)) {
    const char32_t c = TU::firstCodePoint(character);
    if (c == '-' || c == '_' || TU::isLetter(c) || TU::isNumeric(c))
      out += character;
    else
      out += '-';
  }
  const auto start = out.find_first_not_of('-');
  if (start == std::string::npos) return std::nullopt;
  out = out.substr(start, out.find_last_not_of('-') - start + 1);
  return out;
}

// Different names can share a folder: "My Skill" and "my-skill" both lead to my-skill/SKILL.md.
fs::path SkillRegistry::save(std::string_view name, std::string_view content) const {
  auto folderName = sanitizedSkillName(name);
  if (!folderName) throw SkillRegistryError(1, "Invalid skill name.");
  const auto& root = configuration.orvaneSkillsURL;
  const auto folder = root / *folderName;
  fs::create_directories(root);
  // A folder of that name that is a link leading elsewhere is not written
  // through.
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing and is checked
  // before create_directories could act on it.
  if (fs::exists(fs::symlink_status(folder, ec)) && !liesInsideSkillsFolder(folder, root))
    throw outsideSkillsFolderError();
  fs::create_directories(folder);
  // Tested again on the folder as it now exists, before anything is written into it.
  if (!liesInsideSkillsFolder(folder, root)) throw outsideSkillsFolderError();
  const auto file = folder / "SKILL.md";
  sys::writeFileAtomically(file, content);
  return file;
}

void SkillRegistry::deleteSkill(const AgentSkill& skill) const {
  if (skill.source != AgentSkill::Source::orvaneGlobal)
    throw SkillRegistryError(2, "Only skills in Orvane's own folder can be deleted from Settings.");
  // The test is strict, so a skill whose folder is the root itself is refused; otherwise
  // remove_all would erase every saved skill. remove_all deletes links it meets without touching
  // their targets.
  if (!liesInsideSkillsFolder(skill.directoryURL, configuration.orvaneSkillsURL)) throw outsideSkillsFolderError();
  fs::remove_all(skill.directoryURL);
}

std::optional<fs::path> SkillRegistry::Configuration::defaultBundledSkillsURL() {
  auto folder = shippedResource("Skills");
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

SkillRegistry::Listing SkillRegistry::promptListing(const std::function<bool(std::string_view)>& isUnavailable) const {
  std::vector<AgentSkill> kept;
  for (auto& skill : skills()) {
    // One available tool is enough to list a skill, and a skill that names no tools is listed
    // regardless.
    bool usable =
        skill.allowedTools.empty() || std::any_of(skill.allowedTools.begin(), skill.allowedTools.end(),
                                                  [&](const std::string& tool) { return !isUnavailable(tool); });
    if (usable) kept.push_back(std::move(skill));
  }
  if (kept.empty()) return {};
  const std::string header = "Available skills (call read_skill(name) to load full instructions):";
  Listing listing;
  listing.text = header;
  std::size_t count = TU::characters(header).size();
  for (const auto& skill : kept) {
    std::string line = "- " + skill.name + ": " + skill.description;
    std::size_t length = TU::characters(line).size();
    // The 1 stands for the newline before the line. With `count` at 5900, a line of 99 characters
    // reaches 6000 and fits, while one of 100 stops the listing. Later, shorter skills are not
    // tried, and the closing line is not counted. Its total covers all usable skills, including
    // those already listed.
    if (count + length + 1 > listingCharacterBudget) {
      listing.text +=
          "\n\u2026 more skills available; call list_skills() to see all " + std::to_string(kept.size()) + " skills.";
      listing.wasTruncated = true;
      break;
    }
    listing.text += "\n" + line;
    count += length + 1;
  }
  // Estimates four characters to a token, rounded up: 9 characters give 3.
  listing.estimatedTokens =
      std::max<std::int64_t>(1, static_cast<std::int64_t>((TU::characters(listing.text).size() + 3) / 4));
  return listing;
}

}  // namespace AgentKit
