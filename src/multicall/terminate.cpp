// The firmware's terminate handler.  The run-time's default one names the exception's type
// through its demangler, about 47 KB of the program on the router's flash, for a message only a
// developer reads: an escaped exception (none is meant to escape, so this is a fault of ours)
// ends the program at once instead, and procd starts it again.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1
{
std::terminate_handler __terminate_handler = std::abort;
}
