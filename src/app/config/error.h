// The one exception family of the driver. Every failure that the driver
// raises itself is an `Error` with a kind, so that a catch site can tell a
// configuration that cannot be used from, say, a settings reader that failed,
// and a message that says what was wrong and where: the file, the key or
// entry, the template. The message is the whole text, shown and logged as it
// is, and never holds a secret.
//
// Failures of the system itself keep their own types: std::system_error
// carries the system's code and text, and the lower layers (TUF, SMTP,
// process, updater) have families of their own.
#pragma once

#include <stdexcept>
#include <string>

namespace vandrel::app {

enum class ErrorKind {
  config,           // config.json, one of its entries or one of its values cannot be used
  settings,         // the settings cannot be worked out: platform, environment, deployment file
  report,           // a backup summary from which no report can be built
  restic_output,    // restic wrote what a backup run cannot go on from
  unsupported,      // this platform lacks what was asked for
  update_check,     // the update check cannot run here or cannot prepare its cache
  bad_template,     // an install script template that cannot be filled
  already_running,  // another agent holds the working directory's lock
  state_file,       // the backups' state file cannot be read
  setup,            // a step of the Windows package's install or removal failed
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message);
  ErrorKind kind() const noexcept { return kind_; }
  // The same error with the place it is about put in front:
  // "<place>: <message>".
  Error within(const std::string& place) const;

 private:
  ErrorKind kind_;
};

}  // namespace vandrel::app
