/*
 * Converts the settings record to and from JSON through one table of members that points into a
 * Settings value. Decoding walks a parsed nlohmann value against that table and writes each leaf
 * into the record after checking its JSON type. EncodeJSON writes text from the table by hand,
 * ToJSON builds an ordered nlohmann value that dumps to the same text, and JSONSchema describes
 * the same keys. Each caller builds the table over a record that it keeps alive while the table is
 * in use.
 */
#include "settings/json.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"

namespace settings {
namespace {

// One JSON member of the record: a leaf field or a nested record. The one
// table drives decoding, the text writer and ToJSON, so all three keep the
// record's key order.
struct Member {
  // Compared exactly, case included, with each JSON key.
  std::string_view key;
  // Points into the Settings passed to members; unused when children is non-empty.
  std::variant<int64_t*, double*, bool*, std::string*> leaf;
  std::vector<Member> children;  // non-empty for a nested record
};

// Built fresh on every call; the pointers are valid only as long as s is.
std::vector<Member> members(Settings& s) {
  return {
      {"version", &s.Version, {}},
      {"format", &s.Format, {}},
      {"mode", &s.Mode, {}},
      {"metadata", &s.Metadata, {}},
      {"resize",
       {},
       {{"fit", &s.Resize.Fit, {}},
        {"width", &s.Resize.Width, {}},
        {"height", &s.Resize.Height, {}},
        {"upscale", &s.Resize.Upscale, {}}}},
      {"target",
       {},
       {{"enabled", &s.Target.Enabled, {}},
        {"score", &s.Target.Score, {}},
        {"min_quality", &s.Target.MinQuality, {}},
        {"max_quality", &s.Target.MaxQuality, {}}}},
      {"jpeg",
       {},
       {{"quality", &s.JPEG.Quality, {}},
        {"subsample", &s.JPEG.Subsample, {}},
        {"progressive", &s.JPEG.Progressive, {}},
        {"optimize", &s.JPEG.Optimize, {}}}},
      {"png",
       {},
       {{"compression", &s.PNG.Compression, {}},
        {"palette", &s.PNG.Palette, {}},
        {"quality", &s.PNG.Quality, {}},
        {"colours", &s.PNG.Colours, {}},
        {"dither", &s.PNG.Dither, {}}}},
      {"webp",
       {},
       {{"quality", &s.WebP.Quality, {}},
        {"effort", &s.WebP.Effort, {}},
        {"smart_subsample", &s.WebP.SmartSubsample, {}},
        {"alpha_quality", &s.WebP.AlphaQuality, {}},
        {"near_lossless", &s.WebP.NearLossless, {}}}},
      {"avif",
       {},
       {{"quality", &s.AVIF.Quality, {}},
        {"effort", &s.AVIF.Effort, {}},
        {"bit_depth", &s.AVIF.BitDepth, {}},
        {"subsample", &s.AVIF.Subsample, {}}}},
      {"jxl", {}, {{"quality", &s.JXL.Quality, {}}, {"effort", &s.JXL.Effort, {}}}},
  };
}

// --- decoding ---

template <class J>
base::Status decodeLeaf(const J& v, const std::string& path, int64_t& out) {
  // nlohmann keeps non-negative integers as unsigned, so values above INT64_MAX are refused here
  // instead of wrapping; 9223372036854775808 is the first value refused.
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return base::Failf("{} is out of range (got {})", path, u);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.template get<int64_t>();
    return {};
  }
  // A fraction is never truncated, and a whole number written with a
  // fraction or an exponent is not an integer either.
  if (v.is_number_float()) return base::Failf("{} must be an integer (got {})", path, v.dump());
  // Strings, booleans, arrays, objects and null are named by their type in the message.
  return base::Failf("{} must be an integer (got {})", path, v.type_name());
}

template <class J>
base::Status decodeLeaf(const J& v, const std::string& path, double& out) {
  // is_number also accepts integers, so a score written as 80 reads as 80.0.
  if (!v.is_number()) return base::Failf("{} must be a number (got {})", path, v.type_name());
  out = v.template get<double>();
  return {};
}

template <class J>
base::Status decodeLeaf(const J& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return base::Failf("{} must be true or false (got {})", path, v.type_name());
  out = v.template get<bool>();
  return {};
}

template <class J>
base::Status decodeLeaf(const J& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return base::Failf("{} must be a string (got {})", path, v.type_name());
  out = v.template get<std::string>();
  return {};
}

template <class J>
base::Status decodeObject(const J& v, const std::string& path, const std::vector<Member>& ms, UnknownKeys unknown) {
  // A null leaves every field of this record as it was, at any depth.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // An empty path means the top level, which the message calls settings.
    return base::Failf("{} must be an object (got {})", path.empty() ? "settings" : path, v.type_name());
  }
  // Keys are visited in the container's own order, sorted for nlohmann::json and as written for
  // ordered_json; the first failing key ends decoding, and keys already visited stay applied.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // Builds dotted paths such as jpeg.quality for error messages.
    std::string at = path.empty() ? key : path + "." + key;
    const Member* m = nullptr;
    for (const auto& cand : ms) {
      if (cand.key == key) {
        m = &cand;
        break;
      }
    }
    if (m == nullptr) {
      // Under kIgnore unknown keys are skipped, inside nested records too.
      if (unknown == UnknownKeys::kRefuse) return base::Failf("unknown key {}", base::Quote(at));
      continue;
    }
    const J& value = it.value();
    // A nested record recurses with its own children; a null leaf keeps its old value.
    if (!m->children.empty()) {
      ZARN_RETURN_IF_ERROR(decodeObject(value, at, m->children, unknown));
    } else if (!value.is_null()) {
      // std::visit picks the decodeLeaf overload that matches the field's pointer type.
      ZARN_RETURN_IF_ERROR(std::visit([&](auto* target) { return decodeLeaf(value, at, *target); }, m->leaf));
    }
  }
  return {};
}

