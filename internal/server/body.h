// JSON request bodies: the first JSON value of the body, read up to the
// route's limit, and its members decoded into typed fields. Keys that a
// request does not define are ignored; null keeps a field's default; a
// value of the wrong type is an error, never an exception.
#ifndef ZARN_SERVER_BODY_H_
#define ZARN_SERVER_BODY_H_

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "adjust/params.h"
#include "base/error.h"
#include "httpd/message.h"
#include "settings/settings.h"

namespace server {

// Where one member of a request goes. Settings are decoded over the value
// the field holds (the base settings) member by member, and their version
// is then set to 1.
struct member {
  std::string_view key;
  std::variant<std::string*, bool*, settings::Settings*, adjust::Params*, std::vector<std::string>*,
               std::map<std::string, std::string>*, std::map<std::string, adjust::Params>*>
      into;
};

// The first JSON value of the body, which must be an object (or null, read
// as an empty one). The reader sees the end of the input at the route's
// body limit, so a longer document fails to parse.
base::Result<nlohmann::ordered_json> readJSONBody(httpd::Request& req);

// Decodes the members of obj into their fields.
base::Status decodeMembers(const nlohmann::ordered_json& obj, std::initializer_list<member> members);

// readJSONBody, then decodeMembers.
base::Status readRequest(httpd::Request& req, std::initializer_list<member> members);

}  // namespace server

#endif  // ZARN_SERVER_BODY_H_
