// Test helper of zarn bulk's tests: flags parsed as the command parses them.
#ifndef ZARN_CLI_BULK_TESTING_H_
#define ZARN_CLI_BULK_TESTING_H_

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bulk_flags.h"

namespace cli::detail {

// The flags of "zarn bulk <args>", with the given ones marked; the parse must
// succeed.
inline std::unique_ptr<bulkFlags> parsed(const std::vector<std::string>& args) {
  auto f = newBulkFlags();
  EXPECT_EQ(f->fs.Parse(args), ParseOutcome::kOk);
  for (const auto& name : f->fs.Given()) f->set[name] = true;
  return f;
}

}  // namespace cli::detail

#endif  // ZARN_CLI_BULK_TESTING_H_
