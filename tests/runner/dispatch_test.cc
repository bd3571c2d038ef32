/*
 * Drives Dispatch by hand: a scripted stream of work elements goes in, Build returns a generator,
 * and each next() runs the work as far as the next message to post or the end marker. DispatchTest
 * uses a recording model to check how inputs are cut into chunks, how outputs are merged and how
 * semaphore permits come back. TaskRoutingTest checks items with an auto-annotation request, which
 * go to a registry of tasks under a lock. A generator can be suspended while holding permits or
 * that lock, so the tests look at both between pulls and after it is destroyed or has failed.
 */
#include "runner/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>

#include "support/echo_runner.h"
#include "support/fake_task.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/work_items.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_grpc::MultiRunnerItemResponse;
using tessaro_protocol::testing::EchoRunner;
using tessaro_protocol::testing::FakeTask;
using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::TestRunnerOptions;
using tessaro_protocol::testing::Work;

// Records the input count of every model call, and for generation yields
// as many outputs as its script says for the n-th call.
class RecordingRunner : public EchoRunner {
 public:
  using EchoRunner::EchoRunner;

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    // Recorded before the failure is raised, so calls includes the ones that fail.
    Record(request);
    if (fail) throw RuntimeError("model failed");
    return EchoRunner::runner_item_predict(request);
  }
  // The coroutine keeps a reference to the request, not a copy, so the caller must keep the item
  // alive until the generator has finished or is destroyed.
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override {
    const int call = Record(request);
    // Calls beyond the end of the script yield one output each, so tests that don't care leave
    // yields empty.
    const int count = call < static_cast<int>(yields.size()) ? yields[call] : 1;
    for (int i = 0; i < count; ++i) {
      RunnerItemOutput out;
      auto* output = out.mutable_multi_output_response()->add_outputs();
      // The text holds the call index and then the output index, both from zero: "chunk1-0" is the
      // first output of the second call. This lets a test read the order of interleaving from the
      // texts.
      output->mutable_data()->mutable_text()->set_raw("chunk" + std::to_string(call) + "-" +
                                                      std::to_string(i));
      co_yield std::move(out);
    }
  }

  // Returns the zero-based index of this call, which selects the entry in yields. The probe is
  // read while the model call is under way, so it shows the permits left over once the chunk has
  // taken its own.
  int Record(const RunnerItem& request) {
    std::lock_guard lock(mu);
    calls.push_back(request.post_model_outputs_request().inputs_size());
    if (semaphore_probe) permits_free_during_calls.push_back(semaphore_probe->available());
    return static_cast<int>(calls.size()) - 1;
  }

  std::mutex mu;
  std::vector<int> calls;
  std::vector<int> permits_free_during_calls;
  std::vector<int> yields;
  bool fail = false;
  // Not owned; the semaphore has to live as long as calls are made.
  MultiAcquireSemaphore* semaphore_probe = nullptr;
};

// The work item stream of a call that delivered `elements`.
Generator<WorkElement> Stream(std::vector<WorkElement> elements) {
  // The elements are taken by value and so live in the coroutine itself. A reference would dangle,
  // because callers pass a temporary and pull from the stream later.
  for (auto& e : elements) co_yield std::move(e);
}

// Pulls every element; returns the outputs' texts per posted message.
std::vector<std::vector<std::string>> Collect(Generator<OutputElement> outputs,
                                              bool* saw_end = nullptr) {
  // Each inner vector is one posted message, so the outer size counts messages and not outputs.
  // The end marker adds no entry and stops the pulling. saw_end is only ever set to true, so the
  // caller has to start it at false.
  std::vector<std::vector<std::string>> posted;
  while (auto element = outputs.next()) {
    if (IsEndOfQueue(*element)) {
      if (saw_end) *saw_end = true;
      break;
    }
    std::vector<std::string> texts;
    for (const auto& o : std::get<RunnerItemOutput>(*element).multi_output_response().outputs()) {
      texts.push_back(o.data().text().raw());
    }
    posted.push_back(texts);
  }
  return posted;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() { env_.Unset("TESSARO_MAX_BATCH_SIZE"); }
  tessaro_protocol::testing::ScopedEnv env_;
  RecordingRunner runner_{TestRunnerOptions()};
};

