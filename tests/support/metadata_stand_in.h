#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "support/tls_server.h"

namespace relay::testing {

// A metadata server on loopback (plain HTTP), as Compute Engine, GKE and Cloud Run run one: the
// default service account's token and email, each reply with "Metadata-Flavor: Google"; a
// request without that header gets 403, any other path 404.
class MetadataStandIn {
 public:
  enum class Mode {
    kServe,     // as a metadata server does
    kError,     // 500 to every request
    kNoFlavor,  // 200 with a token but no Metadata-Flavor header, as a captive proxy might
  };

  MetadataStandIn();

  void SetMode(Mode mode);
  // The token granted (for an hour) and the account's email.
  void SetToken(std::string token);
  void SetEmail(std::string email);

  // "127.0.0.1:<port>", the form GCE_METADATA_HOST takes.
  std::string Host() const;
  TlsServer& server() { return server_; }
  // Requests for the token endpoint so far.
  size_t TokenRequests() const;

  static constexpr const char* kTokenPath =
      "/computeMetadata/v1/instance/service-accounts/default/token";
  static constexpr const char* kEmailPath =
      "/computeMetadata/v1/instance/service-accounts/default/email";

 private:
  Reply Respond(const RecordedRequest& request);

  mutable std::mutex mu_;
  Mode mode_ = Mode::kServe;
  std::string token_ = "ya29.metadata-token";
  std::string email_ = "relay-node@proj.iam.gserviceaccount.com";
  // Last: stops answering before the state above goes.
  TlsServer server_;
};

}  // namespace relay::testing
