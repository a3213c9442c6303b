// zarn's agent tool server: the five image tools behind the Model Context
// Protocol, confined to the allowed folders.
#ifndef ZARN_MCPSERVER_MCPSERVER_H_
#define ZARN_MCPSERVER_MCPSERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "deps/deps.h"
#include "mcpserver/protocol.h"

namespace mcpserver {

struct Config {
  std::vector<std::string> AllowedDirs;  // as given
  std::string Version;
  deps::Status Status;  // read-only from start-up on
};

// The server with its identity, instructions and tools. One server serves
// every session of the process; it owns the tool state its handlers share.
base::Result<std::unique_ptr<Server>> New(const Config& cfg);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_MCPSERVER_H_
