// The export route: every requested upload compressed at full size with
// its own edits, answered as one file or as a ZIP archive of all of them.
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/pipeline.h"
#include "server/body.h"
#include "server/names.h"
#include "server/server.h"
#include "server/zip.h"

namespace server {
namespace {

// What became of one requested image.
struct outcome {
  // Starts as the identifier or upload name; a worker replaces it with the output name only on
  // success.
  std::string name;  // the output name; on failure the upload's name or the identifier
  // The size of the upload's bytes, reported next to the output size.
  int64_t in = 0;
  std::vector<uint8_t> data;
  std::optional<base::Error> err;
};

// One report entry per requested id, in request order: null on failure, otherwise [input size,
// output size]. For example, one unknown id gives "[null]".
std::string reportHeader(const std::vector<outcome>& outs) {
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  for (const outcome& o : outs) {
    if (o.err) {
      report.push_back(nullptr);
    } else {
      report.push_back({o.in, static_cast<int64_t>(o.data.size())});
    }
  }
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The content type of a single exported file: by the settings' format, or
// for "keep" by the output name's extension.
std::string_view singleType(const settings::Settings& s, std::string_view name) {
  if (s.Format != settings::kKeep) return mimeOf(s.Format);
  // For keep, a name like "photo.png" gives "png". "shot.jpg" gives "jpg", which is not a format
  // name and comes out as application/octet-stream.
  size_t dot = name.rfind('.');
  return mimeOf(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
}

// Successes are stored under names made distinct by taken. Failures are counted into *failed and
// listed in ERRORS.txt, which is added last.
base::Result<std::vector<uint8_t>> archive(const std::vector<outcome>& outs, int64_t* failed) {
  zipArchive zip;
  entryNames taken;
  std::string errors;
  // One timestamp serves every entry.
  const std::time_t now = std::time(nullptr);
  for (const outcome& o : outs) {
    if (o.err) {
      errors += fmt::format("{}: {}\n", o.name, o.err->Message());
      ++*failed;
      continue;
    }
    ZARN_RETURN_IF_ERROR(zip.AddStored(taken.Take(o.name), o.data, now));
  }
  if (!errors.empty()) {
    ZARN_RETURN_IF_ERROR(zip.AddDeflated("ERRORS.txt", std::move(errors)));
  }
  return zip.Finish();
}

}  // namespace

void Server::handleConvert(httpd::Request& req, httpd::ResponseWriter& w) {
  std::vector<std::string> ids;
  settings::Settings s = settings::Base();
  std::map<std::string, adjust::Params> adjusts;
  std::map<std::string, std::string> names;
  std::string zipName;
  if (auto ok = readRequest(req, {{"ids", &ids},
                                  {"settings", &s},
                                  {"adjust", &adjusts},
                                  {"names", &names},
                                  {"zip", &zipName}});
      !ok) {
    return writeErr(w, 400, ok.error());
  }
  if (auto ok = s.Validate(); !ok) return writeErr(w, 400, ok.error());
  for (const auto& [id, params] : adjusts) {
    if (auto ok = params.Validate(); !ok) return writeErr(w, 400, ok.error());
  }

  // outs is sized before any worker starts and is never resized, so the references the workers
  // hold stay valid.
  std::vector<outcome> outs(ids.size());
  {
    // The jthreads join at the end of the scope, so every outcome is final before it is read.
    std::vector<std::jthread> workers;
    workers.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      outcome& o = outs[i];
      std::shared_ptr<upload> up = get(ids[i]);
      if (up == nullptr) {
        o.name = ids[i];
        o.err = base::Error("image not found");
        continue;
      }
      o.name = up->Name;
      o.in = static_cast<int64_t>(up->Data.size());
      auto adj = adjusts.find(ids[i]);
      const adjust::Params params = adj == adjusts.end() ? adjust::Params() : adj->second;
      auto given = names.find(ids[i]);
      // A given name is cleaned first; if nothing is left, as with "  ...  ", the upload's name
      // without its extension is used.
      std::string base = cleanName(given == names.end() ? std::string_view() : std::string_view(given->second));
      if (base.empty()) base = std::string(stripExt(up->Name));
      // up is captured by value, so the upload's data stays alive even if it is deleted meanwhile.
      auto work = [this, &o, &s, &req, up, params, base = std::move(base)] {
        // A slot from sem_ limits how many encodings run at once; the wait ends early if the
        // request stops.
        base::HeldSlot slot(sem_, req.Stop());
        if (!slot.Ok()) {
          o.err = slot.Taken().error();
          return;
        }
        auto r = pipeline::ProcessEdited(req.Stop(), up->Data, s, params, {});
        if (!r) {
          o.err = std::move(r.error());
          return;
        }
        // The extension comes from the actual output format, so keep gives the input's own.
        o.name = base + settings::Extension(r->OutputFormat);
        o.data = std::move(r->Encoded);
      };
      try {
        workers.emplace_back(std::move(work));
      } catch (const std::system_error& e) {
        // A thread that cannot start becomes that image's error, and the export goes on.
        o.err = base::Error(fmt::format("cannot start a worker: {}", e.what()));
      }
    }
  }  // every worker has ended

  w.Header().Set("X-Zarn-Report", reportHeader(outs));
  // A single id gets no archive: it is answered as the file, or as a 422 whose message is prefixed
  // with the name.
  if (outs.size() == 1) {
    const outcome& o = outs[0];
    if (o.err) return writeErr(w, 422, base::Error::Wrap(o.name, *o.err));
    w.Header().Set("Content-Disposition", attachment(o.name));
    return writeBytes(w, singleType(s, o.name), o.data);
  }
  int64_t failed = 0;
  auto zip = archive(outs, &failed);
  if (!zip) return writeErr(w, 500, zip.error());
  std::string zipBase = cleanName(zipName);
  if (zipBase.empty()) zipBase = "converted";
  w.Header().Set("Content-Disposition", attachment(zipBase + ".zip"));
  // Only the archive answer carries the failure count.
  w.Header().Set("X-Zarn-Errors", fmt::format("{}", failed));
  writeBytes(w, "application/zip", *zip);
}

}  // namespace server
