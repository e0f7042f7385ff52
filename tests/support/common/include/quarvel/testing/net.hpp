// Loopback helpers for provoking network failures.
#pragma once

namespace quarvel::testing {

// A 127.0.0.1 port that was just bound and closed, so a connection to it is refused.
unsigned short refused_port();

}  // namespace quarvel::testing
