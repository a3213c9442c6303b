// The choices a front end makes before a batch runs: what happens to inputs
// whose output names collide, and to outputs that already exist. Each front
// end reads them from its own arguments and words its own refusals.
#ifndef ZARN_BULK_POLICY_H_
#define ZARN_BULK_POLICY_H_

#include <optional>
#include <string_view>

namespace bulk {

enum class CollisionPolicy {
  kFail,    // colliding outputs stop the batch before it runs
  kSuffix,  // colliding outputs get the input's extension in their name
};

enum class ExistingPolicy {
  kUnset,      // nobody chose; the run replaces the outputs like kOverwrite
  kOverwrite,  // replace existing outputs
  kSkip,       // leave existing outputs and skip their inputs
};

// "" and "fail" give kFail, "suffix" kSuffix; anything else nothing.
std::optional<CollisionPolicy> ParseCollisionPolicy(std::string_view text);

// "" gives kUnset, "overwrite" kOverwrite, "skip" kSkip; anything else
// nothing.
std::optional<ExistingPolicy> ParseExistingPolicy(std::string_view text);

}  // namespace bulk

#endif  // ZARN_BULK_POLICY_H_