TEST_F(DispatchTest, PredictSplitsTenInputsIntoFourFourTwoAndMergesInOrder) {
  // Capacity equals the chunk size, so a full chunk takes every permit and the next one can start
  // only after those are returned.
  MultiAcquireSemaphore semaphore(4);
  runner_.semaphore_probe = &semaphore;
  Dispatch dispatch(runner_, 4, &semaphore);
  bool saw_end = false;
  auto posted = Collect(dispatch.Build(Stream({Work({Item("a", tessaro_grpc::UNARY_UNARY, 10)})}),
                                       tessaro_grpc::UNARY_UNARY),
                        &saw_end);
  EXPECT_EQ(runner_.calls, (std::vector<int>{4, 4, 2}));
  // A chunk takes one permit per input: 4 - 4 leaves 0 twice, and 4 - 2 leaves 2 for the last
  // chunk.
  EXPECT_EQ(runner_.permits_free_during_calls, (std::vector<int>{0, 0, 2}));
  // Three model calls still give one message, with the outputs in input order across the chunk
  // borders.
  ASSERT_EQ(posted.size(), 1u);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("input" + std::to_string(i));
  EXPECT_EQ(posted[0], expected);
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(semaphore.available(), 4);
}

TEST_F(DispatchTest, ChunkBoundaries) {
  struct Case {
    int inputs;
    std::vector<int> calls;
  };
  // Four inputs fill one chunk exactly, with no empty chunk after it; five spill over into a chunk
  // of one; none still makes one call, with an empty request.
  for (const Case& c : {Case{4, {4}}, Case{5, {4, 1}}, Case{0, {0}}}) {
    // A new runner per case, because calls accumulates over the runner's life.
    RecordingRunner runner(TestRunnerOptions());
    MultiAcquireSemaphore semaphore(4);
    Dispatch dispatch(runner, 4, &semaphore);
    Collect(dispatch.Build(Stream({Work({Item("a", tessaro_grpc::UNARY_UNARY, c.inputs)})}),
                           tessaro_grpc::UNARY_UNARY));
    EXPECT_EQ(runner.calls, c.calls) << c.inputs << " inputs";
  }
}

TEST_F(DispatchTest, ChunkRequestsKeepEveryOtherField) {
  // A null semaphore means no permits are taken; splitting by chunk size still applies.
  Dispatch dispatch(runner_, 2, nullptr);
  auto req = std::make_shared<RunnerItem>(Item("item-9", tessaro_grpc::UNARY_UNARY, 3));
  req->set_description("keep me");
  req->mutable_post_model_outputs_request()->set_model_id("m1");
  auto chunks = dispatch.ChunkRequests(req);
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk->id(), "item-9");
    EXPECT_EQ(chunk->description(), "keep me");
    EXPECT_EQ(chunk->post_model_outputs_request().model_id(), "m1");
    EXPECT_EQ(chunk->processing_info().runner_method_type(), tessaro_grpc::UNARY_UNARY);
  }
  // Three inputs in chunks of two give input0 and input1, then input2, so the second chunk starts
  // at its own index 0.
  EXPECT_EQ(chunks[1]->post_model_outputs_request().inputs(0).data().text().raw(), "input2");
  EXPECT_EQ(req->post_model_outputs_request().inputs_size(), 3);  // the original is intact
}

TEST_F(DispatchTest, GenerateInterleavesChunksPassByPass) {
  // Three one-input chunks, all admitted at once, whose streams yield 2, 3
  // and 1 elements.
  MultiAcquireSemaphore semaphore(3);
  runner_.yields = {2, 3, 1};
  Dispatch dispatch(runner_, 1, &semaphore);
  auto posted =
      Collect(dispatch.Build(Stream({Work({Item("g", tessaro_grpc::UNARY_STREAMING, 3)})}),
                             tessaro_grpc::UNARY_STREAMING));
  // Each pass takes one element from every chunk still running and posts them as one message. The
  // third chunk is exhausted after pass one and the first after pass two, which leaves chunk1-2
  // alone in the last message.
  EXPECT_EQ(posted,
            (std::vector<std::vector<std::string>>{
                {"chunk0-0", "chunk1-0", "chunk2-0"}, {"chunk0-1", "chunk1-1"}, {"chunk1-2"}}));
  EXPECT_EQ(semaphore.available(), 3);
}

