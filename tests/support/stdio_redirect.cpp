/*
 * Swaps a standard descriptor for a temporary file and puts the old one back in the destructor.
 * Since each object saves what the descriptor was before, objects on the same descriptor have to
 * end in reverse order of their creation.
 */
#include "tests/support/stdio_redirect.h"

#include <cerrno>
#include <iostream>
#include <system_error>

namespace ravik::testing {

namespace {

std::FILE* temporary_file() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::system_error(errno, std::generic_category(), "tmpfile");
  return file;
}

// Points `fd` at `file` and returns a duplicate of what `fd` was before.
int redirect(int fd, std::FILE* file) {
  const int saved = dup(fd);
  if (saved < 0 || dup2(fileno(file), fd) < 0) {
    // The cleanup may change errno, so it is kept first. The file is closed here because a
    // constructor that throws gets no destructor call.
    const int error = errno;
    if (saved >= 0) close(saved);
    std::fclose(file);
    throw std::system_error(error, std::generic_category(), "redirect");
  }
  return saved;
}

void restore(int fd, int saved) {
  dup2(saved, fd);
  close(saved);
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

StdinFeed::StdinFeed(std::string_view text) : file_(temporary_file()) {
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  // The duplicated descriptor shares this file's offset, so reading has to start from the
  // beginning.
  std::rewind(file_);
  // An end-of-file mark left by earlier reading would hide the new input.
  std::clearerr(stdin);
  saved_ = redirect(STDIN_FILENO, file_);
}

StdinFeed::~StdinFeed() {
  restore(STDIN_FILENO, saved_);
  std::clearerr(stdin);
  std::fclose(file_);
}

OutputCapture::OutputCapture(int fd) : fd_(fd), file_(temporary_file()) {
  // Text buffered before the capture belongs to the old destination.
  flush_all();
  saved_ = redirect(fd_, file_);
}

OutputCapture::~OutputCapture() {
  flush_all();
  restore(fd_, saved_);
  std::fclose(file_);
}

std::string OutputCapture::text() const {
  flush_all();
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    // pread leaves the shared offset alone, so later output still lands at the end.
    const ssize_t count = pread(fileno(file_), buffer, sizeof buffer, offset);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
  return text;
}

}  // namespace ravik::testing
