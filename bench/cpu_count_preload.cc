// Preloaded into a benchmark pinned to a few CPUs of a larger machine
// (scripts/bench), so that it sizes itself as it would on a machine of that
// many CPUs: taskset narrows where the threads run but not the CPU count a
// process reads, and gRPC makes its completion-queue pollers and executor
// threads by that count. Pinned to two CPUs of fifteen, the local API ran
// seven pollers and thirty executor threads that a two-CPU machine never
// has, and paid for their thread switches.
//
// Every way glibc reports the count of CPUs (sysconf and get_nprocs) gives
// the CPUs the calling thread may run on instead.
#include <dlfcn.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

int AllowedCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

extern "C" {

long sysconf(int name) noexcept {
  using Sysconf = long (*)(int);
  static const auto kRealSysconf = reinterpret_cast<Sysconf>(dlsym(RTLD_NEXT, "sysconf"));
  if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) {
    if (const int cpus = AllowedCpus(); cpus > 0) return cpus;
  }
  return kRealSysconf(name);
}

int get_nprocs() noexcept {
  const int cpus = AllowedCpus();
  return cpus > 0 ? cpus : 1;
}

int get_nprocs_conf() noexcept { return get_nprocs(); }

}  // extern "C"