// --- writing ---

// The shortest decimal that reads back as v, in plain notation unless the
// magnitude is below 1e-6 or at least 1e21 ("1e-7", "1e+21").
std::string jsonFloat(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN or infinity
  double a = std::fabs(v);
  // Zero is never written with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as v.
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  size_t e = out.find('e');
  // to_chars pads the exponent to two digits; dropping a leading 0 turns 1e-07 into 1e-7, while
  // 1.5e-10 is left alone.
  if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0') out.erase(e + 2, 1);
  return out;
}

std::string jsonString(const std::string& s) {
  // Escapes quotes, backslashes and control characters and leaves other characters as they are;
  // invalid UTF-8 becomes the replacement character instead of raising an exception.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeLeaf(std::string& out, const int64_t* v) { out += fmt::format("{}", *v); }
void writeLeaf(std::string& out, const double* v) { out += jsonFloat(*v); }
void writeLeaf(std::string& out, const bool* v) { out += *v ? "true" : "false"; }
void writeLeaf(std::string& out, const std::string* v) { out += jsonString(*v); }

// Lays text out like nlohmann's dump: the compact form has no spaces, and the indented form puts
// each member on its own line, two spaces per depth, with ": " after the key, so ToJSON's dump()
// and dump(2) match it.
void writeObject(std::string& out, const std::vector<Member>& ms, int depth, bool indent) {
  out += '{';
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out += ',';
    if (indent) {
      out += '\n';
      out.append(static_cast<size_t>(2 * (depth + 1)), ' ');
    }
    out += jsonString(std::string(ms[i].key));
    out += indent ? ": " : ":";
    if (!ms[i].children.empty()) {
      writeObject(out, ms[i].children, depth + 1, indent);
    } else {
      std::visit([&](const auto* v) { writeLeaf(out, v); }, ms[i].leaf);
    }
  }
  // An empty record stays "{}" on one line.
  if (indent && !ms.empty()) {
    out += '\n';
    out.append(static_cast<size_t>(2 * depth), ' ');
  }
  out += '}';
}

