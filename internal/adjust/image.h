// Interleaved pixels handed between the pipeline and the adjustment rendering.
#ifndef ZARN_ADJUST_IMAGE_H_
#define ZARN_ADJUST_IMAGE_H_

#include <cstdint>
#include <vector>

namespace adjust {

// W x H pixels of Bands samples each (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA;
// alpha always last), row by row. The image is 16-bit when Pix16 holds
// samples; Pix8 is ignored then.
struct Image {
  int64_t W = 0;
  int64_t H = 0;
  int64_t Bands = 0;
  std::vector<uint8_t> Pix8;
  std::vector<uint16_t> Pix16;

  bool sixteen() const { return !Pix16.empty(); }
};

}  // namespace adjust

#endif  // ZARN_ADJUST_IMAGE_H_
