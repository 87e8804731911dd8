// The user's stored secrets that every outgoing report must leave out: the
// Hugging Face token, then the key of each web-search source of the chain in
// chain order, enabled or not. Missing, unreadable and non-UTF-8 items are
// skipped silently; neither trimming nor removing duplicates happens here
// (the redactor does both).
#pragma once

#include <string>
#include <vector>

#include <DocKit/WebSearchSource.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>

namespace Orvane {

std::vector<std::string> knownSecrets(const OrvaneCore::Keychain& keychain,
                                      const std::vector<DocKit::WebSearchSource>& webSearchChain);

}  // namespace Orvane
