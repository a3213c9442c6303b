/*
 * Answers questions about a dependency Status and writes its report. A missing map entry reads as
 * empty text through lookup, so a format that was never checked counts as unavailable with no
 * reason. Print builds the whole report in one string and writes it with a single fwrite.
 */
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "deps/deps.h"
#include "settings/settings.h"

namespace deps {
namespace {

// Casting to unsigned char keeps toupper defined for bytes above 127.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

template <typename Map>
std::string lookup(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// An entry holding false counts as unavailable, just like a missing one.
bool Status::IsAvailable(std::string_view format) const {
  auto it = Available.find(format);
  return it != Available.end() && it->second;
}

// A Lossless entry of an unavailable format is never returned.
std::string Status::LosslessProblem(std::string_view format) const {
  if (!IsAvailable(format)) return lookup(Problems, format);
  return lookup(Lossless, format);
}

std::vector<FormatProblem> Status::Unusable(const std::vector<std::string>& formats,
                                            bool lossless) const {
  std::vector<FormatProblem> out;
  for (const std::string& format : formats) {
    const settings::FormatRules* rules = settings::FindFormat(format);
    // Names FindFormat does not know, such as "keep" in the tests, are skipped.
    if (rules == nullptr) continue;
    if (!IsAvailable(format)) {
      out.push_back({format, false, lookup(Problems, format)});
    } else if (lossless && rules->Lossless) {
      // An empty reason counts as no lossless problem.
      if (std::string why = lookup(Lossless, format); !why.empty()) {
        out.push_back({format, true, std::move(why)});
      }
    }
  }
  return out;
}

void Status::Print(std::FILE* out, const platform::Platform& p) const {
  std::string text = "libvips " + Version;
  if (TooOld) {
    text += fmt::format(" \u2014 TOO OLD (need \u2265 {}.{})\n", MinMajor, MinMinor);
  } else {
    text += " \u2713\n";
  }
  for (std::string_view f : settings::EncodeFormats) {
    std::string name = upper(f);
    std::string lossless = lookup(Lossless, f);
    if (IsAvailable(f) && !lossless.empty()) {
      // {:<5} pads the name to five columns: "PNG" becomes "PNG  ".
      text += fmt::format("  {:<5} \u2713 lossy \u00b7 \u2717 lossless: {}\n", name, lossless);
    } else if (IsAvailable(f)) {
      text += fmt::format("  {:<5} \u2713\n", name);
    } else {
      text += fmt::format("  {:<5} \u2717 {}\n", name, lookup(Problems, f));
    }
  }
  for (const auto& note : Notes) text += "  note: " + note + "\n";
  // Notes alone add no fix, but any Problems or Lossless entry does, even one with empty text.
  if (TooOld || !Problems.empty() || !Lossless.empty()) {
    text += "\nTo fix:\n" + platform::InstallHint(p) + "\n";
  }
  (void)!std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace deps
