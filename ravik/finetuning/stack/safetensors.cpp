/*
 * Reads tensor files through a memory mapping and writes new ones. The SafetensorsFile constructor
 * maps the file, checks its header and fills a table of entries whose spans point into the
 * mapping, so an entry must not be used after its file object is gone. decode_to_float turns an
 * entry into 32-bit floats, after which release may give its pages back. write_safetensors goes
 * the other way and builds the header first, because it precedes the data in the file.
 */
#include "ravik/finetuning/stack/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "ravik/finetuning/stack/file_output.h"

namespace ravik::finetuning::stack {
namespace {

static_assert(std::endian::native == std::endian::little, "weights are read in place as little-endian data");

constexpr std::size_t kLengthBytes = 8;
// A header is a few kilobytes per hundred tensors; anything near this size is not a header.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;

std::size_t bytes_per_element(WeightType type) { return type == WeightType::F32 ? 4 : 2; }

WeightType weight_type(const std::string& dtype, const std::string& where) {
  if (dtype == "F32") return WeightType::F32;
  if (dtype == "F16") return WeightType::F16;
  if (dtype == "BF16") return WeightType::BF16;
  throw std::runtime_error(where + ": unsupported dtype " + dtype + " (F32, F16 and BF16 are read)");
}

// Widens an IEEE half by moving its fields: the sign goes from bit 15 to bit 31, the mantissa
// grows from 10 to 23 bits, hence the shift by 13, and the exponent bias changes from 15 to 127.
float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is 127 - 15: 0x3C00 has exponent 15, which becomes 127 and gives 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Each shift towards the implicit bit 0x400 lowers the exponent by one. For 0x0001 ten shifts
    // leave 113 - 10 = 103, which is 2^(103 - 127) = 2^-24.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const auto dimension : shape) {
    // Dividing the limit finds the overflow before the multiplication happens, and testing
    // dimension > 0 avoids a division by zero. An empty shape is a scalar and gives 1.
    if (dimension < 0 || (dimension > 0 && count > std::numeric_limits<std::int64_t>::max() / dimension)) {
      throw std::runtime_error("Tensor shape out of range");
    }
    count *= dimension;
  }
  return count;
}

SafetensorsFile::SafetensorsFile(const std::string& path) : path_(path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    throw std::runtime_error("Not a regular file: " + path);
  }
  size_ = static_cast<std::size_t>(status.st_size);
  if (size_ > 0) {
    // The mapping outlives the descriptor, which is closed right after. An empty file skips the
    // call, as mmap refuses a zero length.
    mapping_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapping_ == MAP_FAILED) mapping_ = nullptr;
  }
  ::close(descriptor);
  // A constructor that throws does not run its own destructor, so the mapping is undone here.
  // Clearing mapping_ also tells the catch block below that the message is already complete.
  const auto fail = [&](const std::string& cause) {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
    mapping_ = nullptr;
    throw std::runtime_error("Invalid safetensors file " + path + ": " + cause);
  };
  if (size_ > 0 && mapping_ == nullptr) fail(std::string("cannot map it: ") + std::strerror(errno));
  if (size_ < kLengthBytes) fail("shorter than its 8-byte header length");
  const auto* base = static_cast<const std::byte*>(mapping_);
  std::uint64_t header_length = 0;
  std::memcpy(&header_length, base, kLengthBytes);
  if (header_length > kMaxHeaderBytes || header_length > size_ - kLengthBytes) fail("the header runs past the end of the file");
  const std::size_t data_start = kLengthBytes + header_length;
  const std::size_t data_size = size_ - data_start;

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(reinterpret_cast<const char*>(base + kLengthBytes),
                                   reinterpret_cast<const char*>(base + data_start));
  } catch (const nlohmann::json::exception& error) {
    fail(std::string("the header is not JSON (") + error.what() + ")");
  }
  if (!header.is_object()) fail("the header is not a JSON object");

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  try {
    for (const auto& [name, description] : header.items()) {
      if (name == "__metadata__") continue;
      TensorEntry entry;
      entry.type = weight_type(description.at("dtype").get<std::string>(), "tensor " + name);
      entry.shape = description.at("shape").get<std::vector<std::int64_t>>();
      const auto offsets = description.at("data_offsets").get<std::vector<std::uint64_t>>();
      if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data_size) {
        fail("tensor " + name + " lies outside the data");
      }
      const auto expected = static_cast<std::uint64_t>(element_count(entry.shape)) * bytes_per_element(entry.type);
      if (offsets[1] - offsets[0] != expected) fail("tensor " + name + " holds a byte count that does not match its shape");
      entry.bytes = {base + data_start + offsets[0], static_cast<std::size_t>(offsets[1] - offsets[0])};
      ranges.emplace_back(offsets[0], offsets[1]);
      tensors_.emplace(name, std::move(entry));
    }
  } catch (const nlohmann::json::exception& error) {
    fail(std::string("malformed tensor description (") + error.what() + ")");
  } catch (const std::runtime_error& error) {
    // fail throws std::runtime_error itself and lands here; a null mapping_ marks that case, which
    // goes on unchanged. Errors from weight_type and element_count still need the unmapping and
    // the file name.
    if (mapping_ == nullptr) throw;
    fail(error.what());
  }
  // Entries arrive in name order, so the ranges are sorted by position first. Ranges (0, 8), (8,
  // 8), (8, 24) pass with 24 bytes of data: an empty tensor sorts before the one starting at the
  // same place.
  std::sort(ranges.begin(), ranges.end());
  std::size_t covered = 0;
  for (const auto& [begin, end] : ranges) {
    if (begin != covered) fail(begin < covered ? "tensor data ranges overlap" : "a gap lies between tensor data ranges");
    covered = end;
  }
  if (covered != data_size) fail("bytes follow the last tensor");
}

