// Paired figures of the comparison benchmarks. The machine's load moves
// absolute figures by a third from one run to the next, so a subject is
// compared with its reference only within a round in which both ran back to
// back, and the rounds' ratios are summarised by their median and range:
//
//   RATIO <name> median=<x> min=<y> max=<z> rounds=<n>
//
// one line per figure, for scripts/bench to collect. FIGURE lines have the
// same form for a plain value measured in each round.
#ifndef TESSARO_BENCH_PAIRED_RATIOS_H_
#define TESSARO_BENCH_PAIRED_RATIOS_H_

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_protocol::bench {

// Removes every `flag` from argv (keeping the rest in order); true if there
// was one.
inline bool TakeFlag(int& argc, char** argv, std::string_view flag) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return found;
}

// The median (of the two middle values for an even count) of `values`.
inline double MedianOf(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints `kind name median=.. min=.. max=.. rounds=..`; nothing when no
// round was measured, which scripts/bench reports as a failure.
inline void PrintPaired(const char* kind, const std::string& name,
                        const std::vector<double>& values) {
  if (values.empty()) return;
  const auto [min, max] = std::minmax_element(values.begin(), values.end());
  std::printf("%s %s median=%.4f min=%.4f max=%.4f rounds=%zu\n", kind, name.c_str(),
              MedianOf(values), *min, *max, values.size());
}

}  // namespace tessaro_protocol::bench

#endif  // TESSARO_BENCH_PAIRED_RATIOS_H_
