/*
 * Runs one interactive prompt in raw terminal mode: each public form builds a Field, and runField
 * redraws its lines and feeds it keys until Handle reports done or an interrupt arrives. Only a
 * finished form writes its result back through the caller's pointer; an aborted form or a terminal
 * error leaves the value unchanged.
 */
#include "cli/forms.h"

#include "cli/keys.h"
#include "cli/screen.h"
#include "cli/term.h"

namespace cli {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kReset = "\x1b[0m";

enum class Step { kContinue, kDone };

// One form's state: what it shows and how it takes a key.
class Field {
 public:
  virtual ~Field() = default;
  virtual std::vector<std::string> Lines() const = 0;
  virtual Step Handle(const KeyEvent& key) = 0;
};

// A title line and, when there is one, a description line, shared by all three fields.
std::vector<std::string> header(std::string_view title, std::string_view description) {
  std::vector<std::string> lines;
  lines.push_back(std::string(kBold) + std::string(title) + std::string(kReset));
  if (!description.empty()) {
    lines.push_back(std::string(kDim) + std::string(description) + std::string(kReset));
  }
  return lines;
}

base::Result<FormEnd> runField(Field& field, FormTerminal term) {
  // raw lives until runField returns, on every exit path including errors.
  ZARN_TRY(auto raw, RawMode::Enter(term.in, term.out));
  Screen screen(term.out);
  KeyReader keys(term.in);
  for (;;) {
    // The field is redrawn before each key, so every change shows before the next read.
    ZARN_RETURN_IF_ERROR(screen.Draw(field.Lines()));
    ZARN_TRY(auto key, keys.Next());
    // An interrupt is handled here rather than by the field, so every form aborts the same way and
    // clears its lines.
    if (key.key == Key::kInterrupt) {
      ZARN_RETURN_IF_ERROR(screen.Clear());
      return FormEnd::kAborted;
    }
    if (field.Handle(key) == Step::kDone) {
      ZARN_RETURN_IF_ERROR(screen.Clear());
      return FormEnd::kDone;
    }
  }
}

class SelectField : public Field {
 public:
  SelectField(std::string_view title, std::string_view description,
              const std::vector<Option>& options, const std::string& current)
      : title_(title), description_(description), options_(options) {
    // The cursor starts on the option whose value equals current, or on the first one when none
    // matches.
    for (size_t i = 0; i < options_.size(); ++i) {
      if (options_[i].value == current) {
        cursor_ = i;
        break;
      }
    }
  }

  std::vector<std::string> Lines() const override {
    auto lines = header(title_, description_);
    for (size_t i = 0; i < options_.size(); ++i) {
      if (i == cursor_) {
        lines.push_back(std::string(kBold) + "> " + options_[i].label + std::string(kReset));
      } else {
        lines.push_back("  " + options_[i].label);
      }
    }
    return lines;
  }

  Step Handle(const KeyEvent& key) override {
    // k and j move like the arrow keys; moves stop at the first and last option instead of
    // wrapping.
    bool up = key.key == Key::kUp || (key.key == Key::kChar && key.text == "k");
    bool down = key.key == Key::kDown || (key.key == Key::kChar && key.text == "j");
    if (up && cursor_ > 0) --cursor_;
    if (down && cursor_ + 1 < options_.size()) ++cursor_;
    if (key.key == Key::kHome) cursor_ = 0;
    // options_ is never empty because SelectForm refuses an empty list, so size() - 1 is a valid
    // index.
    if (key.key == Key::kEnd) cursor_ = options_.size() - 1;
    if (key.key == Key::kEnter || key.key == Key::kTab) return Step::kDone;
    return Step::kContinue;
  }

  const std::string& Chosen() const { return options_[cursor_].value; }

