/*
 * Keeps the waiting messages in a map from thread to texts and converts it to and from JSON on
 * disk. Both setTexts and decode pass their texts through cleaned, which is what upholds the rules
 * stated for the map. load reads through sys::readStoreFile with decode as the parser, and save
 * writes what encoded returns. The map is public, so encoded and save skip empty lists themselves.
 */
#include <AgentKit/queue/AgentQueueFile.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>
#include <sys/FileUtil.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace AgentKit {

using OrvaneCore::UUID;

// Order and duplicates are kept, and white space inside a text is left alone: " a b " becomes "a
// b".
std::vector<std::string> AgentQueueFile::cleaned(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    auto trimmed = OrvaneCore::TextUnits::trimmed(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> AgentQueueFile::merged(const std::vector<std::string>& first,
                                                const std::vector<std::string>& second) {
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  return cleaned(all);
}

std::vector<std::string> AgentQueueFile::texts(const UUID& thread) const {
  auto found = waiting.find(thread);
  return found == waiting.end() ? std::vector<std::string>{} : found->second;
}

// Cleaning comes before the test, so a list of nothing but blank texts also removes the thread.
void AgentQueueFile::setTexts(const std::vector<std::string>& texts, const UUID& thread) {
  auto clean = cleaned(texts);
  if (clean.empty())
    waiting.erase(thread);
  else
    waiting[thread] = std::move(clean);
}

std::set<UUID> AgentQueueFile::threads() const {
  std::set<UUID> out;
  for (const auto& [thread, texts] : waiting) out.insert(thread);
  return out;
}

// Entries for which the predicate returns false are erased. It must hold a callable: unlike in
// save and encoded, an empty function here would throw once there is an entry to test.
void AgentQueueFile::keep(const Keep& where) {
  std::erase_if(waiting, [&](const auto& entry) { return !where(entry.first, entry.second); });
}

AgentQueueFile AgentQueueFile::load(const std::filesystem::path& url, const sys::StoreFileReporting& reporting) {
  try {
    return sys::readStoreFile(
               url, [](const std::string& bytes) { return decode(bytes); }, reporting)
        .value_or(AgentQueueFile{});
  } catch (const std::system_error&) {
    return {};  // unreadable: left where it is
  }
}

AgentQueueFile AgentQueueFile::decode(std::string_view bytes) {
  const auto fail = [] { throw std::runtime_error("not an agent queue file"); };
  AgentQueueFile queue;
  const auto root = jsontext::parseOrDiscarded(bytes);
  if (root.is_discarded() || !root.is_object() || !root.contains("version") || !root.contains("sessions")) fail();
  const auto& sessions = root["sessions"];
  if (!sessions.is_array()) fail();
  // Read whole before anything is kept: one bad session makes the file unreadable.
  std::vector<std::pair<UUID, std::vector<std::string>>> entries;
  for (const auto& session : sessions) {
    if (!session.is_object() || !session.contains("texts") || !session.contains("thread")) fail();
    const auto& thread = session["thread"];
    const auto& texts = session["texts"];
    if (!thread.is_string() || !texts.is_array()) fail();
    auto id = UUID::parse(thread.get<std::string>());
    if (!id) fail();
    std::vector<std::string> list;
    for (const auto& text : texts) {
      if (!text.is_string()) fail();
      list.push_back(text.get<std::string>());
    }
    entries.emplace_back(*id, std::move(list));
  }
  // Merging with what is already stored lets a thread that is listed twice keep both lists: "a" in
  // the first and "b" in the second give "a", "b".
  for (auto& [id, list] : entries) queue.setTexts(merged(queue.texts(id), list), id);
  return queue;
}

std::string AgentQueueFile::encoded(const Keep& keeping) const {
  // Keys of the map are ordered by the bytes of the id, not by its text:
  // the sessions are sorted by the upper-case text here.
  std::map<std::string, const std::vector<std::string>*> byText;
  // The pointers refer to lists inside waiting and avoid copying them; they stay valid because
  // this const method does not change the map.
  for (const auto& [thread, texts] : waiting)
    if (!texts.empty() && (!keeping || keeping(thread, texts))) byText[thread.uuidString()] = &texts;
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& [thread, texts] : byText) sessions.push_back({{"texts", *texts}, {"thread", thread}});
  nlohmann::json root{{"sessions", std::move(sessions)}, {"version", 1}};
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw and nothing would be saved.
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AgentQueueFile::save(const std::filesystem::path& url, const Keep& keeping) const {
  // The same test as in encoded. The two must stay in step, or a file with no sessions could be
  // written instead of removed.
  const bool any = std::any_of(waiting.begin(), waiting.end(), [&](const auto& entry) {
    return !entry.second.empty() && (!keeping || keeping(entry.first, entry.second));
  });
  if (!any) {
    // Removing a file that does not exist is no error, so saving an empty queue twice works.
    std::filesystem::remove(url);
    return;
  }
  if (url.has_parent_path()) std::filesystem::create_directories(url.parent_path());
  sys::writeFileAtomically(url, encoded(keeping));
}

}  // namespace AgentKit
