#pragma once
// The process group that synchronised batch normalisation reduces over. The
// training engine installs it when it joins a process group and clears it when
// it leaves; the model layers only read it, so they need no engine code.
#include <c10/util/intrusive_ptr.h>
#include <torch/csrc/distributed/c10d/ProcessGroup.hpp>

namespace nemrak::models {

// Null while no process group is active.
c10::intrusive_ptr<c10d::ProcessGroup> sync_group();
void set_sync_group(c10::intrusive_ptr<c10d::ProcessGroup> group);

}  // namespace nemrak::models
