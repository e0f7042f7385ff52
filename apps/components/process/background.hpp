// Background processes: started by one call, they outlive it and are looked after by later
// calls (list, logs, input, wait, stop).
#pragma once

#include <sys/types.h>

#include <string>

#include "quarvel/component_sdk/component.hpp"

// When the process started (field 22 of /proc/<pid>/stat); empty when it is gone.
std::string start_time(pid_t pid);

void add_background_actions(quarvel::component_sdk::Component& component);
