#pragma once
// What a model identifier names. The stack downloads nothing: an identifier is either a local
// model folder (one this stack saved) or a name such as "owner/model", for which the stack
// generates a small model deterministically from the name.

#include <optional>
#include <string>

namespace ravik::finetuning::stack {

// The folder `model_id` names, or nullopt for a name to generate a model for. An identifier
// written as a path ("/...", "./...", "../...", "~...") must be an existing folder; an empty
// identifier is refused (std::invalid_argument).
std::optional<std::string> local_model_folder(const std::string& model_id);

// A stable 64-bit seed for the generated model of `model_id`.
unsigned long long seed_for(const std::string& model_id);

}  // namespace ravik::finetuning::stack
