// The protocol over a pair of byte streams: one JSON-RPC message per line in
// each direction, as spoken over a process's standard input and output.
#ifndef ZARN_MCPSERVER_STDIO_H_
#define ZARN_MCPSERVER_STDIO_H_

#include <stop_token>

#include "base/error.h"
#include "mcpserver/protocol.h"

namespace mcpserver {

// Serves one session, reading from in and writing to out, until the input
// ends (no error, after the running calls have answered) or stop fires (the
// running calls are cancelled and "context canceled" is returned). Only
// protocol messages are written to out, one whole line at a time; write
// failures are ignored, as the client has gone.
base::Status ServeStdio(const Server& server, int in, int out, std::stop_token stop);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_STDIO_H_
