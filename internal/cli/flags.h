// Command-line flags of one subcommand. A flag is written with one or two
// dashes, its value follows after "=" or as the next argument (a boolean flag
// alone means true), and parsing stops at the first argument that is not a
// flag or after a lone "--". On an error or a help request (-h, -help) the
// set writes its message and the listing of its flags to its output
// (standard error unless changed) and tells the caller, which decides the
// exit code.
#ifndef ZARN_CLI_FLAGS_H_
#define ZARN_CLI_FLAGS_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class ParseOutcome {
  kOk,     // all flags read; Args() holds what followed them
  kHelp,   // -h or -help was given and is not a defined flag
  kError,  // a flag was unknown, malformed or had a bad value
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each definition stores the default into *dst right away; Parse writes
  // the given values there. dst must stay valid and in place while the set
  // parses. A back-quoted word in the help text names the value in the
  // listing ("path to the `file`" lists "-name file").
  void StringVar(std::string* dst, std::string name, std::string value, std::string usage);
  void BoolVar(bool* dst, std::string name, bool value, std::string usage);
  void IntVar(int64_t* dst, std::string name, int64_t value, std::string usage);
  void FloatVar(double* dst, std::string name, double value, std::string usage);
  // A repeatable flag: every occurrence appends its value to *dst. Its text
  // form is the values joined by ",".
  void StringListVar(std::vector<std::string>* dst, std::string name, std::string usage);

  // Where messages and the listing go; standard error by default.
  void SetOutput(std::ostream& out) { out_ = &out; }

  // Reads flags from args (the arguments after the subcommand name).
  ParseOutcome Parse(std::span<const std::string> args);

  const std::string& Name() const { return name_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line, even with its default.
  bool Has(std::string_view name) const { return given_.contains(std::string(name)); }
  // The names of the given flags in alphabetical order.
  std::vector<std::string> Given() const;
  // The one-line message of the last kError outcome, without line break.
  const std::string& ErrorText() const { return error_; }

  // "Usage of <name>:" and the listing.
  std::string UsageText() const;
  // One entry per flag in alphabetical order, with the value type, the help
  // text and the default when it is not the type's zero value.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string typeName;   // shown in the listing unless the help text names one
    std::string defValue;   // text form of the default
    std::string zeroValue;  // text form of the type's zero value
    bool isBool = false;
    bool quoteDefault = false;
    // Stores a value; returns the reason when the text is not valid.
    std::function<std::optional<std::string>(std::string_view)> set;
  };

  void define(Flag flag);
  ParseOutcome fail(std::string message);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
  std::vector<std::string> args_;
  std::string error_;
};

}  // namespace cli

#endif  // ZARN_CLI_FLAGS_H_
