/*
 * Logs each request and answers it with constants or with nothing. Each operation writes a start
 * line, then runs a small lambda through guarded, which holds the shared failure handling. No
 * method changes the object, so calls may come in any order and need no earlier train or
 * load_model.
 */
#include "ravik/trainer.h"

#include <exception>
#include <utility>

#include "ravik/log.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.trainer");

// Runs an operation's body; a failure is logged with the error attached and passed on unchanged.
template <class Body>
auto guarded(const char* failure_message, Body&& body) {
  try {
    // Returning the call directly also works for the void lambdas of save_model and load_model.
    return body();
  } catch (const std::exception& error) {
    LOGGER->error_exc(failure_message, error);
    throw;
  }
}

}  // namespace

Trainer::Trainer(std::string model_name, std::string dataset_path)
    : model_name_(std::move(model_name)), dataset_path_(std::move(dataset_path)) {
  // The members are logged because the arguments have already been moved from.
  LOGGER->info("Initialized trainer for model %s with dataset %s", model_name_, dataset_path_);
}

Json Trainer::train(int epochs, int batch_size) const {
  LOGGER->info("Starting training for %d epochs with batch size %d", epochs, batch_size);
  // The lambda captures nothing: neither argument affects the metrics.
  return guarded("Error during training: %s", [] {
    Json metrics = {{"loss", 0.1}, {"accuracy", 0.95}};
    LOGGER->info("Training completed with metrics: %s", metrics);
    return metrics;
  });
}

Json Trainer::evaluate(const Json& test_data) const {
  LOGGER->info("Evaluating model on %d test examples", test_data.size());
  return guarded("Error during evaluation: %s", [] {
    Json metrics = {{"precision", 0.92}, {"recall", 0.88}};
    LOGGER->info("Evaluation completed with metrics: %s", metrics);
    return metrics;
  });
}

void Trainer::save_model(const std::string& output_path) const {
  LOGGER->info("Saving model to %s", output_path);
  guarded("Error saving model: %s", [] { LOGGER->info("Model saved successfully"); });
}

void Trainer::load_model(const std::string& model_path) const {
  LOGGER->info("Loading model from %s", model_path);
  guarded("Error loading model: %s", [] { LOGGER->info("Model loaded successfully"); });
}

}  // namespace ravik
