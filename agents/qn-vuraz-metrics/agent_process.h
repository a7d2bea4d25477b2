// Tests only: runs the real qn-vuraz-metrics binary as a child process with its standard
// output and error in files, and waits for it with a limit of real time.
//
// A sanitizer build's binary is checked like the tests themselves: the test's sanitizer
// settings reach the child, and a report in the child's standard error fails the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qn::agents::qn_vuraz_metrics::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The binary the build made (QN_BINARY_DIR is set by ctest).
inline std::string AgentBinary() {
  const char* dir = std::getenv("QN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/agents/qn-vuraz-metrics/cmd/qn-vuraz-metrics";
}

// The sanitizer settings a child of the test runs with: the test's own, and for
// ThreadSanitizer two more. The agent ends with _exit, leaving its process-long objects
// undestroyed on purpose (the shared ticker's stopped clock task is never joined): the
// runtime's thread-leak check at exit only reports that design, and matching a suppression
// for it symbolizes the stack, some 400 ms of every exit that the tests' limits on how fast
// the agent ends would count. Its default one-second pause at exit would be counted the
// same way. Data races and the other reports stay on.
inline std::vector<std::string> SanitizerEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env.push_back("TSAN_OPTIONS=" + std::string(tsan ? tsan : "") +
                " atexit_sleep_ms=0 report_thread_leaks=0");
  return env;
}

// The first sanitizer report in text (its first line), or empty.
inline std::string SanitizerReport(const std::string& text) {
  static const std::regex report(
      "(WARNING|ERROR|SUMMARY): [A-Za-z]*Sanitizer[^\n]*|[^\n]*: runtime error: [^\n]*");
  std::smatch m;
  return std::regex_search(text, m, report) ? m.str() : std::string();
}

class AgentProcess {
 public:
  // Starts path with args; env entries ("NAME=value") are added to a clean environment
  // holding only PATH and the sanitizer settings. With stderr_fd given, the child's standard
  // error is that descriptor instead of a file (Stderr is then empty); the caller keeps it.
  AgentProcess(const std::string& path, const std::vector<std::string>& args,
               const std::string& dir, const std::vector<std::string>& env = {}, int stderr_fd = -1)
      : out_(dir + "/stdout." + std::to_string(counter()++)),
        err_(dir + "/stderr." + std::to_string(counter()++)) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = {"PATH=/usr/bin:/bin"};
    for (auto& e : SanitizerEnvironment()) envv.push_back(std::move(e));
    envv.insert(envv.end(), env.begin(), env.end());
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(stderr_fd >= 0 ? stderr_fd : e, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> a, en;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envv) en.push_back(s.data());
      en.push_back(nullptr);
      execve(path.c_str(), a.data(), en.data());
      _exit(127);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Ends the process if it still runs; a sanitizer report it wrote fails the test.
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    const std::string err = Stderr();
    if (std::string r = SanitizerReport(err); !r.empty())
      ADD_FAILURE() << "the agent (pid " << pid_ << ") reported " << r << "\n" << err;
  }

  // The exit status (128 + signal for a signal), or none after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits until standard error holds part (false after limit or when the process ended).
  bool WaitForStderr(const std::string& part, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Stderr().find(part) != std::string::npos) return true;
      if (Wait(std::chrono::milliseconds(0))) return Stderr().find(part) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  int pid() const { return pid_; }
  std::string Stdout() const { return ReadAll(out_); }
  std::string Stderr() const { return ReadAll(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qn::agents::qn_vuraz_metrics::testing
