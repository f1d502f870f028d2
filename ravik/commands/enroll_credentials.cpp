/*
 * Asks on the terminal for API keys, provider by provider, and stores each answer in a credential
 * vault. The public functions group the models by provider and pass each group to one
 * KeyEnrolment, which prompts, saves and keeps the running outcome. A failed save does not stop
 * the prompting; it is remembered and turned into a CommandError once the last provider is done.
 * An interruption leaves the loop early and is passed on to the caller after a closing message.
 */
#include "ravik/commands/enroll_credentials.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/llm/model_access.h"
#include "ravik/llm/provider_groups.h"

namespace ravik::commands {
namespace {

// Asks for keys and stores them; counts the keys saved and remembers whether any save failed.
class KeyEnrolment {
 public:
  // Holds the vault by reference, so the vault must outlive the enrolment.
  explicit KeyEnrolment(llm::CredentialVault& vault) : vault_(vault) {}

  bool any_save_failed() const { return save_failed_; }
  int keys_saved() const { return keys_saved_; }

  // Takes the models by value because it sorts its own copy, leaving the caller's groups as they
  // were.
  void enroll_provider(const std::string& provider, std::vector<const llm::client::Model*> models) {
    // Providers and models are named after model names, which a server may list.
    const std::string shown = console::printable(provider);
    console::echo("\n" + console::printable(text::upper(provider)) + " Models:");
    std::stable_sort(models.begin(), models.end(),
                     [](const auto* a, const auto* b) { return a->model_id() < b->model_id(); });
    for (const llm::client::Model* model : models) console::echo("  - " + console::printable(model->model_id()));
    try {
      const std::string key = console::prompt_hidden("Enter default API key for " + shown);
      if (key.empty()) {
        console::echo("Skipped setting default key for " + shown);
      } else {
        report(vault_.set_default_key(provider, key), "Default key for " + shown + " has been set",
               "the default key for " + shown);
      }
    } catch (const console::Abort&) {
      // Leaves before the loop below, so none of this provider's models is asked for; the caller
      // goes on with the next provider.
      console::echo("\nSkipping this provider");
      return;
    }
    // Reached after a skipped or failed default key as well, since a model's own key does not
    // depend on it.
    for (const llm::client::Model* model : models) enroll_model(model->model_id());
  }

 private:
  void enroll_model(const std::string& model_id) {
    const std::string shown = console::printable(model_id);
    try {
      const std::string key = console::prompt_hidden("Enter API key for " + shown);
      if (key.empty()) {
        console::echo("Skipped setting key for " + shown);
      } else {
        report(vault_.set_key(model_id, key), "Key for " + shown + " has been set", "the key for " + shown);
      }
    } catch (const console::Abort&) {
      // Caught for each model, so the remaining models are still asked for.
      console::echo("\nSkipping this model");
    }
  }

  // Counts default keys and model keys alike: a provider with two models and three saved answers
  // adds 3.
  void report(bool saved, const std::string& confirmation, const std::string& what) {
    if (saved) {
      ++keys_saved_;
      console::echo(confirmation);
      return;
    }
    save_failed_ = true;
    console::echo(console::printable("Could not save " + what + " to " + vault_.key_file() + ": " +
                                     vault_.save_failure()),
                  console::Style{console::Colour::Red});
  }

  llm::CredentialVault& vault_;
  bool save_failed_ = false;
  int keys_saved_ = 0;
};

}  // namespace

void enroll_credentials() {
  enroll_credentials(llm::model_library().available_models(), llm::credential_vault());
}

void enroll_credentials(const std::vector<llm::client::Model>& models, llm::CredentialVault& vault) {
  const llm::ProviderGroups groups = llm::group_by_provider(models);
  console::echo("Setting up API keys for LLM models");
  console::echo("Enter empty value to skip a model");
  console::echo("Press Ctrl+C at any time to exit\n");

  KeyEnrolment enrolment(vault);
  try {
    for (const auto& [provider, provider_models] : groups) enrolment.enroll_provider(provider, provider_models);
  } catch (const Interrupted&) {
    console::echo("\nSetup aborted");
    // After a failed save neither line is printed, as the red message has already told the
    // outcome.
    if (!enrolment.any_save_failed()) {
      console::echo(enrolment.keys_saved() > 0 ? "Keys that were already set have been saved" : "No keys were saved");
    }
    throw;
  }
  // One failed save is enough: with three keys saved and one failed, the command still ends in
  // this error and prints no closing line.
  if (enrolment.any_save_failed()) throw CommandError("Some keys could not be saved to " + vault.key_file());
  console::echo(enrolment.keys_saved() > 0 ? "\nAll keys have been saved" : "\nNo keys were saved");
}

CommandDefinition enroll_credentials_command() {
  return {"enroll-credentials", "Interactive setup for model API keys with skip option.",
          [](CLI::App& command) { command.callback([] { enroll_credentials(); }); }};
}

}  // namespace ravik::commands
