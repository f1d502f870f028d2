#include "ravik/finetuning/openmp_defaults.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ravik::finetuning {
namespace {

// Long enough to see past a scheduler tick or two, short beside loading a model.
constexpr auto kSampleWindow = std::chrono::milliseconds(300);

int usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    return std::max(1, CPU_COUNT(&allowed));
  return 1;
}

std::string read_proc_stat() {
  std::ifstream in("/proc/stat");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The machine's cores counted by /proc/stat's per-core lines, which the aggregate line adds up.
int cores_in(const std::string& proc_stat) {
  std::istringstream lines(proc_stat);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 &&
        std::isdigit(static_cast<unsigned char>(line[3]))) {
      ++count;
    }
  }
  return count;
}

std::optional<double> idle_cores_now() {
  const auto before_text = read_proc_stat();
  const auto before = parse_cpu_times(before_text);
  if (!before) return std::nullopt;
  std::this_thread::sleep_for(kSampleWindow);
  const auto after = parse_cpu_times(read_proc_stat());
  const int cores = cores_in(before_text);
  if (!after || cores == 0 || after->total <= before->total) return std::nullopt;
  return idle_cores_between(*before, *after, cores);
}

double idle_cores_by_load(int cores) {
  double load[1] = {0.0};
  return ::getloadavg(load, 1) == 1 ? std::max(0.0, cores - load[0]) : cores;
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(const std::string& proc_stat) {
  std::istringstream line(proc_stat.substr(0, proc_stat.find('\n')));
  std::string label;
  if (!(line >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
  unsigned long long value = 0;
  CpuTimes times;
  for (int field = 0; field < 8 && line >> value; ++field) {
    times.total += value;
    if (field == 3 || field == 4) times.idle += value;
  }
  if (times.total == 0) return std::nullopt;
  return times;
}

double idle_cores_between(const CpuTimes& before, const CpuTimes& after, int cpus) {
  if (after.total <= before.total || after.idle < before.idle) return 0.0;
  const double idle_share = static_cast<double>(after.idle - before.idle) /
                            static_cast<double>(after.total - before.total);
  return std::clamp(idle_share, 0.0, 1.0) * cpus;
}

int threads_for(double idle_cores, int usable_cores) {
  const int usable = std::max(1, usable_cores);
  // A thread on a core someone else is using holds up every step of all the others, while a
  // thread too few costs only its share: a core counts when three quarters of it stood idle.
  const auto idle = static_cast<int>(std::floor(idle_cores + 0.25));
  return std::clamp(idle, std::max(1, usable / 4), usable);
}

bool settle_openmp_defaults() {
  bool changed = false;
  // Waiting threads sleep instead of spinning: on shared cores a spinning wait takes the time
  // the working threads need.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    changed = true;
  }
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    const int usable = usable_cores();
    const auto sampled = idle_cores_now();
    const double idle = sampled ? *sampled : idle_cores_by_load(usable);
    ::setenv("OMP_NUM_THREADS", std::to_string(threads_for(idle, usable)).c_str(), 0);
    changed = true;
  }
  return changed;
}

}  // namespace ravik::finetuning
