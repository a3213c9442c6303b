// Test helper: prints the engine's point-curve spline so other test suites (the web
// page's curve editor) can compare against it. Each argument is one point list written
// as "x0,y0,x1,y1,..." on the 0..255 scale; each gets one output line holding the
// curve's value times 255 at the inputs 0, 1, ..., 255.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adjust/curve.h"

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    adjust::PointList points;
    std::vector<double> values;
    const std::string text = argv[a];
    size_t at = 0;
    while (at <= text.size()) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      values.push_back(std::strtod(text.substr(at, comma - at).c_str(), nullptr));
      at = comma + 1;
    }
    if (values.size() < 4 || values.size() % 2 != 0) {
      std::fprintf(stderr, "bad point list: %s\n", argv[a]);
      return 2;
    }
    for (size_t i = 0; i < values.size(); i += 2) points.push_back({values[i], values[i + 1]});
    const adjust::detail::Func f = adjust::detail::spline(points);
    for (int x = 0; x < 256; ++x) std::printf(x ? " %.17g" : "%.17g", 255 * f(x / 255.0));
    std::printf("\n");
  }
  return 0;
}
