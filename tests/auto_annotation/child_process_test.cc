#include "auto_annotation/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Whether `pid` is a child of this process not yet reaped (a zombie counts).
bool IsUnreapedChild(pid_t pid) {
  siginfo_t info = {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The scheduler state of a thread of this process ('R', 'S', ...).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? '?'
                                                                          : line[after_name + 2];
}

std::string ReadAll(ChildProcess& child) {
  std::string out;
  char buffer[4096];
  while (const size_t got = child.Read(buffer, sizeof(buffer))) out.append(buffer, got);
  return out;
}

TEST(ChildProcessTest, ReadsOutputAndReturnsTheExitStatus) {
  ChildProcess child({"sh", "-c", "printf 'one\\ntwo\\n'; exit 3"});
  EXPECT_EQ(ReadAll(child), "one\ntwo\n");
  EXPECT_EQ(child.Wait(seconds(30)), 3);
  // Repeated asks give the same answer; signals after the reap do nothing.
  child.Kill();
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_EQ(child.Poll(), 3);
  EXPECT_EQ(child.returncode(), 3);
  EXPECT_FALSE(IsUnreapedChild(child.pid()));
}

TEST(ChildProcessTest, TerminateAndKillGiveTheNegatedSignal) {
  ChildProcess terminated({"sleep", "30"});
  ChildProcess killed({"sleep", "30"});
  EXPECT_EQ(terminated.Poll(), std::nullopt);
  EXPECT_EQ(terminated.returncode(), std::nullopt);
  const auto start = SteadyClock::now();
  terminated.Terminate();
  killed.Kill();
  EXPECT_EQ(terminated.Wait(seconds(30)), -SIGTERM);
  EXPECT_EQ(killed.Wait(seconds(30)), -SIGKILL);
  EXPECT_LT(SteadyClock::now() - start, seconds(5));
  // A child that signals itself reads the same way.
  ChildProcess self_killed({"sh", "-c", "kill -INT $$"});
  EXPECT_EQ(self_killed.Wait(seconds(30)), -SIGINT);
}

TEST(ChildProcessTest, WaitTimesOutOnARunningChildAndAKillFromAnotherThreadEndsIt) {
  ChildProcess child({"sleep", "30"});
  auto start = SteadyClock::now();
  EXPECT_EQ(child.Wait(milliseconds(100)), std::nullopt);
  const auto waited = SteadyClock::now() - start;
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, seconds(2));
  EXPECT_EQ(child.Wait(milliseconds(0)), std::nullopt);

  // The waiting thread holds no lock that the killing thread needs: kill
  // while it sleeps inside Wait().
  std::optional<int> code;
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = ::gettid();
    code = child.Wait(seconds(30));
  });
  while (waiter_tid == 0 || ThreadState(waiter_tid) != 'S') std::this_thread::yield();
  start = SteadyClock::now();
  child.Kill();
  waiter.join();
  EXPECT_EQ(code, -SIGKILL);
  EXPECT_LT(SteadyClock::now() - start, seconds(5));
}

TEST(ChildProcessTest, DestructorKillsAndReapsARunningChildAndClosesItsDescriptors) {
  const int fds_before = OpenFdCount();
  pid_t pid;
  {
    ChildProcess child({"sleep", "30"});
    pid = child.pid();
    EXPECT_GT(OpenFdCount(), fds_before);
    EXPECT_TRUE(IsUnreapedChild(pid));
  }
  EXPECT_FALSE(IsUnreapedChild(pid));
  EXPECT_EQ(::kill(pid, 0), -1);  // no such process (not even a zombie)
  EXPECT_EQ(OpenFdCount(), fds_before);

  // Also when the child still has output nobody read, and after a kill
  // that nobody waited for.
  {
    ChildProcess child({"sh", "-c", "echo unread; exec sleep 30"});
    pid = child.pid();
    char c;
    ASSERT_EQ(child.Read(&c, 1), 1u);
  }
  EXPECT_FALSE(IsUnreapedChild(pid));
  {
    ChildProcess child({"sleep", "30"});
    pid = child.pid();
    child.Terminate();
  }
  EXPECT_FALSE(IsUnreapedChild(pid));
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(ChildProcessTest, ProgramNotOnPathFailsClearlyAndLeavesNothingBehind) {
  const int fds_before = OpenFdCount();
  try {
    ChildProcess child({"no-such-program-tessaro", "-x"});
    FAIL() << "started";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: 'no-such-program-tessaro'");
  }
  EXPECT_THROW(ChildProcess(std::vector<std::string>{}), RuntimeError);
  EXPECT_EQ(OpenFdCount(), fds_before);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child at all
}

TEST(ChildProcessTest, TheChildGetsOnlyItsStandardDescriptorsAndStaysInOurGroup) {
  // A descriptor opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ChildProcess lister({"ls", "/proc/self/fd"});
  ::close(leaky);
  const std::string listing = ReadAll(lister);
  EXPECT_EQ(lister.Wait(seconds(30)), 0);
  std::set<std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  // 0, 1, 2, and the directory `ls` itself has open.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << listing;

  // Standard input and error are ours; standard output is the pipe, whose
  // read end no other child may inherit.
  ChildProcess child({"sleep", "30"});
  const std::string proc = "/proc/" + std::to_string(child.pid()) + "/fd/";
  EXPECT_EQ(fs::read_symlink(proc + "0"), fs::read_symlink("/proc/self/fd/0"));
  EXPECT_EQ(fs::read_symlink(proc + "2"), fs::read_symlink("/proc/self/fd/2"));
  EXPECT_EQ(fs::read_symlink(proc + "1"),
            fs::read_symlink("/proc/self/fd/" + std::to_string(child.stdout_fd())));
  EXPECT_NE(::fcntl(child.stdout_fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
}

TEST(ChildProcessTest, SignalsThatThisProcessIgnoresOrBlocksReachTheChild) {
  // What a host may have set: SIGTERM ignored, SIGINT blocked.
  struct sigaction ignore = {}, old_term = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  ChildProcess terminated({"sleep", "30"});
  ChildProcess interrupted({"sleep", "30"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);

  terminated.Terminate();
  EXPECT_EQ(terminated.Wait(seconds(30)), -SIGTERM);
  ::kill(interrupted.pid(), SIGINT);
  EXPECT_EQ(interrupted.Wait(seconds(30)), -SIGINT);
}

}  // namespace
}  // namespace tessaro_protocol
