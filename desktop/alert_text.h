// The informative text of an alert, laid out so the alert stays smaller
// than the screen: a short text is shown as it is; of a long one, its
// short first paragraph stays the alert's own text and the rest goes into
// a scrolled box.
#ifndef TAVIN_ALERT_TEXT_H_
#define TAVIN_ALERT_TEXT_H_

#include <string>

namespace tavin {

struct AlertText {
  std::string lead;  // the alert's own informative text; may be empty
  std::string box;   // what the scrolled box shows; empty for no box
};

// Splits detail at its first blank line when detail is long and what
// comes before that line is short; a long detail without one goes into the
// box whole. lead, a blank line and box together are detail again.
AlertText layOutAlertText(const std::string& detail);

}  // namespace tavin

#endif  // TAVIN_ALERT_TEXT_H_
