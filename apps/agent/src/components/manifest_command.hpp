// `quarvel-agent component-manifest <component.json>`: validates one manifest and prints its
// summary line and one indented line per capability on standard output.
#pragma once

#include <string>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// Errors: "read component manifest {path}: {io error}" or
// "invalid component manifest {path}: {manifest error}". Nothing is printed on failure.
Status run_component_manifest_command(const std::string& manifest_path);

}  // namespace quarvel::agent
