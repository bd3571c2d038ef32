// The text form of a time span used in auto-annotation log lines, the way
// operators are used to reading it: "0:05:00", "0:01:23.500000",
// "1 day, 2:03:04", "3 days, 0:00:00.000001".
//
// Thread-safety: a pure function.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_DURATION_TEXT_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_DURATION_TEXT_H_

#include <chrono>
#include <string>

namespace tessaro_protocol {

// Hours without leading zeros, two-digit minutes and seconds, and six digits
// of microseconds only when there is a fractional second. A span of a day or
// more starts with "N day, " or "N days, ". A negative span counts whole
// days down and the rest up ("-1 day, 23:59:59" for minus one second), so
// that the parts always add up to the span.
std::string DurationText(std::chrono::microseconds duration);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_DURATION_TEXT_H_
