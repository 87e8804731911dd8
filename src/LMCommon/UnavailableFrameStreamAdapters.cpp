// The Harmony and Onyx stream adapters need their frame readers, which are
// not part of this module yet; until they are, the frame formats are served
// by the standard decoder with their own text parser.
#include <LMCommon/TextToolTokenLoopHandler.hpp>

namespace LMCommon {

std::unique_ptr<TokenStreamDecoder> makeHarmonyStreamAdapter(const HarmonyControlTokens&, FrameStreamAdapterSettings) {
  return nullptr;
}

std::unique_ptr<TokenStreamDecoder> makeOnyxStreamAdapter(const OnyxControlTokens&, FrameStreamAdapterSettings) {
  return nullptr;
}

}  // namespace LMCommon
