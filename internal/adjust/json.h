// The JSON form of the adjustment parameters, shared by the web page, the
// HTTP API, the agent tools and the prepared-image cache keys.
#ifndef ZARN_ADJUST_JSON_H_
#define ZARN_ADJUST_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adjust/params.h"
#include "base/error.h"

namespace adjust {

// The eight numbers always, in field order, then "curves" (only its non-empty
// lists) and "crop" when present. Whole numbers are stored as integers, so
// the text reads 80, not 80.0.
nlohmann::ordered_json ToJSON(const Params& p);

// ToJSON's compact text, e.g. {"temperature":0,...,"saturation":-12.5}.
std::string MarshalJSON(const Params& p);

// Reads a record from a JSON value. Missing keys and null keep their zero
// value (no curves, no crop); keys the record does not define are ignored.
// The result is not validated: callers run Params::Validate.
base::Result<Params> FromJSON(const nlohmann::json& j);
base::Result<Params> FromJSON(const nlohmann::ordered_json& j);

// Parses JSON text into a record, as FromJSON does.
base::Result<Params> ParseJSON(std::string_view text);

}  // namespace adjust

#endif  // ZARN_ADJUST_JSON_H_
