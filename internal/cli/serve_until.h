// Serving an HTTP listener until a stop request, shared by the commands
// that serve over HTTP.
#ifndef ZARN_CLI_SERVE_UNTIL_H_
#define ZARN_CLI_SERVE_UNTIL_H_

#include <chrono>
#include <stop_token>

#include "base/error.h"
#include "httpd/server.h"

namespace cli {

struct Served {
  base::Status Status;       // the serving failure, if serving failed
  bool AllFinished = true;   // every request ended within the grace
};

// Serves l on http until stop fires, then stops accepting and gives the
// requests in progress up to grace to finish.
Served ServeUntil(httpd::Server& http, httpd::Listener l, std::stop_token stop,
                  std::chrono::milliseconds grace);

// Ends the process at once with status 0 when requests were still running
// after the grace: leaving through the usual exit would tear down what
// their threads still use.
void ExitIfUnfinished(const Served& served);

}  // namespace cli

#endif  // ZARN_CLI_SERVE_UNTIL_H_
