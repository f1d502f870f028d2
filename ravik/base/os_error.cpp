#include "ravik/base/os_error.h"

#include <cerrno>
#include <cstring>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"

namespace ravik {

std::string os_error_text(int error_number, std::string_view path) {
  const char* description = ::strerrordesc_np(error_number);
  std::string text = "[Errno " + std::to_string(error_number) + "] ";
  text += description ? description : "Unknown error " + std::to_string(error_number);
  // Python shows the file name as its repr (quotes chosen by content, odd bytes escaped).
  text += ": " + python_repr(Json(std::string(path)));
  return text;
}

void raise_os_error(int error_number, std::string_view path) {
  if (error_number == ENOENT) throw FileNotFoundError(os_error_text(error_number, path));
  throw OsError(os_error_text(error_number, path));
}

}  // namespace ravik
