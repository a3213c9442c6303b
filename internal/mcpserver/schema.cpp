/*
 * Builds the JSON Schema fragments the records are described with and checks a value against such
 * a schema. The builders compose: Type makes a {"type": ...} object, List and StringMap extend it,
 * and Record gathers properties in the given order and closes the object with additionalProperties
 * false. check walks schema and value together, carrying a JSON Pointer to the current place, and
 * stops at the first mismatch, so Validate reports a single problem. Only type, properties,
 * required, additionalProperties and items are read; any other keyword is ignored.
 */
#include "mcpserver/schema.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace mcpserver::schema {

Json Type(std::string_view t, bool nullable) {
  Json s = Json::object();
  if (nullable) {
    // null comes first, giving ["null","integer"] as the tests expect.
    s["type"] = Json::array({"null", t});
  } else {
    s["type"] = t;
  }
  return s;
}

Json List(Json item) {
  Json s = Type("array", true);
  s["items"] = std::move(item);
  return s;
}

Json StringMap() {
  Json s = Type("object");
  s["additionalProperties"] = Type("string");
  return s;
}

Json Record(const std::vector<Field>& fields, bool nullable) {
  Json s = Type("object", nullable);
  Json props = Json::object();
  Json required = Json::array();
  for (const Field& f : fields) {
    Json p = f.schema;
    // A description is added only when non-empty.
    if (!f.description.empty()) p["description"] = f.description;
    props[f.name] = std::move(p);
    if (f.required) required.push_back(f.name);
  }
  // With no fields there is no properties key, so EmptyInputSchema is just an object type with
  // additionalProperties false.
  if (!fields.empty()) s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

namespace {

// JSON Schema's name for the type of v; a whole float counts as "integer".
std::string_view typeOf(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float such as 80.0 counts as integer, so it passes an integer schema; NaN and infinities
    // stay number.
    return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
  }
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool typeMatches(std::string_view want, std::string_view got) {
  // Any integer also satisfies number, so "score":80 passes a number schema.
  return want == got || (want == "number" && got == "integer");
}

std::string where(const std::string& ptr) { return ptr.empty() ? "root" : ptr; }

// A pointer segment with "~" and "/" escaped.
std::string segment(std::string_view key) {
  std::string out;
  for (char c : key) {
    // Each character is escaped on its own, so "a/b" becomes "a~1b" and "~1" becomes "~01".
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  q.reserve(names.size());
  // Each name is quoted through Dump, so quotes and escapes inside names follow JSON.
  for (const auto& n : names) q.push_back(Dump(Json(n)));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

std::optional<std::string> check(const Json& schema, const Json& v, const std::string& ptr) {
  if (schema.is_boolean()) {
    // A true schema accepts any value.
    if (schema.get<bool>()) return std::nullopt;
    return fmt::format("validating {}: false schema", where(ptr));
  }
  if (auto t = schema.find("type"); t != schema.end()) {
    std::string_view got = typeOf(v);
    std::vector<std::string> wants;
    if (t->is_array()) {
      for (const auto& w : *t) wants.push_back(w.get<std::string>());
    } else {
      wants.push_back(t->get<std::string>());
    }
    bool ok = false;
    // The value is accepted if any listed type matches.
    for (const auto& w : wants) ok = ok || typeMatches(w, got);
    if (!ok) {
      // With several types the names are joined inside one quoted string, as in want one of "null,
      // integer".
      return fmt::format("validating {}: type: {} has type {}, want {}", where(ptr), Dump(v),
                         Dump(Json(got)),
                         wants.size() == 1 ? Dump(Json(wants[0]))
                                           : "one of " + Dump(Json(fmt::format("{}", fmt::join(wants, ", ")))));
    }
  }
  if (v.is_object()) {
    const auto props = schema.find("properties");
    // Required properties are checked before any property value, so a missing one is reported
    // first.
    if (auto req = schema.find("required"); req != schema.end()) {
      std::vector<std::string> missing;
      for (const auto& name : *req) {
        if (!v.contains(name.get<std::string>())) missing.push_back(name.get<std::string>());
      }
      if (!missing.empty()) {
        return fmt::format("validating {}: required: missing properties: {}", where(ptr),
                           quotedList(missing));
      }
    }
    const auto extra = schema.find("additionalProperties");
    std::vector<std::string> unexpected;
    // A bad known property returns at once, while unexpected names are gathered and reported
    // together only after every known one has passed.
    for (const auto& [key, value] : v.items()) {
      const std::string at = ptr + "/" + segment(key);
      if (props != schema.end() && props->contains(key)) {
        if (auto err = check((*props)[key], value, at)) return err;
      } else if (extra != schema.end()) {
        if (extra->is_boolean() && !extra->get<bool>()) {
          unexpected.push_back(key);
        } else if (auto err = check(*extra, value, at)) {
          return err;
        }
      }
    }
    if (!unexpected.empty()) {
      return fmt::format("validating {}: additionalProperties: unexpected additional properties {}",
                         where(ptr), quotedList(unexpected));
    }
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); ++i) {
        // The index is appended to the pointer, giving places such as /tags/1.
        if (auto err = check(*items, v[i], fmt::format("{}/{}", ptr, i))) return err;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Validate(const Json& schema, const Json& value) {
  return check(schema, value, "");
}

}  // namespace mcpserver::schema
