/*
 * Uploads a batch of annotations in one blocking call and works out which of them the caller still
 * has to deal with. Credentials, identity and the stub come from BaseClient, so the first upload
 * also creates the channel. A failed call throws, while a failure reported inside the response
 * comes back as a list of annotations.
 */
#include "sdk/inputs.h"

#include <grpcpp/client_context.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

bool IsStoredCode(tessaro_grpc::StatusCode code) {
  return code == tessaro_grpc::ANNOTATION_SUCCESS || code == tessaro_grpc::SUCCESS;
}

}  // namespace

Inputs::Inputs(std::string user_id, std::string app_id, std::string pat, std::string base_url,
               std::string root_certificates)
    : BaseClient(ClientOptions{std::move(user_id), std::move(app_id), std::move(base_url),
                               std::move(pat), std::nullopt, std::move(root_certificates)}),
      logger_(&tessaro_protocol::logging::GetLogger()) {}

std::vector<tessaro_grpc::Annotation> Inputs::upload_annotations(
    const std::vector<tessaro_grpc::Annotation>& annotations, bool show_log) {
  if (annotations.empty()) return {};

  tessaro_grpc::PostAnnotationsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  request.mutable_annotations()->Reserve(static_cast<int>(annotations.size()));
  for (const auto& annotation : annotations) *request.add_annotations() = annotation;

  // A ClientContext serves one call only, so each upload makes its own.
  grpc::ClientContext context;
  for (const auto& [key, value] : auth_helper().metadata()) context.AddMetadata(key, value);
  // The channel connects lazily, so on a first upload the time to connect counts against this
  // deadline too.
  context.set_deadline(std::chrono::system_clock::now() + call_timeout_);

  tessaro_grpc::MultiAnnotationResponse response;
  grpc::Status status = Stub()->PostAnnotations(&context, request, &response);
  if (!status.ok()) throw tessaro_protocol::GrpcError(status);

  std::vector<tessaro_grpc::Annotation> failed;
  if (response.status().code() != tessaro_grpc::SUCCESS) {
    failed = annotations;
  } else {
    // The response echoes the annotations in the order they were sent. One
    // it does not echo counts as stored: the call as a whole succeeded and
    // nothing says otherwise, and re-uploading it could store it twice.
    for (size_t i = 0; i < annotations.size(); ++i) {
      // Results are matched by position: with three annotations sent and two echoed, the second
      // marked as failed, only annotations[1] is returned and the loop stops at i = 2.
      if (i >= static_cast<size_t>(response.annotations_size())) break;
      if (!IsStoredCode(response.annotations(static_cast<int>(i)).status().code())) {
        failed.push_back(annotations[i]);
      }
    }
  }

  if (show_log) {
    if (failed.empty()) {
      logger().debug("Uploaded %d annotations", static_cast<int>(annotations.size()));
    } else {
      logger().debug("Failed to upload %d of %d annotations", static_cast<int>(failed.size()),
                     static_cast<int>(annotations.size()));
    }
  }
  return failed;
}

}  // namespace tessaro_protocol
