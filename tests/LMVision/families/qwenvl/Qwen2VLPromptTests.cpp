// What the Qwen2-VL and Qwen2.5-VL models read from a prompt besides its
// tokens: the three-stream rotary positions with their deltas, and the
// message maps the chat template renders.
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>
#include <LMVision/families/qwenvl/Qwen2VLRopeIndex.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;
using LMCommon::THW;

namespace {

// ropeIndex takes both ids as arguments, so the rows below mark their placeholders with these
// values. The other tokens, 151652 and 151653 included, take one position each in the expected
// streams.
constexpr std::int64_t ropeImageToken = 151655, ropeVideoToken = 151656;

// positionIds is [3, B, L]. Each cut keeps its axis at length 1, so the flat copy holds just the L
// positions of one stream and one row. Streams 0, 1 and 2 carry time, height and width, as the
// grid expectations below show.
std::vector<std::int32_t> ropeStream(const RopeIndex& index, int stream, std::int64_t row = 0) {
  const Array s = arrays::sliceAxis(arrays::sliceAxis(index.positionIds, 0, stream, stream + 1), 1, row, row + 1);
  return arrays::contiguous(s).toVector<std::int32_t>();
}

// text x3, vision start, image pad x4, vision end, text x2.
Array elevenTokenImageRow() {
  const std::int64_t I = ropeImageToken;
  // The four pads fit a THW(1, 4, 4) grid at merge size 2: 1 x 4 x 4 / (2 x 2) = 4. A different
  // grid or merge size needs a different number of pads.
  return Array(std::vector<std::int64_t>{1, 2, 3, 151652, I, I, I, I, 151653, 4, 5}, {1, 11});
}

// The parts' keys may come in any order.
nlohmann::json keyOrderFree(const LMCommon::PlainValue& value) { return nlohmann::json::parse(value.dump()); }

}  // namespace

TEST(Qwen2VLRopeIndex, TextOnlyAndOneImage) {
  const auto text = ropeIndex(Array(std::vector<std::int64_t>{1, 2, 3, 4, 5}, {1, 5}), std::nullopt, std::nullopt, 2,
                              ropeImageToken, ropeVideoToken, 7);
  EXPECT_EQ(text.positionIds.shape(), (arrays::Shape{3, 1, 5}));
  EXPECT_EQ(text.positionIds.dtype(), arrays::Dtype::Int32);
  // Without media the three streams agree and count up from the start offset 7.
  for (int s = 0; s < 3; ++s) EXPECT_EQ(ropeStream(text, s), (std::vector<std::int32_t>{7, 8, 9, 10, 11}));
  // The delta is the next free position minus the row length, 12 - 5 = 7, so it includes the start
  // offset.
  EXPECT_EQ(text.ropeDeltas.toVector<std::int32_t>(), std::vector<std::int32_t>{7});

  const std::vector<THW> image{THW(1, 4, 4)};
  const auto atZero = ropeIndex(elevenTokenImageRow(), image, std::nullopt, 2, ropeImageToken, ropeVideoToken);
  // Four text tokens take 0 to 3, so the picture starts at 4. Its 2 x 2 merged grid holds time at
  // 4, while height gives 4, 4, 5, 5 and width 4, 5, 4, 5. Text resumes one past the largest
  // position used, at 6.
  EXPECT_EQ(ropeStream(atZero, 0), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 4, 4, 4, 6, 7, 8}));
  EXPECT_EQ(ropeStream(atZero, 1), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 4, 5, 5, 6, 7, 8}));
  EXPECT_EQ(ropeStream(atZero, 2), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8}));
  // Next free position 9 minus 11 tokens: the picture spends 2 positions on 4 tokens.
  EXPECT_EQ(atZero.ropeDeltas.toVector<std::int32_t>(), std::vector<std::int32_t>{-2});

  const auto atTen = ropeIndex(elevenTokenImageRow(), image, std::nullopt, 2, ropeImageToken, ropeVideoToken, 10);
  EXPECT_EQ(ropeStream(atTen, 1), (std::vector<std::int32_t>{10, 11, 12, 13, 14, 14, 15, 15, 16, 17, 18}));
  // 19 - 11 = 8, which is the -2 from above moved by the offset 10.
  EXPECT_EQ(atTen.ropeDeltas.toVector<std::int32_t>(), std::vector<std::int32_t>{8});
}

