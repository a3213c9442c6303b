/*
 * Keeps one field table per tool record, a visit function that hands a visitor each field's JSON
 * name, member, required flag and description, and runs three visitors over that table.
 * fieldCollector builds the JSON Schema through schema::Record, decoder fills a value-initialized
 * record from an arguments object, and encoder writes a record back out as JSON. Schema, decoding
 * and encoding all walk the same table, so property order and the required set match in all three,
 * and a field added to a table appears everywhere at once. The public functions at the end only
 * pair each record type with its table.
 */
#include "mcpserver/records.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mcpserver/schema.h"
#include "settings/json.h"

namespace mcpserver {
namespace {

// --- field tables: visit(record, v) calls v(name, member, required, description) ---

template <class R, class V>
void visitSettings(R& s, V& v) {
  // Settings are flattened into the enclosing input table, so both compress tools take them as
  // top-level properties after their own fields; none of them is required.
  v("preset", s.Preset, false,
    "preset name saved from the zarn UI, or a path to a preset .json; other fields override it");
  v("format", s.Format, false, "output format: keep, jpeg, png, webp, avif or jxl");
  v("mode", s.Mode, false, "lossy or lossless (lossless outputs are decoded and verified pixel-identical)");
  v("metadata", s.Metadata, false,
    "strip (colours converted to sRGB first), icc (keep colour profile only) or all");
  v("quality", s.Quality, false, "lossy quality 1-100, applied to every output format used");
  v("effort", s.Effort, false,
    "encoder effort: png 0-9, webp 0-6, avif 0-9, jxl 1-9; applied to every output format used");
  v("target_score", s.TargetScore, false,
    "lossy only: choose per image the lowest quality whose SSIMULACRA2 score reaches this (90 "
    "visually lossless, 80 very high, 70 high, 50 medium)");
  v("min_quality", s.MinQuality, false, "target mode: lowest quality to try (default 10)");
  v("max_quality", s.MaxQuality, false, "target mode: highest quality to try (default 98)");
  v("fit", s.Fit, false,
    "resize: none (default), fit (inside the box, keep aspect), fill (cover the box and "
    "centre-crop) or exact (stretch)");
  v("width", s.Width, false, "target width in pixels (fit mode: 0 = no limit)");
  v("height", s.Height, false, "target height in pixels (fit mode: 0 = no limit)");
  v("upscale", s.Upscale, false,
    "enlarge images smaller than the target (default: leave them as they are)");
}

// Only source_dir and target_dir are required; the settings fields come last, which fixes their
// place in the schema's property order.
template <class R, class V>
void visitDirInput(R& d, V& v) {
  v("source_dir", d.SourceDir, true, "folder of PNG/JPEG/WebP images, searched recursively");
  v("target_dir", d.TargetDir, true, "output folder; the source folder structure is mirrored here");
  v("existing", d.Existing, false,
    "what to do when an output file already exists: overwrite or skip (required only if that "
    "happens)");
  v("on_collision", d.OnCollision, false,
    "when two inputs map to one output name (a.png and a.jpg to a.webp): fail (default) or suffix "
    "(a_png.webp, a_jpg.webp)");
  v("score", d.Score, false,
    "report the SSIMULACRA2 score of every output (slower; always on with target_score)");
  v("dry_run", d.DryRun, false, "only scan and report what would be done; write nothing");
  visitSettings(d.Settings, v);
}

template <class R, class V>
void visitImageInput(R& d, V& v) {
  v("source_path", d.SourcePath, true, "a PNG, JPEG or WebP file");
  v("target_dir", d.TargetDir, true,
    "folder to write the output into (file name = source name with the new extension)");
  v("overwrite", d.Overwrite, false, "replace the output file if it already exists");
  v("score", d.Score, false, "report the SSIMULACRA2 score of the output");
  visitSettings(d.Settings, v);
}

template <class R, class V>
void visitPresetInput(R& p, V& v) {
  v("name", p.Name, true, "preset name");
}

// Only source is required, so a skipped or failed file encodes as just source plus skipped or
// error; the encoder drops every other field while it holds its zero value.
template <class R, class V>
void visitFileOut(R& f, V& v) {
  v("source", f.Source, true, "");
  v("output", f.Output, false, "absolute path of the written file (ready to upload)");
  v("original_bytes", f.OriginalBytes, false, "");
  v("final_bytes", f.FinalBytes, false, "");
  v("saved_percent", f.SavedPercent, false, "");
  v("width", f.Width, false, "");
  v("height", f.Height, false, "");
  v("quality", f.Quality, false, "lossy quality used");
  v("ssimulacra2", f.Score, false, "");
  v("target_met", f.TargetMet, false, "");
  v("lossless_verified", f.Verified, false, "");
  v("skipped", f.Skipped, false, "");
  v("error", f.Error, false, "");
}

// Every field is required, so a present Totals is written in full with its zeros; the record
// itself is an optional member of DirOutput and gets a nullable schema.
template <class R, class V>
void visitTotals(R& t, V& v) {
  v("written", t.Written, true, "");
  v("failed", t.Failed, true, "");
  v("skipped", t.Skipped, true, "");
  v("original_bytes", t.OriginalBytes, true, "");
  v("final_bytes", t.FinalBytes, true, "");
  v("saved_percent", t.SavedPercent, true, "");
  v("seconds", t.Seconds, true, "");
}

// settings is required but an optional list, so when it is unset it is still written, as null; the
// other optional members vanish when unset.
template <class R, class V>
void visitDirOutput(R& d, V& v) {
  v("source_dir", d.SourceDir, true, "");
  v("target_dir", d.TargetDir, true, "");
  v("settings", d.Settings, true, "human-readable summary of the settings used");
  v("files_found", d.FilesFound, true, "");
  v("dry_run", d.DryRun, false, "");
  v("planned_outputs", d.Planned, false, "dry run: output paths that would be written");
  v("files", d.Files, false, "");
  v("totals", d.Totals, false, "");
}

template <class R, class V>
void visitPresetsOutput(R& p, V& v) {
  v("dir", p.Dir, true, "");
  v("presets", p.Presets, true, "");
}

// Problems and Lossless are plain maps and are left out when empty; available_formats is required
// and is written as null when unset.
template <class R, class V>
void visitEncodersOutput(R& e, V& v) {
  v("libvips", e.Libvips, true, "");
  v("available_formats", e.Available, true, "");
  v("problems", e.Problems, false, "");
  v("lossless_problems", e.Lossless, false,
    "formats whose lossless mode is not exact on this machine, with the reason");
}

// --- schemas ---

struct schemaOf {
  // The overload is chosen by the member's static type, so a field type with no overload here does
  // not compile. Plain strings, numbers and flags get a non-nullable type; the std::optional
  // scalars get a nullable one.
  Json operator()(const std::string&) const { return schema::Type("string"); }
  Json operator()(const int64_t&) const { return schema::Type("integer"); }
  Json operator()(const double&) const { return schema::Type("number"); }
  Json operator()(const bool&) const { return schema::Type("boolean"); }
  Json operator()(const std::optional<int64_t>&) const { return schema::Type("integer", true); }
  Json operator()(const std::optional<double>&) const { return schema::Type("number", true); }
  Json operator()(const std::optional<bool>&) const { return schema::Type("boolean", true); }
  Json operator()(const std::map<std::string, std::string>&) const { return schema::StringMap(); }
  // Lists are nullable through schema::List, which matches the encoder writing an unset required
  // list as null.
  Json operator()(const std::optional<std::vector<std::string>>&) const {
    return schema::List(schema::Type("string"));
  }
  Json operator()(const std::optional<std::vector<FileOut>>&) const { return schema::List(FileOutSchema()); }
  // Defined after recordSchema, which it needs; Totals is the one nested record, and its schema is
  // a nullable record.
  Json operator()(const std::optional<Totals>&) const;
};

// Declared here so the Totals overload above can call it before the definition below.
template <class R, class Visit>
Json recordSchema(Visit visit, bool nullable = false);

struct fieldCollector {
  std::vector<schema::Field> fields;
  template <class T>
  void operator()(const char* name, const T& member, bool required, const char* description) {
    // Fields are appended in table order, and schema::Record keeps that order for the properties.
    fields.push_back({name, schemaOf{}(member), required, description});
  }
};

template <class R, class Visit>
Json recordSchema(Visit visit, bool nullable) {
  // The blank record only supplies member types for overload resolution; schemaOf never looks at
  // the values.
  const R blank{};
  fieldCollector c;
  visit(blank, c);
  return schema::Record(c.fields, nullable);
}

Json schemaOf::operator()(const std::optional<Totals>&) const {
  // The true makes totals nullable, giving its type ["null","object"].
  return recordSchema<Totals>([](const Totals& t, fieldCollector& c) { visitTotals(t, c); }, true);
}

// --- decoding ---

struct decoder {
  // Borrowed, not copied: the arguments object must outlive the decoder.
  const Json& args;
  // Holds the first failure only; later fields are still visited but cannot overwrite it.
  std::optional<std::string> err;

