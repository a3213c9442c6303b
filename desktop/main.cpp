// tavin: the engine's page in a window of its own, with a menu, a saved
// window frame, files opened from the command line or a second launch, and
// a fatal alert when the engine cannot run.
#include <gtk/gtk.h>

#include "app_delegate.h"
#include "app_name.h"
#include "base/path.h"

int main(int argc, char** argv) {
  // The name comes first: the menu, the window and the alerts all use it.
  tavin::AppDelegate::Options options;
  options.appName = tavin::appNameFrom(tavin::desktopEntryName(tavin::dataDirs(), std::string(tavin::kAppId) + ".desktop"));
  g_set_application_name(options.appName.c_str());
  options.engine = tavin::findEngine();
  if (auto config = base::UserConfigDir()) options.framesFile = tavin::framesFile(*config);
  return tavin::runApplication(std::move(options), argc, argv);
}
