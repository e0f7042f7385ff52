// The process host runs every component below a keeper that, when the call ends, kills all the
// component started. A process meant to outlive the call (a background process's supervisor)
// asks the keeper to keep it, and receives the agent's life line instead: end of file on it
// means the agent is gone, and the process must end what it looks after.
//
//   claim_keeper_channel();          // at start, before running any command
//   int agent_life = keep_past_call();   // in the process that stays; -1 without a keeper
#pragma once

namespace quarvel::component_sdk {

// Descriptor 3, the keeper's channel, made close-on-exec so that no command inherits it.
void claim_keeper_channel();

// Asks the keeper to keep the calling process and what it starts past the end of the call.
// Returns the agent's life line (close-on-exec), or -1 when there is no keeper to ask.
int keep_past_call();

}  // namespace quarvel::component_sdk