 private:
  std::string title_, description_;
  // A reference to the caller's list, which outlives the field inside SelectForm.
  const std::vector<Option>& options_;
  size_t cursor_ = 0;
};

// Byte offset of the character before / after pos in UTF-8 text.
size_t prevChar(const std::string& s, size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// Moves past the lead byte and its continuation bytes; at or past the end it returns size().
size_t nextChar(const std::string& s, size_t pos) {
  if (pos >= s.size()) return s.size();
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

class InputField : public Field {
 public:
  // The cursor starts at the end of the initial text.
  InputField(std::string_view title, std::string_view description, std::string text,
             const Validator& validate)
      : title_(title),
        description_(description),
        text_(std::move(text)),
        cursor_(text_.size()),
        validate_(validate) {}

  std::vector<std::string> Lines() const override {
    auto lines = header(title_, description_);
    size_t end = nextChar(text_, cursor_);
    // The character under the cursor is drawn reversed with all of its bytes; at the end of the
    // text a reversed space is drawn instead.
    std::string under = cursor_ < text_.size() ? text_.substr(cursor_, end - cursor_) : " ";
    lines.push_back("> " + text_.substr(0, cursor_) + std::string(kReverse) + under +
                    std::string(kReset) + text_.substr(end));
    if (error_) lines.push_back(std::string(kRed) + "* " + *error_ + std::string(kReset));
    return lines;
  }

  Step Handle(const KeyEvent& key) override {
    bool changed = false;
    switch (key.key) {
      case Key::kChar:
        text_.insert(cursor_, key.text);
        // key.text may hold several bytes of one character, so the cursor advances by its byte
        // length and stays on a character boundary.
        cursor_ += key.text.size();
        changed = true;
        break;
      case Key::kBackspace:
        if (cursor_ > 0) {
          size_t from = prevChar(text_, cursor_);
          text_.erase(from, cursor_ - from);
          cursor_ = from;
          changed = true;
        }
        break;
      case Key::kDelete:
        if (cursor_ < text_.size()) {
          text_.erase(cursor_, nextChar(text_, cursor_) - cursor_);
          changed = true;
        }
        break;
      case Key::kClearLine:
        // Only the text before the cursor is erased.
        text_.erase(0, cursor_);
        cursor_ = 0;
        changed = true;
        break;
      case Key::kLeft: cursor_ = prevChar(text_, cursor_); break;
      case Key::kRight: cursor_ = nextChar(text_, cursor_); break;
      case Key::kHome: cursor_ = 0; break;
      case Key::kEnd: cursor_ = text_.size(); break;
      case Key::kEnter:
      case Key::kTab:
        // Enter and Tab validate; a message keeps the form open, and from then on every edit
        // rechecks the text.
        checked_ = true;
        error_ = check();
        return error_ ? Step::kContinue : Step::kDone;
      default: break;
    }
    // Once a message was shown, it follows the text until the text is valid.
    if (changed && checked_) error_ = check();
    return Step::kContinue;
  }

  const std::string& Text() const { return text_; }

 private:
  std::optional<std::string> check() const {
    // An empty validator accepts any text.
    if (!validate_) return std::nullopt;
    return validate_(text_);
  }

  std::string title_, description_;
  std::string text_;
  size_t cursor_;
  // Refers to the caller's validator, which outlives the field inside InputForm.
  const Validator& validate_;
  bool checked_ = false;
  std::optional<std::string> error_;
};

class ConfirmField : public Field {
 public:
  ConfirmField(std::string_view title, std::string_view description, bool current)
      : title_(title), description_(description), yes_(current) {}

  std::vector<std::string> Lines() const override {
    auto lines = header(title_, description_);
    auto button = [](std::string_view label, bool on) {
      if (on) return std::string(kReverse) + " " + std::string(label) + " " + std::string(kReset);
      return " " + std::string(label) + " ";
    };
    lines.push_back("  " + button("Yes", yes_) + "   " + button("No", !yes_));
    return lines;
  }

  Step Handle(const KeyEvent& key) override {
    // h and l move like the arrows without ending, while y and n choose and finish at once; Enter
    // or Tab keeps the current choice.
    if (key.key == Key::kLeft || (key.key == Key::kChar && key.text == "h")) yes_ = true;
    if (key.key == Key::kRight || (key.key == Key::kChar && key.text == "l")) yes_ = false;
    if (key.key == Key::kChar && (key.text == "y" || key.text == "Y")) {
      yes_ = true;
      return Step::kDone;
    }
    if (key.key == Key::kChar && (key.text == "n" || key.text == "N")) {
      yes_ = false;
      return Step::kDone;
    }
    if (key.key == Key::kEnter || key.key == Key::kTab) return Step::kDone;
    return Step::kContinue;
  }

  bool Answer() const { return yes_; }

 private:
  std::string title_, description_;
  bool yes_;
};

}  // namespace

base::Result<FormEnd> SelectForm(std::string_view title, std::string_view description,
                                 const std::vector<Option>& options, std::string* value,
                                 FormTerminal term) {
  // Refused before the terminal is touched; this also keeps the selection's cursor in range.
  if (options.empty()) return base::Fail("select: no options");
  SelectField field(title, description, options, *value);
  auto end = runField(field, term);
  // Only a finished form overwrites *value; an abort or an error leaves it as passed.
  if (end && *end == FormEnd::kDone) *value = field.Chosen();
  return end;
}

base::Result<FormEnd> InputForm(std::string_view title, std::string_view description,
                                std::string* value, const Validator& validate,
                                FormTerminal term) {
  // The current *value is the editable starting text.
  InputField field(title, description, *value, validate);
  auto end = runField(field, term);
  if (end && *end == FormEnd::kDone) *value = field.Text();
  return end;
}

base::Result<FormEnd> ConfirmForm(std::string_view title, std::string_view description,
                                  bool* value, FormTerminal term) {
  // *value preselects Yes or No.
  ConfirmField field(title, description, *value);
  auto end = runField(field, term);
  if (end && *end == FormEnd::kDone) *value = field.Answer();
  return end;
}

}  // namespace cli