TEST_F(DispatchTest, ChunkedGenerationBeyondThePermitsRunsChunksWithoutDeadlock) {
  // Capacity equals the chunk size: a second chunk cannot be admitted while
  // the first one runs, so it waits for a later pass instead of blocking.
  MultiAcquireSemaphore semaphore(4);
  runner_.semaphore_probe = &semaphore;
  runner_.yields = {2, 2, 2};
  // Ten inputs make chunks of 4, 4 and 2. The first two each need all four permits, so waiting for
  // the second inside the same pass would block the only thread that can advance the first.
  Dispatch dispatch(runner_, 4, &semaphore);
  auto posted =
      Collect(dispatch.Build(Stream({Work({Item("g", tessaro_grpc::UNARY_STREAMING, 10)})}),
                             tessaro_grpc::UNARY_STREAMING));
  EXPECT_EQ(runner_.calls, (std::vector<int>{4, 4, 2}));
  size_t total = 0;
  for (const auto& message : posted) total += message.size();
  // Three chunks with two outputs each make six. Only the total is checked, since the grouping
  // into messages depends on when each chunk is admitted.
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(semaphore.available(), 4);
}

TEST_F(DispatchTest, ClosingAGenerationEarlyReturnsItsPermits) {
  MultiAcquireSemaphore semaphore(4);
  runner_.yields = {5};
  Dispatch dispatch(runner_, 4, &semaphore);
  {
    Generator<OutputElement> outputs =
        dispatch.Build(Stream({Work({Item("g", tessaro_grpc::UNARY_STREAMING, 3)})}),
                       tessaro_grpc::UNARY_STREAMING);
    ASSERT_TRUE(outputs.next().has_value());
    // The generation is suspended after its first output and still holds three permits for its
    // three inputs, so 4 - 3 is free. Leaving the block destroys the generator, which has to give
    // them back although four scripted outputs were not pulled.
    EXPECT_EQ(semaphore.available(), 1);
  }
  EXPECT_EQ(semaphore.available(), 4);
}

TEST_F(DispatchTest, ModelErrorReleasesPermitsAndPropagates) {
  MultiAcquireSemaphore semaphore(4);
  runner_.fail = true;
  Dispatch dispatch(runner_, 4, &semaphore);
  auto outputs = dispatch.Build(Stream({Work({Item("a", tessaro_grpc::UNARY_UNARY, 6)})}),
                                tessaro_grpc::UNARY_UNARY);
  EXPECT_THROW(outputs.next(), RuntimeError);
  // The generator is still alive here, so the permits came back as the error left the model call
  // and not through its destruction.
  EXPECT_EQ(semaphore.available(), 4);
}

TEST_F(DispatchTest, OnlyTheFirstUnaryItemRuns) {
  Dispatch dispatch(runner_, 4, nullptr);
  auto posted = Collect(dispatch.Build(Stream({Work({Item("a", tessaro_grpc::UNARY_UNARY, 1)}),
                                               Work({Item("b", tessaro_grpc::UNARY_UNARY, 1)})}),
                                       tessaro_grpc::UNARY_UNARY));
  // The second response is neither run nor answered: a unary call has one request, so one message
  // and one model call are expected.
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(runner_.calls.size(), 1u);
}

TEST_F(DispatchTest, StreamingGetsOneItemPerResponseUntilTheEnd) {
  Dispatch dispatch(runner_, 4, nullptr);
  bool saw_end = false;
  auto posted = Collect(
      dispatch.Build(
          Stream({Work({Item("s", tessaro_grpc::STREAMING_STREAMING, 1)}),
                  Work({Item("s", tessaro_grpc::STREAMING_STREAMING, 2)}), WorkElement(kEndOfQueue),
                  Work({Item("late", tessaro_grpc::STREAMING_STREAMING, 1)})}),
          tessaro_grpc::STREAMING_STREAMING),
      &saw_end);
  // Every item is answered by its own message, with one output per input, and nothing is merged
  // across responses. The "late" item follows the end marker and gets no answer.
  EXPECT_EQ(posted, (std::vector<std::vector<std::string>>{{"input0"}, {"input0", "input1"}}));
  EXPECT_TRUE(saw_end);
}

