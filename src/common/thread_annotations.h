// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which locks a function needs or must not hold.
// Under clang they expand to the analysis's attributes; elsewhere to
// nothing, so they cost nothing and change no behaviour.
//
//   class Counter {
//    public:
//     void Add(int n) TESSARO_EXCLUDES(mu_) {
//       MutexLock lock(&mu_);
//       AddLocked(n);
//     }
//
//    private:
//     void AddLocked(int n) TESSARO_REQUIRES(mu_) { total_ += n; }
//
//     Mutex mu_;
//     int total_ TESSARO_GUARDED_BY(mu_) = 0;
//   };
//
// The analysis only knows the locks it sees taken through annotated types:
// use Mutex and MutexLock (common/mutex.h), not std::mutex
// and std::lock_guard, for anything annotated here. Lambdas are analysed as
// functions of their own: a lambda that reads guarded members while its
// caller holds the lock (a condition-variable predicate) needs its own
// TESSARO_REQUIRES.
//
// The clang documentation on thread-safety analysis describes each attribute.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_THREAD_ANNOTATIONS_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(x) __attribute__((x))
#else
#define TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(x)
#endif

// The class is a lockable capability, such as a mutex; `x` names the kind
// in the analysis's messages.
#define TESSARO_CAPABILITY(x) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(capability(x))

// The class is an RAII guard: its constructor acquires what it is given and
// its destructor releases it.
#define TESSARO_SCOPED_CAPABILITY TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(scoped_lockable)

// The member may only be read or written with `x` held.
#define TESSARO_GUARDED_BY(x) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(guarded_by(x))

// What the pointer member points to may only be used with `x` held (the
// pointer itself is not guarded).
#define TESSARO_PT_GUARDED_BY(x) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(pt_guarded_by(x))

// The caller must hold every listed capability (exclusively, or at least
// shared).
#define TESSARO_REQUIRES(...) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(requires_capability(__VA_ARGS__))
#define TESSARO_REQUIRES_SHARED(...) \
  TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(requires_shared_capability(__VA_ARGS__))

// The caller must not hold any listed capability: the function takes it
// itself, and the mutexes are not re-entrant.
#define TESSARO_EXCLUDES(...) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(locks_excluded(__VA_ARGS__))

// The function acquires (releases) the listed capabilities, or `this` when
// none is listed, and holds (no longer holds) them on return. The SHARED
// forms are for reader locks.
#define TESSARO_ACQUIRE(...) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define TESSARO_ACQUIRE_SHARED(...) \
  TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(acquire_shared_capability(__VA_ARGS__))
#define TESSARO_RELEASE(...) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(release_capability(__VA_ARGS__))
#define TESSARO_RELEASE_SHARED(...) \
  TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(release_shared_capability(__VA_ARGS__))

// The function tries to acquire the capability and returns `success` (the
// first argument) when it did.
#define TESSARO_TRY_ACQUIRE(...) \
  TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(try_acquire_capability(__VA_ARGS__))

// From the call on, the analysis takes the capability as held: for code
// that knows it holds a lock the analysis cannot see taken.
#define TESSARO_ASSERT_CAPABILITY(x) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(assert_capability(x))

// The function returns a reference to the capability `x` (an accessor of a
// mutex), so that locking what it returns counts as locking `x`.
#define TESSARO_RETURN_CAPABILITY(x) TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow.
// Say why next to every use.
#define TESSARO_NO_THREAD_SAFETY_ANALYSIS \
  TESSARO_THREAD_ANNOTATION_ATTRIBUTE_(no_thread_safety_analysis)

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_THREAD_ANNOTATIONS_H_
