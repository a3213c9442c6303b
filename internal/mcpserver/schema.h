// JSON Schemas of the tools' arguments and results, and the small validator
// for the keywords they use: type (one or a list), properties, required,
// additionalProperties (false or a schema) and items.
#ifndef ZARN_MCPSERVER_SCHEMA_H_
#define ZARN_MCPSERVER_SCHEMA_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpserver/json.h"

namespace mcpserver::schema {

// {"type": t}, or {"type": ["null", t]} when nullable.
Json Type(std::string_view t, bool nullable = false);
// An array of item that also accepts null.
Json List(Json item);
// An object whose additional properties are strings.
Json StringMap();

// One property of a record.
struct Field {
  std::string name;
  Json schema;
  bool required = false;
  std::string description;  // none when empty
};

// An object schema with the properties in the order given, "required" for
// the required ones and no additional properties. With nullable, it also
// accepts null.
Json Record(const std::vector<Field>& fields, bool nullable = false);

// Why value does not match schema, or nothing when it does. The text names
// the place of the first mismatch ("validating root: ...",
// "validating /quality: ...").
std::optional<std::string> Validate(const Json& schema, const Json& value);

}  // namespace mcpserver::schema

#endif  // ZARN_MCPSERVER_SCHEMA_H_
