// The count of CPUs this process may run on, which sizes the tests that want
// more threads than there are CPUs to run them.
#pragma once

#include <sched.h>

#include <thread>

namespace testcommon {

// The CPUs in the calling thread's affinity mask, as taskset or a
// container's cpuset narrow it, and at least one. The machine's count
// (std::thread::hardware_concurrency) is only the answer when the mask
// cannot be read: under a narrower mask it makes a test start many more
// threads than can run, and take minutes instead of milliseconds. Any
// thread.
inline int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? static_cast<int>(machine) : 1;
}

}  // namespace testcommon
