// The thread count of a call.
#include "parallel.hpp"

namespace zaq {

std::size_t threads_for(std::size_t asked) noexcept {
    if (asked != 0) return asked;
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace zaq
