/*
 * Turns a request body into typed fields. An overload of decode for each pointer type in
 * member::into checks the JSON type and writes the field, or returns an error naming the key.
 * decodeMembers picks the overload with std::visit, and readRequest runs readJSONBody first.
 */
#include "server/body.h"

#include "adjust/json.h"
#include "settings/json.h"

namespace server {
namespace {

using ojson = nlohmann::ordered_json;

std::unexpected<base::Error> mismatch(std::string_view key, std::string_view want, const ojson& got) {
  return base::Failf("{} must be {} (got {})", key, want, got.type_name());
}

base::Status decode(std::string_view key, const ojson& v, std::string* out) {
  if (!v.is_string()) return mismatch(key, "a string", v);
  *out = v.get<std::string>();
  return {};
}

base::Status decode(std::string_view key, const ojson& v, bool* out) {
  if (!v.is_boolean()) return mismatch(key, "true or false", v);
  *out = v.get<bool>();
  return {};
}

// Decodes over the existing settings and ignores unknown keys. The version is set to
// CurrentVersion even when decoding fails.
base::Status decode(std::string_view, const ojson& v, settings::Settings* out) {
  auto st = settings::DecodeJSONValue(v, *out, settings::UnknownKeys::kIgnore);
  out->Version = settings::CurrentVersion;
  return st;
}

base::Status decode(std::string_view, const ojson& v, adjust::Params* out) {
  ZARN_TRY(*out, adjust::FromJSON(v));
  return {};
}

base::Status decode(std::string_view key, const ojson& v, std::vector<std::string>* out) {
  if (!v.is_array()) return mismatch(key, "an array of strings", v);
  out->clear();
  for (const ojson& e : v) {
    if (!e.is_string()) return mismatch(key, "an array of strings", v);
    out->push_back(e.get<std::string>());
  }
  return {};
}

// Replaces the whole map. An entry's error names it as key.entry, for example "styles.a". A null
// entry stores a default-constructed T.
template <class T>
base::Status decode(std::string_view key, const ojson& v, std::map<std::string, T>* out) {
  if (!v.is_object()) return mismatch(key, "an object", v);
  out->clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string at = fmt::format("{}.{}", key, it.key());
    T value{};
    if (!it.value().is_null()) {
      if (auto st = decode(at, it.value(), &value); !st) return st;
    }
    (*out)[it.key()] = std::move(value);
  }
  return {};
}

}  // namespace

base::Result<ojson> readJSONBody(httpd::Request& req) {
  ZARN_TRY(const auto text, req.ReadUpToLimit());
  auto value = settings::ReadFirstValue(text);
  if (!value) return value;
  // A null body reads as an empty object, so every field keeps its default.
  if (value->is_null()) return ojson::object();
  if (!value->is_object()) return base::Failf("request must be a JSON object (got {})", value->type_name());
  return value;
}

base::Status decodeMembers(const ojson& obj, std::initializer_list<member> members) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const ojson& value = it.value();
    // A null member is skipped. A key that matches no member is ignored, and a key listed in
    // several members is decoded into each of them.
    if (value.is_null()) continue;
    for (const member& m : members) {
      if (m.key != it.key()) continue;
      auto st = std::visit([&](auto* into) { return decode(m.key, value, into); }, m.into);
      if (!st) return st;
    }
  }
  return {};
}

base::Status readRequest(httpd::Request& req, std::initializer_list<member> members) {
  ZARN_TRY(auto obj, readJSONBody(req));
  return decodeMembers(obj, members);
}

}  // namespace server
