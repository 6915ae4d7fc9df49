#include "group/util/thingname.h"

#include <re2/re2.h>

#include "commons/text/format.h"

namespace group::util {
namespace {

// Byte-wise, so that "." takes any byte but a line feed, valid UTF-8 or not; "$" is the end of
// the text only.
const RE2& ThingNameRegex() {
  static const RE2 regex = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(std::string(kThingNamePattern), options);
  }();
  return regex;
}

}  // namespace

commons::errors::Result<std::string> LocateThingName(std::string_view thingKrn) {
  std::string name;
  if (!RE2::PartialMatch(thingKrn, ThingNameRegex(), &name)) {
    return {{},
            commons::text::Errorf("%s doesn't match a valid thing Krn regex: %s", thingKrn,
                                  kThingNamePattern)};
  }
  return {std::move(name), {}};
}

}  // namespace group::util
