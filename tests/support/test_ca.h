#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay::testing {

// A certificate and its private key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// A throw-away certificate authority made with the openssl command line in a temporary directory
// (removed again by the destructor), with one server certificate for localhost, 127.0.0.1 and
// ::1. Throws std::runtime_error when openssl fails.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One CA for the whole test program, made at first use.
  static const TestCa& Shared();

  const std::string& dir() const { return dir_; }
  const std::string& ca_cert() const { return ca_.cert; }  // the root to trust
  const std::string& server_cert() const { return server_.cert; }
  const std::string& server_key() const { return server_.key; }
  const CertFiles& server() const { return server_; }

  // Another server certificate signed by this CA. `subject_alt_names` in openssl's form
  // ("DNS:example.test", "IP:127.0.0.2"); `file_stem` names the files in dir().
  CertFiles Issue(std::string_view file_stem,
                  const std::vector<std::string>& subject_alt_names) const;

 private:
  std::string dir_;
  CertFiles ca_;
  CertFiles server_;
};

// Runs a program (searched in PATH) to its end, its output going to `log_file`. Returns its exit
// status, or -1 when it could not be started or was killed.
int RunProgram(const std::vector<std::string>& argv, const std::string& log_file);

// A fresh directory under $TMPDIR (or /tmp).
std::string MakeTempDir(std::string_view prefix);

}  // namespace relay::testing
