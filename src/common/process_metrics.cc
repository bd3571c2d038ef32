/*
 * Reads figures about the running process from /proc, sysconf and getrlimit and wraps them as
 * single-sample metric families. CollectProcessMetrics() drives the helpers and keeps no state, so
 * every call reads afresh. The /proc readers return nullopt when their source cannot be opened,
 * and the families that depend on it are then left out.
 */
#include "common/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace tessaro_protocol::metrics::internal {
namespace {

// Fills the counter field for Counter and the gauge field for any other type, so it suits just
// those two kinds.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {metric}};
}

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (state) is the first element.
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Searching from the end copes with a ')' inside the name: "7 (a) b) S 1" leaves " S 1", hence
  // the fields "S" and "1".
  const size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(end_of_name + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Seconds since the epoch at which the system booted.
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // Searching at position 0 alone makes this a prefix test; "btime 1000" gives 1000. A malformed
    // number throws, which CollectProcessMetrics() catches.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenDescriptors() {
  std::error_code ec;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  // A failed increment also ends the loop, so ec is what tells a partial count from a complete
  // one.
  if (ec) return std::nullopt;
  return count - 1;  // the iterator's own descriptor
}

}  // namespace

std::vector<prometheus::MetricFamily> CollectProcessMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields counted from state (field 3): utime 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kVsize = 23 - 3,
                   kRss = 24 - 3;
  // Families added before a throw stay in the result; the rest of this block is skipped.
  try {
    // kRss is the largest index used, so more than 21 elements covers the others too.
    if (std::optional<std::vector<std::string>> stat = StatFields(); stat && stat->size() > kRss) {
      const auto& f = *stat;
      // CPU times are in clock ticks: 250 user and 50 system ticks at 100 a second give 3 seconds.
      families.push_back(
          Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 MetricType::Counter, (std::stod(f[kUtime]) + std::stod(f[kStime])) / ticks));
      // rss counts pages and needs scaling, whereas vsize below is already in bytes.
      families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                                MetricType::Gauge, std::stod(f[kRss]) * page_size));
      families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                MetricType::Gauge, std::stod(f[kVsize])));
      // The start time is in ticks after boot: boot at 1000 and 500 ticks at 100 a second give
      // 1005.
      if (std::optional<double> boot = BootTime()) {
        families.push_back(Family("process_start_time_seconds",
                                  "Start time of the process since unix epoch in seconds.",
                                  MetricType::Gauge, *boot + std::stod(f[kStartTime]) / ticks));
      }
    }
  } catch (const std::exception&) {
    // A /proc this code cannot read: those metrics are left out.
  }
  if (std::optional<double> open = OpenDescriptors()) {
    families.push_back(
        Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  rlimit limit{};
  // rlim_cur is the soft limit, the one in force. An unlimited value has no finite number to
  // report, so the family is omitted.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace tessaro_protocol::metrics::internal
