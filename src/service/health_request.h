// What the probe server answers to one request, apart from the connection
// it came on: shared by the server's sessions and by code that has the
// request's bytes in hand (the fuzz target).
#ifndef TESSARO_PROTOCOL_INTERNAL_SERVICE_HEALTH_REQUEST_H_
#define TESSARO_PROTOCOL_INTERNAL_SERVICE_HEALTH_REQUEST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tessaro_protocol/service/health.h"

namespace tessaro_protocol::internal {

// A response: its status and, for the metrics, a body and its type.
struct HealthAnswer {
  int status = 0;
  std::string content_type;  // empty when there is no body
  std::string body;
};

// The answer to a read that ended with `ec` (none when the client closed
// before sending anything, 400, 413 or 431 for a request that could not be
// parsed), or else to the request `request`: 501 for any method but GET,
// else the handler's answer (500 when it throws). Logs the request line or
// the parse error through HealthProbeRequestHandler::LogMessage.
std::optional<HealthAnswer> AnswerRead(
    const boost::beast::error_code& ec,
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    HealthProbeRequestHandler& handler);

// The status the server answers when a client sends `bytes` and then closes
// its side; none when it closes the connection unanswered.
std::optional<int> AnswerRequestBytes(std::string_view bytes, HealthProbeRequestHandler& handler,
                                      size_t header_limit, size_t body_limit);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_SERVICE_HEALTH_REQUEST_H_
