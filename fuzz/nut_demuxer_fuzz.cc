// The NUT demuxer on arbitrary bytes, read from a pipe-like descriptor as
// it reads ffmpeg's output: it throws RuntimeError or yields packets, and
// always ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "auto_annotation/nut_demuxer.h"
#include "fuzz_support.h"
#include "tessaro_protocol/common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("nut-fuzz", MFD_CLOEXEC);
  tessaro_protocol::fuzz::Check(fd >= 0, "memfd_create failed");
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    tessaro_protocol::fuzz::Check(n > 0, "write to the memfd failed");
    written += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  try {
    tessaro_protocol::NutDemuxer demuxer(fd);
    // A packet takes at least a byte of input, so the input bounds them.
    for (size_t packets = 0; demuxer.Next(); ++packets) {
      tessaro_protocol::fuzz::Check(packets <= size, "more packets than input bytes");
    }
  } catch (const tessaro_protocol::RuntimeError&) {
  }
  close(fd);
  return 0;
}
