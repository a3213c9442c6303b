// zarn bulk's settings questions and per-format compression values.
#ifndef ZARN_CLI_BULK_QUESTIONS_H_
#define ZARN_CLI_BULK_QUESTIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/bulk_flags.h"
#include "cli/forms.h"
#include "deps/deps.h"
#include "settings/settings.h"

namespace cli::detail {

struct perFormat {
  int64_t all = -1;  // below 0: no single number
  std::map<std::string, int64_t> per;
};

// "80" or "jpeg=82,webp=78".
base::Result<perFormat> parsePerFormat(std::string_view text);

std::vector<Option> formatOptions(const deps::Status& st, bool includeKeep);

int64_t* qualityPtr(settings::Settings& s, std::string_view format);
int64_t* effortPtr(settings::Settings& s, std::string_view format);

// Format, mode, metadata and resize, each unless its flag was given.
bulkStatus promptCore(settings::Settings& s, const bulkFlags& f, const asker& a,
                      const deps::Status& st);

// The quality and effort flags per output format, and the questions still
// open for them.
bulkStatus applyCompression(settings::Settings& s, const bulkFlags& f, const asker& a,
                            const std::vector<std::string>& formats, bool fromPreset);

}  // namespace cli::detail

#endif  // ZARN_CLI_BULK_QUESTIONS_H_