TEST_F(DispatchTest, BadWorkFailsClearly) {
  Dispatch dispatch(runner_, 4, nullptr);
  // A later response with two items.
  auto outputs = dispatch.Build(Stream({Work({Item("s", tessaro_grpc::STREAMING_STREAMING, 1)}),
                                        Work({Item("x", tessaro_grpc::STREAMING_STREAMING, 1),
                                              Item("y", tessaro_grpc::STREAMING_STREAMING, 1)})}),
                                tessaro_grpc::STREAMING_STREAMING);
  // Work is read as it is pulled, so the valid first item is answered before the faulty second
  // response is seen.
  EXPECT_TRUE(outputs.next().has_value());
  try {
    outputs.next();
    ADD_FAILURE() << "expected an error";
  } catch (const GenericError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected one item. Please contact support@tessaro.ai");
  }
  // An unsupported method type is refused by Build itself, before anything is pulled, unlike
  // faulty work, which fails in next().
  try {
    (void)dispatch.Build(Stream({}), tessaro_grpc::RUNNER_METHOD_TYPE_UNSPECIFIED);
    ADD_FAILURE() << "expected an error";
  } catch (const GenericError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unsupported runner method type: RUNNER_METHOD_TYPE_UNSPECIFIED (0)");
  }
}

// Auto-annotation items go to the runner's task registry instead of the
// model. The factory makes FakeTasks, each of which records on destruction
// whether the registry lock was free then.
class TaskRoutingTest : public ::testing::Test {
 protected:
  TaskRoutingTest() {
    RunnerOptions options = TestRunnerOptions();
    options.auto_annotation_task_factory = [this](const std::string& item_id,
                                                  const tessaro_grpc::AutoAnnotationRequest&,
                                                  BaseRunner& runner) {
      // runner_ is read when the factory is called, not when the lambda is made. It is still null
      // at this point and is filled at the end of this constructor, before any item is routed.
      EXPECT_EQ(&runner, runner_.get());
      // Thrown before a task exists, so a refused request leaves no entry in
      // destroyed_with_lock_free_.
      if (factory_error_) throw ValueError("bad request");
      auto task = std::make_shared<FakeTask>(item_id);
      task->on_start = on_start_;
      task->on_destroy = [this] { destroyed_with_lock_free_.push_back(LockIsFree()); };
      // Only a weak reference is kept, so the fixture does not prolong the task's life and expiry
      // shows that it is really gone.
      made_ = task;
      return task;
    };
    runner_ = std::make_unique<EchoRunner>(std::move(options));
  }
  // The tasks record into this fixture when destroyed.
  ~TaskRoutingTest() override { internal::RunnerState::Of(*runner_).task_registry()->ReleaseAll(); }

  // The two ids differ in role: task_id is the key in the registry and stays the same for repeated
  // requests, while item_id names the single item. "task-abc-1" and "task-abc-2" therefore both
  // concern task "abc".
  static RunnerItem TaskItem(const std::string& item_id, const std::string& task_id) {
    RunnerItem item = Item(item_id, tessaro_grpc::UNARY_UNARY, 0);
    item.mutable_auto_annotation_request()->mutable_task()->set_id(task_id);
    return item;
  }
  Generator<OutputElement> Route(const RunnerItem& item, bool is_primary = true) {
    // Kept in a member because the returned generator runs after this function has returned. Each
    // call replaces the previous Dispatch, so an earlier generator should be at its end by then.
    dispatch_ = std::make_unique<Dispatch>(*runner_, 0, nullptr, is_primary);
    return dispatch_->Build(Stream({Work({item})}), tessaro_grpc::UNARY_UNARY);
  }
  // Tried from another thread: a std::mutex must not be tried by its owner.
  bool LockIsFree() {
    std::mutex& lock = internal::RunnerState::Of(*runner_).task_registry()->lock;
    return std::async(std::launch::async,
                      [&lock] {
                        if (!lock.try_lock()) return false;
                        lock.unlock();
                        return true;
                      })
        .get();
  }
  // Waits until the tasks the routing let go of are destroyed: that happens
  // on another thread, so that a slow destructor holds up no worker.
  void DrainReleased() { internal::RunnerState::Of(*runner_).task_registry()->reaper.Drain(); }
  // Takes the registry's lock, so calling it while a generator is suspended with that lock held
  // would block this thread for ever. The tests pull to the end or drop the generator first.
  std::shared_ptr<TaskHandle> Registered(const std::string& task_id) {
    std::lock_guard guard(internal::RunnerState::Of(*runner_).task_registry()->lock);
    auto& tasks = internal::RunnerState::Of(*runner_).task_registry()->tasks;
    auto it = tasks.find(task_id);
    return it == tasks.end() ? nullptr : it->second;
  }

