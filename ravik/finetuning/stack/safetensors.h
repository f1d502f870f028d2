#pragma once
// Model weights as plain data: the safetensors layout (an 8-byte little-endian header length, a
// JSON header naming each tensor's dtype, shape and byte range, then the raw little-endian bytes).
// Reading checks every range against the file before any byte of it is touched; nothing in a
// weights file is ever executed. Free of torch.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace ravik::finetuning::stack {

enum class WeightType { F32, F16, BF16 };

struct TensorEntry {
  WeightType type = WeightType::F32;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> bytes;  // inside the mapped file
};

// One safetensors file, mapped read-only for the object's lifetime. The constructor refuses
// (std::runtime_error naming the file) a header that does not fit the file, a dtype other than
// F32/F16/BF16, a byte range that does not match its shape, ranges that overlap or leave gaps.
class SafetensorsFile {
 public:
  explicit SafetensorsFile(const std::string& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::string& path() const { return path_; }
  const std::map<std::string, TensorEntry>& tensors() const { return tensors_; }
  // Lets the system reclaim the memory of an entry already copied out; reading it again stays
  // valid (the bytes come back from the file).
  void release(const TensorEntry& entry) const;

 private:
  std::string path_;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
  std::map<std::string, TensorEntry> tensors_;
};

// A 32-bit float tensor to be written.
struct FloatTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};

// Writes `tensors` as F32 into a new safetensors file at `path` (std::system_error with the system's cause on failure).
void write_safetensors(const std::string& path, const std::vector<FloatTensor>& tensors);

// Writes the values of an entry as 32-bit floats to `out`, which must have room for all of them.
void decode_to_float(const TensorEntry& entry, float* out);
std::int64_t element_count(const std::vector<std::int64_t>& shape);

}  // namespace ravik::finetuning::stack