  const Json* find(const char* name) {
    auto it = args.find(name);
    // A property set to null counts as absent, so the member keeps its default; "target_score":
    // null leaves TargetScore unset.
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* name, std::string_view why) {
    // Only the first message is kept, so the error names the earliest bad field in table order.
    if (!err) err = fmt::format("decoding \"arguments\": {}: {}", name, why);
  }
  // Accepts any JSON number that is a whole value in int64 range. Unsigned values above INT64_MAX,
  // such as 18446744073709551615, fail as out of range; floats are checked for being whole, so
  // 80.0 stores 80 while 1.5 and 1e30 fail.
  bool integer(const char* name, const Json& j, int64_t* out) {
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(name, fmt::format("{} is out of range", Dump(j)));
        return false;
      }
      *out = static_cast<int64_t>(j.get<uint64_t>());
      return true;
    }
    if (j.is_number_integer()) {
      *out = j.get<int64_t>();
      return true;
    }
    // A non-number becomes NaN, and every comparison with NaN is false, so it takes the failure
    // branch below.
    double d = j.is_number() ? j.get<double>() : NAN;
    // 2^63 is the first whole float past the range.
    if (!(std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      fail(name, fmt::format("{} is not a whole number in range", Dump(j)));
      return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
  }

  // The required flag is ignored: a missing required property just leaves the member empty, and
  // nothing here reports it.
  void operator()(const char* name, std::string& m, bool, const char*) {
    if (const Json* j = find(name)) {
      if (!j->is_string()) {
        fail(name, "want a string");
      } else if (j->get_ref<const std::string&>().find('\0') != std::string::npos) {
        // The system would read the text only up to the NUL: a path would
        // name another file.
        fail(name, "contains a NUL character");
      } else {
        m = j->get<std::string>();
      }
    }
  }
  void operator()(const char* name, bool& m, bool, const char*) {
    if (const Json* j = find(name)) {
      if (j->is_boolean()) {
        m = j->get<bool>();
      } else {
        fail(name, "want true or false");
      }
    }
  }
  // On failure the member keeps its default and err is set, so the caller sees the error and never
  // the value.
  void operator()(const char* name, int64_t& m, bool, const char*) {
    if (const Json* j = find(name)) integer(name, *j, &m);
  }
  void operator()(const char* name, std::optional<int64_t>& m, bool, const char*) {
    if (const Json* j = find(name)) {
      int64_t n = 0;
      // The optional is set only when the number converts, so a rejected value leaves it empty.
      if (integer(name, *j, &n)) m = n;
    }
  }
  void operator()(const char* name, std::optional<double>& m, bool, const char*) {
    if (const Json* j = find(name)) {
      // Integer JSON numbers are accepted too and converted to double.
      if (j->is_number()) {
        m = j->get<double>();
      } else {
        fail(name, "want a number");
      }
    }
  }
};

template <class R, class Visit>
base::Result<R> decode(const Json& args, Visit visit) {
  // A non-object such as an array or null is refused before any field is looked at.
  if (!args.is_object()) return base::Fail("decoding \"arguments\": want an object");
  R r{};
  decoder d{args, std::nullopt};
  visit(r, d);
  // Only the first error is returned, and the partly filled record is dropped.
  if (d.err) return base::Fail(*d.err);
  return r;
}

// --- encoding ---

struct encoder {
  Json out = Json::object();

