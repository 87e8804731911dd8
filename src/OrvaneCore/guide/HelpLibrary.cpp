/*
 * Holds the help texts and shortcut table, and searches them. Both catalogues are built once and
 * handed out by reference, while the visible lists are filtered copies for the current mode. A
 * search starts from the visible topics, splits the query into lower-case words, scores each topic
 * on title, keywords and body, and returns copies of those where every word was found. The
 * slash-command page is generated from the command list, and the shortcut actions count as text of
 * the shortcuts page, so neither has to be repeated by hand in the topics.
 */
#include "OrvaneCore/guide/HelpLibrary.hpp"

#include <algorithm>

#include "OrvaneCore/coding/Hashing.hpp"
#include "OrvaneCore/composer/SlashCommand.hpp"
#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore {

// The keys alone would not be unique: "Esc" is listed under both chat and code. The heading in
// front and the action behind keep such rows apart, as in "General⌘NNew chat". Changing a heading
// or an action therefore changes the id.
std::string HelpShortcut::id() const { return std::string(rawValue(area)) + keys + action; }

namespace HelpLibrary {
namespace {

// Builds the page from allSlashCommands, so a command added there appears here with its trigger
// and summary and becomes searchable without an edit to this text.
HelpTopic slashCommandsTopic() {
  HelpTopic topic{std::string(slashCommandsTopicID), "Slash commands", "command", {}, {}, false};
  topic.paragraphs.push_back(
      "Type / as the first character in the message box to see the commands, then keep typing to narrow the "
      "list.");
  for (SlashCommandKind kind : allSlashCommands()) {
    topic.paragraphs.push_back("- `" + trigger(kind) + "`: " + std::string(summary(kind)));
    // With the raw value as a keyword, a query word found in it scores 2 instead of the 1 that the
    // body would give, unless the title already matches.
    topic.keywords.emplace_back(rawValue(kind));
  }
  topic.paragraphs.push_back("Your own commands and agents are listed in Settings → Skills.");
  // "command" and "slash" already match the title for 4 points, so "skill" is the one that changes
  // a score: without it the word would be found only in the "Skills" of the last paragraph.
  for (const char* word : {"command", "slash", "skill"}) topic.keywords.emplace_back(word);
  return topic;
}

// The order of this list is the order shown for an empty query and the tie-break between equal
// search scores. The ids "shortcuts" and "slash-commands" have to stay equal to the constants in
// the header; search recognises the shortcuts page by its id, and a changed one would silently
// leave the shortcut actions out of the search. The final flag of each topic is isPowerOnly.
std::vector<HelpTopic> makeTopics() {
  return {
      {"start",
       "Getting started",
       "sparkles",
       {"Orvane runs AI models on this computer. Nothing you type is sent to a server, and there is no account.",
        "- Open **Models** in the sidebar. Each model shows whether it will run well on this computer.",
        "- Click a model to download it. Downloads resume if they are interrupted; progress is under "
        "**Downloads**.",
        "- Pick the model in the menu at the top of the window. The green dot means it is loaded and ready.",
        "- Type in the message box and press Return.",
        "Models differ a lot. A small model answers fast and makes more mistakes; a large one is slower and needs "
        "more memory. If a reply is poor, try a larger model before changing settings."},
       {"download", "install", "first", "begin", "model", "load"},
       false},
      {"chat",
       "Chatting",
       "bubble.left.and.bubble.right",
       {"Press Return to send and ⇧Return for a new line. Stop a reply with ⌘. or Esc.",
        "- **Attach files** with the paperclip or by dropping them on the window. Long documents are searched for "
        "the parts that matter to your question.",
        "- **Regenerate** (⌘R) asks for another answer to the same message. **Continue Reply** in the Chat menu "
        "carries on a reply that was cut short.",
        "- **Search** every saved chat with ⌘F.",
        "- **Export** a chat from File → Export Chat as Markdown, JSON, a web page or a PDF. File → Import Chats "
        "reads an export back in.",
        "The line under a reply shows how many tokens it used and how fast it was written."},
       {"send", "attach", "file", "regenerate", "export", "import", "search", "pdf", "stop"},
       false},
      {"private",
       "Private chats",
       "eye.slash",
       {"A private chat (⇧⌘N, or the crossed-out eye next to New Chat) is never written to disk. It is gone when "
        "you close it or quit Orvane, and it is not searched.",
        "To stop saving all chats, turn off **Save chat history** in Settings → General."},
       {"incognito", "history", "delete", "save", "disk"},
       false},
      {"code",
       "Code mode",
       "chevron.left.forwardslash.chevron.right",
       {"In Code mode (⌘2) the model works in one project folder. It can read files there, propose changes and "
        "ask to run commands. It cannot read or write outside that folder.",
        "- **Changes** are shown as a diff first. Nothing is written until you click Apply (⌘Return). Skip (Esc) "
        "tells the model you said no.",
        "- **Commands** wait for you to click Run. They run as you, with your permissions, so read them first.",
        "- **Checkpoints** are saved before the model changes anything. Rewind from the Checkpoints button puts "
        "files and messages back to an earlier point.",
        "- **Plan** makes the model look and plan without changing anything. Turn it off to let it carry the plan "
        "out.",
        "- **Approve All** applies changes and runs commands in this session without asking. Use it only in a "
        "folder you can afford to have changed.",
        "Small models often fail at tasks with many steps. Give one clear instruction at a time, or use a larger "
        "model."},
       {"agent", "coding", "diff", "apply", "run", "command", "shell", "checkpoint", "rewind", "plan", "approve",
        "project", "folder", "session"},
       false},
      slashCommandsTopic(),
      {"shortcuts",
       "Keyboard shortcuts",
       "keyboard",
       {"Every button in the window can also be reached with the keyboard: use Tab to move and Space to press "
        "(your desktop's keyboard settings can change which controls Tab reaches)."},
       {"keys", "hotkey", "keyboard", "shortcut"},
       false},
      {"quick-ask",
       "Quick Ask",
       "bolt",
       {"Quick Ask is a small window for one question, answered by the model on this computer, from any app.",
        "- Turn on the shortcut in Settings → General → Quick Ask and choose the keys there.",
        "- Or select text in another app and choose Services → Ask Orvane.",
        "Orvane has to be running. **Keep Orvane in the system tray** keeps it running after you close its window."},
       {"shortcut", "hotkey", "tray", "menu bar", "services", "anywhere", "global"},
       false},
      {"appearance",
       "Text size and appearance",
       "textformat.size",
       {"Settings → Appearance has everything in one place.",
        "- **Chat text**: replies, your messages and code, 12 to 28 points. Also ⌘+, ⌘− and ⌘0.",
        "- **Window text**: the sidebar, buttons, settings and the terminal, 90% to 150%. Also ⌥⌘+, ⌥⌘− and ⌥⌘0.",
        "- **Appearance**: light, dark, or the same as the computer.",
        "- **Increase contrast** and **Reduce motion**. Orvane also follows the computer's own accessibility settings "
        "for both.",
        "Orvane works with VoiceOver: every control in the main window and in Settings has a spoken name."},
       {"font", "bigger", "larger", "zoom", "dark", "light", "contrast", "motion", "accessibility", "voiceover",
        "size"},
       false},
      {"speed",
       "Speed and memory",
       "gauge.with.dots.needle.67percent",
       {"How fast a model writes depends on its size and on this computer's memory. The Models screen marks each model "
        "as Runs great, Runs OK, Tight or Too big for this computer.",
        "- If the computer runs short of memory, quit other apps or choose a smaller model or a smaller variant of the "
        "same model.",
        "- A long chat fills the model's context. The Context bar in the inspector shows how full it is; "
        "`/compact` summarises earlier turns to make room."},
       {"slow", "fast", "memory", "ram", "context", "tokens", "compact"},
       false},
      {"api",
       "Using Orvane from other apps",
       "terminal",
       {"Orvane can serve the loaded model to other programs on this computer through an OpenAI-compatible API.",
        "- Turn it on in Settings → Developer. The address and port are shown there, and in the bar above the "
        "message box while it is running.",
        "- Create an API key in the same tab if you want clients to need one.",
        "- By default only this computer can connect."},
       {"api", "server", "openai", "port", "key", "developer", "localhost"},
       true},
      {"privacy",
       "Privacy",
       "hand.raised",
       {"Models run on this computer. Your chats, files and prompts are not sent to Orvane or to anyone else.",
        "Orvane uses the network to download models and updates, and for the tools you turn on yourself, such as "
        "web search.",
        "Usage data is off unless you turn it on. Settings → Privacy lists exactly what is and is not collected."},
       {"local", "offline", "data", "telemetry", "network", "cloud", "account"},
       false},
      {"trouble",
       "When something goes wrong",
       "wrench.and.screwdriver",
       {"- **A model will not load**: it may need more memory than is free. Quit other apps or pick a smaller "
        "variant.",
        "- **A download stopped**: open Downloads and resume it. Finished files are checked before they are used.",
        "- **Replies are odd or cut short**: start a new chat, or use Continue Reply in the Chat menu.",
        "- **The Quick Ask shortcut does nothing**: another app may own those keys. Choose different keys in "
        "Settings → General.",
        "Help → Export Diagnostics saves a zip with logs, a hardware summary and settings, with paths and secrets "
        "removed, which you can attach when you report a problem. Nothing is uploaded."},
       {"error", "problem", "fail", "crash", "bug", "diagnostics", "stuck", "broken", "report"},
       false},
  };
}

// Lower-cased, cut at every character that is neither a letter nor a number.
std::vector<std::string> queryWords(std::string_view query) {
  // Lower-casing comes first so that the words can be compared directly with the lower-cased
  // title, keywords and body in search. "API-key?" becomes "api" and "key".
  const std::string lower = TextUnits::lowercased(query);
  std::vector<std::string> words;
  std::string word;
  for (std::string_view character : TextUnits::characters(lower)) {
    // The first code point decides whether the character belongs to a word, but the whole
    // character is appended, so a combining accent stays with its letter.
    const char32_t c = TextUnits::firstCodePoint(character);
    if (TextUnits::isLetter(c) || TextUnits::isNumeric(c)) {
      word += character;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // collected.
      word.clear();
    }
  }
  // A word at the very end has no separator after it to push it. A query such as "/?" leaves the
  // list empty.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The space keeps the end of one part from fusing with the start of the next. Without it, a query
// word could match letters that straddle two paragraphs.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

}  // namespace

const std::vector<HelpTopic>& topics() {
  // The local static is initialised by the first call, and the language makes concurrent first
  // calls wait for it. The reference returned stays valid until the program shuts down.
  static const std::vector<HelpTopic> list = makeTopics();
  return list;
}

// The action texts are also search text for the shortcuts page, but the keys are not: "regenerate"
// finds the row for ⌘R, while its key symbols are not looked at. The same keys may appear in more
// than one area, as "Esc" does. U+2212 is the minus sign, not the hyphen, which matters to code
// that compares these strings.
const std::vector<HelpShortcut>& shortcuts() {
  using A = HelpShortcut::Area;
  static const std::vector<HelpShortcut> list{
      {"⌘N", "New chat", A::general, false},
      {"⇧⌘N", "New private chat", A::general, false},
      {"⌥⌘N", "New coding session", A::general, false},
      {"⌘1", "Chat mode", A::general, false},
      {"⌘2", "Code mode", A::general, false},
      {"⌘F", "Search chats or sessions", A::general, false},
      {"⌘,", "Settings", A::general, false},
      {"⌘?", "This help", A::general, false},
      {"⌥⌘I", "Show or hide the inspector", A::general, false},
      {"⌘O", "Open a model file", A::general, true},
      {"⌘+", "Bigger chat text", A::general, false},
      {"⌘\u2212", "Smaller chat text", A::general, false},
      {"⌘0", "Standard chat text", A::general, false},
      {"⌥⌘+", "Bigger window text", A::general, false},
      {"⌥⌘\u2212", "Smaller window text", A::general, false},
      {"⌥⌘0", "Standard window text", A::general, false},
      {"Return", "Send", A::chat, false},
      {"⇧Return", "New line", A::chat, false},
      {"⌘.", "Stop the reply", A::chat, false},
      {"Esc", "Stop the reply (when no approval is waiting)", A::chat, false},
      {"⌘R", "Regenerate the last reply", A::chat, false},
      {"⇧⌘C", "Copy the last reply", A::chat, false},
      {"⇧⌘E", "Export the chat as Markdown", A::chat, false},
      {"/", "Slash commands, typed first in the message box", A::chat, false},
      {"⌘Return", "Apply, Run or Allow what the model asks for", A::code, false},
      {"Esc", "Skip it and tell the model you said no", A::code, false},
      {"⌘P", "Quick Open a project file", A::workspace, false},
      {"⌘\\", "Split right", A::workspace, false},
      {"⇧⌘\\", "Split down", A::workspace, false},
      {"⇧⌘W", "Close tab", A::workspace, false},
      {"⌃`", "New terminal", A::workspace, true},
  };
  return list;
}

// This list is written out by hand, so a new area has to be added here as well as to the enum and
// its RawValues table.
std::array<HelpShortcut::Area, 4> allAreas() {
  using A = HelpShortcut::Area;
  return {A::general, A::chat, A::code, A::workspace};
}

// Returns copies in catalogue order, leaving the shared list untouched. Power mode only ever adds
// topics; it hides none.
std::vector<HelpTopic> visibleTopics(bool powerMode) {
  std::vector<HelpTopic> visible;
  for (const auto& topic : topics())
    if (powerMode || !topic.isPowerOnly) visible.push_back(topic);
  return visible;
}

std::vector<HelpShortcut> visibleShortcuts(bool powerMode) {
  std::vector<HelpShortcut> visible;
  for (const auto& shortcut : shortcuts())
    if (powerMode || !shortcut.isPowerOnly) visible.push_back(shortcut);
  return visible;
}

// Words match as substrings, so "short" finds "shortcuts". Every word has to be found somewhere in
// the topic, though not all in the same place, and the words may come in any order.
std::vector<HelpTopic> search(std::string_view query, bool powerMode) {
  std::vector<HelpTopic> visible = visibleTopics(powerMode);
  const std::vector<std::string> words = queryWords(query);
  // Without this return, a query of nothing but punctuation would still give every topic, but only
  // after pointless scoring, since no word could fail to match.
  if (words.empty()) return visible;

  struct Match {
    int score;
    // An index into visible, not into topics(). Outside power mode the "api" page is absent, so
    // the pages after it sit one place lower than in the catalogue.
    std::size_t position;
  };
  std::vector<Match> matches;
  for (std::size_t position = 0; position < visible.size(); ++position) {
    const HelpTopic& topic = visible[position];
    const std::string title = TextUnits::lowercased(topic.title);
    std::vector<std::string> keywords;
    // Keywords are lower-cased here too, because those taken from slash commands come from another
    // table and the comparison below is case-sensitive.
    for (const auto& keyword : topic.keywords) keywords.push_back(TextUnits::lowercased(keyword));
    std::string body = joined(topic.paragraphs);
    if (topic.id == shortcutsTopicID) {
      // The shortcut table is part of this page; only rows shown in this mode count.
      std::vector<std::string> actions;
      for (const auto& shortcut : visibleShortcuts(powerMode)) actions.push_back(shortcut.action);
      // The leading space separates the last paragraph from the first action, for the same reason
      // as in joined.
      body += ' ' + joined(actions);
    }
    body = TextUnits::lowercased(body);

    // For "quick ask", the Quick Ask page scores 4 + 4 = 8 from its title. The shortcuts page
    // scores 1 + 1 = 2 through the actions "Quick Open a project file" and "what the model asks
    // for", and the trouble page also gets 2 from its body.
    int score = 0;
    bool matchesAll = true;
    for (const auto& word : words) {
      // Each word earns points from the best place only. On the "start" page "model" is both a
      // keyword and in the body, yet it adds 2, not 3.
      if (title.find(word) != std::string::npos) {
        score += 4;
      } else if (std::any_of(keywords.begin(), keywords.end(),
                             [&](const std::string& k) { return k.find(word) != std::string::npos; })) {
        score += 2;
      } else if (body.find(word) != std::string::npos) {
        score += 1;
      } else {
        // One missing word rules the topic out, whatever the others scored. The partial score is
        // then never read.
        matchesAll = false;
        break;
      }
    }
    if (matchesAll) matches.push_back({score, position});
  }
  // Matches were added in catalogue order, and the stable sort keeps that order among equal
  // scores. In the "quick ask" example the shortcuts page therefore stays ahead of the trouble
  // page. A plain std::sort would not promise this.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });

  std::vector<HelpTopic> result;
  for (const auto& match : matches) result.push_back(visible[match.position]);
  return result;
}

}  // namespace HelpLibrary
}  // namespace OrvaneCore

// Covers the same six fields that the defaulted equality compares, so equal topics have equal
// hashes. A field added to the struct should be added here too, or topics differing only in it
// will collide.
std::size_t std::hash<OrvaneCore::HelpTopic>::operator()(const OrvaneCore::HelpTopic& t) const {
  return OrvaneCore::hashFields(t.id, t.title, t.symbol, t.paragraphs, t.keywords, t.isPowerOnly);
}

std::size_t std::hash<OrvaneCore::HelpShortcut>::operator()(const OrvaneCore::HelpShortcut& s) const {
  // The area goes in as its heading text, so the hash changes with the heading, not with the
  // enum's numeric value.
  return OrvaneCore::hashFields(s.keys, s.action, std::string_view(OrvaneCore::rawValue(s.area)), s.isPowerOnly);
}
