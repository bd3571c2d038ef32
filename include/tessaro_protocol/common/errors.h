// Error kinds raised by the runner library and its SDK layer.
//
// Every error carries a message and a trace text. Errors raised in C++ get a
// one-line trace ("Kind: message"); errors that cross over from model code in
// another language (for example Python) carry that language's formatted
// traceback instead. The long-poll loop reports the trace to the API one line
// per entry, so trace() always ends with a line break.
//
// Thread-safety: error objects are immutable after construction.
#ifndef TESSARO_PROTOCOL_COMMON_ERRORS_H_
#define TESSARO_PROTOCOL_COMMON_ERRORS_H_

#include <exception>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace tessaro_protocol {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::string trace = {});

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

  // Name of the error kind, as model authors know it ("ValueError", ...).
  virtual const char* kind() const noexcept { return "Exception"; }

  // The formatted trace, ending in "\n".
  std::string trace() const;

 private:
  std::string message_;
  std::string trace_;
};

#define TESSARO_DECLARE_ERROR_KIND(Name, Base)                   \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* kind() const noexcept override { return #Name; } \
  }

// A plain error with no more specific kind (the "generic error").
TESSARO_DECLARE_ERROR_KIND(GenericError, Error);
// An argument or value is invalid.
TESSARO_DECLARE_ERROR_KIND(ValueError, Error);
// An option or operation is not supported.
TESSARO_DECLARE_ERROR_KIND(NotImplementedError, Error);
// Bad state, a failed child process, or a pool that was shut down.
TESSARO_DECLARE_ERROR_KIND(RuntimeError, Error);
// A required setting was not provided by the user.
TESSARO_DECLARE_ERROR_KIND(UserError, Error);
// A built-in consistency check failed (for example the timing chain).
TESSARO_DECLARE_ERROR_KIND(AssertionError, Error);
// A named attribute or field does not exist.
TESSARO_DECLARE_ERROR_KIND(AttributeError, Error);
// An index is out of range.
TESSARO_DECLARE_ERROR_KIND(IndexError, Error);
// The stream as a whole took too long; the worker reconnects.
TESSARO_DECLARE_ERROR_KIND(RequestStreamTimeout, Error);
// No work item arrived within one buffer wait.
TESSARO_DECLARE_ERROR_KIND(RequestStreamEmpty, Error);
// The client sent its request stream too slowly.
TESSARO_DECLARE_ERROR_KIND(RequestStreamUserTooSlow, Error);
// An interrupt request (Ctrl-C) reached a thread.
TESSARO_DECLARE_ERROR_KIND(KeyboardInterrupt, Error);

#undef TESSARO_DECLARE_ERROR_KIND

// Work was submitted to a thread pool that has been shut down: the process
// (or its owner) is shutting down. A RuntimeError to callers that do not
// look closer.
class ExecutorShutdownError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A failed gRPC call, carrying its status code.
class GrpcError : public Error {
 public:
  explicit GrpcError(const grpc::Status& status);
  GrpcError(grpc::StatusCode code, std::string message);

  const char* kind() const noexcept override { return "RpcError"; }
  grpc::StatusCode code() const noexcept { return code_; }

 private:
  grpc::StatusCode code_;
};

// Name of a gRPC status code as gRPC spells it ("DEADLINE_EXCEEDED").
const char* GrpcCodeName(grpc::StatusCode code);

// Text of the given exception: its message for a std::exception, a fixed
// text otherwise.
std::string ExceptionText(const std::exception_ptr& error);

// Trace text of the given exception, ending in "\n".
std::string ExceptionTrace(const std::exception_ptr& error);

// Splits a trace at line breaks; a trailing line break gives a last empty
// entry, which is how traces are reported to the API.
std::vector<std::string> SplitTraceLines(const std::string& trace);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_COMMON_ERRORS_H_
