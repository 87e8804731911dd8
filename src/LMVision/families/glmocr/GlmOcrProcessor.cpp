/*
 * Turns a chat request into token ids and, when pictures came, patch rows with their grids. The
 * chat is rendered and tokenised first; the pictures are then processed in request order, and the
 * grids they yield decide how far each placeholder block is widened, so expansion has to follow
 * picture processing. Requests without pictures return before either step.
 */
#include <LMVision/families/glmocr/GlmOcrProcessor.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/VisionImage.hpp>
#include <LMVision/families/glmocr/GlmOcrMessageGenerator.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>

namespace LMVision {

namespace {

arrays::Array glmTokens(const std::vector<LMCommon::TokenID>& ids, arrays::Shape shape) {
  return arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), std::move(shape));
}

}  // namespace

// The comma expression validates the argument before it is copied, so a bad configuration throws
// before settings() is handed to the picture processor.
GlmOcrProcessor::GlmOcrProcessor(const GlmOcrProcessorConfiguration& configuration,
                                 std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_((configuration.validate(), configuration)),
      tokenizer_(tokenizer),
      pictures_(configuration.settings(), tokenizer) {}

std::optional<std::int64_t> GlmOcrProcessor::picturePixelBudget() const { return configuration_.size.longestEdge; }

std::vector<LMCommon::TokenID> GlmOcrProcessor::expandImageTokens(const std::vector<LMCommon::TokenID>& prompt,
                                                                  const std::vector<LMCommon::THW>& grids) const {
  // Matching is done on token ids, so the block is found however many ids the tokenizer gives the
  // three markers.
  const std::vector<LMCommon::TokenID> pattern = tokenizer_->encode("<|begin_of_image|><|image|><|end_of_image|>");
  std::vector<std::size_t> starts;
  // An empty pattern would match at each position and never advance i. Skipping the scan leaves
  // starts empty, so a request with grids ends in the mismatch error below.
  if (!pattern.empty())
    for (std::size_t i = 0; i + pattern.size() <= prompt.size();) {
      if (std::equal(pattern.begin(), pattern.end(), prompt.begin() + static_cast<std::ptrdiff_t>(i))) {
        starts.push_back(i);
        i += pattern.size();
      } else {
        ++i;
      }
    }
  // Must precede the loop below, which indexes starts by grid number.
  if (starts.size() != grids.size())
    throw VLMError::processing("Number of placeholder tokens (" + std::to_string(starts.size()) +
                               ") does not match number of frames (" + std::to_string(grids.size()) + ")");
  const std::int64_t m = configuration_.mergeSize;
  std::vector<LMCommon::TokenID> out;
  std::size_t from = 0;
  for (std::size_t g = 0; g < grids.size(); ++g) {
    out.insert(out.end(), prompt.begin() + static_cast<std::ptrdiff_t>(from),
               prompt.begin() + static_cast<std::ptrdiff_t>(starts[g]));
    std::string block = "<|begin_of_image|>";
    // Each m × m window of patches becomes one feature: a grid whose product is 24 with m = 2
    // gives 24 / 4 = 6 image tokens.
    for (std::int64_t i = 0, n = grids[g].product() / (m * m); i < n; ++i) block += "<|image|>";
    block += "<|end_of_image|>";
    const std::vector<LMCommon::TokenID> expansion = tokenizer_->encode(block);
    out.insert(out.end(), expansion.begin(), expansion.end());
    // Resumes after the original block, so the text between two blocks is copied unchanged and the
    // block itself is replaced.
    from = starts[g] + pattern.size();
  }
  out.insert(out.end(), prompt.begin() + static_cast<std::ptrdiff_t>(from), prompt.end());
  return out;
}

LMCommon::LMInput GlmOcrProcessor::prepare(const LMCommon::UserInput& input) {
  const LMCommon::UserInput sanitized = input.removingSpecialTokenLabels(*tokenizer_);
  LMCommon::PlainValue messages = LMCommon::PlainValue::array();
  for (auto& message : GlmOcrMessageGenerator().generate(sanitized)) messages.push_back(std::move(message));
  std::optional<LMCommon::PlainValue> tools;
  if (input.tools) {
    tools = LMCommon::PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }
  std::vector<LMCommon::TokenID> ids = tokenizer_->applyChatTemplate(messages, tools, input.additionalContext);

  if (input.images.empty()) {
    const auto n = static_cast<std::int64_t>(ids.size());
    if (input.videos.empty()) return LMCommon::LMInput(glmTokens(ids, {n}));
    return LMCommon::LMInput(glmTokens(ids, {1, n}), arrays::ones({1, n}, arrays::Dtype::Int8));
  }

  // The configuration's bounds, whatever the request asks: only its resize
  // box applies.
  LMCommon::UserInputProcessing processing;
  processing.resize = input.processing.resize;
  processing.minPixels = configuration_.size.shortestEdge;
  processing.maxPixels = configuration_.size.longestEdge;
  std::vector<arrays::Array> pixels;
  std::vector<LMCommon::THW> grids;
  for (const LMCommon::UserInputImage& source : input.images) {
    // One picture per call keeps one grid per picture, in the order in which expandImageTokens
    // pairs grids with blocks.
    auto [rows, grid] = pictures_.processImages({VisionImage::fromUserInput(source)}, processing);
    pixels.push_back(std::move(rows));
    grids.push_back(grid);
  }
  ids = expandImageTokens(ids, grids);
  const auto length = static_cast<std::int64_t>(ids.size());
  LMCommon::LMInput::Text text(glmTokens(ids, {1, length}), arrays::ones({1, length}, arrays::Dtype::Int8));
  // The rows are joined in the same order as the grids, which are what tells where one picture's
  // rows end and the next one's begin.
  return LMCommon::LMInput(std::move(text),
                           LMCommon::LMInput::ProcessedImage{arrays::concatenate(pixels, 0), std::nullopt, grids});
}

}  // namespace LMVision
