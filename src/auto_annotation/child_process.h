// A long-lived child process whose standard output this process reads
// through a pipe, as an auto-annotation task reads the frames that ffmpeg
// writes.
//
// The child is started from PATH without a shell (SpawnChild() in
// subprocess.h). Its standard input and standard error are those of this
// process; its standard output is the write end of a pipe whose read end
// only this object holds, so the owner sees end of stream once the child
// (and whatever it started that kept the pipe) has gone. It gets no other
// descriptor of this process. It stays in this process's process group: a
// group of its own would be a background job to the terminal, which stops
// it when it touches the terminal; a Ctrl-C at the terminal reaches both.
//
// Ownership: the object owns the process and both descriptors (the pipe's
// read end and, where the kernel has them, a pidfd). The destructor kills a
// child that is still running, reaps it and closes both descriptors, so no
// path leaves a zombie or a descriptor behind. The destructor may block
// until the killed child is gone, which takes no time unless the child is
// stuck in the kernel.
//
// Thread-safety: Terminate(), Kill(), Wait(), Poll() and returncode() may be
// called from any thread at the same time; a mutex guards the reaping and
// no call holds it while it blocks, so a Kill() from one thread ends the
// Wait() of another. Read() and stdout_fd() are for one reading thread at a
// time (the owner): concurrent readers would split the stream between them.
// The destructor must not run concurrently with any other call.
//
// A child that fills the pipe blocks until somebody reads it: wait for its
// exit only after reading to end of stream, or after killing it.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_CHILD_PROCESS_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] looked up on PATH). Throws RuntimeError
  // "[Errno N] <reason>: '<argv[0]>'" when the program cannot be started
  // (for example "[Errno 2] No such file or directory: 'ffmpeg'" when it is
  // not on PATH), and RuntimeError for an empty `argv` or a failing system
  // call; nothing is left behind then.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The read end of the child's standard output: blocking, close-on-exec,
  // owned by this object and open until it is destroyed. For readers that
  // want the descriptor itself (a demuxer, poll()).
  int stdout_fd() const { return stdout_fd_; }

  // Reads up to `size` bytes of the child's standard output into `buffer`,
  // blocking until some are available. Returns the number read, 0 at end of
  // stream. Throws RuntimeError when the read fails.
  size_t Read(void* buffer, size_t size);

  // Sends SIGTERM (the polite request to end) or SIGKILL. Do nothing once
  // the child has been reaped, so a reused pid never gets the signal.
  void Terminate() TESSARO_EXCLUDES(mu_);
  void Kill() TESSARO_EXCLUDES(mu_);

  // Waits at most `timeout` for the child to exit and reaps it. Returns its
  // returncode (exit status, or the negated number of the signal that ended
  // it), or none if it is still running when the time is up.
  std::optional<int> Wait(std::chrono::milliseconds timeout) TESSARO_EXCLUDES(mu_);
  // Waits without a limit; returns the returncode.
  int Wait() TESSARO_EXCLUDES(mu_);

  // Reaps the child if it has exited, without waiting; returns what
  // returncode() then returns.
  std::optional<int> Poll() TESSARO_EXCLUDES(mu_);

  // The returncode once the child has been reaped, else none.
  std::optional<int> returncode() const TESSARO_EXCLUDES(mu_);

 private:
  // Reaps the child if it has exited (blocking for it if `block`).
  void TryReapLocked(bool block) TESSARO_REQUIRES(mu_);
  void SignalLocked(int signal) TESSARO_REQUIRES(mu_);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  // Readable once the child has exited; -1 where the kernel has no pidfds,
  // and Wait() then polls waitpid() in short slices.
  int pidfd_ = -1;

  mutable Mutex mu_;
  std::optional<int> returncode_ TESSARO_GUARDED_BY(mu_);
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_CHILD_PROCESS_H_
