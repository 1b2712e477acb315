// The transient flavour of the kernel and its cache, compiled once.
#include "kernel/mcp.hpp"

namespace kel::kernel {

template class cache<persistence::none>;
template class mcp<persistence::none>;

}  // namespace kel::kernel
