#include "auto_annotation/nut_demuxer.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

// Size of the buffer through which libav reads the pipe. A read returns as
// soon as the pipe holds anything, so this bounds a read, not the latency.
constexpr int kReadBufferSize = 64 * 1024;

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof(text)) < 0) return fmt::format("libav error {}", error);
  return text;
}

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    // libav may have replaced the buffer it was given; free the current one.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

struct NutDemuxer::Libav {
  int fd = -1;
  // Bytes read so far and whether the end was reached, to tell an empty
  // stream from a damaged one.
  int64_t bytes_read = 0;
  bool at_end = false;
  // The first failed read (an AVERROR), which libav may report only as
  // invalid data or as the end of the stream.
  int read_error = 0;
  // Declared before `format` so that it is freed after it: the format
  // context reads through it to the end.
  std::unique_ptr<AVIOContext, IoContextDeleter> io;
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
  std::unique_ptr<AVPacket, PacketDeleter> packet;

  // libav's read callback: `opaque` is the Libav.
  static int ReadFd(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<Libav*>(opaque);
    for (;;) {
      const ssize_t got = ::read(self->fd, buffer, static_cast<size_t>(size));
      if (got > 0) {
        self->bytes_read += got;
        return static_cast<int>(got);
      }
      if (got == 0) {
        self->at_end = true;
        return AVERROR_EOF;
      }
      if (errno != EINTR) {
        const int error = AVERROR(errno);
        if (self->read_error == 0) self->read_error = error;
        return error;
      }
    }
  }
};

NutDemuxer::NutDemuxer(int fd) : libav_(std::make_unique<Libav>()) {
  libav_->fd = fd;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferSize));
  if (buffer == nullptr) throw RuntimeError("failed to open NUT stream: out of memory");
  libav_->io.reset(avio_alloc_context(buffer, kReadBufferSize, /*write_flag=*/0, libav_.get(),
                                      &Libav::ReadFd, nullptr, nullptr));
  if (libav_->io == nullptr) {
    av_free(buffer);
    throw RuntimeError("failed to open NUT stream: out of memory");
  }

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) throw RuntimeError("failed to open NUT stream: out of memory");
  format->pb = libav_->io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input() frees the context and nulls `format`.
  const int opened = avformat_open_input(&format, nullptr, av_find_input_format("nut"), nullptr);
  if (opened < 0) {
    if (libav_->bytes_read == 0 && libav_->at_end) {
      throw RuntimeError("failed to open NUT stream: the stream is empty");
    }
    const int error = libav_->read_error != 0 ? libav_->read_error : opened;
    throw RuntimeError("failed to open NUT stream: " + AvErrorText(error));
  }
  libav_->format.reset(format);

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      stream_index_ = static_cast<int>(i);
      time_base_ = {stream->time_base.num, stream->time_base.den};
      break;
    }
  }
  if (stream_index_ < 0) throw RuntimeError("NUT stream has no video stream");

  libav_->packet.reset(av_packet_alloc());
  if (libav_->packet == nullptr) throw RuntimeError("failed to open NUT stream: out of memory");
}

NutDemuxer::~NutDemuxer() = default;

std::optional<NutPacket> NutDemuxer::Next() {
  AVPacket* packet = libav_->packet.get();
  for (;;) {
    // The previous packet's data is no longer needed (and a copy that threw
    // may have left it referenced).
    av_packet_unref(packet);
    const int read = av_read_frame(libav_->format.get(), packet);
    if (read < 0) {
      // A descriptor that failed is no end of the stream.
      const int error = libav_->read_error != 0 ? libav_->read_error : read;
      if (error == AVERROR_EOF) return std::nullopt;
      throw RuntimeError("failed to read NUT packet: " + AvErrorText(error));
    }
    if (packet->stream_index != stream_index_) continue;
    NutPacket result;
    if (packet->size > 0) {
      result.payload.assign(reinterpret_cast<const char*>(packet->data),
                            static_cast<size_t>(packet->size));
    }
    if (packet->pts != AV_NOPTS_VALUE) result.pts = packet->pts;
    result.time_base = time_base_;
    av_packet_unref(packet);
    return result;
  }
}

}  // namespace tessaro_protocol
