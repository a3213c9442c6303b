// Test and bench helper: the process's resident memory and its high-water
// mark, as Linux reports them, for figures of how much a step takes.
#ifndef ZARN_BASE_RESIDENT_TESTING_H_
#define ZARN_BASE_RESIDENT_TESTING_H_

#include <cstdint>
#include <fstream>
#include <string>

namespace base::testing {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
inline int64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Sets the resident high-water mark back to the resident set; false where
// the kernel does not allow it.
inline bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace base::testing

#endif  // ZARN_BASE_RESIDENT_TESTING_H_
