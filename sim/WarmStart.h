#pragma once
// A chip answers its first request as fast as its hundredth: its boot loader is in its own
// memory, not paged in from a disk that may be cold. A stand-in program calls this before it
// says it is ready, so that nothing it maps (its code, its libraries) is read in while a host
// waits for an answer; where the system allows, it also keeps those pages in memory.
namespace simstart {

void WarmStart();

}  // namespace simstart