  // Decides which optional properties to leave out: "", 0, 0.0, false, an empty map or an unset
  // optional. An optional holding 0 or false is not empty, so Score = 0 still writes
  // "ssimulacra2":0.0.
  static bool empty(const std::string& s) { return s.empty(); }
  static bool empty(int64_t n) { return n == 0; }
  static bool empty(double d) { return d == 0; }
  static bool empty(bool b) { return !b; }
  template <class T>
  static bool empty(const std::optional<T>& o) { return !o.has_value(); }
  static bool empty(const std::map<std::string, std::string>& m) { return m.empty(); }

  static Json value(const std::string& s) { return s; }
  static Json value(int64_t n) { return n; }
  static Json value(double d) { return d; }
  static Json value(bool b) { return b; }
  static Json value(const std::map<std::string, std::string>& m) {
    Json j = Json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  }
  // Nested FileOut records go through ToJson, which runs this same encoder over visitFileOut.
  static Json value(const FileOut& f) { return ToJson(f); }
  static Json value(const Totals& t) {
    // A fresh encoder gives the nested fields their own object; all Totals fields are required, so
    // all seven are written.
    encoder e;
    visitTotals(t, e);
    return std::move(e.out);
  }
  template <class T>
  static Json value(const std::vector<T>& list) {
    Json j = Json::array();
    // Each element goes through value, and an empty but present vector becomes [] rather than
    // null.
    for (const T& x : list) j.push_back(value(x));
    return j;
  }
  template <class T>
  static Json value(const std::optional<T>& o) {
    // Only required fields reach this with an unset optional, since optional ones are skipped as
    // empty first.
    return o ? value(*o) : Json(nullptr);
  }

