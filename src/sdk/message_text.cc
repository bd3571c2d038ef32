/*
 * Renders a protobuf message as a single log line through one shared printer. Field printers hide
 * the known credential field and shorten bytes while the text is made; a redaction pass then goes
 * over the finished line.
 */
#include "sdk/message_text.h"
#include "tessaro_grpc/service.pb.h"

#include <google/protobuf/text_format.h>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

class SecretPrinter : public TextFormat::FastFieldValuePrinter {
 public:
  // Ignores the value altogether, so not even its length shows.
  void PrintString(const std::string&, TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintLiteral("\"***\"");
  }
};

// Megabytes of image data in a debug line help nobody.
class BytesSizePrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintBytes(const std::string& value,
                  TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString("<" + std::to_string(value.size()) + " bytes>");
  }
};

const TextFormat::Printer& Printer() {
  // Built once, on first use, and never deleted, so it stays usable during static destruction. The
  // printer owns the field printers handed to it.
  static const TextFormat::Printer* printer = [] {
    auto* p = new TextFormat::Printer();
    p->SetSingleLineMode(true);
    p->SetDefaultFieldValuePrinter(new BytesSizePrinter());
    const auto* field =
        tessaro_grpc::AutoAnnotationRequest::descriptor()->FindFieldByName("authorization_value");
    // Bound to the field's descriptor and takes precedence over the default printer, also where
    // the request is nested in another message.
    p->RegisterFieldValuePrinter(field, new SecretPrinter());
    return p;
  }();
  return *printer;
}

}  // namespace

std::string MessageText(const google::protobuf::Message& message) {
  std::string text;
  Printer().PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Works on the whole text, so it also sees string fields that have no printer of their own.
  return tessaro_protocol::logging::RedactSecrets(std::move(text));
}

}  // namespace tessaro_protocol
