/*
 * Converts adjustment parameters to ordered JSON and reads them back. Writing passes each number
 * through number() so that whole values print as integers. Reading goes through one Reader
 * template that serves both nlohmann json flavours. Reader fills a default Params key by key,
 * skips keys it does not look up, and stops at the first type mismatch with an error naming the
 * path, such as curves.b[1][0].
 */
#include "adjust/json.h"

#include <cmath>
#include <string>

namespace adjust {
namespace {

using ojson = nlohmann::ordered_json;

// Whole numbers go in as integers: nlohmann writes every double with a
// fraction part ("80.0"), where the page and our keys want "80".
ojson number(double v) {
  // Up to 2^53 every whole double is exactly representable and converts to int64_t without loss.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // NaN and infinities fail isfinite and stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= kExact) {
    return static_cast<int64_t>(v);
  }
  return v;
}

ojson pointsJSON(const PointList& points) {
  ojson out = ojson::array();
  for (const Point& p : points) out.push_back(ojson::array({number(p[0]), number(p[1])}));
  return out;
}

// Decoding, for both flavours of nlohmann's json.
template <typename J>
class Reader {
 public:
  base::Status Number(const J& j, const std::string& path, double* out) {
    if (j.is_null()) return {};  // null keeps the zero value
    if (!j.is_number()) return mismatch(j, path, "a number");
    *out = j.template get<double>();
    return {};
  }

  base::Status Points(const J& j, const std::string& path, PointList* out) {
    if (j.is_null()) return {};
    if (!j.is_array()) return mismatch(j, path, "an array of points");
    out->reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      const J& pj = j[i];
      // Paths nest: point 1 of "curves.b" becomes "curves.b[1]", and its first coordinate
      // "curves.b[1][0]".
      const std::string ppath = fmt::format("{}[{}]", path, i);
      if (!pj.is_array() || pj.size() != 2) return mismatch(pj, ppath, "a point [x, y]");
      // A null coordinate leaves its 0.
      Point p{0, 0};
      for (size_t k = 0; k < 2; ++k) {
        if (auto st = Number(pj[k], fmt::format("{}[{}]", ppath, k), &p[k]); !st) return st;
      }
      out->push_back(p);
    }
    return {};
  }

  base::Result<std::optional<Curves>> ReadCurves(const J& j) {
    // A null curves value yields no curves, while an empty object yields a Curves with empty
    // lists.
    if (j.is_null()) return std::nullopt;
    if (!j.is_object()) return mismatch(j, "curves", "an object");
    Curves c;
    // Only these four keys are looked up, so any other key inside curves is ignored.
    const std::pair<const char*, PointList*> lists[] = {
        {"rgb", &c.RGB}, {"r", &c.R}, {"g", &c.G}, {"b", &c.B}};
    for (const auto& [key, list] : lists) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      ZARN_RETURN_IF_ERROR(Points(*it, fmt::format("curves.{}", key), list));
    }
    return c;
  }

  base::Result<std::optional<Crop>> ReadCrop(const J& j) {
    if (j.is_null()) return std::nullopt;
    if (!j.is_object()) return mismatch(j, "crop", "an object");
    Crop c;
    // Missing crop fields keep the values Crop is default-constructed with.
    const std::pair<const char*, double*> fields[] = {
        {"x", &c.X}, {"y", &c.Y}, {"w", &c.W}, {"h", &c.H}};
    for (const auto& [key, field] : fields) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      ZARN_RETURN_IF_ERROR(Number(*it, fmt::format("crop.{}", key), field));
    }
    return c;
  }

  base::Result<Params> ReadParams(const J& j) {
    Params p;
    if (j.is_null()) return p;
    if (!j.is_object()) return mismatch(j, "parameters", "an object");
    const std::pair<const char*, double*> fields[] = {
        {"temperature", &p.Temperature}, {"tint", &p.Tint},
        {"exposure", &p.Exposure},       {"contrast", &p.Contrast},
        {"highlights", &p.Highlights},   {"shadows", &p.Shadows},
        {"vibrance", &p.Vibrance},       {"saturation", &p.Saturation},
    };
    for (const auto& [key, field] : fields) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      // Top-level fields use the bare key as the path, giving messages such as "tint must be a
      // number".
      ZARN_RETURN_IF_ERROR(Number(*it, key, field));
    }
    if (auto it = j.find("curves"); it != j.end()) {
      ZARN_TRY(auto c, ReadCurves(*it));
      p.Curves = std::move(c);
    }
    if (auto it = j.find("crop"); it != j.end()) {
      ZARN_TRY(auto c, ReadCrop(*it));
      p.Crop = c;
    }
    return p;
  }

 private:
  static std::unexpected<base::Error> mismatch(const J& j, const std::string& path,
                                               std::string_view want) {
    return base::Failf("adjust: {} must be {}, not {}", path, want, j.type_name());
  }
};

}  // namespace

// The eight numbers are always written. curves is written whenever it is present, even with every
// list empty, which yields "curves":{}. crop writes all four fields.
ojson ToJSON(const Params& p) {
  ojson j = ojson::object();
  j["temperature"] = number(p.Temperature);
  j["tint"] = number(p.Tint);
  j["exposure"] = number(p.Exposure);
  j["contrast"] = number(p.Contrast);
  j["highlights"] = number(p.Highlights);
  j["shadows"] = number(p.Shadows);
  j["vibrance"] = number(p.Vibrance);
  j["saturation"] = number(p.Saturation);
  if (p.Curves) {
    ojson c = ojson::object();
    if (!p.Curves->RGB.empty()) c["rgb"] = pointsJSON(p.Curves->RGB);
    if (!p.Curves->R.empty()) c["r"] = pointsJSON(p.Curves->R);
    if (!p.Curves->G.empty()) c["g"] = pointsJSON(p.Curves->G);
    if (!p.Curves->B.empty()) c["b"] = pointsJSON(p.Curves->B);
    j["curves"] = std::move(c);
  }
  if (p.Crop) {
    j["crop"] = ojson{{"x", number(p.Crop->X)},
                      {"y", number(p.Crop->Y)},
                      {"w", number(p.Crop->W)},
                      {"h", number(p.Crop->H)}};
  }
  return j;
}

// An indent of -1 produces compact text with no whitespace.
std::string MarshalJSON(const Params& p) {
  // Non-finite numbers (never in a valid record) come out as null.
  return ToJSON(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Params> FromJSON(const nlohmann::json& j) {
  return Reader<nlohmann::json>().ReadParams(j);
}

base::Result<Params> FromJSON(const nlohmann::ordered_json& j) {
  return Reader<nlohmann::ordered_json>().ReadParams(j);
}

// Parsing into the unordered flavour loses key order, which does not matter because the reader
// looks keys up by name. Parse exceptions become an error result.
base::Result<Params> ParseJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("adjust: invalid JSON: {}", e.what());
  }
  return FromJSON(j);
}

}  // namespace adjust
