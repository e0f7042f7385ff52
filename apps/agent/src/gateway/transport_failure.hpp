// The two texts that turn a transport failure into a log-line fragment; declared with the
// client in http_client.hpp, which is the header callers include.
#pragma once

#include "gateway/http_client.hpp"
