/*
 * Admits pictures for decoding by their pixel count and by a shared byte budget. decodePicture
 * reads the header size, refuses a picture over the cap, takes a Hold for the bytes the decoding
 * needs, and only then decodes. The Hold gives its bytes back when it is destroyed, which wakes
 * the threads waiting in hold().
 */
#include <MLXHelperEngine/PictureDecoding.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include <images/ImageDecoding.hpp>

#include <optional>
#include <string>
#include <utility>

namespace MLXHelperEngine {

using MLXHelperCore::RequestError;

PictureBudget::Hold::~Hold() {
  // A moved-from Hold has a null budget_, so the bytes are given back once, by the last owner.
  if (budget_) budget_->release(bytes_);
}

PictureBudget::Hold PictureBudget::hold(std::int64_t bytes) {
  std::unique_lock lock(mutex_);
  // With a capacity of 100 and 60 in use, a request for 50 waits because 110 is over. A request
  // for 150 could never fit, so used_ == 0 lets it run alone instead of waiting forever.
  freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= capacity_; });
  used_ += bytes;
  return Hold(this, bytes);
}

std::int64_t PictureBudget::held() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void PictureBudget::release(std::int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  // All waiters are woken because each waits for a different amount; waking one could pick a
  // thread that still does not fit while another would.
  freed_.notify_all();
}

std::int64_t defaultPictureBudgetBytes() { return images::defaultMaxPixels * 4; }

namespace {

[[noreturn]] void refuseTooLarge(std::int64_t width, std::int64_t height, const std::string& type) {
  throw RequestError::invalid("image_url data is a picture of " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels, more than the " +
                              std::to_string(images::defaultMaxPixels) + " pixels that can be read (" + type + ")");
}

}  // namespace

LMCommon::UserInputImage decodePicture(const MLXHelperCore::RequestImage& image, const PictureDecoding& decoding) {
  const std::string type = image.mediaType.value_or("unknown type");
  const std::int64_t target = decoding.targetPixels.value_or(0);
  try {
    // The size from the header first: nothing is held or decoded for a
    // picture over the cap.
    const images::Size size = images::readSize(image.data);
    // Dividing the cap avoids the overflow that width * height could reach. With a cap of 100 and
    // a height of 30 the quotient is 3, so width 3 passes (90 pixels) and width 4 is refused
    // (120).
    if (size.width > images::defaultMaxPixels / size.height) refuseTooLarge(size.width, size.height, type);
    std::optional<PictureBudget::Hold> held;
    // held is declared outside the if so that it lives through the decoding and the building of
    // the result; it is released on return and when the decoder throws.
    if (decoding.budget) held.emplace(decoding.budget->hold(images::decodingBytes(image.data, target)));
    auto bitmap = images::decodeForArea(image.data, target);
    return LMCommon::UserInputImage::pixels({bitmap.width, bitmap.height, std::move(bitmap.rgba)});
  } catch (const images::DecodeError& error) {
    // A size refusal from the decoder itself gets the same message as the header check; other
    // kinds of DecodeError fall through to the general error below.
    if (error.kind() == images::DecodeError::Kind::tooLarge) refuseTooLarge(error.width(), error.height(), type);
  }
  throw RequestError::invalid("image_url data could not be decoded as an image (" + type + ")");
}

}  // namespace MLXHelperEngine
