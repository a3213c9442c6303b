/*
 * Each definition registers a Flag whose set callback parses text into the caller's variable;
 * Parse walks the arguments and calls those callbacks, and Defaults builds the help listing from
 * the stored default and zero texts. Failures go through fail, which stores the message and prints
 * it with the listing. Flags and given names live in sorted maps, which orders both the listing
 * and Given.
 */
#include "cli/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/numparse.h"

namespace cli {
namespace {

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

// The value name from the first back-quoted word of the help text, and the
// help text without those quotes; an empty name when there is none.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage) {
  // Only the first pair of back quotes counts: "target `dir`" gives name "dir" and help "target
  // dir", and an unclosed quote leaves the help as it is.
  size_t open = usage.find('`');
  if (open == std::string::npos) return {"", usage};
  size_t close = usage.find('`', open + 1);
  if (close == std::string::npos) return {"", usage};
  std::string name = usage.substr(open + 1, close - open - 1);
  return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement that contains from from being matched
    // again.
    pos += to.size();
  }
  return s;
}

// Text values are refused with a NUL: the system reads a path only up to
// it, so a value would name another file.
std::optional<std::string> refuseNUL(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return "contains a NUL character";
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::define(Flag flag) {
  if (flags_.contains(flag.name)) {
    // A programming error, like a duplicate case label.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  std::string key = flag.name;
  flags_.emplace(std::move(key), std::move(flag));
}

void FlagSet::StringVar(std::string* dst, std::string name, std::string value,
                        std::string usage) {
  *dst = value;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .typeName = "string",
          .defValue = std::move(value),
          .zeroValue = "",
          .quoteDefault = true,
          .set = [dst](std::string_view s) -> std::optional<std::string> {
            // Every setter refuses a value before *dst changes, so a rejected value leaves the
            // previous one in place.
            if (auto err = refuseNUL(s)) return err;
            *dst = std::string(s);
            return std::nullopt;
          }});
}

void FlagSet::BoolVar(bool* dst, std::string name, bool value, std::string usage) {
  *dst = value;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .typeName = "",
          .defValue = value ? "true" : "false",
          .zeroValue = "false",
          .isBool = true,
          .set = [dst](std::string_view s) -> std::optional<std::string> {
            auto v = ParseBool(s);
            if (!v) return std::string(NumErrorText(v.error()));
            *dst = *v;
            return std::nullopt;
          }});
}

void FlagSet::IntVar(int64_t* dst, std::string name, int64_t value, std::string usage) {
  *dst = value;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .typeName = "int",
          .defValue = fmt::format("{}", value),
          .zeroValue = "0",
          .set = [dst](std::string_view s) -> std::optional<std::string> {
            auto v = ParseInt(s);
            if (!v) return std::string(NumErrorText(v.error()));
            *dst = *v;
            return std::nullopt;
          }});
}

void FlagSet::FloatVar(double* dst, std::string name, double value, std::string usage) {
  *dst = value;
  define({.name = std::move(name),
          .usage = std::move(usage),
          .typeName = "float",
          .defValue = base::FormatG(value),
          .zeroValue = "0",
          .set = [dst](std::string_view s) -> std::optional<std::string> {
            auto v = ParseFloat(s);
            if (!v) return std::string(NumErrorText(v.error()));
            *dst = *v;
            return std::nullopt;
          }});
}

void FlagSet::StringListVar(std::vector<std::string>* dst, std::string name,
                            std::string usage) {
  // The default shown is the list as it stands at definition; *dst is not cleared, so parsed
  // values are appended after anything already in it.
  define({.name = std::move(name),
          .usage = std::move(usage),
          .typeName = "value",
          .defValue = joined(*dst),
          .zeroValue = "",
          .set = [dst](std::string_view s) -> std::optional<std::string> {
            if (auto err = refuseNUL(s)) return err;
            dst->emplace_back(s);
            return std::nullopt;
          }});
}

ParseOutcome FlagSet::fail(std::string message) {
  // The message is kept for ErrorText and written, followed by the whole listing, to the set's
  // output.
  error_ = std::move(message);
  *out_ << error_ << '\n' << UsageText();
  out_->flush();
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  error_.clear();
  size_t i = 0;
  // finish records the unread arguments from i onward as Args on every exit path, including
  // errors.
  auto finish = [&](ParseOutcome outcome) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return outcome;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument counts as a non-flag and stays in Args.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // A third dash ("---x") or a leading "=" ("-=x", "--=x") is a syntax error, and the bad
    // argument is consumed.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      ++i;
      return finish(fail("bad flag syntax: " + arg));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because a leading "=" was already refused; "-src=/a" splits into name
    // "src" and value "/a", and "-dst=" gives an empty value.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no flag of that name is defined, and before any value is
      // looked at, so "-help=no" is still a help request.
      if (name == "help" || name == "h") {
        *out_ << UsageText();
        out_->flush();
        return finish(ParseOutcome::kHelp);
      }
      return finish(fail("flag provided but not defined: -" + name));
    }
    Flag& flag = it->second;
    if (flag.isBool) {
      // A boolean flag never takes the next argument; without "=" it is set to true, and
      // "-upscale=" passes an empty value, which fails.
      if (auto err = flag.set(hasValue ? std::string_view(value) : "true")) {
        return finish(fail(fmt::format("invalid boolean value {} for -{}: {}",
                                       base::Quote(value), name, *err)));
      }
    } else {
      // The next argument is taken whatever it looks like, so "-src -weird" sets src to "-weird".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return finish(fail("flag needs an argument: -" + name));
      if (auto err = flag.set(value)) {
        return finish(fail(fmt::format("invalid value {} for flag -{}: {}",
                                       base::Quote(value), name, *err)));
      }
    }
    // Recorded only after the value was stored, so a failing flag is not reported by Given or Has.
    given_[name] = true;
  }
  return finish(ParseOutcome::kOk);
}

std::vector<std::string> FlagSet::Given() const {
  std::vector<std::string> names;
  for (const auto& [name, present] : given_) names.push_back(name);
  return names;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [valueName, usage] = unquoteUsage(flag.usage);
    // The back-quoted name wins over the type name; a boolean flag has neither, so nothing follows
    // its name.
    if (valueName.empty()) valueName = flag.typeName;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter boolean flag keeps its help on the same line.
    if (line.size() <= 4) {
      // Only a one-letter flag with no value name is this short, so "  -y" gets "\tdon't prompt"
      // on the same line.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += replaceAll(usage, "\n", "\n    \t");
    // Defaults equal to the type's zero text are left out; string defaults are quoted, so "out"
    // shows as (default "out").
    if (flag.defValue != flag.zeroValue) {
      line += fmt::format(" (default {})",
                          flag.quoteDefault ? base::Quote(flag.defValue) : flag.defValue);
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  return fmt::format("Usage of {}:\n", name_) + Defaults();
}

}  // namespace cli
