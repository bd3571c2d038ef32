// Child processes of the auto-annotation code (ffprobe, ffmpeg): how their
// command lines are written to the log, how a child is started, and running
// a short-lived program to completion while capturing what it prints.
//
// Thread-safety: every function may be called from any thread. Pipes are
// created close-on-exec, so a child started concurrently by another thread
// never inherits them.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_SUBPROCESS_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_protocol {

// `arg` quoted for a POSIX shell where needed: text made only of ASCII
// letters, digits and the characters _@%+=:,./- stays as it is; anything
// else, the empty text included, is put in single quotes, each inner single
// quote written as '"'"'.
std::string ShellQuote(std::string_view arg);

// The arguments quoted with ShellQuote() and joined by single spaces, so
// that the logged line can be pasted into a shell.
std::string FormatCommandLine(const std::vector<std::string>& argv);

// How SpawnChild() connects a child.
struct SpawnOptions {
  // Descriptor that becomes the child's standard output, or -1 to pass on
  // this process's own; likewise for standard error.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // True: the child leads a new process group, so that one kill reaches
  // whatever it starts. False: it stays in this process's group, where the
  // terminal's job control treats it as part of this process (a background
  // group that reads the terminal would be stopped).
  bool new_process_group = false;
};

// Starts `argv` (argv[0] looked up on PATH, no shell involved) with standard
// input inherited and standard output and error as `options` say. The child
// gets no other descriptor of this process, even one opened without
// close-on-exec, and default handling and an empty mask for SIGPIPE, SIGTERM
// and SIGINT, whatever this process set. Returns the child's pid, which the
// caller must reap.
//
// Throws RuntimeError "[Errno N] <reason>: '<argv[0]>'" when the program
// cannot be started (for example when it is not on PATH), and RuntimeError
// for an empty `argv`.
pid_t SpawnChild(const std::vector<std::string>& argv, const SpawnOptions& options);

// The returncode of a waitpid() status: the exit status, or the negated
// signal number when a signal ended the child.
int ReturnCodeFromWaitStatus(int status);

// What a finished child printed and how it ended.
struct CapturedOutput {
  // The exit status, or the negated signal number when a signal ended it.
  int returncode = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `argv` (argv[0] looked up on PATH, no shell involved) with standard
// input inherited and standard output and error each captured through a
// pipe; both pipes are read together, so a child that fills one of them
// never blocks. No other descriptor of this process reaches the child. The
// child runs in a process group of its own.
//
// If the child has not exited within `time_limit`, `on_time_limit` runs
// (for logging), the child's process group is killed with SIGKILL, and the
// remaining output is still collected: until end of file on both pipes, or
// for at most `drain_limit` if some descendant that escaped the kill keeps a
// pipe open. The child is always reaped and every pipe closed, on every
// path, errors included.
//
// Throws RuntimeError "[Errno N] <reason>: '<argv[0]>'" when the program
// cannot be started (for example when it is not on PATH), and RuntimeError
// for an empty `argv` or a failing system call.
CapturedOutput RunAndCapture(const std::vector<std::string>& argv,
                             std::chrono::milliseconds time_limit,
                             const std::function<void()>& on_time_limit = nullptr,
                             std::chrono::milliseconds drain_limit = std::chrono::seconds(5));

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_SUBPROCESS_H_
