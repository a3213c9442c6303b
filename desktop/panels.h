// The native panels tavin shows for the page: alerts, the page's script
// dialogs and the file choosers. An interface, so tests answer in place of
// a person; GtkPanels is the real one.
#ifndef TAVIN_PANELS_H_
#define TAVIN_PANELS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace tavin {

// Every call happens on the main thread. The choosers answer through their
// callback, exactly once, possibly after returning.
class Panels {
 public:
  virtual ~Panels() = default;

  // An alert with one default button, run application-modally.
  virtual void alert(const std::string& message, const std::string& detail) = 0;
  // An alert with two buttons; true when the first one ended it.
  virtual bool ask(const std::string& message, const std::string& detail, const std::string& first,
                   const std::string& second) = 0;
  // A one-line text field of 280 x 24 under message, with "OK" and "Cancel";
  // nothing on "Cancel".
  virtual std::optional<std::string> prompt(const std::string& message, const std::string& defaultText) = 0;
  // A critical alert with the one button "Quit", run application-modally.
  virtual void fatal(const std::string& message, const std::string& detail) = 0;

  using Paths = std::function<void(std::vector<std::string>)>;
  using Path = std::function<void(std::optional<std::string>)>;
  // JPEG, PNG and WebP files, never folders; empty when cancelled.
  virtual void chooseImages(bool multiple, Paths done) = 0;
  // JPEG, PNG and WebP files or folders, several at once, under message;
  // empty when cancelled.
  virtual void chooseToOpen(const std::string& message, Paths done) = 0;
  // A folder for an export ("Export Here"), starting in the one chosen last.
  virtual void chooseExportFolder(Path done) = 0;
  // A file name to save as, starting with suggested.
  virtual void chooseSaveFile(const std::string& suggested, Path done) = 0;
};

// The panels as GTK dialogs, transient for parent.
class GtkPanels : public Panels {
 public:
  explicit GtkPanels(GtkWindow* parent) : parent_(parent) {}
  // The window the panels belong to, once there is one.
  void setParent(GtkWindow* parent) { parent_ = parent; }
  void alert(const std::string& message, const std::string& detail) override;
  bool ask(const std::string& message, const std::string& detail, const std::string& first,
           const std::string& second) override;
  std::optional<std::string> prompt(const std::string& message, const std::string& defaultText) override;
  void fatal(const std::string& message, const std::string& detail) override;
  void chooseToOpen(const std::string& message, Paths done) override;
  void chooseImages(bool multiple, Paths done) override;
  void chooseExportFolder(Path done) override;
  void chooseSaveFile(const std::string& suggested, Path done) override;

 private:
  GtkWindow* parent_;
  std::string lastExportFolder_;  // empty until one was chosen
};

// Hands an address to the default browser.
void openInDefaultBrowser(const std::string& uri);

// Shows paths selected in the file manager (org.freedesktop.FileManager1
// over D-Bus), else opens the folder of the first.
void revealInFileManager(const std::vector<std::string>& paths);

}  // namespace tavin

#endif  // TAVIN_PANELS_H_
