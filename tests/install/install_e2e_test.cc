// Runs runner programs built outside this tree, against the installed
// package, as child processes against the fake API: each must take a work
// item, post its model's output and end cleanly on SIGTERM.
//
//   install_e2e_test [gtest flags] PROGRAM...
//
// Each PROGRAM takes BASE_URL RUNNER_ID NODEPOOL_ID COMPUTE_CLUSTER_ID
// USER_ID and reads its PAT from TESSARO_PAT; its model upper-cases text.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_api.h"

extern char** environ;

namespace {

using tessaro_grpc::PostRunnerItemOutputsRequest;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeCall;
using tessaro_protocol::testing::FindMetadata;

// Generous: only a failing run waits this long.
constexpr std::chrono::seconds kOutputTimeout{60};
constexpr std::chrono::seconds kExitTimeout{30};

constexpr char kPat[] = "outside-pat-value";

std::vector<std::string>& Programs() {
  static std::vector<std::string> programs;
  return programs;
}

// A child process, reaped by a thread of its own as soon as it exits; it is
// killed and reaped when this object goes, if it is still running.
class Child {
 public:
  // Starts `argv[0]` with `argv` and the environment of this process
  // changed by `env`: "NAME=value" sets NAME, "NAME" removes it. `on_exit`
  // runs on the reaping thread once the child has exited.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::function<void()> on_exit) {
    auto name_of = [](std::string_view variable) { return variable.substr(0, variable.find('=')); };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      bool changed = false;
      for (const std::string& own : env) changed = changed || name_of(own) == name_of(*entry);
      if (!changed) environment.emplace_back(*entry);
    }
    for (const std::string& own : env) {
      if (own.find('=') != std::string::npos) environment.push_back(own);
    }
    // Everything exec needs is built before fork: the child of a
    // multithreaded process may only make async-signal-safe calls.
    std::vector<char*> c_argv;
    for (const std::string& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (const std::string& var : environment) c_env.push_back(const_cast<char*>(var.c_str()));
    c_env.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test even when the test is killed on a timeout. The
      // signal is sent when the forking thread ends: this is the test's
      // main thread.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
    if (pid_ < 0) return;
    reaper_ = std::thread([this, on_exit = std::move(on_exit)] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(mu_);
        status_ = status;
      }
      cv_.notify_all();
      on_exit();
    });
  }
  ~Child() {
    if (!reaper_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      // Not reaped yet, so the pid still names this child.
      if (!status_) kill(pid_, SIGKILL);
    }
    reaper_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  void Signal(int signal) {
    std::lock_guard lock(mu_);
    if (!status_) kill(pid_, signal);
  }

  // The wait status once the child has exited; nullopt while it still runs
  // after `timeout`.
  std::optional<int> Wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return status_.has_value(); });
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> status_;  // wait status; guarded by mu_
  std::thread reaper_;
};

// What the fake API saw of the runner, and whether the runner has exited.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PostRunnerItemOutputsRequest> stream_start;  // guarded by mu
  tessaro_protocol::Metadata metadata;                       // guarded by mu
  std::vector<PostRunnerItemOutputsRequest> posted;          // guarded by mu
  bool item_sent = false;                                    // guarded by mu
  bool child_exited = false;                                 // guarded by mu
};

tessaro_grpc::MultiRunnerItemResponse WorkItem(const std::string& id, const std::string& text) {
  tessaro_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  tessaro_grpc::RunnerItem* item = response.add_runner_items();
  item->set_id(id);
  item->mutable_processing_info()->set_runner_method_type(tessaro_grpc::UNARY_UNARY);
  item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      text);
  return response;
}

// Serves one item on the first work call and records what comes back. The
// control connection and later long polls stay open until they end.
void Serve(Observed& observed, FakeCall& call) {
  std::optional<PostRunnerItemOutputsRequest> start = call.NextRequest();
  if (!start) return;
  bool serve_item = false;
  {
    std::lock_guard lock(observed.mu);
    if (start->runner_id().rfind("control-", 0) != 0 && !observed.item_sent) {
      observed.item_sent = true;
      serve_item = true;
      observed.stream_start = *start;
      observed.metadata = call.metadata();
    }
  }
  if (!serve_item) {
    call.WaitForDone(std::chrono::duration_cast<std::chrono::milliseconds>(kOutputTimeout));
    return;
  }
  call.Send(WorkItem("item-1", "hello tessaro"));
  while (std::optional<PostRunnerItemOutputsRequest> request = call.NextRequest()) {
    std::lock_guard lock(observed.mu);
    observed.posted.push_back(*request);
    observed.cv.notify_all();
  }
  call.Finish(grpc::Status::OK);
}

class InstalledRunnerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InstalledRunnerTest, ServesAnItemAndStopsOnSigterm) {
  Observed observed;
  FakeApi api;
  api.set_call_handler([&observed](std::shared_ptr<FakeCall> call) { Serve(observed, *call); });

  Child child({GetParam(), "http://" + api.address(), "outside-runner", "outside-pool",
               "outside-cluster", "outside-user"},
              {std::string("TESSARO_PAT=") + kPat, "TESSARO_SESSION_TOKEN",
               "TESSARO_MAX_BATCH_SIZE", "MAX_CONN_ERROR_INTERVAL_SEC"},
              [&observed] {
                std::lock_guard lock(observed.mu);
                observed.child_exited = true;
                observed.cv.notify_all();
              });
  ASSERT_TRUE(child.started()) << std::strerror(errno);

  {
    std::unique_lock lock(observed.mu);
    observed.cv.wait_for(lock, kOutputTimeout,
                         [&] { return !observed.posted.empty() || observed.child_exited; });
    ASSERT_FALSE(observed.posted.empty())
        << GetParam() << (observed.child_exited ? " exited before posting" : " posted nothing");
    ASSERT_TRUE(observed.stream_start);
    EXPECT_EQ(observed.stream_start->runner_id(), "outside-runner");
    EXPECT_EQ(observed.stream_start->nodepool_id(), "outside-pool");
    EXPECT_EQ(observed.stream_start->compute_cluster_id(), "outside-cluster");
    EXPECT_EQ(observed.stream_start->user_app_id().user_id(), "outside-user");
    EXPECT_EQ(FindMetadata(observed.metadata, "authorization"), std::string("Key ") + kPat);

    const PostRunnerItemOutputsRequest& output = observed.posted.front();
    EXPECT_EQ(output.runner_item_id(), "item-1");
    EXPECT_EQ(output.status().code(), tessaro_grpc::SUCCESS);
    ASSERT_EQ(output.runner_item_outputs_size(), 1);
    const auto& response = output.runner_item_outputs(0).multi_output_response();
    ASSERT_EQ(response.outputs_size(), 1);
    EXPECT_EQ(response.outputs(0).data().text().raw(), "HELLO TESSARO");
  }

  child.Signal(SIGTERM);
  std::optional<int> status = child.Wait(kExitTimeout);
  ASSERT_TRUE(status) << GetParam() << " still runs after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledRunnerTest, ::testing::ValuesIn(Programs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(info.param.rfind('/') + 1);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace

int main(int argc, char** argv) {
  // InitGoogleTest() instantiates the tests from Programs(), so the
  // programs are taken first: every argument that is not a flag.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') Programs().emplace_back(argv[i]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (Programs().empty()) {
    std::fprintf(stderr, "usage: %s [gtest flags] PROGRAM...\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
