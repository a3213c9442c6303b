// Rendering the pixel adjustments onto an image.
#ifndef ZARN_ADJUST_APPLY_H_
#define ZARN_ADJUST_APPLY_H_

#include <stop_token>

#include "adjust/image.h"
#include "adjust/params.h"
#include "base/error.h"

namespace adjust {

// Validates p and renders its pixel adjustments (the crop plays no part) onto
// a copy of in: same size and sample depth; a grey image comes back as RGB
// when p colourises it; alpha is copied unchanged. Checks ctx after building
// the tone base and after the row pass, and returns its cancellation then.
base::Result<Image> Apply(std::stop_token ctx, const Image& in, const Params& p);

}  // namespace adjust

#endif  // ZARN_ADJUST_APPLY_H_
