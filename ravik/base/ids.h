#pragma once
#include <string>

namespace ravik::ids {
// A random (version 4) UUID in canonical lower-case text form, 36 characters.
std::string uuid4();
}  // namespace ravik::ids
