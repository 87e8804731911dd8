// What the application knows of one Hugging Face repository after opening
// it: identity and revision, gate, tags, licence, library, the hub's
// summaries of its GGUF metadata, configuration and safetensors weights, and
// its files. The identity and the files are read strictly; the descriptive
// side objects leniently (an odd shape only loses that piece).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CatalogKit/HFModelSummary.hpp>

namespace CatalogKit {

struct HFSibling {
  std::string path;  // inside the repository
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // the large-file checksum
  bool operator==(const HFSibling&) const = default;
};

struct HFRepoDetail {
  struct GGUFSummary {
    std::optional<std::uint64_t> total;  // parameters
    std::optional<std::string> architecture;
    std::optional<std::int64_t> contextLength;
    bool operator==(const GGUFSummary&) const = default;
  };
  struct ConfigSummary {
    std::optional<std::string> modelType;
    std::optional<std::int64_t> quantizationBits;
    bool operator==(const ConfigSummary&) const = default;
  };

  std::string id;
  std::optional<std::string> sha{};
  HFGated gated = HFGated::open;
  std::vector<std::string> tags{};
  std::int64_t downloads = 0;
  std::optional<std::string> licence{};
  std::optional<std::string> licenceLink{};
  std::optional<std::string> libraryName{};
  std::optional<GGUFSummary> gguf{};
  std::optional<ConfigSummary> config{};
  std::optional<std::uint64_t> safetensorsParams{};
  std::vector<HFSibling> siblings{};

  // The hub's answer for one repository; throws OrvaneCore::DecodingError.
  static HFRepoDetail fromJSON(const OrvaneCore::JSON& json);

  // From the GGUF summary when it counts more than 0, else from the name.
  std::optional<double> paramsB() const;
  std::optional<double> ggufParamsB() const;
  bool isMLX() const;
  bool isNonChat() const { return HFModelName::isNonChat(id, tags); }

  bool operator==(const HFRepoDetail&) const = default;
};

}  // namespace CatalogKit
