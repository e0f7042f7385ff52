// How an operating-system error is shown inside the runtime's messages:
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace quarvel::component_runtime {

std::string io_error_text(const std::error_code& error);
std::string io_error_text(int errno_value);

}  // namespace quarvel::component_runtime
