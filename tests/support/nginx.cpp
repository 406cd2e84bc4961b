#include "support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace relay::testing {
namespace {

// Above standard input, output and error.
constexpr int kInheritedFd = 3;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listening socket on 127.0.0.1 at a port of the kernel's choosing, or -1. nginx cannot
// report a port it bound itself (it refuses port 0), so it is handed this socket instead, the
// way it hands its sockets to a new binary of its own: no other process can take the port
// between choosing it and nginx serving on it.
int ListeningSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  if (fd == kInheritedFd) {
    // A descriptor duplicated onto itself would keep its close-on-exec flag.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kInheritedFd + 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

// Run as root, the master would hand its worker to "nobody", who cannot read this user's
// temporary directory: the worker stays with the user running the tests.
std::string WorkerUser() {
  if (::geteuid() != 0) return "";
  std::vector<char> buffer(1 << 16);
  passwd user{};
  passwd* found_user = nullptr;
  group grp{};
  group* found_group = nullptr;
  const size_t half = buffer.size() / 2;
  if (::getpwuid_r(::geteuid(), &user, buffer.data(), half, &found_user) != 0 ||
      found_user == nullptr ||
      ::getgrgid_r(::getegid(), &grp, buffer.data() + half, half, &found_group) != 0 ||
      found_group == nullptr) {
    return "";
  }
  return "user " + std::string(user.pw_name) + " " + grp.gr_name + ";\n";
}

}  // namespace

bool Nginx::Available() { return ::access(kBinary, X_OK) == 0; }

Nginx::Nginx(NginxOptions options, const TestCa& ca) : dir_(MakeTempDir("relay-nginx-")) {
  root_ = dir_ + "/root";
  std::filesystem::create_directories(root_);
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryStart(options, ca, failure)) return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  throw std::runtime_error("nginx did not start: " + failure);
}

Nginx::~Nginx() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Nginx::TryStart(const NginxOptions& options, const TestCa& ca, std::string& failure) {
  std::error_code ignored;
  std::filesystem::remove(dir_ + "/nginx.pid", ignored);
  const int listener = ListeningSocket(port_);
  if (listener < 0) {
    failure = "cannot open a listening socket";
    return false;
  }
  const std::string conf = dir_ + "/nginx.conf";
  {
    std::ofstream out(conf, std::ios::trunc);
    out << "daemon off;\n"
        // A master and one worker: a single-process nginx cannot take over inherited sockets.
        << WorkerUser() << "worker_processes 1;\n"
        << "pid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log warn;\n"
        << "events { worker_connections 512; }\n"
        << "http {\n"
        << "  log_format relay '$server_protocol $request_method $request_uri $status "
           "$connection $connection_requests';\n"
        << "  access_log " << dir_ << "/access.log relay;\n"
        << "  client_body_temp_path " << dir_ << "/client_body;\n"
        << "  proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
        << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
        << "  scgi_temp_path " << dir_ << "/scgi;\n"
        << "  default_type application/octet-stream;\n"
        << "  keepalive_requests 10000;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << " ssl" << (options.http2 ? " http2" : "") << ";\n"
        << "    server_name localhost;\n"
        << "    ssl_certificate " << ca.server_cert() << ";\n"
        << "    ssl_certificate_key " << ca.server_key() << ";\n"
        << "    root " << root_ << ";\n"
        << options.server_directives << "\n"
        << "  }\n"
        << "}\n";
  }
  const std::string log = dir_ + "/stderr.log";
  std::vector<std::string> argv = {kBinary, "-p", dir_, "-c", conf, "-e", dir_ + "/error.log"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The socket becomes the child's descriptor 3 (the copy loses close-on-exec), named in the
  // variable nginx reads its inherited sockets from.
  posix_spawn_file_actions_adddup2(&actions, listener, kInheritedFd);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NGINX=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("NGINX=" + std::to_string(kInheritedFd) + ";");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Its own process group, so that a stop can reach the worker too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int rc = posix_spawn(&pid_, kBinary, &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(listener);  // nginx holds it now
  if (rc != 0) {
    pid_ = -1;
    failure = "cannot run " + std::string(kBinary);
    return false;
  }
  // The socket accepts connections from the start; nginx writes its pid file once it has read
  // its configuration and taken the socket over. Up to ten seconds for that.
  const std::string pid_file = dir_ + "/nginx.pid";
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure = ReadFile(log) + ReadFile(dir_ + "/error.log");
      return false;
    }
    if (!ReadFile(pid_file).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  failure = "nginx does not start";
  Stop();
  return false;
}

void Nginx::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Nginx::Url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

void Nginx::WriteFile(std::string_view relative_path, std::string_view content) const {
  std::filesystem::path path = std::filesystem::path(root_) / relative_path;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Nginx::AccessLog() const { return ReadFile(dir_ + "/access.log"); }

bool Nginx::WaitForLogLines(size_t lines, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string log = AccessLog();
    if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace relay::testing
