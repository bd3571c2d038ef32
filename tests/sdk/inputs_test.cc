/*
 * Tests uploading annotations through Inputs against an in-process FakeApi. A hook on the server
 * decides the answer, and the tests check what upload_annotations makes of it: the list of
 * annotations that were not stored, a GrpcError when the call itself fails, and the debug line it
 * logs. The hook runs on a server thread, so what it shares with the test has to be set before the
 * upload starts.
 */
#include "sdk/inputs.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api.h"
#include "support/log_capture.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FindMetadata;
using tessaro_protocol::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Numbering starts at 1: for n = 3 the ids are a1, a2, a3 and the input ids input-1 to input-3.
std::vector<tessaro_grpc::Annotation> MakeAnnotations(int n) {
  std::vector<tessaro_grpc::Annotation> annotations(n);
  for (int i = 0; i < n; ++i) {
    annotations[i].set_id("a" + std::to_string(i + 1));
    annotations[i].set_input_id("input-" + std::to_string(i + 1));
  }
  return annotations;
}

// Reduces annotations to their ids in the same order, so that the matchers can compare short
// strings.
std::vector<std::string> Ids(const std::vector<tessaro_grpc::Annotation>& annotations) {
  std::vector<std::string> ids;
  for (const auto& annotation : annotations) ids.push_back(annotation.id());
  return ids;
}

TEST(InputsTest, ReturnsTheAnnotationsThatWereNotStored) {
  struct Case {
    const char* name;
    tessaro_grpc::StatusCode overall;
    std::vector<tessaro_grpc::StatusCode> echoed;  // per position; may be short
    std::vector<std::string> failed_ids;
    const char* log_line;
  };
  using namespace tessaro_grpc;  // status codes
  // Three annotations are sent in each case, and echoes are matched to them by position. With the
  // echoes success, ANNOTATION_FAILED, FAILURE, both kinds of failure count, so a2 and a3 come
  // back. A single failed echo returns a1 alone. A failed overall status outweighs the echoes: two
  // successes still return all three.
  const Case cases[] = {
      {"all stored",
       SUCCESS,
       {ANNOTATION_SUCCESS, SUCCESS, ANNOTATION_SUCCESS},
       {},
       "Uploaded 3 annotations"},
      {"some failed",
       SUCCESS,
       {ANNOTATION_SUCCESS, ANNOTATION_FAILED, FAILURE},
       {"a2", "a3"},
       "Failed to upload 2 of 3 annotations"},
      {"missing echoes count as stored",
       SUCCESS,
       {ANNOTATION_FAILED},
       {"a1"},
       "Failed to upload 1 of 3 annotations"},
      {"whole response failed",
       FAILURE,
       {ANNOTATION_SUCCESS, ANNOTATION_SUCCESS},
       {"a1", "a2", "a3"},
       "Failed to upload 3 of 3 annotations"},
  };
  FakeApi api;
  // Read on the server's hook thread: atomic, as the hand-over through gRPC
  // orders nothing a race detector can see.
  std::atomic<const Case*> current{nullptr};
  api.set_annotations_hook(
      [&](const PostAnnotationsRequest& request, MultiAnnotationResponse* response) {
        const Case* c = current.load();
        response->mutable_status()->set_code(c->overall);
        // A row may list fewer codes than there are annotations in the request but not more, since
        // the index is used on the request too.
        for (size_t i = 0; i < c->echoed.size(); ++i) {
          auto* echoed = response->add_annotations();
          *echoed = request.annotations(static_cast<int>(i));
          echoed->mutable_status()->set_code(c->echoed[i]);
        }
        return grpc::Status::OK;
      });
  Inputs inputs("user-1", "app-1", "pat-inputs-1", api.address());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be stored before the upload, which makes the hook read it.
    current = &c;
    // Created before the upload, because the line it looks for is logged during it.
    LogCapture capture;
    std::vector<tessaro_grpc::Annotation> failed = inputs.upload_annotations(MakeAnnotations(3));
    // Order matters to this matcher as well, and an empty expected list demands an empty result.
    EXPECT_THAT(Ids(failed), ElementsAreArray(c.failed_ids));
    EXPECT_TRUE(capture.Contains(tessaro_protocol::logging::Level::kDebug, c.log_line));

    const auto seen = api.annotation_requests().back();
    EXPECT_EQ(seen.request.user_app_id().user_id(), "user-1");
    EXPECT_EQ(seen.request.user_app_id().app_id(), "app-1");
    EXPECT_THAT(Ids({seen.request.annotations().begin(), seen.request.annotations().end()}),
                ElementsAre("a1", "a2", "a3"));
    EXPECT_EQ(FindMetadata(seen.metadata, "authorization"), "Key pat-inputs-1");
  }
}

