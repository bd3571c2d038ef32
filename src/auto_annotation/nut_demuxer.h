// Splits the NUT stream that ffmpeg writes to a pipe ("-f nut -codec mjpeg
// pipe:1") into its packets, with libavformat reading straight from the
// descriptor: no temporary file, no decoding. Each packet of an MJPEG
// stream is one complete JPEG image.
//
// The format is NUT, not guessed from the data: the writer is always told
// "-f nut", and a guess could take damaged input for some other format.
//
// An empty stream (the writer failed before writing anything), one that is
// not NUT, and a header with no frame after it (libav reports invalid data)
// fail when the demuxer is constructed: the video could not be read. A
// stream that ends after its last packet ends cleanly: Next() returns none.
// The constructor blocks until the header and the start of the first frame
// have arrived.
//
// Ownership: the demuxer owns every libav object it creates and frees them
// on every path; it does not own the descriptor, which must be blocking and
// stay open until the demuxer is destroyed.
//
// Thread-safety: none; one thread uses a demuxer at a time. Next() blocks
// while the writer has written nothing new.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_NUT_DEMUXER_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_NUT_DEMUXER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaro_protocol {

// A time base: a tick lasts num/den seconds.
struct TimeBase {
  int num = 0;
  int den = 1;
};

// One packet of the video stream.
struct NutPacket {
  // The packet's bytes: for MJPEG, one JPEG image (FF D8 ... FF D9). May be
  // empty; such a packet carries no frame.
  std::string payload;
  // Presentation time in `time_base` ticks; none if the stream has none.
  std::optional<int64_t> pts;
  // The video stream's time base (NUT's are fine-grained, like 1/81920).
  TimeBase time_base;
};

class NutDemuxer {
 public:
  // Reads the stream header from `fd` and picks the first video stream.
  // Throws RuntimeError "failed to open NUT stream: <reason>": "the stream
  // is empty" when `fd` is at end of stream before any byte, the failed
  // read's text (like "Is a directory") when reading `fd` fails, else
  // libav's description of the error (like "Invalid data found when
  // processing input"). Throws RuntimeError "NUT stream has no video
  // stream" when there is none.
  explicit NutDemuxer(int fd);
  ~NutDemuxer();

  NutDemuxer(const NutDemuxer&) = delete;
  NutDemuxer& operator=(const NutDemuxer&) = delete;

  // The next packet of the video stream (packets of other streams are
  // skipped), or none at end of stream. Throws RuntimeError "failed to read
  // NUT packet: <reason>" when the stream cannot be read on, also when
  // reading `fd` fails (which is no end of stream).
  std::optional<NutPacket> Next();

  TimeBase time_base() const { return time_base_; }
  // Index of the video stream in the container.
  int stream_index() const { return stream_index_; }

 private:
  struct Libav;  // the libav objects, kept out of this header

  std::unique_ptr<Libav> libav_;
  TimeBase time_base_;
  int stream_index_ = -1;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_NUT_DEMUXER_H_
