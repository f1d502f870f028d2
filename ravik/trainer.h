#pragma once
// A placeholder with the shape of a model trainer: its operations log what they would do and
// report fixed metrics; no model is loaded, trained or written and no file is touched.

#include <string>

#include "ravik/base/json_text.h"

namespace ravik {

// Trainer class for fine-tuning LLM detectors.
class Trainer {
 public:
  Trainer(std::string model_name, std::string dataset_path);

  // {"loss": 0.1, "accuracy": 0.95}, a new map each call.
  Json train(int epochs = 3, int batch_size = 8) const;
  // {"precision": 0.92, "recall": 0.88}, a new map each call; `test_data` is only counted.
  Json evaluate(const Json& test_data) const;
  void save_model(const std::string& output_path) const;
  void load_model(const std::string& model_path) const;

  const std::string& model_name() const { return model_name_; }
  const std::string& dataset_path() const { return dataset_path_; }

 private:
  std::string model_name_;
  std::string dataset_path_;
};

}  // namespace ravik