TEST(Qwen2VLRopeIndex, VideosMixedMediaAndMissingGrids) {
  // THW(2, 4, 4) at merge size 2 gives 2 steps of 2 x 2, hence 8 placeholders. No text precedes
  // them, so the grid begins at position 0.
  std::vector<std::int64_t> videoRow(8, ropeVideoToken);
  videoRow.push_back(9);
  const auto video = ropeIndex(Array(videoRow, {1, 9}), std::nullopt, std::vector<THW>{THW(2, 4, 4)}, 2, ropeImageToken,
                               ropeVideoToken);
  // Time advances once per 2 x 2 step, while height and width restart with each one. The text
  // token follows at 2.
  EXPECT_EQ(ropeStream(video, 0), (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(ropeStream(video, 1), (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0, 1, 1, 2}));
  EXPECT_EQ(ropeStream(video, 2), (std::vector<std::int32_t>{0, 1, 0, 1, 0, 1, 0, 1, 2}));
  EXPECT_EQ(video.ropeDeltas.toVector<std::int32_t>(), std::vector<std::int32_t>{3 - 9});

  // An image (1, 2, 4) then a video (1, 2, 2): each takes its own list's
  // first entry.
  const std::int64_t I = ropeImageToken, V = ropeVideoToken;
  // The image merges to 1 x 2, two tokens that reach width position 2, so text resumes at 3. The
  // video merges to a single token at 4.
  const Array mixed(std::vector<std::int64_t>{5, I, I, 6, V, 7}, {1, 6});
  const auto both = ropeIndex(mixed, std::vector<THW>{THW(1, 2, 4)}, std::vector<THW>{THW(1, 2, 2)}, 2, ropeImageToken,
                              ropeVideoToken);
  EXPECT_EQ(ropeStream(both, 0), (std::vector<std::int32_t>{0, 1, 1, 3, 4, 5}));
  EXPECT_EQ(ropeStream(both, 2), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));

  // The video's list is missing: the walk stops there and the rest of the
  // row counts as text.
  const auto partial =
      ropeIndex(mixed, std::vector<THW>{THW(1, 2, 4)}, std::nullopt, 2, ropeImageToken, ropeVideoToken);
  // These equal the numbers with the list present, because a one-token video takes one position
  // just as text does. The repeated 1 shows that the image before the stop keeps its grid.
  EXPECT_EQ(ropeStream(partial, 0), (std::vector<std::int32_t>{0, 1, 1, 3, 4, 5}));
  const auto noImages =
      ropeIndex(mixed, std::nullopt, std::vector<THW>{THW(1, 2, 2)}, 2, ropeImageToken, ropeVideoToken);
  // The walk stops at the first image, ahead of the video, so the video's grid has no effect and
  // all six tokens count up as text.
  EXPECT_EQ(ropeStream(noImages, 1), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(noImages.ropeDeltas.toVector<std::int32_t>(), std::vector<std::int32_t>{0});
}

TEST(Qwen2VLMessageGenerator, ContentPartsImagesThenVideosThenText) {
  const Qwen2VLMessageGenerator generator;
  const auto image = LMCommon::UserInputImage::array(arrays::zeros({1, 3, 4, 4}));
  const auto user =
      LMCommon::Chat::Message::user("What is this?", {image, image}, {LMCommon::UserInputVideo::url("/tmp/clip.mp4")});
  const LMCommon::PlainValue message = generator.generate(user);
  EXPECT_EQ(message.at("role"), "user");
  // Each attachment becomes a bare type marker. Parsing drops the order of keys but not of array
  // elements, so this still pins the order of the parts.
  EXPECT_EQ(keyOrderFree(message.at("content")), nlohmann::json::parse(R"([{"type": "image"}, {"type": "image"},
      {"type": "video"}, {"type": "text", "text": "What is this?"}])"));

  // Empty text still yields a text part, not an empty content list.
  const auto system = generator.generate(LMCommon::Chat::Message::system(""));
  EXPECT_EQ(keyOrderFree(system.at("content")), nlohmann::json::parse(R"([{"type": "text", "text": ""}])"));

  const auto tool = generator.generate(LMCommon::Chat::Message::toolResult("42", "call-1", "answer"));
  EXPECT_EQ(tool.at("role"), "tool");
  EXPECT_EQ(tool.at("tool_call_id"), "call-1");
  EXPECT_EQ(tool.at("name"), "answer");
  EXPECT_EQ(tool.at("content").size(), 1u);
}