  std::unique_ptr<EchoRunner> runner_;
  std::unique_ptr<Dispatch> dispatch_;
  std::weak_ptr<FakeTask> made_;  // the factory's last task
  std::function<void()> on_start_;
  bool factory_error_ = false;
  // Destroyed before runner_, whose registry may still hold tasks that write here; the fixture's
  // destructor therefore releases them while this still exists.
  std::vector<bool> destroyed_with_lock_free_;  // one entry per task destroyed
};

TEST_F(TaskRoutingTest, ANewTaskIsStartedAndRegisteredAndTheLockHeldUntilItsOutputIsPulledPast) {
  LogCapture logs;
  Generator<OutputElement> outputs = Route(TaskItem("task-abc-1", "abc"));
  std::optional<OutputElement> first = outputs.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<RunnerItemOutput>(*first).multi_output_response().status().description(),
            "started task-abc-1");
  // The generator is suspended just after the task's output and holds the lock. The next pull
  // resumes it, which frees the lock and then yields the end marker.
  EXPECT_FALSE(LockIsFree());
  std::optional<OutputElement> second = outputs.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(IsEndOfQueue(*second));
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(Registered("abc"), made_.lock());
  EXPECT_TRUE(logs.Contains("Handling auto-annotation task with ID: abc"));

  // Closed while suspended after the output: the lock goes with it, the task
  // stays registered.
  outputs = Route(TaskItem("task-xyz-1", "xyz"));
  ASSERT_TRUE(outputs.next().has_value());
  EXPECT_FALSE(LockIsFree());
  // Assigning an empty generator destroys the suspended one. A std::mutex must be unlocked by the
  // thread that locked it, so a generator has to be closed on the thread that pulled it.
  outputs = Generator<OutputElement>();
  EXPECT_TRUE(LockIsFree());
  EXPECT_NE(Registered("xyz"), nullptr);
}

TEST_F(TaskRoutingTest, ARunningTaskIsRefreshedAndOnlyTheEndIsPosted) {
  auto running = std::make_shared<FakeTask>("task-abc-1");
  // Put in without the lock, which is fine only because no other thread uses the registry yet.
  internal::RunnerState::Of(*runner_).task_registry()->tasks["abc"] = running;
  bool saw_end = false;
  // A refresh yields no output of its own, so the only element is the end marker and no message is
  // collected.
  EXPECT_TRUE(Collect(Route(TaskItem("task-abc-2", "abc")), &saw_end).empty());
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(running->refreshes(), std::vector<std::string>{"task-abc-2"});
  EXPECT_TRUE(running->stops().empty());
  // The factory sets made_ whenever it builds a task, so an expired one here, together with the
  // unchanged entry below, shows that the running task was reused.
  EXPECT_TRUE(made_.expired());
  EXPECT_EQ(Registered("abc"), running);
}

TEST_F(TaskRoutingTest, AFinishedTaskIsReplacedAndDestroyedOnlyOnceTheLockIsFree) {
  auto finished = std::make_shared<FakeTask>("task-abc-1", /*done=*/true);
  finished->on_destroy = [this] { destroyed_with_lock_free_.push_back(LockIsFree()); };
  internal::RunnerState::Of(*runner_).task_registry()->tasks["abc"] = finished;
  std::weak_ptr<FakeTask> old = finished;
  // Leaves the registry as the only owner, so that old expires exactly when the routing lets go of
  // the task.
  finished.reset();

  Generator<OutputElement> outputs = Route(TaskItem("task-abc-2", "abc"));
  ASSERT_TRUE(outputs.next().has_value());  // the new task's start output
  // By now the new task has taken over, yet the old one must stay alive: its destructor could be
  // slow or could want the lock that the suspended generator holds.
  ASSERT_FALSE(old.expired());              // kept while the lock is held
  EXPECT_EQ(old.lock()->stops(), std::vector<bool>{false});
  EXPECT_TRUE(IsEndOfQueue(*outputs.next()));
  // The release happens on another thread, so without this wait the checks below could run before
  // the task is destroyed.
  DrainReleased();
  EXPECT_TRUE(old.expired());
  // One entry only, for the old task; the new one has the same hook but is still registered.
  EXPECT_EQ(destroyed_with_lock_free_, std::vector<bool>{true});
  EXPECT_EQ(Registered("abc"), made_.lock());
  EXPECT_EQ(Registered("abc")->item_id(), "task-abc-2");
}

