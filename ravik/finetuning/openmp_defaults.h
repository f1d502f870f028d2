#pragma once
// How many threads the fine-tuning stack's OpenMP runtime starts, and how its idle threads wait,
// where the user set neither. Free of the rest of ravik so the benchmark tools can share it.

#include <optional>
#include <string>

namespace ravik::finetuning {

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  unsigned long long idle = 0;   // idle and waiting for I/O
  unsigned long long total = 0;  // every state, stolen time included (counted as busy)
};

// The times of /proc/stat's first line; nullopt when the text has no such line.
std::optional<CpuTimes> parse_cpu_times(const std::string& proc_stat);

// How many of `cpus` cores stood idle on average between two samples; 0 when no time passed.
double idle_cores_between(const CpuTimes& before, const CpuTimes& after, int cpus);

// The thread count for `idle_cores` idle cores out of `usable_cores`: the cores at least three
// quarters idle, but at least a quarter of the usable ones, since what is busy now may be done a
// second later.
int threads_for(double idle_cores, int usable_cores);

// Sets OMP_WAIT_POLICY=PASSIVE and OMP_NUM_THREADS from the cores idle over a third of a second
// (the last minute's load average where /proc/stat cannot be read), each only where the user
// left it unset. Must run before the OpenMP runtime starts; true when it set either variable.
bool settle_openmp_defaults();

}  // namespace ravik::finetuning
