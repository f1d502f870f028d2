/*
 * Has libuuid make and print a random UUID.
 */
#include "ravik/base/ids.h"

#include <uuid/uuid.h>

namespace ravik::ids {

std::string uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace ravik::ids
