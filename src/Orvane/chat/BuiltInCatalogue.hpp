// The copy of the model catalogue that ships beside the program: read and
// decoded on first use, then kept for the rest of the run. A missing file or
// one that does not decode counts as no catalogue.
#pragma once

#include <filesystem>
#include <optional>

#include <CatalogKit/Catalogue.hpp>
#include <StorageKit/LocalModel.hpp>

namespace Orvane {

class BuiltInCatalogue {
 public:
  explicit BuiltInCatalogue(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  // The shipped "catalogue.json" of the running program.
  static std::optional<std::filesystem::path> besideProgram();

  // Main executor only.
  const CatalogKit::Catalogue* get();

 private:
  std::optional<std::filesystem::path> file_;
  bool read_ = false;
  std::optional<CatalogKit::Catalogue> catalogue_;
};

// The catalogue entry of a model on disk: the one its catalogue id names,
// else the one with a variant from its Hugging Face repository listing its
// file name (both compared ignoring case); none without a catalogue.
const CatalogKit::CatalogueModel* catalogueModel(const StorageKit::LocalModel& model,
                                                 const CatalogKit::Catalogue* catalogue);

}  // namespace Orvane
