// A process descriptor of a child (pidfd_open(2)), for waits that sit in poll beside other
// descriptors. Implemented with the other system call wrappers in core/sys.
#pragma once

#include <sys/types.h>

#include "core/sys.hpp"

namespace tavlin::sys {

// Close-on-exec; readable once the child has ended (it is not reaped by that).
IoResult<Fd> pidfd_open(pid_t pid);

}  // namespace tavlin::sys
