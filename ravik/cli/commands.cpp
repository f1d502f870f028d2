/*
 * Puts the program's set of commands together: each module's function returns a CommandDefinition,
 * and add_command registers it on the program passed in. This has to happen after make_program has
 * built that program and before run parses the arguments, because a command not yet registered
 * cannot be chosen.
 */
#include "ravik/cli/commands.h"

#include "ravik/cli/app.h"
#include "ravik/commands/criticize.h"
#include "ravik/commands/enroll_credentials.h"
#include "ravik/commands/harvest_prompts.h"
#include "ravik/commands/init/init.h"
#include "ravik/commands/instrument.h"
#include "ravik/commands/meaning_probe/meaning_probe.h"
#include "ravik/commands/mine_traits.h"
#include "ravik/commands/model_catalog.h"
#include "ravik/commands/rewire.h"
#include "ravik/commands/rm.h"
#include "ravik/commands/roster.h"
#include "ravik/commands/transform.h"
#include "ravik/commands/wipe_store.h"

namespace ravik::cli {

// One line per command module, in the order the help lists them.
void register_all(CLI::App& program) {
  add_command(program, commands::init_command());
  add_command(program, commands::harvest_prompts_command());
  add_command(program, commands::mine_traits_command());
  add_command(program, commands::meaning_probe_command());
  add_command(program, commands::criticize_command());
  add_command(program, commands::transform_command());
  add_command(program, commands::rewire_command());
  add_command(program, commands::roster_command());
  add_command(program, commands::rm_command());
  // The one call here whose name matches no included header; the command name users type comes
  // from the definition, not from this function's name.
  add_command(program, commands::reset_command());
  add_command(program, commands::instrument_command());
  add_command(program, commands::enroll_credentials_command());
  add_command(program, commands::model_catalog_command());
}

}  // namespace ravik::cli