nlohmann::ordered_json toValue(const int64_t* v) { return *v; }
nlohmann::ordered_json toValue(const bool* v) { return *v; }
nlohmann::ordered_json toValue(const std::string* v) { return *v; }
nlohmann::ordered_json toValue(const double* v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every whole double below it is an exact int64
  // A whole finite value is stored as an integer, so dump prints 80 rather than 80.0; 72.5, and
  // anything above 2^53 in size, stays a double.
  if (std::isfinite(*v) && std::trunc(*v) == *v && std::fabs(*v) <= kExact) return static_cast<int64_t>(*v);
  return *v;
}

nlohmann::ordered_json toObject(const std::vector<Member>& ms) {
  auto obj = nlohmann::ordered_json::object();
  for (const auto& m : ms) {
    // ordered_json keeps members in table order.
    obj[std::string(m.key)] =
        m.children.empty() ? std::visit([](const auto* v) { return toValue(v); }, m.leaf) : toObject(m.children);
  }
  return obj;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string readerMessage(const nlohmann::json::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    // Everything up to and including the first "] " is dropped; a message without it is kept
    // whole.
    size_t end = msg.find("] ");
    if (end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

}  // namespace

base::Status DecodeJSONValue(const nlohmann::json& value, Settings& s, UnknownKeys unknown) {
  // The empty path marks the top level for error messages.
  return decodeObject(value, "", members(s), unknown);
}

base::Status DecodeJSONValue(const nlohmann::ordered_json& value, Settings& s, UnknownKeys unknown) {
  return decodeObject(value, "", members(s), unknown);
}

base::Result<nlohmann::ordered_json> ReadFirstValue(std::string_view text) {
  // The stream reader stops after the first value; parse() would refuse
  // anything that follows it.
  nlohmann::ordered_json value;
  // Empty text fails too, because the reader finds no value.
  std::istringstream in{std::string(text)};
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    // Parse failures are returned as errors with the library prefix removed, so callers never see
    // an exception.
    return base::Fail(readerMessage(e));
  }
  return value;
}

base::Result<Settings> DecodeJSON(std::string_view text, UnknownKeys unknown) {
  ZARN_TRY(auto value, ReadFirstValue(text));
  // Starts from Base, so keys missing from the text keep their base values.
  Settings s = Base();
  ZARN_RETURN_IF_ERROR(DecodeJSONValue(value, s, unknown));
  return s;
}

std::string EncodeJSON(const Settings& s, bool indent) {
  // members needs a mutable record, so the table is built over a copy that lives until writing
  // ends.
  Settings copy = s;
  std::string out;
  writeObject(out, members(copy), 0, indent);
  return out;
}

nlohmann::ordered_json ToJSON(const Settings& s) {
  Settings copy = s;
  // The copy only has to outlive toObject, which stores each value in the result.
  return toObject(members(copy));
}

namespace {

nlohmann::ordered_json schemaType(const int64_t*) { return {{"type", "integer"}}; }
nlohmann::ordered_json schemaType(const double*) { return {{"type", "number"}}; }
nlohmann::ordered_json schemaType(const bool*) { return {{"type", "boolean"}}; }
nlohmann::ordered_json schemaType(const std::string*) { return {{"type", "string"}}; }

nlohmann::ordered_json schemaObject(const std::vector<Member>& ms) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  for (const Member& m : ms) {
    props[std::string(m.key)] = m.children.empty()
                                    ? std::visit([](const auto* p) { return schemaType(p); }, m.leaf)
                                    : schemaObject(m.children);
    // Every key is listed as required, in table order.
    required.push_back(m.key);
  }
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)},
          {"additionalProperties", false}};
}

}  // namespace

nlohmann::ordered_json JSONSchema() {
  // Only the field types matter here, not their values.
  Settings s;
  return schemaObject(members(s));
}

}  // namespace settings
