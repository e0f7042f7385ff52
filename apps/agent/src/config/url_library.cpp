// The URL library is compiled into the agent: the linker keeps only the parsing the agent
// uses, and the daemon maps no shared library of its own for it.
#include <boost/url/src.hpp>
