// Interactive one-field forms drawn inline on a terminal: a single choice, a
// line of text with a validator, and a yes/no question. Each form puts the
// terminal into raw mode while it runs and always gives it back. Ctrl+C ends
// a form with FormEnd::kAborted; other failures (no terminal, read or write
// errors) are errors. The destination changes only when the form is done.
#ifndef ZARN_CLI_FORMS_H_
#define ZARN_CLI_FORMS_H_

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

enum class FormEnd {
  kDone,
  kAborted,  // the user pressed Ctrl+C
};

// Where a form runs: keys are read from in, the form is drawn on out.
struct FormTerminal {
  int in = STDIN_FILENO;
  int out = STDERR_FILENO;
};

struct Option {
  std::string label;
  std::string value;
};

// The message to show while text is not acceptable, or nothing when it is.
using Validator = std::function<std::optional<std::string>(std::string_view text)>;

// Opens on the option whose value equals *value (the first when none does);
// up/down (or k/j) move, Enter or Tab choose.
base::Result<FormEnd> SelectForm(std::string_view title, std::string_view description,
                                 const std::vector<Option>& options, std::string* value,
                                 FormTerminal term = {});

// Starts with *value as the text. Enter (or Tab) runs the validator; while it
// fails its message stays under the field and is checked again after every
// change, and the form goes on.
base::Result<FormEnd> InputForm(std::string_view title, std::string_view description,
                                std::string* value, const Validator& validate,
                                FormTerminal term = {});

// "Yes" and "No", opening on *value; left/right (or h/l) switch, Enter or Tab
// answer, y and n answer directly.
base::Result<FormEnd> ConfirmForm(std::string_view title, std::string_view description,
                                  bool* value, FormTerminal term = {});

}  // namespace cli

#endif  // ZARN_CLI_FORMS_H_
