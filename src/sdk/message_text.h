#ifndef TESSARO_PROTOCOL_INTERNAL_SDK_MESSAGE_TEXT_H_
#define TESSARO_PROTOCOL_INTERNAL_SDK_MESSAGE_TEXT_H_

#include <string>

#include <google/protobuf/message.h>

namespace tessaro_protocol {

// A message on one line for log lines, with credentials (the
// authorization_value of auto-annotation requests) replaced by "***" and
// bytes fields shown by their size only.
std::string MessageText(const google::protobuf::Message& message);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_SDK_MESSAGE_TEXT_H_
