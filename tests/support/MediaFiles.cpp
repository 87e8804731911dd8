/*
 * Encodes generated pictures and samples with libavcodec and muxes the packets with libavformat.
 * writeMediaFile drives the sequence: it sets up a stream and an opened encoder for each track,
 * writes the container header, runs encodeVideo and then encodeAudio for each audio track, and
 * ends with the trailer. Both encoding functions pass their frames to writePackets, which moves
 * finished packets into the container. The header must come after the streams are set up and
 * before the first packet, since it settles the stream time bases that packets are converted to.
 */
#include "MediaFiles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace TestSupport {

namespace {

// FFmpeg reports errors as negative numbers, so zero and positive results pass. The message joins
// `what` with FFmpeg's own text for the code.
void check(int status, const char* what) {
  if (status < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// Owns the encoder only; the stream belongs to the format context. writeMediaFile frees that
// context before its tracks are destroyed, so the destructor must not touch `stream`.
struct EncodedTrack {
  AVStream* stream = nullptr;
  AVCodecContext* encoder = nullptr;
  ~EncodedTrack() { avcodec_free_context(&encoder); }
};

// A null frame tells the encoder that no more input follows, and makes it release the packets it
// still holds. Each track needs that call once, after its last frame.
void writePackets(AVFormatContext* output, EncodedTrack& track, AVFrame* frame) {
  check(avcodec_send_frame(track.encoder, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  while (true) {
    const int status = avcodec_receive_packet(track.encoder, packet);
    // EAGAIN means the encoder wants another frame first, EOF that it is fully drained; neither is
    // a failure.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    check(status, "receive packet");
    // The muxer may have replaced the stream's time base while writing the header, so encoder
    // timestamps cannot be used as they are.
    av_packet_rescale_ts(packet, track.encoder->time_base, track.stream->time_base);
    packet->stream_index = track.stream->index;
    // This call takes over the packet's data and leaves the packet blank, ready for the next
    // receive.
    check(av_interleaved_write_frame(output, packet), "write packet");
  }
  av_packet_free(&packet);
}

AVPixelFormat pixelFormatFor(const std::string& codec) {
  if (codec == "mjpeg") return AV_PIX_FMT_YUVJ420P;
  if (codec == "ffv1") return AV_PIX_FMT_YUV444P;
  return AV_PIX_FMT_YUV420P;
}

void encodeVideo(AVFormatContext* output, EncodedTrack& track, const VideoTrack& plan) {
  AVFrame* frame = av_frame_alloc();
  frame->format = track.encoder->pix_fmt;
  frame->width = plan.width;
  frame->height = plan.height;
  check(av_frame_get_buffer(frame, 0), "frame buffer");
  SwsContext* scaler = sws_getContext(plan.width, plan.height, AV_PIX_FMT_RGBA, plan.width, plan.height,
                                      track.encoder->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(plan.width) * plan.height * 4);
  for (std::size_t i = 0; i < plan.colours.size(); ++i) {
    for (int y = 0; y < plan.height; ++y)
      for (int x = 0; x < plan.width; ++x) {
        // Integer division gives the middle column of an odd width to the right side: at width 5
        // only columns 0 and 1 take `leftHalf`.
        const std::uint32_t colour = plan.leftHalf && x < plan.width / 2 ? *plan.leftHalf : plan.colours[i];
        std::uint8_t* pixel = rgba.data() + (static_cast<std::size_t>(y) * plan.width + x) * 4;
        // The highest byte goes first, so 0x336699ff becomes 33 66 99 ff, the byte order of
        // AV_PIX_FMT_RGBA.
        for (int c = 0; c < 4; ++c) pixel[c] = static_cast<std::uint8_t>(colour >> (24 - 8 * c));
      }
    // The encoder may still hold a reference to the previous picture's buffer; writing into it
    // without this step could change a frame already sent.
    check(av_frame_make_writable(frame), "writable frame");
    const std::uint8_t* planes[1] = {rgba.data()};
    const int strides[1] = {plan.width * 4};
    sws_scale(scaler, planes, strides, 0, plan.height, frame->data, frame->linesize);
    // Counts in the encoder's time base of one frame: at 10 frames a second, frame 3 is shown at
    // 0.3 s.
    frame->pts = static_cast<std::int64_t>(i);
    writePackets(output, track, frame);
  }
  writePackets(output, track, nullptr);
  sws_freeContext(scaler);
  av_frame_free(&frame);
}

void encodeAudio(AVFormatContext* output, EncodedTrack& track, const AudioTrack& plan) {
  constexpr int chunk = 512;
  // Samples per channel, the unit of `at`, `count` and the timestamps. 1000 mono samples make two
  // frames, of 512 and 488.
  const std::size_t total = plan.samples.size() / static_cast<std::size_t>(plan.channels);
  AVFrame* frame = av_frame_alloc();
  for (std::size_t at = 0; at < total; at += chunk) {
    const int count = static_cast<int>(std::min<std::size_t>(chunk, total - at));
    // The unref at the end of each round clears these fields along with the buffer, so they are
    // set anew every time.
    frame->nb_samples = count;
    frame->format = track.encoder->sample_fmt;
    frame->sample_rate = plan.sampleRate;
    check(av_channel_layout_copy(&frame->ch_layout, &track.encoder->ch_layout), "layout");
    check(av_frame_get_buffer(frame, 0), "audio buffer");
    for (int i = 0; i < count * plan.channels; ++i) {
      const float value = plan.samples[at * plan.channels + i];
      // Both sample formats are packed: all channels lie interleaved in data[0]. The 16-bit branch
      // clamps first, as a value beyond 1.0 would not fit the integer; floats are stored
      // unchanged.
      if (track.encoder->sample_fmt == AV_SAMPLE_FMT_S16)
        reinterpret_cast<std::int16_t*>(frame->data[0])[i] =
            static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
      else
        reinterpret_cast<float*>(frame->data[0])[i] = value;
    }
    frame->pts = static_cast<std::int64_t>(at);
    writePackets(output, track, frame);
    av_frame_unref(frame);
  }
  writePackets(output, track, nullptr);
  av_frame_free(&frame);
}

}  // namespace

void writeMediaFile(const std::filesystem::path& path, const std::string& format,
                    const std::optional<VideoTrack>& video, const std::vector<AudioTrack>& audios) {
  AVFormatContext* output = nullptr;
  check(avformat_alloc_output_context2(&output, nullptr, format.c_str(), path.c_str()), "output");
  std::unique_ptr<EncodedTrack> videoTrack;
  std::vector<std::unique_ptr<EncodedTrack>> audioTracks;

  auto open = [&](EncodedTrack& track, const AVCodec* codec) {
    // This flag has to be set before the encoder is opened, and the parameters copied after it,
    // because opening is what produces the codec's global header data.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) track.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(track.encoder, codec, nullptr), "open encoder");
    check(avcodec_parameters_from_context(track.stream->codecpar, track.encoder), "parameters");
    track.stream->time_base = track.encoder->time_base;
  };
  if (video) {
    const AVCodec* codec = avcodec_find_encoder_by_name(video->codec.c_str());
    if (!codec) throw std::runtime_error("no encoder " + video->codec);
    videoTrack = std::make_unique<EncodedTrack>();
    videoTrack->stream = avformat_new_stream(output, nullptr);
    videoTrack->encoder = avcodec_alloc_context3(codec);
    videoTrack->encoder->width = video->width;
    videoTrack->encoder->height = video->height;
    videoTrack->encoder->time_base = AVRational{1, video->framesPerSecond};
    videoTrack->encoder->framerate = AVRational{video->framesPerSecond, 1};
    videoTrack->encoder->pix_fmt = pixelFormatFor(video->codec);
    videoTrack->encoder->gop_size = 3;
    videoTrack->encoder->thread_count = 1;
    if (video->codec != "ffv1") {
      videoTrack->encoder->flags |= AV_CODEC_FLAG_QSCALE;
      // With QSCALE the encoder keeps a fixed quantiser, here 2, instead of aiming at a bit rate.
      // ffv1 is left out because it is lossless.
      videoTrack->encoder->global_quality = FF_QP2LAMBDA * 2;
    }
    open(*videoTrack, codec);
    if (video->rotationDegrees != 0) {
      // The matrix is nine 32-bit integers in memory owned by the stream, and must be in place
      // before the header is written.
      auto* matrix = reinterpret_cast<std::int32_t*>(
          av_stream_new_side_data(videoTrack->stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
      av_display_rotation_set(matrix, video->rotationDegrees);
    }
  }
  for (const AudioTrack& plan : audios) {
    const AVCodec* codec = avcodec_find_encoder_by_name(plan.codec.c_str());
    if (!codec) throw std::runtime_error("no encoder " + plan.codec);
    auto track = std::make_unique<EncodedTrack>();
    track->stream = avformat_new_stream(output, nullptr);
    track->encoder = avcodec_alloc_context3(codec);
    track->encoder->sample_rate = plan.sampleRate;
    track->encoder->sample_fmt = plan.codec == "pcm_s16le" ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
    av_channel_layout_default(&track->encoder->ch_layout, plan.channels);
    track->encoder->time_base = AVRational{1, plan.sampleRate};
    open(*track, codec);
    audioTracks.push_back(std::move(track));
  }
  // Formats marked NOFILE do their own input and output, so `pb` is neither opened nor closed for
  // them.
  if (!(output->oformat->flags & AVFMT_NOFILE)) check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "file");
  check(avformat_write_header(output, nullptr), "header");
  if (video) encodeVideo(output, *videoTrack, *video);
  // audioTracks was filled in the order of `audios`, so one index serves both.
  for (std::size_t i = 0; i < audios.size(); ++i) encodeAudio(output, *audioTracks[i], audios[i]);
  check(av_write_trailer(output), "trailer");
  if (!(output->oformat->flags & AVFMT_NOFILE)) avio_closep(&output->pb);
  avformat_free_context(output);
}

}  // namespace TestSupport
