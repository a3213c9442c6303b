// The colour and tone adjustments: parameters, their JSON form and rendering.
#ifndef ZARN_ADJUST_ADJUST_H_
#define ZARN_ADJUST_ADJUST_H_

#include "adjust/apply.h"
#include "adjust/image.h"
#include "adjust/json.h"
#include "adjust/params.h"

#endif  // ZARN_ADJUST_ADJUST_H_
