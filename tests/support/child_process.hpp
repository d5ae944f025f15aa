// A program under test run as a child process with its stdout and stderr on pipes (Linux only).
// Every read and wait has a time-out, so a child that hangs fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace lindevar::testing {

// This process's environment for a child: each "NAME=value" of `set` added, replacing any
// inherited NAME, and each NAME of `unset` left out.
inline std::vector<std::string> child_environment(const std::vector<std::string>& set,
                                                  const std::vector<std::string>& unset = {}) {
  const auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> environment = set;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    bool dropped = false;
    for (std::string_view s : set) dropped = dropped || named(entry, s.substr(0, s.find('=')));
    for (std::string_view n : unset) dropped = dropped || named(entry, n);
    if (!dropped) environment.emplace_back(entry);
  }
  return environment;
}

class ChildProcess {
 public:
  enum class Stream { out, err };
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Starts `program` with `args`. Each "NAME=value" in `extra_env` is added to the inherited
  // environment, replacing any inherited NAME. pid() is -1 when the start failed.
  explicit ChildProcess(std::string program, std::vector<std::string> args = {},
                        std::vector<std::string> extra_env = {}) {
    int out[2], err[2];
    // Close-on-exec, so children started side by side do not hold each other's pipes open.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    args.insert(args.begin(), std::move(program));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = child_environment(extra_env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Only the child keeps the write ends, so its exit is seen here as end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      release();
      pid_ = std::exchange(other.pid_, -1);
      out_ = std::exchange(other.out_, -1);
      err_ = std::exchange(other.err_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { release(); }

  // -1 before a successful start and after the child has been reaped.
  pid_t pid() const { return pid_; }

  // Up to and including the next newline; less at end of file or the time-out.
  std::string read_line(Stream from = Stream::out, std::chrono::milliseconds timeout = kDefaultTimeout) {
    return read(from, true, timeout);
  }
  // Everything up to end of file, or what came before the time-out.
  std::string read_all(Stream from = Stream::out, std::chrono::milliseconds timeout = kDefaultTimeout) {
    return read(from, false, timeout);
  }

  // False when there is no child to signal.
  bool signal(int signal_number) { return pid_ > 0 && kill(pid_, signal_number) == 0; }

  // The exit code, or -1 when the child died by a signal or had to be killed after the time-out.
  // The child is reaped either way.
  int wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    int code = -1;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return code;
  }

 private:
  // One byte at a time, so a line read leaves whatever follows it in the pipe.
  std::string read(Stream from, bool line, std::chrono::milliseconds timeout) {
    const int fd = from == Stream::out ? out_ : err_;
    std::string text;
    if (fd < 0) return text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      text += c;
      if (line && c == '\n') break;
    }
    return text;
  }

  void release() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    out_ = err_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace lindevar::testing
