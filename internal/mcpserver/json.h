// The JSON form of every protocol message: keys kept in insertion order,
// text written with invalid UTF-8 replaced (file names may hold any bytes).
#ifndef ZARN_MCPSERVER_JSON_H_
#define ZARN_MCPSERVER_JSON_H_

#include <string>

#include <nlohmann/json.hpp>

namespace mcpserver {

using Json = nlohmann::ordered_json;

// One line of compact JSON, never throwing.
inline std::string Dump(const Json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_JSON_H_
