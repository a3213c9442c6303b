// The settings record as a nlohmann JSON value, for callers that read or
// write it as a member of a larger document (request bodies, tool results).
#ifndef ZARN_SETTINGS_JSON_H_
#define ZARN_SETTINGS_JSON_H_

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "settings/settings.h"

namespace settings {

// Merges value into s member by member (see DecodeJSON); s is left partly
// updated when an error is returned.
base::Status DecodeJSONValue(const nlohmann::json& value, Settings& s, UnknownKeys unknown);
base::Status DecodeJSONValue(const nlohmann::ordered_json& value, Settings& s, UnknownKeys unknown);

// The JSON form in record order. Whole-valued floats are stored as integers
// so that dump() writes a score of 80 as 80, not 80.0.
nlohmann::ordered_json ToJSON(const Settings& s);

// The JSON Schema of that form: every key required, nested records as
// objects, no other keys allowed.
nlohmann::ordered_json JSONSchema();

}  // namespace settings

#endif  // ZARN_SETTINGS_JSON_H_