void SafetensorsFile::release(const TensorEntry& entry) const {
  if (entry.bytes.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise wants a page-aligned start: with 4096-byte pages, address 10000 becomes 8192. A
  // neighbour's bytes on that page are dropped too and come back from the file when next read.
  const auto begin = reinterpret_cast<std::uintptr_t>(entry.bytes.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(entry.bytes.data() + entry.bytes.size());
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

void decode_to_float(const TensorEntry& entry, float* out) {
  const auto count = entry.bytes.size() / bytes_per_element(entry.type);
  const auto* data = entry.bytes.data();
  switch (entry.type) {
    case WeightType::F32:
      std::memcpy(out, data, count * 4);
      return;
    case WeightType::F16:
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t half;
        // memcpy because the data may start at an odd address, where reading a uint16_t through a
        // pointer is undefined.
        std::memcpy(&half, data + 2 * i, 2);
        out[i] = half_to_float(half);
      }
      return;
    case WeightType::BF16:
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t upper;
        std::memcpy(&upper, data + 2 * i, 2);
        // BF16 is the upper half of a float, so the lower 16 bits are filled with zero.
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(upper) << 16);
      }
      return;
  }
}

void write_safetensors(const std::string& path, const std::vector<FloatTensor>& tensors) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    if (static_cast<std::size_t>(element_count(tensor.shape)) != tensor.values.size()) {
      throw std::invalid_argument("Tensor " + tensor.name + " has a shape that does not match its values");
    }
    const std::uint64_t size = tensor.values.size() * sizeof(float);
    header[tensor.name] = {{"dtype", "F32"}, {"shape", tensor.shape}, {"data_offsets", {offset, offset + size}}};
    offset += size;
  }
  std::string text = header.dump();
  // A 61-byte header gets 3 spaces and becomes 64, so the data starts at byte 72. The length is
  // taken afterwards, as the padding counts as header.
  text.append((8 - text.size() % 8) % 8, ' ');  // keeps the data aligned for readers that map it
  const std::uint64_t length = text.size();
  // The parts only view length, text and the tensors' values, so these must stay alive and
  // unchanged until write_whole_file returns.
  std::vector<std::string_view> parts = {{reinterpret_cast<const char*>(&length), sizeof length}, text};
  for (const auto& tensor : tensors) {
    parts.emplace_back(reinterpret_cast<const char*>(tensor.values.data()), tensor.values.size_bytes());
  }
  write_whole_file(path, parts);
}

}  // namespace ravik::finetuning::stack
