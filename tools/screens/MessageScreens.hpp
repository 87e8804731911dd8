// The message rows' screens: a reply with versions and sources (its card
// opened), a message with a picture, a document and a file the chat no
// longer has, and the chat's waiting messages with one in edit.
#pragma once

namespace Orvane {
class AppState;
}
namespace OrvaneViews {
class MainWindowModel;
}

namespace MessageScreens {

void replyWithVariantsAndSources(Orvane::AppState& state);
void messageWithAttachments(Orvane::AppState& state);
// A reply with formulas inside its sentences and one on a line of its own.
void replyWithFormulas(Orvane::AppState& state);
// A reply with a long path and long identifiers in backticks.
void replyWithLongInlineCode(Orvane::AppState& state);
void waitingQueue(Orvane::AppState& state);

}  // namespace MessageScreens
