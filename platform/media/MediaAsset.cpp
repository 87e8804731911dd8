/*
 * Turns a local media file into upright RGBA pictures at asked times or into interleaved float
 * audio, with FFmpeg doing the decoding. Each public call opens the file anew, picks the first
 * stream of the wanted type and keeps no decoder state for the next call. For pictures,
 * StreamDecoder pulls frames, pickFrames matches them to the sorted times, RGBAConverter converts
 * the chosen ones, and the track's rotation is applied last. Audio takes the same pull loop and
 * passes through a resampler. The configured limits are checked on what the headers claim and
 * again on what is decoded, and failures surface as exceptions.
 */
#include <media/MediaAsset.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

namespace media {

namespace {

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Returned rather than thrown, so that each call site shows its own throw; the same holds for
// tooLarge below.
MediaError unreadable(const std::filesystem::path& url, const std::string& why) {
  return {MediaError::Kind::unreadable, "Cannot read media file " + url.string() + ": " + why};
}

MediaError tooLarge(const std::filesystem::path& url, const std::string& why) {
  return {MediaError::Kind::tooLarge, "Media file " + url.string() + " refused: " + why};
}

// FFmpeg's close and free functions take the address of a pointer and null it. The deleter passes
// the address of its own parameter, which is enough because unique_ptr is letting go of the
// pointer anyway.
struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecCloser {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
// Owns a layout that may hold heap memory (a custom channel map), released on every way out,
// exceptions included. Copying is disabled because two copies would free the same map.
struct ChannelLayout {
  AVChannelLayout layout{};
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};
struct SwrFree {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Allocates the frame structure without any picture or sample buffers; the decoder attaches those
// when it fills the frame.
FramePtr newFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

// Opens a local file only: the name goes through the "file" protocol and no
// other protocol may be reached from inside the file (a playlist naming a
// network address, say).
std::unique_ptr<AVFormatContext, FormatCloser> openInput(const std::filesystem::path& url, const Limits& limits) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const std::string name = "file:" + url.string();
  // On failure avformat_open_input frees the context itself, so ownership is taken after the
  // status check. The dictionary is freed before that check, since it may still hold entries on
  // either outcome.
  const int status = avformat_open_input(&raw, name.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (status < 0) throw unreadable(url, averror(status));
  std::unique_ptr<AVFormatContext, FormatCloser> context(raw);
  if (const int found = avformat_find_stream_info(raw, nullptr); found < 0) throw unreadable(url, averror(found));
  // The container's duration is in units of AV_TIME_BASE, a millionth of a second: 7,200,000,000
  // means 7200 s. A missing or non-positive duration passes here, so this bounds the claim and not
  // the real length.
  if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0 &&
      static_cast<double>(raw->duration) / AV_TIME_BASE > limits.maxDurationSeconds)
    throw tooLarge(url, "it claims to last longer than " + std::to_string(limits.maxDurationSeconds) + " s");
  return context;
}

// The lowest index of a stream of this type, or -1 when there is none. Later streams of the same
// type are ignored.
int firstStream(AVFormatContext* context, AVMediaType type) {
  for (unsigned i = 0; i < context->nb_streams; ++i)
    if (context->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
  return -1;
}

// Builds an opened decoder for one stream. The stream's parameters are copied in first, then the
// settings below are made, and all of that has to come before avcodec_open2, which reads them.
std::unique_ptr<AVCodecContext, CodecCloser> openDecoder(const std::filesystem::path& url, AVStream* stream,
                                                         const Limits& limits) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw unreadable(url, "no decoder for its codec");
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  if (const int status = avcodec_parameters_to_context(decoder.get(), stream->codecpar); status < 0)
    throw unreadable(url, averror(status));
  // Tells the decoder which unit the packet timestamps are in; the container's unit differs from
  // file to file.
  decoder->pkt_timebase = stream->time_base;
  // One thread: decoding runs on the caller's thread, beside the model's own
  // work.
  decoder->thread_count = 1;
  // The decoder itself refuses a frame over the cap before allocating it,
  // should a later frame claim a larger size than the header did.
  decoder->max_pixels = limits.maxPixels;
  if (const int status = avcodec_open2(decoder.get(), codec, nullptr); status < 0)
    throw unreadable(url, averror(status));
  return decoder;
}

// Dividing the cap avoids multiplying two sizes that come from the file. With a cap of 100 and a
// width of 30, 100 / 30 gives 3, so height 3 (90 pixels) passes and height 4 (120) is refused. The
// first test also keeps the divisor from being zero.
void checkPixels(const std::filesystem::path& url, std::int64_t width, std::int64_t height, const Limits& limits) {
  if (width <= 0 || height <= 0) throw unreadable(url, "video frames without a size");
  if (height > limits.maxPixels / width)
    throw tooLarge(url, "its frames of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels are more than " + std::to_string(limits.maxPixels) + " pixels");
}

// Decoded frames of one stream, pulled one at a time. Damaged packets and
// frames are skipped, as players do; the caller decides whether anything
// usable came out.
class StreamDecoder {
 public:
  // The format and decoder are borrowed and must outlive this object; the packet is its own and is
  // reused for each read.
  StreamDecoder(AVFormatContext* format, AVCodecContext* decoder, int streamIndex)
      : format_(format), decoder_(decoder), streamIndex_(streamIndex), packet_(av_packet_alloc()) {
    if (!packet_) throw std::bad_alloc();
  }

  // The next frame into `frame` (unreferenced first); false at the end.
  bool next(AVFrame* frame) {
    av_frame_unref(frame);
    while (true) {
      // Asks for a frame before feeding a packet, because one packet can yield several frames and
      // a decoder may hold some back. Once it answers EAGAIN it has room for input, so the send
      // further down is not turned away for a full queue.
      const int status = avcodec_receive_frame(decoder_, frame);
      if (status >= 0) return true;
      if (status == AVERROR_EOF) return false;
      if (status != AVERROR(EAGAIN)) continue;  // a damaged frame
      // A decoder that wants more input after the end was signalled has nothing left to give.
      if (draining_) return false;
      const int read = av_read_frame(format_, packet_.get());
      if (read < 0) {
        // The end, or a read error that ends the stream like it.
        avcodec_send_packet(decoder_, nullptr);
        // The null packet puts the decoder into draining mode. The loop goes on so that frames it
        // held back, for reordering say, still come out before the end is reported.
        draining_ = true;
        continue;
      }
      // Packets of other streams are dropped here. A send error other than lack of memory counts
      // as a damaged packet and decoding goes on with the next one.
      if (packet_->stream_index == streamIndex_ && avcodec_send_packet(decoder_, packet_.get()) == AVERROR(ENOMEM)) {
        av_packet_unref(packet_.get());
        throw std::bad_alloc();
      }
      // av_read_frame hands over a reference with each packet, so it is released before the next
      // read, whether or not the packet was sent.
      av_packet_unref(packet_.get());
    }
  }

  // Moves to the last key frame at or before `timestamp`; false when the
  // file cannot seek there, and then nothing has changed.
  bool seek(std::int64_t timestamp) {
    if (av_seek_frame(format_, streamIndex_, timestamp, AVSEEK_FLAG_BACKWARD) < 0) return false;
    // Discards frames and references from the old position. Flushing also takes the decoder out of
    // draining mode, which is why draining_ is cleared with it.
    avcodec_flush_buffers(decoder_);
    draining_ = false;
    return true;
  }

 private:
  AVFormatContext* format_;
  AVCodecContext* decoder_;
  int streamIndex_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  // Set once the null packet was sent; from then on the file is not read again until a seek.
  bool draining_ = false;
};

// The clockwise turn, in quarter turns, that puts a track's frames upright.
int quarterTurns(AVStream* stream) {
  // The matrix belongs to the stream and is not freed here. A track without one, or with one that
  // has no valid angle, is shown as stored.
  const auto* matrix =
      reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  const double angle = av_display_rotation_get(matrix);
  if (std::isnan(angle)) return 0;
  // The matrix turns counter-clockwise by `angle`; showing the frame upright
  // needs the opposite turn.
  const long turns = std::lround(-angle / 90.0);
  // Brings negative turns into 0 to 3. An angle of 90 gives -1, then (-1 + 4) % 4 = 3 clockwise
  // quarter turns; an angle of -90 gives 1.
  return static_cast<int>(((turns % 4) + 4) % 4);
}

// Applies one quarter turn at a time, swapping width and height each time. In a frame 3 wide and 2
// high, the pixel (0, 0) moves to (1, 0) of a frame 2 wide and 3 high. Rows are taken to be packed
// without padding, as RGBAConverter writes them. Zero turns hand the frame back untouched.
Frame rotated(Frame frame, int turns) {
  for (int t = 0; t < turns; ++t) {
    Frame out{frame.height, frame.width, std::vector<std::uint8_t>(frame.rgba.size())};
    // Clockwise: the source pixel (x, y) goes to (height - 1 - y, x).
    for (std::int64_t y = 0; y < frame.height; ++y)
      for (std::int64_t x = 0; x < frame.width; ++x) {
        const std::int64_t from = (y * frame.width + x) * 4;
        const std::int64_t to = (x * out.width + (frame.height - 1 - y)) * 4;
        std::copy_n(frame.rgba.begin() + from, 4, out.rgba.begin() + to);
      }
    frame = std::move(out);
  }
  return frame;
}

// Picks the matrix for turning YUV into RGB. Unspecified and unlisted colour spaces fall back to
// BT.601.
int swsColorspace(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// Converts frames to RGBA at their own size and keeps the swscale context between calls, so that a
// run of like frames sets it up once.
class RGBAConverter {
 public:
  Frame convert(const std::filesystem::path& url, const AVFrame* source) {
    auto format = static_cast<AVPixelFormat>(source->format);
    bool fullRange = source->color_range == AVCOL_RANGE_JPEG;
    // The JPEG forms of YUV differ only by their full range, which is set
    // below; swscale wants the plain forms.
    switch (format) {
      case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ440P: format = AV_PIX_FMT_YUV440P, fullRange = true; break;
      case AV_PIX_FMT_YUVJ411P: format = AV_PIX_FMT_YUV411P, fullRange = true; break;
      default: break;
    }
    // Returns the same context while size and formats match; otherwise it frees the old one and
    // makes another. The result must therefore replace context_, even when it is null.
    context_ = sws_getCachedContext(context_, source->width, source->height, format, source->width, source->height,
                                    AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!context_) throw unreadable(url, "frames in a pixel format that cannot be converted");
    const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
    if (description && !(description->flags & AV_PIX_FMT_FLAG_RGB)) {
      // Set for each frame, because the cached context is matched on size and format and would not
      // notice a change of matrix or range. RGB sources have no YUV matrix and skip this. The
      // output is full range, with brightness 0 and contrast and saturation at 1.0 in 16.16 fixed
      // point.
      sws_setColorspaceDetails(context_, sws_getCoefficients(swsColorspace(source->colorspace)), fullRange ? 1 : 0,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    Frame out{source->width, source->height,
              std::vector<std::uint8_t>(static_cast<std::size_t>(source->width) * source->height * 4)};
    std::uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
    // Four bytes a pixel and no padding at the end of a row, matching the size of the vector
    // above.
    int strides[4] = {static_cast<int>(source->width * 4), 0, 0, 0};
    const int rows = sws_scale(context_, source->data, source->linesize, 0, source->height, planes, strides);
    if (rows != source->height) throw unreadable(url, "a frame could not be converted");
    return out;
  }
  ~RGBAConverter() { sws_freeContext(context_); }

 private:
  SwsContext* context_ = nullptr;
};

Time inTimescale(std::int64_t value, AVRational base) {
  // A base of the form 1/n is kept exactly. Any other is rescaled: one tick of 1001/30000 s
  // becomes 3003 ticks of 1/90000 s.
  if (base.num == 1 && base.den > 0) return {value, base.den};
  // Express other bases in a common fine timescale.
  constexpr std::int32_t scale = 90000;
  return {av_rescale_q(value, base, AVRational{1, scale}), scale};
}

}  // namespace

// Prefers the video track's own duration, then the container's, which openInput has already held
// to the limit. Zero stands for a length that neither of them states.
Time Asset::duration() const {
  auto format = openInput(url_, limits_);
  const int index = firstStream(format.get(), AVMEDIA_TYPE_VIDEO);
  if (index >= 0) {
    AVStream* stream = format->streams[index];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      if (av_q2d(stream->time_base) * static_cast<double>(stream->duration) > limits_.maxDurationSeconds)
        throw tooLarge(
            url_, "its video track claims to last longer than " + std::to_string(limits_.maxDurationSeconds) + " s");
      return inTimescale(stream->duration, stream->time_base);
    }
  }
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
    return {format->duration, static_cast<std::int32_t>(AV_TIME_BASE)};
  return {0, static_cast<std::int32_t>(AV_TIME_BASE)};
}

// Empty when there is no video track. Otherwise it tells whether the linked FFmpeg has a decoder
// for the codec; none is opened and no frame is tried.
std::optional<bool> Asset::firstVideoTrackDecodable() const {
  auto format = openInput(url_, limits_);
  const int index = firstStream(format.get(), AVMEDIA_TYPE_VIDEO);
  if (index < 0) return std::nullopt;
  return avcodec_find_decoder(format->streams[index]->codecpar->codec_id) != nullptr;
}

// The track's stated end is not applied here, so a time past it gets the last frame that could be
// decoded.
std::vector<Frame> Asset::frames(const std::vector<Time>& times) const {
  auto picked = pickFrames(times, false);
  std::vector<Frame> out;
  out.reserve(picked.size());
  for (auto& frame : picked) out.push_back(std::move(frame->frame));
  return out;
}

// Results line up with the asked times; an entry is empty when its time lies at or past the
// track's stated end, or when no frame could be decoded for it.
std::vector<std::optional<TimedFrame>> Asset::timedFrames(const std::vector<Time>& times) const {
  return pickFrames(times, true);
}

// Serves both public frame calls. The times are visited in ascending order so that one forward
// pass can answer them, while each result is stored at the position its time was asked in.
std::vector<std::optional<TimedFrame>> Asset::pickFrames(const std::vector<Time>& times, bool endsAtDuration) const {
  if (static_cast<std::int64_t>(times.size()) > limits_.maxFrames)
    throw MediaError(MediaError::Kind::tooLarge, "Media file " + url_.string() + ": " + std::to_string(times.size()) +
                                                     " frames asked, at most " + std::to_string(limits_.maxFrames) +
                                                     " allowed");
  for (const Time& time : times)
    if (time.timescale <= 0)
      throw MediaError(MediaError::Kind::invalidRequest, "A frame time needs a positive timescale");
  auto format = openInput(url_, limits_);
  const int index = firstStream(format.get(), AVMEDIA_TYPE_VIDEO);
  if (index < 0) throw MediaError(MediaError::Kind::noVideoTrack, "No video track in file: " + url_.string());
  AVStream* stream = format->streams[index];
  checkPixels(url_, stream->codecpar->width, stream->codecpar->height, limits_);
  auto decoder = openDecoder(url_, stream, limits_);
  // Comes after the file, track and decoder were checked, so an empty request still reports an
  // unreadable file or a missing track.
  if (times.empty()) return {};

  // Targets in the stream's time base, visited in time order; a time of
  // zero is the first frame's presentation time.
  const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  // With a time base of 1/90000 and a start of 3000, the time 1/30 s becomes 3000 + 3000 = 6000.
  // Rounding matters for coarse bases: 0.1 s at 1/24 is 2.4 ticks and becomes 2.
  std::vector<std::int64_t> targets;
  for (const Time& time : times)
    // Rounded down: a frame shown after the asked time is never the one
    // shown at it.
    targets.push_back(start +
                      av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, stream->time_base, AV_ROUND_DOWN));
  std::vector<std::size_t> order(times.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return targets[a] < targets[b]; });

  // Decoding runs forward from the start; a time more than two seconds
  // past what has been decoded is reached by jumping to the key frame
  // before it, so a few frames of a long clip cost little.
  const std::int64_t seekGap = av_rescale_q(2 * AV_TIME_BASE, AV_TIME_BASE_Q, stream->time_base);
  StreamDecoder reader(format.get(), decoder.get(), index);
  RGBAConverter converter;
  // previous is the latest frame at or before the current target; pending is one frame of
  // look-ahead, needed to know that previous is still the one showing.
  FramePtr previous = newFrame(), pending = newFrame();
  bool havePrevious = false, havePending = false, ended = false;
  std::int64_t previousTimestamp = 0, pendingTimestamp = 0, lastTimestamp = AV_NOPTS_VALUE;
  // The RGBA form of previous, made when first needed, so that several times falling on one frame
  // convert it once.
  std::optional<Frame> previousConverted;

  auto readPending = [&] {
    if (!reader.next(pending.get())) {
      ended = true;
      return;
    }
    // Repeated for each decoded frame, since its size may differ from the one in the header.
    checkPixels(url_, pending->width, pending->height, limits_);
    std::int64_t timestamp = pending->best_effort_timestamp;
    // Frames without a time follow the one before them.
    if (timestamp == AV_NOPTS_VALUE) timestamp = lastTimestamp == AV_NOPTS_VALUE ? start : lastTimestamp + 1;
    lastTimestamp = pendingTimestamp = timestamp;
    havePending = true;
  };
  // Run after a successful jump: the held frames and the converted picture belong to the old
  // position and would be taken for neighbours of the new one.
  auto forget = [&] {
    av_frame_unref(previous.get());
    av_frame_unref(pending.get());
    havePrevious = havePending = false;
    previousConverted.reset();
    lastTimestamp = AV_NOPTS_VALUE;
  };

  // With a known track length, a time at or after its end shows no frame.
  const std::int64_t end = endsAtDuration && stream->duration != AV_NOPTS_VALUE && stream->duration > 0
                               ? start + stream->duration
                               : std::numeric_limits<std::int64_t>::max();
  auto timed = [&](Frame frame, std::int64_t timestamp) {
    // Reports the frame's own time, not the asked one, counted from the start of the track.
    return TimedFrame{std::move(frame), inTimescale(timestamp - start, stream->time_base)};
  };

  std::vector<std::optional<TimedFrame>> picked(times.size());
  for (std::size_t asked : order) {
    const std::int64_t target = targets[asked];
    // Leaves the entry empty. The targets are sorted, so the ones after it end up here too.
    if (target >= end) continue;
    // How far decoding has come: the look-ahead frame if there is one, else the last one shown,
    // else the start of the track.
    const std::int64_t reached = havePending ? pendingTimestamp : havePrevious ? previousTimestamp : start;
    // No jump after the end was reached, because the last frame already answers the remaining,
    // later targets. If the seek fails, decoding simply runs forward to the target.
    if (!ended && target - reached > seekGap && reader.seek(target)) forget();
    // The frame shown at the target is the last one not after it.
    while (true) {
      if (!havePending) {
        if (ended) break;
        readPending();
        if (!havePending) break;
      }
      // With frames at 0, 10 and 20 and a target of 15, 0 and then 10 move into previous, and 20
      // stops the loop. It stays in pending for the next target.
      if (pendingTimestamp > target) break;
      // Exchanges the pointers, so no picture is copied; the frame displaced from previous is then
      // released and its structure reused for the next read.
      std::swap(previous, pending);
      av_frame_unref(pending.get());
      previousTimestamp = pendingTimestamp;
      havePrevious = true;
      havePending = false;
      previousConverted.reset();
    }
    if (havePrevious) {
      // The cached picture is copied into the result below, since the next time may need it again.
      if (!previousConverted) previousConverted = converter.convert(url_, previous.get());
      picked[asked] = timed(*previousConverted, previousTimestamp);
    } else if (havePending) {
      // A time before the first frame: the first frame.
      picked[asked] = timed(converter.convert(url_, pending.get()), pendingTimestamp);
    } else if (!endsAtDuration) {
      throw unreadable(url_, "no video frame could be decoded");
    }
  }

  // Done after picking, so frames that were decoded but not chosen are not turned.
  const int turns = quarterTurns(stream);
  for (auto& frame : picked)
    if (frame) frame->frame = rotated(std::move(frame->frame), turns);
  return picked;
}

// Returns the whole first audio track as interleaved floats at the asked rate and channel count:
// for two channels, left and right alternate.
std::vector<float> Asset::audioSamples(double sampleRate, std::int64_t channels) const {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The rate
  // is whole and within int range afterwards, which the conversion further down relies on.
  if (!(sampleRate >= 1.0 && sampleRate <= 768000.0) || sampleRate != std::floor(sampleRate))
    throw MediaError(
        MediaError::Kind::invalidRequest,
        "Audio can be decoded at a whole sample rate from 1 to 768000 Hz, not " + std::to_string(sampleRate));
  if (channels < 1 || channels > 64)
    throw MediaError(MediaError::Kind::invalidRequest,
                     "Audio can be decoded to 1 to 64 channels, not " + std::to_string(channels));
  auto format = openInput(url_, limits_);
  const int index = firstStream(format.get(), AVMEDIA_TYPE_AUDIO);
  if (index < 0) throw MediaError(MediaError::Kind::noAudioTrack, "No audio track in file: " + url_.string());
  AVStream* stream = format->streams[index];
  auto decoder = openDecoder(url_, stream, limits_);
  if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0)
    throw unreadable(url_, "its audio track has no sample rate or channels");

