// A small HTTP/1.1 server: plain sockets, Boost.Beast for the message
// grammar, one thread per connection, a router with one-segment wildcards,
// per-route body limits, a deadline for the request header and no other
// time-out, streaming responses, a stop token per request that fires when
// the client goes away, and a graceful stop with a deadline. It knows
// nothing about images.
//
// Threads and ownership:
// - Every accepted connection runs on its own thread; its requests run one
//   after another on that thread. A Handler is therefore called from many
//   threads at once and must be safe for that.
// - A Request and its ResponseWriter belong to the handler's call: use them
//   only on that thread and only until the handler returns. Request::Stop()
//   hands out a token that any thread may hold and test.
// - The Server owns its connections. Shutdown may be called from any thread.
//   Handlers still running when the Server is destroyed keep what they
//   reach through the Handler alive (the Handler is shared with them), so a
//   Handler should own, or share ownership of, the state it uses.
#ifndef ZARN_HTTPD_HTTPD_H_
#define ZARN_HTTPD_HTTPD_H_

#include "httpd/listen.h"
#include "httpd/message.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/static.h"

#endif  // ZARN_HTTPD_HTTPD_H_
