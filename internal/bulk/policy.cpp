/*
 * Turns a front end's option words into the two policies; an empty word picks the default, and an
 * unknown word gives nothing so the caller can refuse it.
 */
#include "bulk/policy.h"

namespace bulk {

std::optional<CollisionPolicy> ParseCollisionPolicy(std::string_view text) {
  if (text.empty() || text == "fail") return CollisionPolicy::kFail;
  if (text == "suffix") return CollisionPolicy::kSuffix;
  return std::nullopt;
}

std::optional<ExistingPolicy> ParseExistingPolicy(std::string_view text) {
  if (text.empty()) return ExistingPolicy::kUnset;
  if (text == "overwrite") return ExistingPolicy::kOverwrite;
  if (text == "skip") return ExistingPolicy::kSkip;
  return std::nullopt;
}

}  // namespace bulk
