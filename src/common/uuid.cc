#include "common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace tessaro_protocol {

std::string NewUuidHex() {
  // Request ids need uniqueness, not secrecy: a per-thread generator seeded
  // once from the system's entropy costs no system call per id, which
  // matters on the per-item path.
  thread_local boost::uuids::random_generator_mt19937 generator;
  const boost::uuids::uuid id = generator();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[id.data[i] >> 4];
    out[2 * i + 1] = kHex[id.data[i] & 0xf];
  }
  return out;
}

}  // namespace tessaro_protocol
