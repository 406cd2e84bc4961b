/*
 * Runs a child process from a coroutine: it opens a pipe, spawns the child, reads until the output
 * ends, then polls for the exit. The coroutine, the deadline handler and the cancellation handler
 * share one RunState. The handlers only call End, which notes the reason, kills the group and
 * breaks off the read; the coroutine then reaps the child and turns the reason into an error.
 * RunState has no lock, so handlers and coroutine must not run at the same time.
 */
#include "auth/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include "auth/texts.h"
#include "common/duration_text.h"
#include "common/os_error.h"

extern char** environ;

namespace relay::auth {
namespace {

// The running child. Whatever path leaves the runner, the child is killed and reaped.
struct Child {
  // Also the number of the child's process group, hence kill(-pid). The pid > 0 tests matter:
  // negating -1 or 0 would signal process 1 or the service's own group.
  pid_t pid = -1;
  // Once the child is reaped the system may reuse its number, so no kill or wait may follow.
  bool reaped = false;
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      // Blocks until the killed child is gone; a signal that interrupts the wait only restarts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void Kill() const {
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }
};

// Why the child was stopped early, if it was.
enum class Stop { kNone, kTimeout, kCanceled, kTooLarge };

// Shared with the deadline and cancellation handlers, which may run after the runner is done.
struct RunState {
  RunState(const asio::any_io_executor& executor, int fd) : reader(executor, fd) {}
  Child child;
  asio::posix::stream_descriptor reader;
  Stop stop = Stop::kNone;
  // Cancelling the timer does not recall a handler that is already queued. This flag turns such a
  // late call into a no-op.
  bool finished = false;

  void End(Stop why) {
    if (finished) return;
    // The first reason stands: a cancellation that follows a time-out is still reported as a
    // time-out.
    if (stop == Stop::kNone) stop = why;
    child.Kill();
    boost::system::error_code ignored;
    // Makes a pending read finish with an error, even if some process outside the group still
    // holds the pipe open.
    reader.cancel(ignored);
  }
};

// The flags let the destructor clean up after a partial set-up, since destroying an object that
// was never initialised is undefined.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& x : extra) {
      // Whole names are compared: an extra "PATH=/x" drops the inherited "PATH=/bin" but keeps
      // "PATHS=1".
      if (std::string_view(x).substr(0, x.find('=')) == name) overridden = true;
    }
    if (!overridden) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into `strings`, which must outlive them unchanged. The closing null is how the
// exec family finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with its standard output on `out_fd`. Returns an errno value, or 0.
int Spawn(std::vector<std::string>& argv, std::vector<std::string>& env, int out_fd, pid_t& pid) {
  SpawnResources r;
  if (posix_spawn_file_actions_init(&r.actions) != 0) return ENOMEM;
  r.actions_ok = true;
  if (posix_spawnattr_init(&r.attr) != 0) return ENOMEM;
  r.attr_ok = true;
  posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec flag, while the pipe's own descriptors keep
  // it and vanish in the child.
  posix_spawn_file_actions_adddup2(&r.actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&r.actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that a time-out also ends whatever it started; default signal
  // dispositions and an empty mask, whatever the service has set for itself.
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&r.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&r.attr, &all_signals);
  // Group 0 means a new group numbered like the child's pid, which every kill(-pid) relies on.
  posix_spawnattr_setpgroup(&r.attr, 0);
  // Without these flags the three attributes set above are ignored.
  posix_spawnattr_setflags(&r.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  return posix_spawnp(&pid, args[0], &r.actions, &r.attr, args.data(), envp.data());
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> RunProcess(std::vector<std::string> argv,
                                                  std::vector<std::string> extra_env,
                                                  std::chrono::milliseconds timeout,
                                                  uint64_t output_limit,
                                                  asio::cancellation_slot cancel) {
  if (argv.empty() || argv[0].empty()) co_return Error(std::string(texts::kNoCommand));
  const std::string name = argv[0];
  std::vector<std::string> env = MergedEnvironment(extra_env);

  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    co_return Error(std::string(texts::kFailedToRun) + name + std::string(texts::kPipeFailed) +
                    OsErrorText(errno));
  }
  auto executor = co_await asio::this_coro::executor;
  // From here the descriptor owns the read end and closes it with the last reference to RunState.
  auto run = std::make_shared<RunState>(executor, fds[0]);
  // The write end is closed right after this, whether or not the spawn worked. While the service
  // held it, the read would never reach the end of the output.
  int spawn_error = Spawn(argv, env, fds[1], run->child.pid);
  ::close(fds[1]);
  if (spawn_error != 0) {
    // After a failed spawn the pid is unspecified, so it is reset to keep ~Child from killing an
    // unrelated group.
    run->child.pid = -1;
    co_return Error(std::string(texts::kFailedToRun) + name + std::string(texts::kRunSeparator) +
                    OsErrorText(spawn_error));
  }

  asio::steady_timer deadline(executor);
  deadline.expires_after(timeout);
  deadline.async_wait([run](const boost::system::error_code& ec) {
    if (!ec) run->End(Stop::kTimeout);
  });
  if (cancel.is_connected()) {
    cancel.assign([run](asio::cancellation_type) { run->End(Stop::kCanceled); });
  }

  ProcessOutput output;
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await run->reader.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      // Checked before appending, so output of exactly the limit passes: with a limit of 100 and
      // 90 bytes held, 10 more are kept and 11 stop the run.
      if (output.standard_output.size() + n > output_limit) {
        run->End(Stop::kTooLarge);
        break;
      }
      output.standard_output.append(buffer.data(), n);
    }
    // Both the end of the output and a read broken off by End arrive here as an error, and both
    // still need the child reaped.
    if (ec) break;
  }

  // The output is closed; wait for the exit, checking now and then, within the same deadline.
  asio::steady_timer poll(executor);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(run->child.pid, &status, WNOHANG);
    if (r == run->child.pid) {
      run->child.reaped = true;
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) {
      run->child.reaped = true;  // reaped elsewhere: nothing left to wait for
      break;
    }
    // Repeated on each round, so group members that appeared since the last kill are hit too.
    if (run->stop != Stop::kNone) run->child.Kill();
    poll.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  run->finished = true;
  deadline.cancel();
  // Drops the handler together with its reference to RunState, so a later emission does nothing
  // here.
  if (cancel.is_connected()) cancel.clear();

  switch (run->stop) {
    case Stop::kTimeout:
      co_return Error(name + std::string(texts::kTimedOutAfter) + DurationText(timeout),
                      Error::Code::kTimeout);
    case Stop::kCanceled:
      co_return Error(name + std::string(texts::kWasStopped), Error::Code::kCanceled);
    case Stop::kTooLarge:
      co_return Error(name + std::string(texts::kWroteMoreThan) + std::to_string(output_limit) +
                      std::string(texts::kBytesOfOutput));
    case Stop::kNone:
      break;
  }
  // A non-zero exit status is not an error at this level; the caller has to look at exit_status.
  co_return output;
}

}  // namespace relay::auth
