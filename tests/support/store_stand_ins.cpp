/*
 * Builds a relay's YAML configuration and a token service's JSON reply by joining strings; caller
 * values go in unescaped, so extra lines must bring their own indentation and newline.
 */
#include "support/store_stand_ins.h"

#include "support/test_ca.h"

namespace relay::testing {

std::string RelayConfigYaml(const StoreRelayConfig& config) {
  return "server:\n  port: 0\n" + config.server_lines + "log_level: " + config.log_level +
         "\ngoogle:\n  project_id: proj\n  location: loc\n  dataset: ds\n  dicom_store: st\n"
         "  credentials_path: " +
         config.credentials_path + "\n  api_endpoint: " + config.store_origin +
         "\n  ca_file: " + TestCa::Shared().ca_cert() + "\n" + config.google_lines +
         config.top_lines;
}

Reply TokenGrant(std::string_view token) {
  Reply reply = Reply::Text(200, std::string(R"({"access_token":")") + std::string(token) +
                                     R"(","expires_in":3600,"token_type":"Bearer"})");
  // Text has already added a text/plain Content-Type and With appends, so without this the reply
  // would carry two.
  reply.headers.clear();
  return reply.With("Content-Type", "application/json");
}

}  // namespace relay::testing
