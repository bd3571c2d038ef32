// Decides, frame by frame, whether an auto-annotation task keeps up with its
// video: a livestream drops frames at random to shed load, skips frames (passes
// them on without data) when processing lags too far behind the stream's own
// clock, and gives up when it lags further still. A fixed-size video is never
// paced: every frame is processed.
//
// The lag ("delay") is the monotonic-clock time elapsed since a reference
// packet minus the media time elapsed since it, plus the delay at that
// reference. The first packet considered becomes the reference with a delay
// of zero; the reference moves to the current packet whenever more than
// `sync_interval` of clock time has passed since it, carrying its delay
// along, so that the measure stays continuous: a packet's delay is always the
// clock time since the first considered packet minus the media time since
// it. A stream that arrives faster than real time has a negative delay.
//
//   FramePacer pacer(is_livestream, settings.frame_delay_sync_interval,
//                    settings.frame_delay_skip, settings.frame_delay_stop);
//   FramePacer::Decision d = pacer.Decide(clock->MonotonicNow(),
//                                         FrameTimeFromPts(*packet.pts, packet.time_base),
//                                         chance);
//
// The pacer only decides; logging, skipping and stopping are up to the caller.
// All times are kept at microsecond resolution (inputs are rounded to the
// nearest microsecond, ties to even), so comparisons with the thresholds are
// exact to the microsecond.
//
// Thread-safety: none; one thread (the task's frame-reading thread) uses a
// pacer, and the random source is only called on that thread.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_PACER_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_PACER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "auto_annotation/nut_demuxer.h"
#include "common/clock.h"

namespace tessaro_protocol {

class FramePacer {
 public:
  // Returns a uniformly distributed number in [0, 1) on every call.
  using RandomSource = std::function<double()>;

  enum class Action {
    kDrop,     // leave the frame out altogether
    kProcess,  // pass the frame on for prediction
    kSkip,     // pass the frame on without its data
    kStop,     // stop the task; read no further frames
  };

  struct Decision {
    Action action = Action::kProcess;
    // How far processing is behind real time at this frame; zero for a
    // fixed-size video and for kDrop (a dropped frame is not measured).
    std::chrono::microseconds delay{0};

    bool operator==(const Decision&) const = default;
  };

  // A Mersenne Twister seeded from std::random_device, with 53 random bits
  // per number.
  static RandomSource DefaultRandomSource();

  // Frames are skipped when the delay is above `skip_delay` and the task is
  // stopped when it is above `stop_delay` (both strictly). `random` is
  // consulted only for a livestream with a positive drop chance.
  FramePacer(bool is_livestream, Duration sync_interval, Duration skip_delay, Duration stop_delay,
             RandomSource random = DefaultRandomSource());

  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  // Decides about one packet: `packet_time` is the monotonic-clock reading
  // when the packet was taken, `frame_time` its presentation time in the
  // video's timeline and `frame_drop_chance` the current probability of
  // dropping it (0.0 for a fixed-size video). A dropped packet leaves the
  // pacing state as it was. After kStop the caller reads no further packets.
  Decision Decide(Duration packet_time, Duration frame_time, double frame_drop_chance);

 private:
  using Micros = std::chrono::microseconds;

  const bool is_livestream_;
  // Rounded down to whole microseconds: for a delay that is a whole number
  // of microseconds, "above the floor" is the same as "above the value".
  const Micros sync_interval_;
  const Micros skip_delay_;
  const Micros stop_delay_;
  RandomSource random_;

  // The reference packet; none until the first packet is considered.
  std::optional<Micros> sync_packet_time_;
  Micros sync_frame_time_{0};
  Micros sync_delay_{0};
  Micros delay_{0};
};

// The presentation time `pts` × `time_base` seconds, rounded to the nearest
// microsecond (ties to even) with exact integer arithmetic. Throws
// RuntimeError when the time base is not positive or the time does not fit
// in a Duration (about ±292 years).
Duration FrameTimeFromPts(int64_t pts, TimeBase time_base);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_PACER_H_
