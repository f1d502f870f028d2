#pragma once
#include <string>

namespace ravik::clock {
// Seconds since the Unix epoch from the system clock, as Python's time.time().
double now();
// The local time formatted with strftime.
std::string local_time_text(const char* strftime_format);
}  // namespace ravik::clock
