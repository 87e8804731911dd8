// Files handed to the coding agent with a message: each is named in the text
// as an @-reference (a project file by its path, a file from outside as a
// read-only given copy); what cannot be named is told in one notice, and so
// is a picture that a model without sight receives only as its text.
#include <ChatKit/attachments/AttachmentStore.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>

namespace Orvane {

namespace fs = std::filesystem;

void ChatFlow::chooseAgentFiles(std::function<void(std::vector<fs::path>)> done) {
  const auto agent = state_.activeAgent();
  if (!agent || !state_.filePanel) return;
  state_.filePanel->open(OpenPanelRequest::agentMessageFiles(agent->root.url()),
                         [done = std::move(done)](std::vector<fs::path> chosen) {
                           if (!chosen.empty()) done(std::move(chosen));
                         });
}

std::string ChatFlow::expandMessageReferences(const std::vector<fs::path>& files, const std::string& text) {
  std::string out = text;
  if (const auto agent = state_.activeAgent(); agent && !files.empty()) {
    auto [named, refusals] = AgentKit::QueueFiles::adding(files, text, agent->root, &agent->given, true);
    noticeGivenFiles(files, refusals);
    out = std::move(named);
  }
  // Pasted pictures are temporary: what was accepted now lives as a given copy.
  state_.pastedPictures().remove(files);
  return out;
}

void ChatFlow::noticeRefusedFiles(const std::vector<AgentKit::QueueFiles::Refusal>& refusals) {
  if (refusals.empty()) return;
  std::string notice = refusals.front().message();
  if (refusals.size() > 1) notice += " " + std::to_string(refusals.size() - 1) + " more could not be named.";
  state_.agents.agentNotice.set(std::move(notice));
}

void ChatFlow::noticeGivenFiles(const std::vector<fs::path>& files,
                                const std::vector<AgentKit::QueueFiles::Refusal>& refusals) {
  noticeRefusedFiles(refusals);
  if (!state_.loadedChatModel() || chatModelSeesImages() || refusals.size() >= files.size()) return;
  const auto picture = std::find_if(files.begin(), files.end(), [](const fs::path& f) {
    return ChatKit::AttachmentStore::attachmentKind(f) == ChatKit::StoredAttachment::Kind::image;
  });
  if (picture == files.end()) return;
  std::string notice = "This model can't see images, so the agent gets only the text found in \u201c" +
                       picture->filename().string() + "\u201d, not the picture itself.";
  if (!refusals.empty()) notice += " " + *state_.agents.agentNotice();
  state_.agents.agentNotice.set(std::move(notice));
}

}  // namespace Orvane
