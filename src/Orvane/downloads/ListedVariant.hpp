// What a catalogue download fetches: the shipped variant's files as the hub
// lists them when the person picks the model. The catalogue's sizes are
// estimates (and its MLX file lists a sketch of the repository), so the
// listing's sizes and digests are the ones a download holds the files to.
#pragma once

#include <CatalogKit/CatalogueModel.hpp>
#include <CatalogKit/HFRepoDetail.hpp>

namespace Orvane {

// An MLX variant takes every file of the repository's top folder that a
// model folder needs (configuration, weights, tokenizer, template); a GGUF
// variant keeps its files, each with the listed size and digest. A file the
// listing leaves out keeps its path with nothing to check it against.
CatalogKit::CatalogueVariant listedVariant(CatalogKit::CatalogueVariant shipped,
                                           const CatalogKit::HFRepoDetail& listing);

// When no listing can be had: the shipped paths, with neither size nor
// digest, so that an estimate never fails a download that could succeed.
CatalogKit::CatalogueVariant unlistedVariant(CatalogKit::CatalogueVariant shipped);

}  // namespace Orvane
