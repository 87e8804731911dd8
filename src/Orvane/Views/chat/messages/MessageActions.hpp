// What a message row offers and shows beside its text: its actions (which
// exist, which are enabled, their titles and symbols), the reply-variant
// switcher, the sources card of a reply and the attachment items of a user
// message. Plain rules over the stored message; the row model feeds them the
// root state's values and QML draws the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/StoredMessage.hpp>

namespace OrvaneViews {

struct MessageAction {
  enum class Kind { copy, regenerate, resume, edit, fork };
  Kind kind;
  std::string title;
  std::string symbol;
  bool enabled = true;
  bool operator==(const MessageAction&) const = default;
};

struct MessageActionInputs {
  EngineKit::ChatRole role = EngineKit::ChatRole::user;
  bool isLastReply = false;
  bool canContinue = false;  // the last reply has text and no tool calls
  bool canStartTurn = false;
  bool hasActiveAgent = false;
  bool isGenerating = false;  // a reply is being generated
  bool codeMode = false;
  bool copied = false;  // "Copied" shows in the action bar
};

// The present actions in the order every surface lists them; `forBar` gives
// the action bar's titles ("Copied" while copied), else the menu's.
std::vector<MessageAction> messageActions(const MessageActionInputs& in, bool forBar);
// Whether an inline edit may be sent.
bool canSendEdit(std::string_view draft, bool canStartTurn);

struct VariantSwitcher {
  std::int64_t current = 0;  // the shown version's position, from 0
  std::int64_t count = 1;
  bool previousEnabled = false;
  bool nextEnabled = false;
  std::string position;       // "2 / 3"
  std::string accessibility;  // "Reply 2 of 3"
  bool operator==(const VariantSwitcher&) const = default;
};
// None for a reply of one version.
std::optional<VariantSwitcher> variantSwitcher(const ChatKit::StoredMessage& message, bool canSwitch);

struct SourcesCard {
  struct Web {
    std::string link;   // empty: not linkable, the row holds only the text
    std::string title;  // the host without "www.", or the source itself
    std::string tooltip;
    std::string text;
    bool operator==(const Web&) const = default;
  };
  struct Passage {
    std::string title;
    std::string text;
    bool operator==(const Passage&) const = default;
  };
  std::string symbol;  // "globe" with web results, else "text.quote"
  std::string summary;
  std::vector<Web> web;
  std::vector<Passage> passages;
  bool operator==(const SourcesCard&) const = default;
};
SourcesCard sourcesCard(const std::vector<ChatKit::MessagePart::Citation>& citations);
// The text of a web link: the host without a leading "www.", or the source
// unchanged when it has no host or does not parse.
std::string sourceLinkTitle(const std::string& source);
// Links go only to http and https addresses that parse.
bool sourceIsLinkable(const std::string& source);

struct AttachmentItem {
  enum class Kind { thumbnail, chip, missing };
  Kind kind;
  std::string id;
  std::string filename;  // the record's name; the reference's when missing
  std::string symbol;    // "doc.text" or "doc"; empty for a thumbnail
  std::string tooltip;
  std::string path;        // empty: nothing opens
  bool inPreview = false;  // pictures, text and PDF open in the file preview; others with the default application
  bool operator==(const AttachmentItem&) const = default;
};
std::vector<AttachmentItem> attachmentItems(const std::vector<ChatKit::MessagePart::AttachmentRef>& refs,
                                            const std::map<OrvaneCore::UUID, ChatKit::StoredAttachment>& records,
                                            const std::map<OrvaneCore::UUID, std::filesystem::path>& files);

}  // namespace OrvaneViews
