// What the installed libvips can do: its version, which output formats can
// be written, which lossless modes are exact. Found once per process right
// after the engine starts, then only read (from any thread, without a lock).
#ifndef ZARN_DEPS_DEPS_H_
#define ZARN_DEPS_DEPS_H_

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace deps {

// The oldest libvips the program works with.
inline constexpr int MinMajor = 8;
inline constexpr int MinMinor = 15;

// Why one output format of a batch cannot be used on this machine.
struct FormatProblem {
  std::string Format;
  bool Lossless = false;  // false: cannot be written at all; true: lossless output not exact
  std::string Reason;     // the Problems or Lossless entry of the format
};

struct Status {
  std::string Version;  // "major.minor.micro"
  bool TooOld = false;  // older than MinMajor.MinMinor
  // true for every format whose test encode succeeded; others are absent.
  std::map<std::string, bool, std::less<>> Available;
  // Why a format cannot be written.
  std::map<std::string, std::string, std::less<>> Problems;
  // Why an available format's lossless output is not exact.
  std::map<std::string, std::string, std::less<>> Lossless;
  std::vector<std::string> Notes;

  // Available holds true for format.
  bool IsAvailable(std::string_view format) const;

  // Why the lossless mode of format cannot be used: its Problems entry when
  // the format is unavailable, else its Lossless entry; empty when it can.
  std::string LosslessProblem(std::string_view format) const;

  // The formats among those a batch writes that this build cannot serve, in
  // the order given: an unavailable format, or with lossless set a format
  // whose lossless mode is not exact. Names that are no output format are
  // left to the settings validation.
  std::vector<FormatProblem> Unusable(const std::vector<std::string>& formats,
                                      bool lossless) const;

  // Writes the dependency report, ending with the install hint for p when
  // something needs fixing. Write failures are ignored.
  void Print(std::FILE* out, const platform::Platform& p) const;
};

// Test-encodes a small generated image with every encoder and runs the
// whole lossless compression for each lossless format that encoded. Needs a
// started engine (pipeline::Init); runs on the calling thread; never fails.
Status Check();

}  // namespace deps

#endif  // ZARN_DEPS_DEPS_H_
