// How an operating-system error is shown inside the runtime's messages:
// "No such file or directory (os error 2)", and reading a whole file as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime {

std::string io_error_text(const std::error_code& error);
std::string io_error_text(int errno_value);

// The whole file; the error is the I/O error text, or "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace quarvel::component_runtime