// A finished task whose id never comes back still lets go of what it
// holds: the next routing of any task takes it out (destroyed outside the
// lock, off the worker's thread).
TEST_F(TaskRoutingTest, FinishedTasksOfOtherIdsAreReleasedByTheNextRouting) {
  auto finished = std::make_shared<FakeTask>("task-old-1", /*done=*/true);
  finished->on_destroy = [this] { destroyed_with_lock_free_.push_back(LockIsFree()); };
  auto running = std::make_shared<FakeTask>("task-run-1", /*done=*/false);
  internal::RunnerState::Of(*runner_).task_registry()->tasks["old"] = finished;
  internal::RunnerState::Of(*runner_).task_registry()->tasks["run"] = running;
  std::weak_ptr<FakeTask> old = finished;
  finished.reset();

  // The id "new" matches neither entry, so what happens to them comes from the sweep and not from
  // a replacement.
  Generator<OutputElement> outputs = Route(TaskItem("task-new-1", "new"));
  ASSERT_TRUE(outputs.next().has_value());
  EXPECT_TRUE(IsEndOfQueue(*outputs.next()));
  DrainReleased();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(destroyed_with_lock_free_, std::vector<bool>{true});
  EXPECT_EQ(Registered("old"), nullptr);
  // Being finished is what gets a task removed: the running one stays registered and is not
  // stopped.
  EXPECT_EQ(Registered("run"), running);
  EXPECT_TRUE(running->stops().empty());
  EXPECT_NE(Registered("new"), nullptr);
}

TEST_F(TaskRoutingTest, FailuresLeaveNothingRegisteredAndTheLockFree) {
  struct Case {
    const char* name;
    bool is_primary;
    bool factory_error;
    bool start_error;
    const char* message;
    // Also the number of destructions expected: the first two cases fail before the factory has
    // built a task, the third builds one whose start then throws.
    int tasks_made;
  };
  const Case cases[] = {
      {"secondary worker", false, false, false,
       "Auto-annotation tasks can only be handled by the primary runner thread.", 0},
      {"invalid request", true, true, false, "bad request", 0},
      {"start fails", true, false, true, "no video", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory_error_ = c.factory_error;
    on_start_ = [&c] {
      if (c.start_error) throw RuntimeError("no video");
    };
    // Entries from the previous case would otherwise add to this one's count.
    destroyed_with_lock_free_.clear();
    Generator<OutputElement> outputs = Route(TaskItem("task-abc-1", "abc"), c.is_primary);
    try {
      outputs.next();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // An empty list for 0 tasks, or a single true for 1. It is read without draining, so a task
    // that failed to start has to be destroyed by the time next() throws, and after the lock was
    // freed.
    EXPECT_EQ(destroyed_with_lock_free_, std::vector<bool>(c.tasks_made, true));
    // The failed generator still exists, so it was the error passing through it that freed the
    // lock.
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(Registered("abc"), nullptr);
  }
}

// Being the primary worker is not enough: without a factory the item is refused on the first pull
// and the registry stays empty.
TEST_F(TaskRoutingTest, ARunnerWithoutATaskFactoryRefusesTheItem) {
  EchoRunner plain(TestRunnerOptions());
  Dispatch dispatch(plain, 0, nullptr, /*is_primary=*/true);
  auto outputs =
      dispatch.Build(Stream({Work({TaskItem("task-abc-1", "abc")})}), tessaro_grpc::UNARY_UNARY);
  EXPECT_THROW(outputs.next(), GenericError);
  EXPECT_TRUE(internal::RunnerState::Of(plain).task_registry()->tasks.empty());
}

}  // namespace
}  // namespace tessaro_protocol::internal
