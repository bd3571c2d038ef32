/*
 * Checks the text, trace and status code that the error types carry, and how exceptions of other
 * types are turned into the same form.
 */
#include "tessaro_protocol/common/errors.h"

#include <gtest/gtest.h>

namespace tessaro_protocol {
namespace {

TEST(ErrorsTest, TraceEndsWithLineBreakAndSplitsWithEmptyLastLine) {
  ValueError plain("bad value");
  EXPECT_EQ(plain.trace(), "ValueError: bad value\n");

  // A trace passed in replaces the generated one, and the missing final line break is added.
  RuntimeError foreign("boom", "Traceback (most recent call last):\n  line 1\nRuntimeError: boom");
  EXPECT_EQ(foreign.trace(), "Traceback (most recent call last):\n  line 1\nRuntimeError: boom\n");

  // The closing line break leaves an empty last element, so one line of trace gives two entries.
  EXPECT_EQ(SplitTraceLines(plain.trace()),
            (std::vector<std::string>{"ValueError: bad value", ""}));
}

TEST(ErrorsTest, GrpcErrorCarriesCodeAndNamesIt) {
  GrpcError error(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(error.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(std::string(error.what()), "UNAVAILABLE: connection refused");
}

TEST(ErrorsTest, ExceptionTextAndTraceOfForeignExceptions) {
  auto std_error = std::make_exception_ptr(std::out_of_range("index 3"));
  EXPECT_EQ(ExceptionText(std_error), "index 3");
  EXPECT_EQ(ExceptionTrace(std_error), "Exception: index 3\n");
  // An int is no std::exception and has no what(), so a fixed text stands in.
  auto odd = std::make_exception_ptr(42);
  EXPECT_EQ(ExceptionText(odd), "unknown error");
  EXPECT_EQ(ExceptionTrace(std::make_exception_ptr(UserError("no user"))), "UserError: no user\n");
}

}  // namespace
}  // namespace tessaro_protocol
