/*
 * Derives what a message row shows from plain values and stored records, with no state kept
 * between calls. Message roles and run conditions become an ordered action list, citations become
 * one sources card with a summary line, and attachment references are joined with their records
 * and files. The link helpers share one strict URL parse, so a web source's title and its
 * linkability rest on the same reading of the text.
 */
#include <Orvane/Views/chat/messages/MessageActions.hpp>

#include <set>

#include <QUrl>

#include <OrvaneCore/text/TextUnits.hpp>

namespace OrvaneViews {

// A role other than user or assistant gets no actions. For the last reply with canContinue set,
// outside code mode and with nothing running, the order is copy, regenerate, resume, fork; a user
// message gives copy, edit, fork.
std::vector<MessageAction> messageActions(const MessageActionInputs& in, bool forBar) {
  using Kind = MessageAction::Kind;
  const bool user = in.role == EngineKit::ChatRole::user;
  const bool reply = in.role == EngineKit::ChatRole::assistant;
  std::vector<MessageAction> out;
  if (!user && !reply) return out;
  // Regenerate, Continue and Edit stay listed but disabled when no run can start, whereas Fork is
  // left out altogether when its conditions fail.
  const bool canRun = in.canStartTurn && !in.hasActiveAgent;
  const bool copied = forBar && in.copied;
  out.push_back({Kind::copy, copied ? "Copied" : "Copy", copied ? "checkmark" : "doc.on.doc", true});
  if (reply && in.isLastReply) {
    out.push_back({Kind::regenerate, "Regenerate", "arrow.clockwise", canRun});
    if (in.canContinue) out.push_back({Kind::resume, "Continue", "arrow.right.to.line", canRun});
  }
  if (user) out.push_back({Kind::edit, "Edit", "pencil", canRun});
  if (!in.codeMode && !in.hasActiveAgent && !in.isGenerating)
    out.push_back({Kind::fork, "Fork from Here", "arrow.triangle.branch", true});
  return out;
}

bool canSendEdit(std::string_view draft, bool canStartTurn) {
  return canStartTurn && !OrvaneCore::TextUnits::trimmed(draft).empty();
}

std::optional<VariantSwitcher> variantSwitcher(const ChatKit::StoredMessage& message, bool canSwitch) {
  // Signed, so that it compares with the signed position without conversion. With a count of 3 and
  // a position of 1, the label is "2 / 3" and both directions are enabled; at position 2 only
  // previous is.
  const auto count = static_cast<std::int64_t>(message.variantCount());
  if (count < 2) return std::nullopt;
  VariantSwitcher s;
  s.current = message.nextVariantIndex();
  s.count = count;
  s.previousEnabled = canSwitch && s.current > 0;
  s.nextEnabled = canSwitch && s.current < count - 1;
  s.position = std::to_string(s.current + 1) + " / " + std::to_string(count);
  s.accessibility = "Reply " + std::to_string(s.current + 1) + " of " + std::to_string(count);
  return s;
}

namespace {

// Strict mode rejects malformed text instead of repairing it, and text without a scheme, such as a
// bare file name, counts as no URL.
std::optional<QUrl> parsedSourceURL(const std::string& source) {
  const QUrl url(QString::fromStdString(source), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace

std::string sourceLinkTitle(const std::string& source) {
  const auto url = parsedSourceURL(source);
  if (!url) return source;
  // The encoded form shows an international host name in its ASCII spelling.
  const std::string host = url->host(QUrl::FullyEncoded).toStdString();
  if (host.empty()) return source;
  return host.starts_with("www.") ? host.substr(4) : host;
}

bool sourceIsLinkable(const std::string& source) {
  const auto url = parsedSourceURL(source);
  // QUrl lowercases the scheme while parsing, so "HTTPS" matches too.
  return url && (url->scheme() == QLatin1String("http") || url->scheme() == QLatin1String("https"));
}

SourcesCard sourcesCard(const std::vector<ChatKit::MessagePart::Citation>& citations) {
  SourcesCard card;
  std::set<std::string> documents;
  std::string firstDocument;
  for (const auto& c : citations) {
    if (c.isWeb()) {
      // Reads the source without a check, so isWeb() must hold only for citations that have one.
      const bool linkable = sourceIsLinkable(*c.source);
      card.web.push_back({linkable ? *c.source : std::string(), sourceLinkTitle(*c.source), *c.source, c.text});
    } else {
      // Taken before the first passage is pushed; the summary names this document when all
      // passages share it.
      if (card.passages.empty()) firstDocument = c.document;
      documents.insert(c.document);
      card.passages.push_back({c.source.value_or(c.document), c.text});
    }
  }
  card.symbol = card.web.empty() ? "text.quote" : "globe";
  std::vector<std::string> parts;
  if (!card.web.empty())
    parts.push_back("Searched the web \u00B7 " +
                    (card.web.size() == 1 ? std::string("1 source") : std::to_string(card.web.size()) + " sources"));
  if (!card.passages.empty()) {
    const auto n = card.passages.size();
    std::string text = "Read " + (n == 1 ? std::string("1 passage") : std::to_string(n) + " passages");
    // Two web results and three passages of one document "Guide" give "Searched the web · 2
    // sources · Read 3 passages of Guide".
    text += documents.size() < 2 ? " of " + firstDocument : " from " + std::to_string(documents.size()) + " documents";
    parts.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) card.summary += (i ? " \u00B7 " : "") + parts[i];
  return card;
}

// Gives one item per reference, in the order of the references, so a missing record still leaves a
// visible item.
std::vector<AttachmentItem> attachmentItems(const std::vector<ChatKit::MessagePart::AttachmentRef>& refs,
                                            const std::map<OrvaneCore::UUID, ChatKit::StoredAttachment>& records,
                                            const std::map<OrvaneCore::UUID, std::filesystem::path>& files) {
  std::vector<AttachmentItem> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    const auto record = records.find(ref.id);
    if (record == records.end()) {
      out.push_back({AttachmentItem::Kind::missing,
                     ref.id.uuidString(),
                     ref.filename,
                     "doc",
                     "This file is no longer available.",
                     {},
                     false});
      continue;
    }
    const auto& a = record->second;
    // A record can exist without a file; the item then keeps its normal kind but has an empty
    // path, so nothing opens.
    const auto file = files.find(ref.id);
    const bool image = a.kind == ChatKit::StoredAttachment::Kind::image;
    out.push_back({image ? AttachmentItem::Kind::thumbnail : AttachmentItem::Kind::chip, ref.id.uuidString(),
                   a.filename, image ? "" : "doc.text", "Preview " + a.filename,
                   file == files.end() ? std::string() : file->second.string(),
                   image || a.mime.starts_with("text/") || a.mime == "application/pdf"});
  }
  return out;
}

}  // namespace OrvaneViews
