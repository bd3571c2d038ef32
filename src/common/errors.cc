/*
 * Builds the library's errors and turns exceptions into text for messages and logs.
 * ExceptionText() and ExceptionTrace() rethrow a stored exception to recover its type, and give an
 * empty string for a null pointer. An Error supplies its own trace, which SplitTraceLines() can
 * cut into lines.
 */
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {

Error::Error(std::string message, std::string trace)
    : message_(std::move(message)), trace_(std::move(trace)) {}

// Every result ends in a newline: a stored trace gains one only if it lacks it, and without a
// stored trace a single "kind: message" line is built.
std::string Error::trace() const {
  if (!trace_.empty()) {
    if (trace_.back() == '\n') return trace_;
    return trace_ + "\n";
  }
  return std::string(kind()) + ": " + message_ + "\n";
}

GrpcError::GrpcError(const grpc::Status& status)
    : GrpcError(status.error_code(), status.error_message()) {}

// The code's name becomes part of the message, so NOT_FOUND with "no task" reads "NOT_FOUND: no
// task"; the code itself is kept separately in code_.
GrpcError::GrpcError(grpc::StatusCode code, std::string message)
    : Error(std::string(GrpcCodeName(code)) + ": " + message), code_(code) {}

const char* GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    // Covers values outside the enumerators, which a cast integer can produce, so the result is
    // never null.
    default:
      return "UNKNOWN";
  }
}

std::string ExceptionText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string ExceptionTrace(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    // The Error handler stands first so that its own trace is used; other standard exceptions get
    // one line with the fixed prefix "Exception: ".
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.trace();
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what() + "\n";
  } catch (...) {
    return "Exception: unknown error\n";
  }
}

// Keeps empty pieces, so joining the result with newlines restores the input: "a\nb\n" gives "a",
// "b" and "", and an empty trace gives one empty string.
std::vector<std::string> SplitTraceLines(const std::string& trace) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(trace.substr(start));
      break;
    }
    lines.push_back(trace.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tessaro_protocol