  template <class T>
  void operator()(const char* name, const T& member, bool required, const char*) {
    // Required fields are written whatever their value; optional ones only when not empty.
    if (required || !empty(member)) out[name] = value(member);
  }
};

template <class R, class Visit>
Json encode(const R& r, Visit visit) {
  encoder e;
  visit(r, e);
  return std::move(e.out);
}

// A function template cannot be passed without fixing its types, so it is wrapped in a generic
// lambda; the same lambda then serves the const record in schema building and encoding and the
// mutable record in decoding.
#define ZARN_RECORD_VISIT(fn) [](auto& r, auto& v) { fn(r, v); }

}  // namespace

Json DirInputSchema() { return recordSchema<DirInput>(ZARN_RECORD_VISIT(visitDirInput)); }
Json ImageInputSchema() { return recordSchema<ImageInput>(ZARN_RECORD_VISIT(visitImageInput)); }
Json PresetInputSchema() { return recordSchema<PresetInput>(ZARN_RECORD_VISIT(visitPresetInput)); }
// No properties and additionalProperties false, so any argument at all is refused.
Json EmptyInputSchema() { return schema::Record({}); }

Json DirOutputSchema() { return recordSchema<DirOutput>(ZARN_RECORD_VISIT(visitDirOutput)); }
Json FileOutSchema() { return recordSchema<FileOut>(ZARN_RECORD_VISIT(visitFileOut)); }
Json PresetsOutputSchema() { return recordSchema<PresetsOutput>(ZARN_RECORD_VISIT(visitPresetsOutput)); }
// Comes from the settings module, not from a field table here.
Json SettingsSchema() { return settings::JSONSchema(); }
Json EncodersOutputSchema() {
  return recordSchema<EncodersOutput>(ZARN_RECORD_VISIT(visitEncodersOutput));
}

base::Result<DirInput> DecodeDirInput(const Json& args) {
  return decode<DirInput>(args, ZARN_RECORD_VISIT(visitDirInput));
}
base::Result<ImageInput> DecodeImageInput(const Json& args) {
  return decode<ImageInput>(args, ZARN_RECORD_VISIT(visitImageInput));
}
base::Result<PresetInput> DecodePresetInput(const Json& args) {
  return decode<PresetInput>(args, ZARN_RECORD_VISIT(visitPresetInput));
}

Json ToJson(const FileOut& f) { return encode(f, ZARN_RECORD_VISIT(visitFileOut)); }
Json ToJson(const DirOutput& d) { return encode(d, ZARN_RECORD_VISIT(visitDirOutput)); }
Json ToJson(const PresetsOutput& p) { return encode(p, ZARN_RECORD_VISIT(visitPresetsOutput)); }
Json ToJson(const EncodersOutput& e) { return encode(e, ZARN_RECORD_VISIT(visitEncodersOutput)); }

// Scale by ten, push half a unit away from zero, truncate and scale back: 12.25 gives
// 122.5+0.5=123, so 12.3; -12.25 gives -123, so -12.3; -0.04 gives trunc(-0.9) = -0, so 0.
double round1(double v) {
  double x = v * 10;
  x += v >= 0 ? 0.5 : -0.5;
  return std::trunc(x) / 10;
}

}  // namespace mcpserver
