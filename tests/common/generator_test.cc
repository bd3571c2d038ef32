/*
 * Checks the coroutine generator: when its body runs, when its locals are destroyed, and how
 * values and errors reach the consumer. Test coroutines hold a Guard in their frame, so the
 * counters in Resource show whether that frame is alive. The consumer pulls with next() or a
 * range-for loop, and Reset() or destruction ends a generator early.
 */
#include "tessaro_protocol/common/generator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro_protocol {
namespace {

// Counts how often the guarded resource is taken and given back.
struct Resource {
  int held = 0;
  int released = 0;
};
// Lives as a local of a coroutine, so its constructor runs at the first pull and its destructor
// when the body ends or the frame is destroyed.
struct Guard {
  explicit Guard(Resource& r) : r(r) { ++r.held; }
  ~Guard() {
    --r.held;
    ++r.released;
  }
  Resource& r;
};

// The coroutine frame stores references to trace and resource, so both must outlive the generator.
Generator<int> Counted(int n, std::vector<std::string>& trace, Resource& resource) {
  Guard guard(resource);
  for (int i = 0; i < n; ++i) {
    trace.push_back("yield " + std::to_string(i));
    co_yield i;
  }
  trace.push_back("end");
}

TEST(GeneratorTest, BodyRunsOnlyWhileTheConsumerPulls) {
  std::vector<std::string> trace;
  Resource resource;
  Generator<int> gen = Counted(3, trace, resource);
  // Creating the generator runs none of the body: nothing is traced and the guard is not yet
  // built.
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(resource.held, 0);

  EXPECT_EQ(gen.next(), 0);
  EXPECT_EQ(trace, std::vector<std::string>{"yield 0"});
  EXPECT_EQ(resource.held, 1);
  EXPECT_EQ(gen.next(), 1);
  EXPECT_EQ(gen.next(), 2);
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_EQ(trace.back(), "end");
  EXPECT_EQ(resource.released, 1);
  EXPECT_TRUE(gen.done());
  // Pulling a finished generator again is allowed and gives nullopt once more.
  EXPECT_EQ(gen.next(), std::nullopt);
}

TEST(GeneratorTest, DestroyingASuspendedGeneratorReleasesWhatItsFrameHolds) {
  std::vector<std::string> trace;
  Resource resource;
  {
    Generator<int> gen = Counted(5, trace, resource);
    // One pull leaves the body suspended inside its loop, with the guard still held.
    gen.next();
    EXPECT_EQ(resource.held, 1);
  }
  EXPECT_EQ(resource.held, 0);
  EXPECT_EQ(resource.released, 1);

  Generator<int> closed = Counted(5, trace, resource);
  closed.next();
  closed.Reset();
  EXPECT_EQ(resource.held, 0);
  closed.Reset();  // a second close is harmless
}

Generator<int> Outer(Resource& outer, Resource& inner) {
  Guard guard(outer);
  std::vector<std::string> trace;
  // The inner generator is a local of this frame, so destroying the outer frame destroys it and
  // its guard too.
  Generator<int> nested = Counted(10, trace, inner);
  while (auto v = nested.next()) co_yield *v * 10;
}

TEST(GeneratorTest, ClosingAnOuterGeneratorClosesTheOnesItHolds) {
  Resource outer, inner;
  Generator<int> gen = Outer(outer, inner);
  EXPECT_EQ(gen.next(), 0);
  EXPECT_EQ(gen.next(), 10);
  gen.Reset();
  EXPECT_EQ(outer.held, 0);
  EXPECT_EQ(inner.held, 0);
}

Generator<int> FailsAfterOne(Resource& resource) {
  Guard guard(resource);
  co_yield 1;
  throw std::runtime_error("model failed");
}

TEST(GeneratorTest, ErrorsReachTheConsumerAndFinishTheGenerator) {
  Resource resource;
  Generator<int> gen = FailsAfterOne(resource);
  EXPECT_EQ(gen.next(), 1);
  EXPECT_THROW(
      {
        try {
          gen.next();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "model failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(resource.held, 0);
  // The exception unwinds the body, which releases the guard. The generator then counts as done
  // and does not throw a second time.
  EXPECT_TRUE(gen.done());
  EXPECT_EQ(gen.next(), std::nullopt);
}

// Counts copies so that the test can show yielded values are moved.
struct Tracked {
  static inline int copies = 0;
  Tracked() = default;
  Tracked(const Tracked&) { ++copies; }
  Tracked(Tracked&&) noexcept = default;
  Tracked& operator=(const Tracked&) {
    ++copies;
    return *this;
  }
  Tracked& operator=(Tracked&&) noexcept = default;
};

Generator<Tracked> MakeTracked(int n) {
  for (int i = 0; i < n; ++i) {
    Tracked t;
    // Without std::move, yielding the named local could copy it, and the copy counter would no
    // longer be zero.
    co_yield std::move(t);
  }
}

TEST(GeneratorTest, MovedValuesAreNeverCopied) {
  Tracked::copies = 0;
  int count = 0;
  for (Tracked& t : MakeTracked(3)) {
    (void)t;
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Tracked::copies, 0);
}

TEST(GeneratorTest, PullFunctionBacksAGenerator) {
  int next = 0;
  // An empty optional ends the sequence, so the values 0, 1 and 2 come out. The lambda refers to
  // the local counter, which must outlive the generator.
  Generator<int> gen = GeneratorFromPull<int>([&]() -> std::optional<int> {
    if (next == 3) return std::nullopt;
    return next++;
  });
  std::vector<int> seen;
  for (int v : gen) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace tessaro_protocol
