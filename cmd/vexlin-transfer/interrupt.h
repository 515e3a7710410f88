// SIGINT and SIGTERM end a transfer the way its failures do: the request loop sees the
// signal within a poll's time-out, returns InterruptedError(), and the command says
// what became of the destination. A second such signal ends the process at once.
#pragma once

#include "internal/base/error.h"

namespace vexlin::transfer {

// Installs the handlers for SIGINT and SIGTERM; call once, before any transfer starts.
void CatchInterrupts();

// The signal caught (SIGINT or SIGTERM), or 0 while none came.
int Interrupted();

// "interrupted by SIGINT" (or SIGTERM).
base::Error InterruptedError();

}  // namespace vexlin::transfer
