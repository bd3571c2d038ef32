// Client for the inputs of an app; the runner uses it to upload annotations.
//
// Thread-safety: upload_annotations may be called from several threads at
// once. set_logger must not race with upload_annotations.
#ifndef TESSARO_PROTOCOL_INTERNAL_SDK_INPUTS_H_
#define TESSARO_PROTOCOL_INTERNAL_SDK_INPUTS_H_

#include <chrono>
#include <string>
#include <vector>

#include "sdk/client_base.h"
#include "tessaro_grpc/resources.pb.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {

class Inputs : public BaseClient {
 public:
  Inputs(std::string user_id, std::string app_id, std::string pat,
         std::string base_url = kDefaultBaseUrl, std::string root_certificates = "");

  // Uploads `annotations` in one call and returns the ones that were not
  // stored (empty when all were). An annotation counts as stored when the
  // response reports it with ANNOTATION_SUCCESS or SUCCESS; when the
  // response as a whole fails, every annotation is returned. Throws
  // tessaro_protocol::GrpcError when the call itself fails (no retry here:
  // the caller decides). With `show_log`, the outcome is logged at debug.
  std::vector<tessaro_grpc::Annotation> upload_annotations(
      const std::vector<tessaro_grpc::Annotation>& annotations, bool show_log = true);

  // The logger used for this client's messages; not owned, must outlive the
  // client. Defaults to the shared SDK logger.
  void set_logger(tessaro_protocol::logging::Logger* logger) { logger_ = logger; }
  tessaro_protocol::logging::Logger& logger() const { return *logger_; }

  // Longest time one upload call may take.
  void set_call_timeout(std::chrono::milliseconds timeout) { call_timeout_ = timeout; }

 private:
  tessaro_protocol::logging::Logger* logger_;
  std::chrono::milliseconds call_timeout_{std::chrono::seconds(60)};
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_SDK_INPUTS_H_