  ChannelLayout outLayout;
  av_channel_layout_default(&outLayout.layout, static_cast<int>(channels));
  std::unique_ptr<SwrContext, SwrFree> resampler;
  AVSampleFormat inFormat = AV_SAMPLE_FMT_NONE;
  int inRate = 0;
  ChannelLayout in;
  AVChannelLayout& inLayout = in.layout;
  std::vector<float> samples;
  std::vector<float> buffer;

  // Converts one frame's samples and adds them to the result. A null input with count 0 draws out
  // what the resampler has buffered instead. The counts are per channel, so they are multiplied by
  // the channel count for the vectors, and the return value is per channel too.
  auto append = [&](const std::uint8_t** input, int count) {
    const int room = swr_get_out_samples(resampler.get(), count);
    if (room < 0) throw unreadable(url_, averror(room));
    // Checked on the room asked for, which is at least what comes out, so
    // a hostile frame cannot make the buffer itself huge.
    if (static_cast<std::int64_t>(samples.size()) + std::int64_t{room} * channels > limits_.maxAudioSamples)
      throw tooLarge(url_, "its audio is more than " + std::to_string(limits_.maxAudioSamples) + " samples");
    buffer.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels));
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());
    const int made = swr_convert(resampler.get(), &out, room, input, count);
    if (made < 0) throw unreadable(url_, averror(made));
    samples.insert(samples.end(), buffer.begin(), buffer.begin() + std::int64_t{made} * channels);
    return made;
  };

  StreamDecoder reader(format.get(), decoder.get(), index);
  FramePtr decoded = newFrame();
  while (reader.next(decoded.get())) {
    AVFrame* frame = decoded.get();
    const auto frameFormat = static_cast<AVSampleFormat>(frame->format);
    // The first frame always gets here, as there is no resampler yet. Setup follows the decoded
    // frames and not the header, because the resampler must match the data it is given.
    if (!resampler || frameFormat != inFormat || frame->sample_rate != inRate ||
        av_channel_layout_compare(&frame->ch_layout, &inLayout) != 0) {
      // A change of format mid-track: finish what the old resampler holds.
      if (resampler) append(nullptr, 0);
      av_channel_layout_uninit(&inLayout);
      if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0) throw std::bad_alloc();
      if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // The count is read before the layout is cleared, which resets it. A layout without
        // speaker positions then gets the library's default for that count, such as stereo for 2.
        const int count = inLayout.nb_channels;
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_default(&inLayout, count);
      }
      inFormat = frameFormat;
      inRate = frame->sample_rate;
      SwrContext* raw = nullptr;
      const int outRate = static_cast<int>(sampleRate);
      if (inRate <= 0 || swr_alloc_set_opts2(&raw, &outLayout.layout, AV_SAMPLE_FMT_FLT, outRate, &inLayout, inFormat,
                                             inRate, 0, nullptr) < 0) {
        swr_free(&raw);
        throw unreadable(url_, "its audio cannot be converted");
      }
      // Ownership is taken before swr_init, so the context is freed if that fails.
      resampler.reset(raw);
      if (const int status = swr_init(raw); status < 0) throw unreadable(url_, averror(status));
    }
    // extended_data holds the plane pointers for any number of channels, whereas the frame's data
    // array has room for just eight planes.
    append(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  }
  if (resampler)
    while (append(nullptr, 0) > 0) {}
  // The resampler is created with the first decoded frame, so having none means that no frame came
  // out.
  if (!resampler) throw unreadable(url_, "no audio could be decoded");
  return samples;
}

}  // namespace media
