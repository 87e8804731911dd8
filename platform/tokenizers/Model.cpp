/*
 * Chooses the model class for a "model" object, by its type name or, without one, by the fields it
 * has.
 */
#include <tokenizers/Model.hpp>

#include <tokenizers/BpeModel.hpp>
#include <tokenizers/Json.hpp>
#include <tokenizers/UnigramModel.hpp>
#include <tokenizers/WordPieceModel.hpp>

namespace tokenizers {

std::unique_ptr<Model> Model::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw TokenizerError(TokenizerError::Kind::Format, "'model' must be an object");
  std::string type = json::str(j, "type");
  // "merges" is tested first because a BPE model may have a continuing_subword_prefix too and
  // would pass for WordPiece. If nothing fits, the type stays empty and the throw at the end
  // reports it.
  if (type.empty()) {
    // Older files leave the type out; the fields tell which model it is.
    if (j.contains("merges"))
      type = "BPE";
    else if (j.contains("vocab") && j["vocab"].is_array())
      type = "Unigram";
    else if (j.contains("continuing_subword_prefix"))
      type = "WordPiece";
  }
  if (type == "BPE") return std::make_unique<BpeModel>(j);
  if (type == "WordPiece") return std::make_unique<WordPieceModel>(j);
  if (type == "Unigram") return std::make_unique<UnigramModel>(j);
  throw TokenizerError(TokenizerError::Kind::Unsupported, "unsupported model type '" + type + "'");
}

}  // namespace tokenizers
