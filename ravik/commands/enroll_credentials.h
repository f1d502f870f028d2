#pragma once
// Command for interactive setup of LLM API keys.

#include <vector>

#include "ravik/commands/command_definition.h"
#include "ravik/llm/client/model.h"
#include "ravik/llm/credential_vault.h"

namespace ravik::commands {

// For every provider of the available models: lists its models, then asks (hidden input) for
// the provider's default key and for each model's key. An empty answer skips the item, end of
// input at a prompt skips it (the whole provider at the default-key prompt), Ctrl-C ends the
// run keeping the keys saved so far. Raises CommandError when a key could not be saved.
void enroll_credentials();
void enroll_credentials(const std::vector<llm::client::Model>& models, llm::CredentialVault& vault);

CommandDefinition enroll_credentials_command();

}  // namespace ravik::commands
