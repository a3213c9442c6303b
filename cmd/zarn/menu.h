// The start menu of zarn without arguments.
#ifndef ZARN_CMD_ZARN_MENU_H_
#define ZARN_CMD_ZARN_MENU_H_

namespace entry {

// Asks which subcommand to run, runs it without arguments and returns its
// exit code: 0 for Quit, 130 when the user aborts the menu, 2 (after the
// usage text on standard output) when the menu cannot be shown.
int Menu();

}  // namespace entry

#endif  // ZARN_CMD_ZARN_MENU_H_
