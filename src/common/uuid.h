#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_UUID_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_UUID_H_

#include <string>

namespace tessaro_protocol {

// A fresh random (version 4) UUID as 32 lowercase hexadecimal digits.
std::string NewUuidHex();

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_UUID_H_
