// How the backend decodes the pictures of requests: a picture larger than
// the pixel cap is refused from its header; the others are decoded at about
// the size the model's processor brings them to (a JPEG at a smaller scale,
// any picture then reduced by a whole factor), and within a byte budget the
// requests being prepared at once share, so that large pictures sent
// together are decoded one after another, not all at once.
#pragma once

#include <MLXHelperCore/ChatCompletionRequest.hpp>

#include <LMCommon/input/UserInputMedia.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace MLXHelperEngine {

class PictureBudget {
 public:
  explicit PictureBudget(std::int64_t bytes) : capacity_(bytes) {}
  PictureBudget(const PictureBudget&) = delete;
  PictureBudget& operator=(const PictureBudget&) = delete;

  // Holds `bytes` of the budget until destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class PictureBudget;
    Hold(PictureBudget* budget, std::int64_t bytes) : budget_(budget), bytes_(bytes) {}
    PictureBudget* budget_;
    std::int64_t bytes_;
  };

  // Waits until `bytes` fit beside what others hold; more than the whole
  // budget waits until nothing else is held.
  Hold hold(std::int64_t bytes);

  std::int64_t held() const;

 private:
  void release(std::int64_t bytes);

  const std::int64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t used_ = 0;
};

// What a backend decodes its pictures with; without a target pictures are
// decoded at full size, without a budget nothing is waited for.
struct PictureDecoding {
  // The most pixels the model's processor brings a picture to.
  std::optional<std::int64_t> targetPixels;
  std::shared_ptr<PictureBudget> budget;
};

// The budget of one backend: the decoding of the largest picture the cap
// lets through.
std::int64_t defaultPictureBudgetBytes();

// The request's picture as the runtime takes it. Throws RequestError
// (invalid) for a picture that does not decode or is over the pixel cap.
LMCommon::UserInputImage decodePicture(const MLXHelperCore::RequestImage& image, const PictureDecoding& decoding);

}  // namespace MLXHelperEngine
