#include "tessaro_protocol/uuid.h"

#include <uuid/uuid.h>

namespace tessaro_protocol {

std::string NewUuidHex() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0xf];
  }
  return out;
}

}  // namespace tessaro_protocol
