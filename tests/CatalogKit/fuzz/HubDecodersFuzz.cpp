// Feeds arbitrary bytes to the three decoders of the hub's answers (search
// results, a repository's detail, a model configuration) and asks the decoded
// records what the application asks of them: decoding must succeed or throw
// DecodingError, never crash. The first byte picks the decoder.
#include <CatalogKit/HFModelConfig.hpp>
#include <CatalogKit/HFModelSummary.hpp>
#include <CatalogKit/HFRepoDetail.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {
        auto json = OrvaneCore::JSONDecoder::parse(text);
        if (!json.is_array()) break;
        for (const auto& item : json) {
          auto s = CatalogKit::HFModelSummary::fromJSON(item);
          (void)s.licence();
          (void)s.paramsB();
          (void)s.isNonChat();
        }
        break;
      }
      case 1: {
        auto d = CatalogKit::HFRepoDetail::fromJSON(OrvaneCore::JSONDecoder::parse(text));
        (void)d.isNonChat();
        break;
      }
      case 2: (void)CatalogKit::HFModelConfig::decode(text); break;
    }
  } catch (const OrvaneCore::DecodingError&) {}
  return 0;
}