TEST(InputsTest, FailedCallThrowsGrpcError) {
  struct Case {
    const char* name;
    grpc::Status reply;
    grpc::StatusCode expected;
  };
  const Case cases[] = {
      {"unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
       grpc::StatusCode::UNAVAILABLE},
      {"permission denied", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"),
       grpc::StatusCode::PERMISSION_DENIED},
  };
  FakeApi api;
  Inputs inputs("user", "app", "pat-inputs-1", api.address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the hook of the previous pass. The reference to c stays valid, as the upload is
    // over before the pass ends.
    api.set_annotations_hook([&](const auto&, auto*) { return c.reply; });
    try {
      inputs.upload_annotations(MakeAnnotations(2));
      ADD_FAILURE() << "no error";
    } catch (const tessaro_protocol::GrpcError& e) {
      EXPECT_EQ(e.code(), c.expected);
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reply.error_message()));
    }
  }

  // From here no server answers, so the client library itself has to produce the error, on an
  // Inputs object that has already made calls.
  api.Shutdown();
  try {
    inputs.upload_annotations(MakeAnnotations(1));
    ADD_FAILURE() << "no error after shutdown";
  } catch (const tessaro_protocol::GrpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE) << e.what();
  }
}

TEST(InputsTest, SlowCallEndsAtTheCallTimeout) {
  FakeApi api;
  std::promise<void> release;
  // A shared_future can be copied into the hook and waited on repeatedly, which a plain future
  // does not allow.
  std::shared_future<void> released = release.get_future().share();
  api.set_annotations_hook([released](const auto&, auto*) {
    released.wait();
    return grpc::Status::OK;
  });
  Inputs inputs("user", "app", "pat-inputs-1", api.address());
  // The hook stays blocked until the test releases it, so the 100 ms limit expires however fast
  // the machine is.
  inputs.set_call_timeout(std::chrono::milliseconds(100));
  try {
    inputs.upload_annotations(MakeAnnotations(1));
    ADD_FAILURE() << "no error";
  } catch (const tessaro_protocol::GrpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::DEADLINE_EXCEEDED) << e.what();
  }
  // The client has given up, but the hook is still blocked on the server's side and is let go
  // here.
  release.set_value();
}

TEST(InputsTest, EmptyInputMakesNoCallAndQuietUploadsLogNothing) {
  FakeApi api;
  Inputs inputs("user", "app", "pat-inputs-1", api.address());
  // One capture spans both uploads, so the final count of 0 also shows that an empty upload logs
  // nothing even with logging left on.
  LogCapture capture;
  EXPECT_TRUE(inputs.upload_annotations({}).empty());
  EXPECT_TRUE(api.annotation_requests().empty());

  EXPECT_TRUE(inputs.upload_annotations(MakeAnnotations(2), /*show_log=*/false).empty());
  // One request in total, which confirms that the empty upload did not reach the server.
  EXPECT_EQ(api.annotation_requests().size(), 1u);
  EXPECT_EQ(capture.Count("annotations"), 0);
}

}  // namespace
}  // namespace tessaro_protocol
