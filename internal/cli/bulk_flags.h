// zarn bulk's flags, how its flow ends, and the questions it is built from.
#ifndef ZARN_CLI_BULK_FLAGS_H_
#define ZARN_CLI_BULK_FLAGS_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "cli/forms.h"

namespace cli::detail {

// How the bulk flow ends when it does not succeed: a failure with its
// message, the user's abort ("aborted"), or a bare exit code ("exit N") for
// outcomes that were already reported.
class bulkError {
 public:
  // Implicit, so plain errors pass through the flow unchanged.
  bulkError(base::Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  static bulkError Aborted();
  static bulkError Exit(int code);

  bool IsAborted() const { return aborted_; }
  std::optional<int> ExitCode() const { return code_; }
  const std::string& Message() const { return err_.Message(); }
  const base::Error& Err() const { return err_; }

 private:
  base::Error err_;
  bool aborted_ = false;
  std::optional<int> code_;
};

using bulkStatus = std::expected<void, bulkError>;

// The user aborted a question or declined the confirmation.
inline std::unexpected<bulkError> errAborted() { return std::unexpected(bulkError::Aborted()); }
// Ends the command with this exit code and no further message.
inline std::unexpected<bulkError> exitCode(int code) {
  return std::unexpected(bulkError::Exit(code));
}

// The flags of one zarn bulk invocation. Not movable: the parser holds the
// addresses of the fields.
struct bulkFlags {
  FlagSet fs{"bulk"};
  std::string src;
  std::string dst;
  std::string preset;
  std::string format;
  std::string mode;
  std::string meta;
  std::string quality;
  std::string effort;
  std::string fit;
  int64_t width = 0;
  int64_t height = 0;
  bool upscale = false;
  std::string collision;
  std::string existing;
  int64_t workers = 0;
  int64_t maxMemMB = 0;
  double targetScore = 0;
  int64_t minQ = 0;
  int64_t maxQ = 0;
  bool score = false;
  bool yes = false;
  bool noColor = false;
  std::map<std::string, bool> set;  // names of the flags given

  bulkFlags() = default;
  bulkFlags(const bulkFlags&) = delete;
  bulkFlags& operator=(const bulkFlags&) = delete;

  // Given on the command line, whatever the value.
  bool has(std::string_view name) const { return set.contains(std::string(name)); }
};

// A record with every flag defined; workers defaults to the processor count.
std::unique_ptr<bulkFlags> newBulkFlags();


// Refuses to ask when nobody can answer.
struct asker {
  bool interactive = false;
  // Nothing when prompting is possible, else "missing --<flag> (running
  // non-interactively)".
  base::Status need(std::string_view flag) const;
};

// Runs one form: an abort becomes errAborted, other failures pass unchanged.
bulkStatus run(const std::function<base::Result<FormEnd>()>& field);

bulkStatus selectString(std::string_view title, std::string_view description,
                        const std::vector<Option>& options, std::string* dst);
bulkStatus inputInt(std::string_view title, std::string_view description, int64_t lo, int64_t hi,
                    int64_t* dst);
bulkStatus confirm(std::string_view title, std::string_view description, bool* dst);

// The whole-number check of inputInt: the message to show, or nothing.
std::optional<std::string> checkWholeNumber(std::string_view text, int64_t lo, int64_t hi);

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace cli::detail

#endif  // ZARN_CLI_BULK_FLAGS_H_
