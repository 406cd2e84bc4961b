/*
 * Drives the openssl command line as a child process to make a root certificate and server
 * certificates signed by it, all as files in one temporary directory. The constructor makes the
 * directory, then the root, then calls Issue for the default server certificate; Issue can be
 * called again later because the root's key stays in the directory. A failing command becomes an
 * exception that carries the log. Destroying the object removes the directory, so paths handed out
 * earlier end with it.
 */
#include "support/test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace relay::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void Openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string log = dir + "/openssl.log";
  // The log is opened for appending, so the exception text also holds what earlier commands in
  // this directory printed.
  if (RunProgram(args, log) != 0) {
    std::string command;
    for (const auto& a : args) command += a + " ";
    throw std::runtime_error("openssl failed: " + command + "\n" + ReadFile(log));
  }
}

// EC keys: quick to make, accepted everywhere.
std::vector<std::string> NewKeyArgs(const std::string& key_file) {
  // -nodes leaves the key file unencrypted, so it can be loaded without a passphrase.
  return {"-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes",  "-keyout", key_file};
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const std::string& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The actions run in the order added: 1 must already be the log when 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                        std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TestCa::TestCa() : dir_(MakeTempDir("relay-test-ca-")) {
  ca_ = {dir_ + "/ca.pem", dir_ + "/ca.key"};
  std::vector<std::string> args = {"req", "-x509"};
  for (auto& a : NewKeyArgs(ca_.key)) args.push_back(a);
  for (const char* a : {"-days", "3650", "-subj", "/CN=relay test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign", "-out"}) {
    args.emplace_back(a);
  }
  args.push_back(ca_.cert);
  Openssl(dir_, args);
  // Issue signs with ca_, so the root must exist by now.
  server_ = Issue("server", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
}

TestCa::~TestCa() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const TestCa& TestCa::Shared() {
  static const TestCa ca;
  return ca;
}

CertFiles TestCa::Issue(std::string_view file_stem,
                        const std::vector<std::string>& subject_alt_names) const {
  std::string stem = dir_ + "/" + std::string(file_stem);
  CertFiles files{stem + ".pem", stem + ".key"};
  std::string sans;
  for (const auto& name : subject_alt_names) sans += (sans.empty() ? "" : ",") + name;
  // The extensions go in at signing, through this file, since the request is made with only a
  // subject and a key.
  WriteFile(stem + ".ext",
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=" +
                sans + "\n");
  std::vector<std::string> request = {"req"};
  for (auto& a : NewKeyArgs(files.key)) request.push_back(a);
  for (const std::string& a : {std::string("-subj"), "/CN=" + std::string(file_stem),
                               std::string("-out"), stem + ".csr"}) {
    request.push_back(a);
  }
  Openssl(dir_, request);
  Openssl(dir_,
          {"x509", "-req", "-in", stem + ".csr", "-CA", ca_.cert, "-CAkey", ca_.key,
           "-CAcreateserial", "-days", "3650", "-extfile", stem + ".ext", "-out", files.cert});
  return files;
}

}  // namespace relay::testing
